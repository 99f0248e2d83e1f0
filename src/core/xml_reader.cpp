#include "core/xml_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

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

// The longest reference body we decode ("#x10FFFF" and the entity names are shorter): a ";"
// further away belongs to something else.
constexpr std::size_t kMaxReferenceBody = 10;

// Resolves the reference that starts with the "&" at raw[amp] onto `out`: the position after its
// ";", or nothing when no predefined entity or valid character reference starts there.
std::optional<std::size_t> decode_reference(std::string_view raw, std::size_t amp, std::string& out) {
  const std::size_t semi = raw.find(';', amp + 1);
  if (semi == std::string_view::npos || semi - amp - 1 > kMaxReferenceBody) return std::nullopt;
  const std::string_view body = raw.substr(amp + 1, semi - amp - 1);
  if (body == "amp") out += '&';
  else if (body == "lt") out += '<';
  else if (body == "gt") out += '>';
  else if (body == "quot") out += '"';
  else if (body == "apos") out += '\'';
  else if (const auto cp = character_reference(body)) append_utf8(out, *cp);
  else return std::nullopt;
  return semi + 1;
}

// Resolves every reference in `raw`. With `strict`, the position of the first "&" that starts
// none is an error; without, such an "&" is kept as written.
std::expected<std::string, std::size_t> decode_references(std::string_view raw, bool strict) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(raw.substr(i, amp - i));
    if (const auto after = decode_reference(raw, amp, out)) {
      i = *after;
      continue;
    }
    if (strict) return std::unexpected(amp);
    out += '&';
    i = amp + 1;
  }
  out.append(raw.substr(i));
  return out;
}

// How much of a text piece cut by the end of the input can be handed out: all of it but a
// trailing "&" that may begin a reference the next input completes.
std::size_t text_safe_length(std::string_view piece) {
  const std::size_t amp = piece.rfind('&');
  if (amp == std::string_view::npos || piece.find(';', amp) != std::string_view::npos ||
      piece.size() - amp - 1 > kMaxReferenceBody) {
    return piece.size();
  }
  return amp;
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
  const std::size_t value_begin = pos_;
  const std::size_t close = raw_.find(quote, pos_);
  // The reader found the tag's end outside quotes, so every quote it holds is closed.
  const std::size_t value_end = close == std::string_view::npos ? raw_.size() : close;
  const std::string_view value = raw_.substr(pos_, value_end - pos_);
  pos_ = value_end == raw_.size() ? value_end : value_end + 1;
  if (pos_ < raw_.size() && !is_space(raw_[pos_])) {
    return fail(quoted_name("attribute ", name, " is not followed by white space"), pos_);
  }
  auto text = decode_references(value, true);
  if (!text) {
    // The attribute has been read over whole: the next call reads the next one.
    const std::string_view rest = value.substr(text.error() + 1);
    const std::size_t semi = rest.find(';');
    const bool entity = semi != std::string_view::npos && semi > 0 && name_length(rest) == semi;
    const std::string what =
        entity ? "undefined entity &" + std::string(rest.substr(0, semi)) + ";" : std::string("malformed reference");
    return std::unexpected(XmlError{quoted_name(what + " in the value of attribute ", name, ""),
                                    offset_ + value_begin + text.error()});
  }
  return XmlAttribute{name, std::move(*text)};
}

XmlAttributes XmlEvent::attributes() const {
  if (!is_open_tag()) return XmlAttributes({}, offset);
  // The attribute part starts right after "<" and the name.
  return XmlAttributes(content, offset + 1 + name.size());
}

XmlReader::XmlReader(std::string_view document, XmlReaderOptions options) : XmlReader(document, options, true) {}

XmlReader::XmlReader(std::string_view document, XmlReaderOptions options, bool finished)
    : doc_(document), finished_(finished), options_(options) {}

XmlReader XmlReader::incremental(XmlReaderOptions options) { return XmlReader({}, options, false); }

void XmlReader::feed(std::string_view piece) {
  if (finished_ || error_ || piece.empty()) return;
  // Drop what was read once it is no less than what is left, so that every byte is moved at most
  // as often as bytes are dropped: linear in the input, however it is cut.
  if (pos_ > 0 && pos_ >= buffer_.size() - pos_) {
    buffer_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
  }
  buffer_.append(piece);
  doc_ = buffer_;
}

void XmlReader::finish() { finished_ = true; }

std::string_view XmlReader::open_name() const {
  return std::string_view(open_names_).substr(open_starts_.back());
}

std::unexpected<XmlError> XmlReader::fail_at(std::string message, std::size_t offset) {
  error_ = XmlError{std::move(message), offset};
  return std::unexpected(*error_);
}

std::unexpected<XmlError> XmlReader::fail(std::string message, std::size_t at) {
  return fail_at(std::move(message), base_ + at);
}

