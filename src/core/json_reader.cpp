/*
 * Reads JSON text into nlohmann::json values, or into a positioned error of the form "{message} at
 * line {l} column {c}". A JsonReader walks a string_view with one cursor (pos_). It keeps a stack
 * (first_) with one flag per open array or object, meaning "no element read yet", and that stack's
 * size is the nesting depth checked against max_depth. After an object key it sets colon_pending_,
 * so the ':' is checked only when the member's value or the next key is read. read_value builds
 * containers recursively from the same begin/next/end steps that read_string, read_optional_bool
 * and consume_null sit beside, and parse_json_text reads one value and then requires that only
 * white space remains.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.h"

namespace plumeroute {

namespace {

// JSON white space is exactly these four bytes; form feed or vertical tab between tokens is
// refused as an unexpected character.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Either case of hex digit is accepted; -1 lets read_hex4 report "invalid escape" at that digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

// Length of the well-formed UTF-8 sequence starting at text[0] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF fall to the final branch and return 0; 0xC0 and 0xC1
  // could only start overlong two-byte forms.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    // low and high narrow only the second byte: after 0xE0 it must be A0..BF (no overlong), after
    // 0xED 80..9F (no surrogates), after 0xF0 90..BF (no overlong), after 0xF4 80..8F (nothing
    // above U+10FFFF).
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before any byte past the end is read.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// Whether a JSON number (grammar already checked) is at least 1 in magnitude, decided on its
// digits alone, so that even an exponent beyond any integer type is judged right.
bool magnitude_at_least_one(std::string_view number) {
  // Worked example: "0.05e2" has integer "0" and fraction "05", so point = -1; the exponent adds
  // 2, point = 1 > 0, true (the value is 5). "12e-2" gives point 2 - 2 = 0, false (0.12).
  if (number.front() == '-') number.remove_prefix(1);
  const auto exponent_at = number.find_first_of("eE");
  const auto mantissa = number.substr(0, exponent_at);
  const auto dot = mantissa.find('.');
  const auto integer = mantissa.substr(0, dot);
  const auto fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // point: where the decimal point stands relative to the first significant digit.
  long long point = 0;
  // By the grammar the integer part is "0" only when the number starts with a lone zero, so the
  // first significant digit must then be sought in the fraction.
  if (integer != "0") {
    point = static_cast<long long>(integer.size());
  } else {
    const auto significant = fraction.find_first_not_of('0');
    if (significant == std::string_view::npos) return false;  // zero
    point = -static_cast<long long>(significant);
  }
  if (exponent_at != std::string_view::npos) {
    auto exponent = number.substr(exponent_at + 1);
    bool negative = false;
    if (exponent.front() == '+' || exponent.front() == '-') {
      negative = exponent.front() == '-';
      exponent.remove_prefix(1);
    }
    long long value = 0;
    for (const char c : exponent) {
      value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);  // saturates; only the sign matters
    }
    point += negative ? -value : value;
  }
  return point > 0;
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Gives the "found" half of an invalid-type message. A discarded value reads as null and a binary
// one as a sequence, so every type has a wording.
std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", format_json_real(value.get<double>()));
    case Type::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "null";
}

// Example: "1 2" reads the value 1, then end_of_input finds '2' and the result is the "trailing
// characters" error text, not the value.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return std::unexpected(value.error().to_string());
  if (auto end = reader.end_of_input(); !end) return std::unexpected(end.error().to_string());
  return std::move(*value);
}

JsonReader::JsonReader(std::string_view text) : text_(text) {}

JsonReadError JsonReader::error_at(std::size_t index, std::string message) const {
  JsonReadError error{std::move(message)};
  const auto before = text_.substr(0, index);
  const auto line_start = before.rfind('\n');
  const std::size_t start = line_start == std::string_view::npos ? 0 : line_start + 1;
  error.line = 1;
  for (std::size_t i = 0; i < start; ++i) {
    if (text_[i] == '\n') ++error.line;
  }
  error.column = index - start;
  return error;
}

JsonReadError JsonReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Clamped so an error at the end of the input still indexes within the text.
JsonReadError JsonReader::peek_error(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

void JsonReader::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
}

// Deferring the colon lets next_key hand back a key before its value is read. Whichever comes
// next, a value read (through peek_value) or another next_key, first requires the ':'.
JsonResult<void> JsonReader::consume_colon_if_pending() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// An empty optional means end of input, so each caller can choose its own EOF message or, like
// consume_null, treat it as "not null".
JsonResult<std::optional<char>> JsonReader::peek_value() {
  if (auto colon = consume_colon_if_pending(); !colon) return std::unexpected(colon.error());
  skip_white_space();
  if (pos_ >= text_.size()) return std::optional<char>{};
  return std::optional<char>{text_[pos_]};
}

// Checked before first_ grows, so at most max_depth containers are open at once and deep input
// fails instead of recursing further.
JsonResult<void> JsonReader::enter() {
  if (first_.size() >= max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// The caller has already stepped over the literal's first letter; a mismatch such as "nul!"
// reports "expected ident" at the differing byte.
JsonResult<void> JsonReader::parse_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Starts just after the opening quote and leaves pos_ just after the closing one. Raw non-ASCII
// bytes are validated and copied as they are, while escapes are decoded into UTF-8.
JsonResult<std::string> JsonReader::parse_string_body() {
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped; DEL (0x7F) passes through unescaped.
    if (byte < 0x20) {
      return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (byte >= 0x80) {
      const auto length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return std::unexpected(peek_error("invalid UTF-8 in string"));
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto read_hex4 = [this]() -> JsonResult<std::uint32_t> {
          std::uint32_t value = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            const int digit = hex_value(text_[pos_]);
            if (digit < 0) return std::unexpected(peek_error("invalid escape"));
            ++pos_;
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          return value;
        };
        auto first = read_hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t code_point = *first;
        if (code_point >= 0xdc00 && code_point <= 0xdfff) {
          return std::unexpected(error("lone trailing surrogate in hex escape"));
        }
        if (code_point >= 0xd800 && code_point <= 0xdbff) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = read_hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xdc00 || *second > 0xdfff) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xd800) << 10) + (*second - 0xdc00);
        }
        append_utf8(out, code_point);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Checks the grammar before converting: no leading zeros, at least one digit after '.', and at
// least one digit after the exponent mark. at() yields '\0' past the end, so these loops stop
// there and EOF is told apart from a bad byte.
JsonResult<nlohmann::json> JsonReader::parse_number() {
  const std::size_t start = pos_;
  const auto at = [this](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  bool negative = false;
  if (at(pos_) == '-') {
    negative = true;
    ++pos_;
  }
  if (at(pos_) == '0') {
    ++pos_;
    // "01" or "-00" is refused here rather than read as 0 followed by trailing characters.
    if (is_digit(at(pos_))) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(at(pos_))) {
    while (is_digit(at(pos_))) ++pos_;
  } else {
    return std::unexpected(pos_ >= text_.size() ? error("EOF while parsing a value") : peek_error("invalid number"));
  }
  bool is_integer = true;
  if (at(pos_) == '.') {
    is_integer = false;
    ++pos_;
    if (!is_digit(at(pos_))) {
      return std::unexpected(pos_ >= text_.size() ? error("EOF while parsing a value") : peek_error("invalid number"));
    }
    while (is_digit(at(pos_))) ++pos_;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    is_integer = false;
    ++pos_;
    if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
    if (!is_digit(at(pos_))) {
      return std::unexpected(pos_ >= text_.size() ? error("EOF while parsing a value") : peek_error("invalid number"));
    }
    while (is_digit(at(pos_))) ++pos_;
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  // Non-negative integers go to uint64 and negative ones to int64. If from_chars overflows, for
  // example on 18446744073709551616 (2^64), control falls through to the double path.
  if (is_integer) {
    if (!negative) {
      std::uint64_t value = 0;
      const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
      if (result.ec == std::errc{}) return nlohmann::json(value);
    } else {
      std::int64_t value = 0;
      const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
      if (result.ec == std::errc{}) return nlohmann::json(value);
    }
    // Too large for 64 bits: it reads as a real, like any other number.
  }
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // Example: "1e-400" underflows and is judged below 1, so it reads as 0.0 keeping its sign;
  // "1e400" is judged at least 1 and fails with "number out of range".
  if (result.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is an error rather than an infinity nobody can write.
    if (magnitude_at_least_one(number)) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc{} || !std::isfinite(value)) {
    return std::unexpected(error("number out of range"));
  }
  return nlohmann::json(value);
}

// Reads a scalar fully, moving pos_ past it, but leaves an array or object unread. That is why
// invalid_type looks at the byte under the cursor afterwards.
JsonResult<std::string> JsonReader::describe_next() {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (**next) {
    case '[':
      return std::string("sequence");
    case '{':
      return std::string("map");
    case 'n':
    case 't':
    case 'f':
    case '"':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto value = read_value();
      if (!value) return std::unexpected(value.error());
      return describe_json_value(*value);
    }
    default:
      return std::unexpected(peek_error("expected value"));
  }
}

JsonReadError JsonReader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found) return found.error();
  const auto message = fmt::format("invalid type: {}, expected {}", *found, expected);
  // A container is not read over: point at its bracket. A scalar has been read: its last byte.
  const bool container = pos_ < text_.size() && (text_[pos_] == '[' || text_[pos_] == '{');
  return container ? peek_error(message) : error(message);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  if (**next != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

// null yields an empty optional; anything other than null, true or false is an invalid-type error
// naming `expected`.
JsonResult<std::optional<bool>> JsonReader::read_optional_bool(std::string_view expected) {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (**next) {
    case 'n':
      ++pos_;
      if (auto literal = parse_literal("ull"); !literal) return std::unexpected(literal.error());
      return std::optional<bool>{};
    case 't':
      ++pos_;
      if (auto literal = parse_literal("rue"); !literal) return std::unexpected(literal.error());
      return std::optional<bool>{true};
    case 'f':
      ++pos_;
      if (auto literal = parse_literal("alse"); !literal) return std::unexpected(literal.error());
      return std::optional<bool>{false};
    default:
      return std::unexpected(invalid_type(expected));
  }
}

// Returns false without consuming anything when the next value does not start with 'n', end of
// input included. A value starting with 'n' that is not "null" is an error.
JsonResult<bool> JsonReader::consume_null() {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next || **next != 'n') return false;
  ++pos_;
  if (auto literal = parse_literal("ull"); !literal) return std::unexpected(literal.error());
  return true;
}

// Nesting recurses through this method, and the depth is bounded by enter() inside begin_array and
// begin_object.
JsonResult<nlohmann::json> JsonReader::read_value() {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (**next) {
    case 'n':
      ++pos_;
      if (auto literal = parse_literal("ull"); !literal) return std::unexpected(literal.error());
      return nlohmann::json(nullptr);
    case 't':
      ++pos_;
      if (auto literal = parse_literal("rue"); !literal) return std::unexpected(literal.error());
      return nlohmann::json(true);
    case 'f':
      ++pos_;
      if (auto literal = parse_literal("alse"); !literal) return std::unexpected(literal.error());
      return nlohmann::json(false);
    case '"': {
      ++pos_;
      auto text = parse_string_body();
      if (!text) return std::unexpected(text.error());
      return nlohmann::json(std::move(*text));
    }
    case '[': {
      if (auto begin = begin_array(); !begin) return std::unexpected(begin.error());
      auto array = nlohmann::json::array();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto element = read_value();
        if (!element) return std::unexpected(element.error());
        array.push_back(std::move(*element));
      }
      if (auto end = end_array(); !end) return std::unexpected(end.error());
      return array;
    }
    case '{': {
      if (auto begin = begin_object(); !begin) return std::unexpected(begin.error());
      auto object = nlohmann::json::object();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto member = read_value();
        if (!member) return std::unexpected(member.error());
        object[std::move(**key)] = std::move(*member);  // a repeated key keeps its last value
      }
      if (auto end = end_object(); !end) return std::unexpected(end.error());
      return object;
    }
    default:
      // A number must start with '-' or a digit, so "+1" or ".5" is reported as "expected value".
      if (**next == '-' || is_digit(**next)) return parse_number();
      return std::unexpected(peek_error("expected value"));
  }
}

// Builds the whole value and discards it, so skipping costs as much as reading and applies the
// same checks and depth limit.
JsonResult<void> JsonReader::skip_value() {
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  return {};
}

// The true pushed onto first_ marks that no member has been read yet, so next_key accepts the
// first key without a comma.
JsonResult<void> JsonReader::begin_object() {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  if (**next != '{') return std::unexpected(invalid_type("a map"));
  if (auto depth = enter(); !depth) return std::unexpected(depth.error());
  ++pos_;
  first_.push_back(true);
  return {};
}

// At '}' this returns an empty optional without consuming it; end_object consumes it. Example:
// {"a":1,} reaches the '}' after the comma and reports "trailing comma".
JsonResult<std::optional<std::string>> JsonReader::next_key() {
  if (auto colon = consume_colon_if_pending(); !colon) return std::unexpected(colon.error());
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] == '}') return std::optional<std::string>{};
  if (first_.back()) {
    first_.back() = false;
  } else if (text_[pos_] == ',') {
    ++pos_;
    skip_white_space();
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  colon_pending_ = true;
  return std::optional<std::string>{std::move(*key)};
}

// A ',' or any other byte here means members were left unread: the caller must have drained
// next_key until it returned empty.
JsonResult<void> JsonReader::end_object() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] == ',') return std::unexpected(peek_error("trailing comma"));
  if (text_[pos_] != '}') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  first_.pop_back();
  return {};
}

JsonResult<void> JsonReader::begin_array() {
  auto next = peek_value();
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::unexpected(peek_error("EOF while parsing a value"));
  if (**next != '[') return std::unexpected(invalid_type("a sequence"));
  if (auto depth = enter(); !depth) return std::unexpected(depth.error());
  ++pos_;
  first_.push_back(true);
  return {};
}

JsonResult<bool> JsonReader::next_element() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  if (text_[pos_] == ']') return false;
  if (first_.back()) {
    first_.back() = false;
  } else if (text_[pos_] == ',') {
    ++pos_;
    skip_white_space();
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// A ',' here means elements were left unread; it reports "trailing comma" when ']' follows and
// "trailing characters" otherwise.
JsonResult<void> JsonReader::end_array() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  if (text_[pos_] == ',') {
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (text_[pos_] != ']') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  first_.pop_back();
  return {};
}

JsonResult<void> JsonReader::end_of_input() {
  skip_white_space();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace plumeroute
