// RFC 3501 section 4 (data formats) and section 7 (server responses), client side.

#include "connectors/imap/protocol.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace plumeroute::imap {

// The explicit length of 3 keeps the NUL in the set of characters searched for; built from the
// bare literal, the view would end at that NUL and hold only CR and LF.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The reserve covers the two quotes; each escape adds a byte beyond it. For example, a"b\c becomes
// "a\"b\\c".
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Numbers are joined as given, with no sorting, merging into ranges or removal of duplicates. An
// empty span gives an empty string, which is_sequence_set rejects.
std::string sequence_set_of(std::span<const std::uint32_t> numbers) {
  std::string set;
  for (const auto n : numbers) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(n);
  }
  return set;
}

// `answer` must start at the status word, since the first space is taken as its end. The code runs
// up to whichever comes first, a space or "]". For example, "NO [BADCHARSET (UTF-8)] x" gives
// "BADCHARSET", and a bare "NO" gives none.
std::optional<std::string_view> response_code(std::string_view answer) {
  const std::size_t status_end = answer.find(' ');
  if (status_end == std::string_view::npos) return std::nullopt;
  std::string_view text = answer.substr(status_end + 1);
  if (!text.starts_with('[')) return std::nullopt;
  text.remove_prefix(1);
  return text.substr(0, std::min(text.find(' '), text.find(']')));
}

// A leading zero fails a number, so "0" is refused as RFC 3501's nz-number requires. Ten digits at
// most always fit stoull, and anything above 4294967295 is then refused. An empty range fails, so
// "1,,2" and "1," are false. "1:2:3" is false because "2:3" is not all digits.
bool is_sequence_set(std::string_view text) {
  // set = seq-range *("," seq-range); seq-range = seq-number [":" seq-number];
  // seq-number = nz-number / "*"
  const auto number = [](std::string_view s) {
    if (s == "*") return true;
    if (s.empty() || s.size() > 10 || s.front() == '0') return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoull(std::string(s)) <= 0xffffffffULL;
  };
  if (text.empty()) return false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view range = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    const std::size_t colon = range.find(':');
    if (colon == std::string_view::npos) {
      if (!number(range)) return false;
    } else if (!number(range.substr(0, colon)) || !number(range.substr(colon + 1))) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

namespace {

// The size of a literal announced at the end of `line` ("... {123}"), if any.
std::expected<std::optional<std::size_t>, std::string> trailing_literal(std::string_view line, std::size_t max_literal) {
  // The line must end in "}" and hold a "{" before it. The digits between them may carry a
  // trailing "+", and anything else means the brace was ordinary text. For example, "* 1 FETCH
  // (BODY[] {342}" gives 342.
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);  // LITERAL+ form
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;  // resp-text may end in a brace that is not a literal
  // Limiting the count to 12 digits keeps stoull from overflowing before the size is compared with
  // the limit.
  if (digits.size() > 12) return std::unexpected("a literal of an impossible size was announced");
  const std::size_t size = std::stoull(std::string(digits));
  if (size > max_literal)
    return std::unexpected(fmt::format("a literal of {} bytes exceeds the limit of {} bytes", size, max_literal));
  return size;
}

// Reads from the transport with what is left of the deadline. The deadline is checked first, as
// a server that sends without pause would otherwise never leave a wait to time out.
std::expected<std::size_t, ReadError> read_within(Transport& transport, std::span<char> buffer, const Deadline& deadline) {
  // The transport's own time-out text is replaced by the deadline's. `malformed` stays false
  // because no bytes arrived that could break the grammar.
  if (deadline.expired()) return std::unexpected(ReadError{IoFailure::timed_out, false, deadline.expired_text()});
  auto got = transport.read_some(buffer, deadline.left());
  if (!got) {
    const IoError& error = got.error();
    return std::unexpected(ReadError{error.kind, false, error.kind == IoFailure::timed_out ? deadline.expired_text() : error.text});
  }
  return *got;
}

}  // namespace

// Erasing the consumed prefix shifts every index into buffer_. Callers holding positions must
// therefore keep them as offsets from start_. Each call adds at most 64 KiB.
std::expected<void, ReadError> ResponseReader::fill(Transport& transport, const Deadline& deadline) {
  // Drop consumed bytes before growing, so the buffer holds at most one response's worth.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  std::array<char, 64 * 1024> chunk{};
  auto got = read_within(transport, chunk, deadline);
  if (!got) return std::unexpected(got.error());
  buffer_.append(chunk.data(), *got);
  return {};
}

