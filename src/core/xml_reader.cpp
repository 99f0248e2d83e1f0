#include "core/xml_reader.h"

#include <charconv>
#include <cstdint>

namespace plumeroute {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The length of the name at the start of `text` (0 when none starts there).
std::size_t name_length(std::string_view text) {
  if (text.empty() || !is_name_start(text.front())) return 0;
  std::size_t n = 1;
  while (n < text.size() && is_name_byte(text[n])) ++n;
  return n;
}

std::string quoted_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string out(prefix);
  out += name;
  out += suffix;
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The scalar value of a character reference body ("#38", "#x26"), if it is one of a character
// that XML allows.
std::optional<std::uint32_t> character_reference(std::string_view body) {
  if (body.size() < 2 || body.front() != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = body.substr(1);
  if (digits.front() == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return cp;
}

}  // namespace

std::string XmlError::to_string() const { return message + " at byte " + std::to_string(offset); }

std::optional<std::expected<XmlAttribute, XmlError>> XmlAttributes::next() {
  while (pos_ < raw_.size() && is_space(raw_[pos_])) ++pos_;
  if (pos_ >= raw_.size()) return std::nullopt;

  const std::size_t start = pos_;
  // On a malformed attribute, resume after the next white space outside quotes, so every call
  // moves forward.
  const auto fail = [&](std::string message, std::size_t at) -> std::expected<XmlAttribute, XmlError> {
    char quote = 0;
    while (pos_ < raw_.size()) {
      const char c = raw_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (is_space(c)) {
        break;
      }
      ++pos_;
    }
    return std::unexpected(XmlError{std::move(message), offset_ + at});
  };

  const std::size_t name_len = name_length(raw_.substr(pos_));
  if (name_len == 0) return fail("attribute name expected", start);
  const std::string_view name = raw_.substr(pos_, name_len);
  pos_ += name_len;
  while (pos_ < raw_.size() && is_space(raw_[pos_])) ++pos_;
  if (pos_ >= raw_.size() || raw_[pos_] != '=') {
    // What follows the name may well be the next attribute: resume right there.
    return std::unexpected(XmlError{quoted_name("attribute ", name, " has no value"), offset_ + start});
  }
  ++pos_;
  while (pos_ < raw_.size() && is_space(raw_[pos_])) ++pos_;
  if (pos_ >= raw_.size() || (raw_[pos_] != '"' && raw_[pos_] != '\'')) {
    return fail(quoted_name("value of attribute ", name, " is not quoted"), start);
  }
  const char quote = raw_[pos_++];
  const std::size_t close = raw_.find(quote, pos_);
  // The reader found the tag's end outside quotes, so every quote it holds is closed.
  const std::size_t value_end = close == std::string_view::npos ? raw_.size() : close;
  const std::string_view value = raw_.substr(pos_, value_end - pos_);
  pos_ = value_end == raw_.size() ? value_end : value_end + 1;
  if (pos_ < raw_.size() && !is_space(raw_[pos_])) {
    return fail(quoted_name("attribute ", name, " is not followed by white space"), pos_);
  }
  return XmlAttribute{name, value};
}

XmlAttributes XmlEvent::attributes() const {
  if (!is_open_tag()) return XmlAttributes({}, offset);
  // The attribute part starts right after "<" and the name.
  return XmlAttributes(content, offset + 1 + name.size());
}

XmlReader::XmlReader(std::string_view document, XmlReaderOptions options)
    : doc_(document), options_(options) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

std::unexpected<XmlError> XmlReader::fail(std::string message, std::size_t offset) {
  error_ = XmlError{std::move(message), offset};
  return std::unexpected(*error_);
}

std::expected<std::optional<XmlEvent>, XmlError> XmlReader::next() {
  while (true) {
    if (error_) return std::unexpected(*error_);
    if (pos_ >= doc_.size()) {
      if (!open_.empty()) {
        return fail(quoted_name("element <", open_.back(), "> is not closed at the end of the document"),
                    doc_.size());
      }
      return std::nullopt;
    }
    if (doc_[pos_] != '<') {
      const std::size_t start = pos_;
      const std::size_t lt = doc_.find('<', pos_);
      pos_ = lt == std::string_view::npos ? doc_.size() : lt;
      return XmlEvent{XmlEventKind::text, {}, doc_.substr(start, pos_ - start), start};
    }
    auto event = read_markup();
    // Skipped markup (a processing instruction, the DOCTYPE) gives no event: read on.
    if (!event || *event) return event;
  }
}

std::expected<std::optional<XmlEvent>, XmlError> XmlReader::read_markup() {
  const std::size_t start = pos_;
  const std::string_view rest = doc_.substr(pos_);
  if (rest.size() < 2) return fail("markup cut off by the end of the document", start);

  if (rest.starts_with("<!--")) {
    const std::size_t end = doc_.find("-->", start + 4);
    if (end == std::string_view::npos) return fail("comment cut off by the end of the document", start);
    pos_ = end + 3;
    return XmlEvent{XmlEventKind::comment, {}, doc_.substr(start + 4, end - start - 4), start};
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = doc_.find("]]>", start + 9);
    if (end == std::string_view::npos) return fail("CDATA section cut off by the end of the document", start);
    pos_ = end + 3;
    return XmlEvent{XmlEventKind::cdata, {}, doc_.substr(start + 9, end - start - 9), start};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    if (auto skipped = skip_doctype(); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  if (rest.starts_with("<?")) {
    if (auto skipped = skip_processing_instruction(); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  // A prefix of "<!--", "<![CDATA[" or "<!DOCTYPE" that the end cut short.
  for (const std::string_view opener : {"<!--", "<![CDATA[", "<!DOCTYPE"}) {
    if (opener.starts_with(rest)) return fail("markup cut off by the end of the document", start);
  }
  if (rest[1] == '!') return fail("unknown markup declaration", start);
  if (rest[1] == '/') return read_end_tag();
  return read_tag();
}

std::expected<std::optional<XmlEvent>, XmlError> XmlReader::read_tag() {
  const std::size_t start = pos_;
  const std::size_t name_len = name_length(doc_.substr(start + 1));
  if (name_len == 0) return fail("element name expected after \"<\"", start + 1);
  const std::string_view name = doc_.substr(start + 1, name_len);

  // The tag ends at the first ">" outside quotes. "<" may not appear in a tag at all, so a tag
  // whose end is missing is caught at the next markup instead of swallowing it.
  std::size_t i = start + 1 + name_len;
  if (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '/' && doc_[i] != '>') {
    return fail(quoted_name("invalid character in the name of element <", name, ">"), i);
  }
  char quote = 0;
  for (; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (c == '<') return fail(quoted_name("\"<\" inside the tag of element <", name, ">"), i);
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= doc_.size()) return fail(quoted_name("tag of element <", name, "> cut off by the end of the document"), start);

  const std::size_t attrs_begin = start + 1 + name_len;
  const bool empty = doc_[i - 1] == '/' && i - 1 >= attrs_begin;
  const std::size_t attrs_end = empty ? i - 1 : i;
  pos_ = i + 1;
  const std::string_view attrs = doc_.substr(attrs_begin, attrs_end - attrs_begin);
  if (empty) return XmlEvent{XmlEventKind::empty_tag, name, attrs, start};

  if (open_.size() >= options_.max_depth) {
    return fail("elements nested deeper than " + std::to_string(options_.max_depth), start);
  }
  open_.push_back(name);
  return XmlEvent{XmlEventKind::start_tag, name, attrs, start};
}

std::expected<std::optional<XmlEvent>, XmlError> XmlReader::read_end_tag() {
  const std::size_t start = pos_;
  const std::size_t name_len = name_length(doc_.substr(start + 2));
  if (name_len == 0) {
    if (start + 2 >= doc_.size()) return fail("end tag cut off by the end of the document", start);
    return fail("element name expected after \"</\"", start + 2);
  }
  const std::string_view name = doc_.substr(start + 2, name_len);
  std::size_t i = start + 2 + name_len;
  while (i < doc_.size() && is_space(doc_[i])) ++i;
  if (i >= doc_.size()) return fail(quoted_name("end tag </", name, "> cut off by the end of the document"), start);
  if (doc_[i] != '>') return fail(quoted_name("malformed end tag </", name, ">"), i);

  if (open_.empty()) return fail(quoted_name("end tag </", name, "> without an open element"), start);
  if (open_.back() != name) {
    return fail("end tag </" + std::string(name) + "> does not match the open element <" +
                    std::string(open_.back()) + ">",
                start);
  }
  open_.pop_back();
  pos_ = i + 1;
  return XmlEvent{XmlEventKind::end_tag, name, {}, start};
}

std::expected<void, XmlError> XmlReader::skip_processing_instruction() {
  const std::size_t end = doc_.find("?>", pos_ + 2);
  if (end == std::string_view::npos) {
    return fail("processing instruction cut off by the end of the document", pos_);
  }
  pos_ = end + 2;
  return {};
}

std::expected<void, XmlError> XmlReader::skip_doctype() {
  // Read over the declaration and its internal subset without interpreting either: the subset
  // ends at its "]", quoted literals may hold any of "[", "]" and ">".
  const std::size_t start = pos_;
  char quote = 0;
  std::size_t brackets = 0;
  for (std::size_t i = pos_ + 9; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      pos_ = i + 1;
      return {};
    }
  }
  return fail("DOCTYPE cut off by the end of the document", start);
}

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string xml_decode_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(raw.substr(i, amp - i));
    i = amp + 1;
    const std::size_t semi = raw.find(';', i);
    // References are short; a far ";" belongs to something else.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const std::string_view body = raw.substr(i, semi - i);
    if (body == "amp") out += '&';
    else if (body == "lt") out += '<';
    else if (body == "gt") out += '>';
    else if (body == "quot") out += '"';
    else if (body == "apos") out += '\'';
    else if (const auto cp = character_reference(body)) append_utf8(out, *cp);
    else {
      out += '&';
      continue;
    }
    i = semi + 1;
  }
  out.append(raw.substr(i));
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace plumeroute
