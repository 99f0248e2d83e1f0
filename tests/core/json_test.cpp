/*
 * Tests fix the exact text of the JSON writers and the behaviour of the strict reader. The writers
 * must give reals in shortest round-trip form, escape strings minimally, and write compactly with
 * sorted keys. The reader must use fixed wording to describe found values, report the first error
 * with its line and column, and stop at 128 levels of nesting. Reader results are checked by
 * writing the parsed value back.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace plumeroute {
namespace {

// The cases mark where the form changes: 1e15 stays fixed but 1e16 takes an exponent, and 1e-5
// stays fixed while 1e-6 does not.
TEST(JsonWriter, RealsAreShortestRoundTripWithWholeNumbersKeepingOneDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0 / 3.0, "33.333333333333336"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_real(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    // Non-finite values are skipped because their text is null, which from_chars cannot read as a
    // number.
    if (std::isfinite(c.value)) {
      double back = 0.0;
      std::from_chars(out.data(), out.data() + out.size(), back);
      EXPECT_EQ(back, c.value) << out;  // reads back to the same double
    }
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashAndControlCharacters) {
  std::string out;
  // The NUL is appended separately because building a std::string from a C string would stop at
  // it.
  write_json_string(out, std::string("q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f \xc3\xa9 \xf0\x9f\x93\xa7 ") + '\0');
  // Slash, DEL and UTF-8 bytes pass through unchanged, and the other control bytes become
  // six-character escapes.
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x93\xa7 \\u0000\"");
}

TEST(JsonWriter, HeldValuesWriteObjectsInAscendingKeyOrderAndCompactly) {
  // The repeated key b keeps its later object, Z sorts before z by byte value, and the largest
  // unsigned 64-bit integer must be written exactly.
  const auto value = nlohmann::json::parse(
      R"({ "b": [1, -2, 2.5, 3.0, "x", true, null], "a": {"z": {}, "Z": []}, "b": {"last": 18446744073709551615} })");
  std::string out;
  write_json_value(out, value);
  EXPECT_EQ(out, R"({"a":{"Z":[],"z":{}},"b":{"last":18446744073709551615}})");

  out.clear();
  write_json_value(out, nlohmann::json::parse(R"([1.0, 1e300, "\u00e9/"])"));
  EXPECT_EQ(out, "[1.0,1e300,\"\xc3\xa9/\"]");

  out.clear();
  write_json_credential_map(out, {});
  EXPECT_EQ(out, "{}");
  // out is not cleared first, so this write appends after the earlier {}.
  write_json_credential_map(out, {{"port", "993"}});
  EXPECT_EQ(out, R"({}{"port":"993"})");
}

// 18446744073709551616 is one past the unsigned 64-bit range, so it is read as a float and shown
// in shortest form.
TEST(JsonReader, DescribesFoundValuesForTypeErrors) {
  const struct {
    const char* json;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"993", "integer `993`"},
      {"-3", "integer `-3`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e20", "floating point `1e20`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\nd\u0001")", R"(string "a\"b\\c\nd\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_text(c.json);
    ASSERT_TRUE(value.has_value()) << c.json << ": " << value.error();
    EXPECT_EQ(describe_json_value(*value), c.found) << c.json;
  }
}

TEST(JsonReader, ReadsStrictJsonAndReportsTheFirstProblemWithItsPosition) {
  // Integers beyond the signed 64-bit range fall back to float, and 1e-400 underflows to 0.0,
  // while 1e999 is an error.
  const struct {
    std::string json;
    std::string result;  // the value written back, or the error text
  } cases[] = {
      {" \t\r\n[1, -0, 1.25e2, \"\\ud83d\\udce7\\/\", {\"k\": 1, \"k\": 2}] ", "[1,0,125.0,\"\xf0\x9f\x93\xa7/\",{\"k\":2}]"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e-400", "0.0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"[\n\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udce7\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xc3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_text(c.json);
    std::string result;
    if (value) {
      // A success is written back so that both outcomes compare as a single string.
      write_json_value(result, *value);
    } else {
      result = value.error();
    }
    EXPECT_EQ(result, c.result) << c.json;
  }
}

TEST(JsonReader, NestingStopsAfter128Levels) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_json_text(nested(128)).has_value());
  // The million-bracket input fails at the same column rather than at its end, so the reader stops
  // as soon as level 129 opens.
  EXPECT_EQ(parse_json_text(nested(129)).error(), "recursion limit exceeded at line 1 column 129");
  // Deep enough to exhaust the stack of a reader without a limit.
  EXPECT_EQ(parse_json_text(std::string(1'000'000, '[')).error(), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace plumeroute