XmlReader::Step XmlReader::wait(std::size_t scanned) {
  scan_.at = scanned;
  waiting_ = true;
  return std::nullopt;
}

std::expected<std::optional<XmlEvent>, XmlError> XmlReader::next() {
  while (true) {
    if (error_) return std::unexpected(*error_);
    if (!started_) {
      constexpr std::string_view bom = "\xEF\xBB\xBF";
      const std::string_view head = doc_.substr(pos_, bom.size());
      if (!finished_ && head.size() < bom.size() && bom.starts_with(head)) return std::nullopt;
      if (head == bom) pos_ += bom.size();
      started_ = true;
    }
    Step step;
    if (run_ == Run::cdata || run_ == Run::comment) {
      step = read_run();
    } else if (pos_ >= doc_.size()) {
      if (!finished_) return std::nullopt;
      if (!open_starts_.empty()) {
        return fail(quoted_name("element <", open_name(), "> is not closed at the end of the document"), doc_.size());
      }
      return std::nullopt;
    } else if (doc_[pos_] != '<') {
      step = read_text();
    } else {
      run_ = Run::none;
      step = read_markup();
    }
    if (waiting_) {
      waiting_ = false;
      return std::nullopt;
    }
    scan_ = {};
    // Skipped markup (a processing instruction, the DOCTYPE, the empty end of a run) gives no
    // event: read on.
    if (!step || *step) return step;
  }
}

XmlReader::Step XmlReader::read_text() {
  const std::size_t start = pos_;
  const std::size_t lt = doc_.find('<', pos_);
  const bool cut = lt == std::string_view::npos && !finished_;
  std::size_t end = lt == std::string_view::npos ? doc_.size() : lt;
  if (cut) end = start + text_safe_length(doc_.substr(start, end - start));
  if (end == start) return wait(0);
  const bool continued = run_ == Run::text;
  run_ = cut ? Run::text : Run::none;
  pos_ = end;
  return XmlEvent{XmlEventKind::text, {}, doc_.substr(start, end - start), base_ + start, continued};
}

XmlReader::Step XmlReader::read_run() {
  const bool cdata = run_ == Run::cdata;
  const std::string_view terminator = cdata ? "]]>" : "-->";
  const XmlEventKind kind = cdata ? XmlEventKind::cdata : XmlEventKind::comment;
  const std::size_t start = pos_;
  const bool continued = run_continued_;
  const std::size_t offset = continued ? base_ + start : run_start_;
  const std::size_t end = doc_.find(terminator, start);
  if (end != std::string_view::npos) {
    pos_ = end + terminator.size();
    run_ = Run::none;
    run_continued_ = false;
    if (continued && end == start) return std::optional<XmlEvent>{};
    return XmlEvent{kind, {}, doc_.substr(start, end - start), offset, continued};
  }
  if (finished_) {
    return fail_at(std::string(cdata ? "CDATA section" : "comment") + " cut off by the end of the document", run_start_);
  }
  // Hand out what cannot be part of the terminator; the last bytes may begin it.
  const std::size_t keep = std::min(doc_.size() - start, terminator.size() - 1);
  if (doc_.size() - start == keep) return wait(0);
  pos_ = doc_.size() - keep;
  run_continued_ = true;
  return XmlEvent{kind, {}, doc_.substr(start, pos_ - start), offset, continued};
}

XmlReader::Step XmlReader::read_markup() {
  const std::size_t start = pos_;
  const std::string_view rest = doc_.substr(pos_);
  if (rest.size() < 2) {
    if (!finished_) return wait(0);
    return fail("markup cut off by the end of the document", start);
  }

  for (const auto& [opener, run] : {std::pair{std::string_view("<!--"), Run::comment},
                                    std::pair{std::string_view("<![CDATA["), Run::cdata}}) {
    if (!rest.starts_with(opener)) continue;
    run_ = run;
    run_start_ = base_ + start;
    run_continued_ = false;
    pos_ = start + opener.size();
    return read_run();
  }
  if (rest.starts_with("<!DOCTYPE")) return skip_doctype();
  if (rest.starts_with("<?")) return skip_processing_instruction();
  // A prefix of "<!--", "<![CDATA[" or "<!DOCTYPE" that the end of the input cut short.
  for (const std::string_view opener : {"<!--", "<![CDATA[", "<!DOCTYPE"}) {
    if (!opener.starts_with(rest)) continue;
    if (!finished_) return wait(0);
    return fail("markup cut off by the end of the document", start);
  }
  if (rest[1] == '!') return fail("unknown markup declaration", start);
  if (rest[1] == '/') return read_end_tag();
  return read_tag();
}

