#pragma once
// A small strict JSON reader (RFC 8259) for the record readers whose error texts and positions
// are fixed: a pull reader over one text that reports the first problem it meets, with the line
// and column where it met it. nlohmann's own parser reports other texts and positions, so
// documents whose errors nobody sees still go through nlohmann.
//
// Positions: lines are counted from 1; the column is the number of bytes of that line up to and
// including the byte at which the problem was found (0 at the very start of a line, as for an
// empty text).
//
// Nesting is limited to 128 levels of arrays and objects ("recursion limit exceeded"), so no
// input can exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plumeroute {

struct JsonReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  [[nodiscard]] std::string to_string() const;
};

template <typename T>
using JsonResult = std::expected<T, JsonReadError>;

// How error texts name a value that has the wrong type: "null", "boolean `true`",
// "integer `993`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

// A text in quotation marks as error texts and log lines show it: \", \\, \n, \r, \t, \0, and
// \u{..} (lower-case hex) for the other control characters; everything else unchanged.
[[nodiscard]] std::string quote_for_message(std::string_view text);

// The whole text as one JSON value, nothing but white space after it. Objects keep the last
// value of a repeated key. Errors carry the position suffix.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

class JsonReader {
 public:
  static constexpr std::size_t max_depth = 128;

  // The text must outlive the reader.
  explicit JsonReader(std::string_view text);

  // The first byte of the next value (after a pending ":" and white space), without consuming
  // it; nothing at the end of the text.
  JsonResult<std::optional<char>> peek_value();

  // Values. A value of another type fails with "invalid type: {found}, expected {expected}";
  // `expected` is the description after "expected " ("a string", "a boolean", ...).
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // null -> nothing; true / false; anything else fails.
  JsonResult<std::optional<bool>> read_optional_bool(std::string_view expected = "a boolean");
  // Any value, as parsed: integers that fit as unsigned or signed 64-bit, other numbers as
  // doubles; objects keep the last value of a repeated key.
  JsonResult<nlohmann::json> read_value();
  // Reads over one value of any kind, checking its syntax.
  JsonResult<void> skip_value();
  // Consumes `null` when it comes next and says whether it did.
  JsonResult<bool> consume_null();

  // Objects: begin_object, then next_key until it gives nothing, reading each member's value
  // after its key (next_key consumes the ":" lazily, see below), then end_object.
  JsonResult<void> begin_object();
  // The next member's key, or nothing at the closing brace (left for end_object). The ":" is
  // read before the value by any of the value readers above.
  JsonResult<std::optional<std::string>> next_key();
  JsonResult<void> end_object();

  // Arrays: begin_array, then next_element until false, reading one value each time, then
  // end_array. end_array accepts only the closing bracket: another element is "trailing
  // characters", a "," before the bracket "trailing comma".
  JsonResult<void> begin_array();
  JsonResult<bool> next_element();
  JsonResult<void> end_array();

  // After the top-level value: only white space may follow ("trailing characters").
  JsonResult<void> end_of_input();

  // The {found} description of the value that comes next, for a type error. A scalar is read
  // over (the error then points at its last byte); an array or object is not (the error points
  // at its bracket).
  JsonResult<std::string> describe_next();

  // An error at the current position (after the last byte read), or at the next byte.
  [[nodiscard]] JsonReadError error(std::string message) const;
  [[nodiscard]] JsonReadError peek_error(std::string message) const;
  // "invalid type: {found}, expected {expected}" for the value that comes next.
  [[nodiscard]] JsonReadError invalid_type(std::string_view expected);

 private:
  [[nodiscard]] JsonReadError error_at(std::size_t index, std::string message) const;
  void skip_white_space();
  JsonResult<void> consume_colon_if_pending();
  JsonResult<std::string> parse_string_body();  // after the opening quotation mark
  JsonResult<nlohmann::json> parse_number();
  JsonResult<void> parse_literal(std::string_view rest);  // after its first letter
  // Checks the nesting limit; begin_object and begin_array push a level after it.
  JsonResult<void> enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open array or object: whether its first element or member is still to come.
  std::vector<bool> first_;
  // A member's key has been read and its ":" not yet (read before the value, so that a problem
  // with the key itself is reported at the key).
  bool colon_pending_ = false;
};

}  // namespace plumeroute