// Each pass of the outer loop takes one line part and then, if that part announces one, its
// literal. A response ends with the first part that announces none, so parts always number one
// more than literals.
std::expected<RawResponse, ReadError> ResponseReader::read(Transport& transport, Deadline& deadline) {
  RawResponse response;
  std::size_t line_total = 0;
  for (;;) {
    // One line (up to CRLF); a lone LF is accepted as the end of a line as well.
    std::size_t scanned = start_;
    std::size_t eol = std::string::npos;
    for (;;) {
      eol = buffer_.find('\n', scanned);
      if (eol != std::string::npos) break;
      scanned = buffer_.size();
      // `line_total` counts the earlier parts of this response, so the limit covers the whole
      // response's text. The check runs before reading more, so an endless line fails once it
      // passes max_line rather than growing the buffer.
      if (line_total + (buffer_.size() - start_) > limits_.max_line)
        return std::unexpected(ReadError{IoFailure::failed, true,
                                         fmt::format("a response line exceeds the limit of {} bytes", limits_.max_line)});
      // The position is kept relative to start_ because fill sets start_ to zero and moves the
      // bytes.
      const std::size_t offset = scanned - start_;
      if (auto filled = fill(transport, deadline); !filled) return std::unexpected(filled.error());
      scanned = start_ + offset;
    }
    std::size_t end = eol;
    // Only the CR just before the LF is dropped, so a lone LF also ends a line.
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    std::string line = buffer_.substr(start_, end - start_);
    start_ = eol + 1;
    line_total += line.size();
    if (line_total > limits_.max_line)
      return std::unexpected(ReadError{IoFailure::failed, true,
                                       fmt::format("a response line exceeds the limit of {} bytes", limits_.max_line)});

    auto literal_size = trailing_literal(line, limits_.max_literal);
    if (!literal_size) return std::unexpected(ReadError{IoFailure::failed, true, literal_size.error()});
    response.parts.push_back(std::move(line));
    if (!literal_size->has_value()) return response;
    // The limit is checked before any byte of another literal is read.
    if (response.literals.size() >= limits_.max_literals)
      return std::unexpected(ReadError{IoFailure::failed, true, "a response holds too many literals"});

    // The literal's bytes, read straight into their own string once the buffer is drained.
    const std::size_t size = **literal_size;
    std::string literal;
    literal.reserve(size);
    // Bytes of the literal already in the buffer are taken first. The rest is read straight from
    // the transport.
    const std::size_t buffered = std::min(size, buffer_.size() - start_);
    literal.append(buffer_, start_, buffered);
    start_ += buffered;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    if (buffered > 0) deadline.renew();
    while (literal.size() < size) {
      std::array<char, 64 * 1024> chunk{};
      // Asking for no more than the literal still lacks keeps the bytes of the following line out
      // of `literal`. They stay unread for the next line's fill. A zero-size literal skips this
      // loop and yields an empty string.
      const std::size_t want = std::min(chunk.size(), size - literal.size());
      auto got = read_within(transport, std::span<char>(chunk.data(), want), deadline);
      if (!got) return std::unexpected(got.error());
      literal.append(chunk.data(), *got);
      deadline.renew();
    }
    response.literals.push_back(std::move(literal));
  }
}

namespace {

// Walks a RawResponse's parts in order. Reaching a literal's announcement at the end of part i
// takes literals[i] and moves on to part i+1 at its start.
class ValueParser {
 public:
  explicit ValueParser(RawResponse& response) : r_(response) {}

  std::expected<std::vector<Value>, std::string> parse(std::size_t offset) {
    part_ = 0;
    pos_ = offset;
    std::vector<Value> values;
    for (;;) {
      skip_spaces();
      if (at_end()) return values;
      auto value = parse_value(0);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
  }

 private:
  static constexpr int max_depth = 32;

  const std::string& text() const { return r_.parts[part_]; }
  // Only the last part can end the values. The end of any earlier part is a literal still to be
  // read.
  bool at_end() const { return part_ + 1 == r_.parts.size() && pos_ >= text().size(); }
  void skip_spaces() {
    while (pos_ < text().size() && text()[pos_] == ' ') ++pos_;
  }

  std::expected<Value, std::string> parse_value(int depth) {
    // The depth bound keeps a hostile nesting of lists from exhausting the stack through
    // recursion.
    if (depth > max_depth) return std::unexpected("lists nested too deeply");
    if (pos_ >= text().size()) return std::unexpected("a value is missing");
    const char c = text()[pos_];
    if (c == '(') {
      ++pos_;
      Value list{Value::Kind::list, {}, {}};
      for (;;) {
        skip_spaces();
        if (pos_ >= text().size()) return std::unexpected("a list is not closed");
        if (text()[pos_] == ')') {
          ++pos_;
          return list;
        }
        auto item = parse_value(depth + 1);
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') {
      ++pos_;
      Value s{Value::Kind::string, {}, {}};
      while (pos_ < text().size()) {
        char ch = text()[pos_++];
        if (ch == '"') return s;
        // A backslash takes the next character as it stands. A backslash that ends the part leaves
        // the string unclosed.
        if (ch == '\\') {
          if (pos_ >= text().size()) break;
          ch = text()[pos_++];
        }
        s.text.push_back(ch);
      }
      return std::unexpected("a quoted string is not closed");
    }
    if (c == '{') {
      // The rest of this part is the literal's announcement; its bytes follow.
      const std::size_t close = text().find('}', pos_);
      // The announcement must close the part, and a literal must exist at this index. The literal
      // is moved out, so a response can be parsed only once.
      if (close == std::string::npos || close + 1 != text().size() || part_ >= r_.literals.size())
        return std::unexpected("a literal is malformed");
      Value s{Value::Kind::string, std::move(r_.literals[part_]), {}};
      ++part_;
      pos_ = 0;
      return s;
    }
    // An atom, read up to a space or a list end; brackets stay inside it (BODY[TEXT]).
    std::size_t end = pos_;
    int brackets = 0;
    // Brackets are counted so that the spaces inside BODY[HEADER.FIELDS (FROM)] stay part of the
    // atom.
    while (end < text().size()) {
      const char ch = text()[end];
      if (ch == '[') ++brackets;
      if (ch == ']' && brackets > 0) --brackets;
      if (brackets == 0 && (ch == ' ' || ch == '(' || ch == ')')) break;
      ++end;
    }
    // An atom that would be empty, such as a ")" outside any list, fails here with that character.
    if (end == pos_) return std::unexpected(fmt::format("unexpected character '{}'", c));
    Value atom{Value::Kind::atom, text().substr(pos_, end - pos_), {}};
    pos_ = end;
    return atom;
  }

  RawResponse& r_;
  std::size_t part_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::vector<Value>, std::string> parse_values(RawResponse& response, std::size_t offset) {
  return ValueParser(response).parse(offset);
}

}  // namespace plumeroute::imap