XmlReader::Step XmlReader::read_tag() {
  const std::size_t start = pos_;
  std::size_t i = start + std::max<std::size_t>(scan_.at, 1);
  if (scan_.name_end == 0) {
    if (i == start + 1 && !is_name_start(doc_[i])) return fail("element name expected after \"<\"", start + 1);
    while (i < doc_.size() && is_name_byte(doc_[i])) ++i;
    if (i >= doc_.size()) {
      if (!finished_) return wait(i - start);
      return fail(quoted_name("tag of element <", doc_.substr(start + 1, i - start - 1),
                              "> cut off by the end of the document"),
                  start);
    }
    scan_.name_end = i - start;
    const char c = doc_[i];
    if (!is_space(c) && c != '/' && c != '>') {
      const std::string_view name = doc_.substr(start + 1, i - start - 1);
      return fail(quoted_name("invalid character in the name of element <", name, ">"), i);
    }
  }
  const std::string_view name = doc_.substr(start + 1, scan_.name_end - 1);

  // The tag ends at the first ">" outside quotes. "<" may not appear in a tag at all, so a tag
  // whose end is missing is caught at the next markup instead of swallowing it.
  char quote = scan_.quote;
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
  if (i >= doc_.size()) {
    if (!finished_) {
      scan_.quote = quote;
      return wait(i - start);
    }
    return fail(quoted_name("tag of element <", name, "> cut off by the end of the document"), start);
  }

  const std::size_t attrs_begin = start + scan_.name_end;
  const bool empty = doc_[i - 1] == '/' && i - 1 >= attrs_begin;
  const std::size_t attrs_end = empty ? i - 1 : i;
  pos_ = i + 1;
  const std::string_view attrs = doc_.substr(attrs_begin, attrs_end - attrs_begin);
  if (empty) return XmlEvent{XmlEventKind::empty_tag, name, attrs, base_ + start};

  if (open_starts_.size() >= options_.max_depth) {
    return fail("elements nested deeper than " + std::to_string(options_.max_depth), start);
  }
  open_starts_.push_back(open_names_.size());
  open_names_ += name;
  return XmlEvent{XmlEventKind::start_tag, name, attrs, base_ + start};
}

XmlReader::Step XmlReader::read_end_tag() {
  const std::size_t start = pos_;
  std::size_t i = start + std::max<std::size_t>(scan_.at, 2);
  if (scan_.name_end == 0) {
    if (i == start + 2) {
      if (i >= doc_.size()) {
        if (!finished_) return wait(2);
        return fail("end tag cut off by the end of the document", start);
      }
      if (!is_name_start(doc_[i])) return fail("element name expected after \"</\"", start + 2);
    }
    while (i < doc_.size() && is_name_byte(doc_[i])) ++i;
    if (i >= doc_.size() && !finished_) return wait(i - start);
    scan_.name_end = i - start;
  }
  const std::string_view name = doc_.substr(start + 2, scan_.name_end - 2);
  while (i < doc_.size() && is_space(doc_[i])) ++i;
  if (i >= doc_.size()) {
    if (!finished_) return wait(i - start);
    return fail(quoted_name("end tag </", name, "> cut off by the end of the document"), start);
  }
  if (doc_[i] != '>') return fail(quoted_name("malformed end tag </", name, ">"), i);

  if (open_starts_.empty()) return fail(quoted_name("end tag </", name, "> without an open element"), start);
  if (open_name() != name) {
    return fail(quoted_name("end tag </", name, "> does not match the open element <") + std::string(open_name()) + ">",
                start);
  }
  open_names_.resize(open_starts_.back());
  open_starts_.pop_back();
  pos_ = i + 1;
  return XmlEvent{XmlEventKind::end_tag, name, {}, base_ + start};
}

XmlReader::Step XmlReader::skip_processing_instruction() {
  const std::size_t start = pos_;
  const std::size_t end = doc_.find("?>", start + std::max<std::size_t>(scan_.at, 2));
  if (end == std::string_view::npos) {
    // The last byte may be the "?" of the "?>" that the next input completes.
    if (!finished_) return wait(std::max<std::size_t>(doc_.size() - start - 1, 2));
    return fail("processing instruction cut off by the end of the document", start);
  }
  pos_ = end + 2;
  return std::optional<XmlEvent>{};
}

XmlReader::Step XmlReader::skip_doctype() {
  // Read over the declaration and its internal subset without interpreting either: the subset
  // ends at its "]", quoted literals may hold any of "[", "]" and ">".
  const std::size_t start = pos_;
  char quote = scan_.quote;
  std::size_t brackets = scan_.brackets;
  for (std::size_t i = start + std::max<std::size_t>(scan_.at, 9); i < doc_.size(); ++i) {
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
      return std::optional<XmlEvent>{};
    }
  }
  if (!finished_) {
    scan_.quote = quote;
    scan_.brackets = brackets;
    return wait(doc_.size() - start);
  }
  return fail("DOCTYPE cut off by the end of the document", start);
}

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string xml_decode_text(std::string_view raw) { return *decode_references(raw, false); }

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
