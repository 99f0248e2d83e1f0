/*
 * Table-driven checks of the small text and credential helpers: URL escaping, random verifier
 * strings, strict port and boolean parsing, ASCII-only case folding and trimming, and the rules
 * that prefer a present value over a default. Each row pairs an input with its exact expected
 * output. The input is streamed into the failure message so that a failing row names itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/helpers.h"

namespace plumeroute {
namespace {

TEST(UrlEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
  // Each pair is an input and its expected escape. Letters, digits and -._~ pass through
  // unchanged. Every other byte, including NUL and bytes above 0x7F, becomes %XX with uppercase
  // hex.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c", "a%20b%26c"},
      {"é", "%C3%A9"},
      {"+/=", "%2B%2F%3D"},
      {"http://x/?q=1", "http%3A%2F%2Fx%2F%3Fq%3D1"},
      {std::string("\0\n\xff", 3), "%00%0A%FF"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(url_encode(input), expected) << input;
}

TEST(CodeVerifier, DrawsFromTheUnreservedSet) {
  const std::string charset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  const auto a = generate_code_verifier(128);
  const auto b = generate_code_verifier(128);
  // Both draws must succeed before they are dereferenced, since the helper returns an
  // optional-like value that can carry an error.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 128u);
  EXPECT_EQ(a->find_first_not_of(charset), std::string::npos) << *a;
  // Two independent 128-character draws are expected to differ.
  EXPECT_NE(*a, *b);
  // A zero length yields an empty string rather than an error; value_or turns an error into text
  // that would fail the comparison.
  EXPECT_EQ(generate_code_verifier(0).value_or("<error>"), "");
  // Over many draws every character shows up, the last ones of the set included (a biased or
  // truncated index would starve them).
  std::set<char> seen;
  // Twenty draws of 128 characters give 2560 characters over a 66-character set, so each character
  // should appear many times.
  for (int i = 0; i < 20; ++i) {
    const auto v = generate_code_verifier(128);
    seen.insert(v->begin(), v->end());
  }
  // A count of 66 distinct characters means as many characters were seen as the set holds.
  EXPECT_EQ(seen.size(), charset.size());
}

TEST(ParsePort, AcceptsOnlyAPlainNumberInRange) {
  // Inputs are optional strings so that an absent value can be tested. One leading plus and any
  // number of leading zeros are accepted. Anything outside 0..65535, any whitespace or letter, and
  // an overflowing digit run all give nullopt.
  const std::pair<std::optional<std::string>, std::optional<uint16_t>> cases[] = {
      {"993", 993},       {"+993", 993},          {"0993", 993},      {"0", 0},
      {"65535", 65535},   {"000000000143", 143},  {"65536", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt},  {"", std::nullopt}, {" 993", std::nullopt},
      {"993 ", std::nullopt}, {"99a", std::nullopt}, {"++1", std::nullopt},
      {"99999999999999999999", std::nullopt},     {std::nullopt, std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_port(input), expected) << input.value_or("<absent>");
}

TEST(ParseBoolText, AcceptsOnlyTheTwoExactWords) {
  // Only lowercase true and false parse. Case variants, digits, yes, padding, empty and absent
  // inputs all give nullopt.
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"true", true},         {"false", false},       {"True", std::nullopt}, {"TRUE", std::nullopt},
      {"1", std::nullopt},    {"yes", std::nullopt},  {" true", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(parse_bool_text(input), expected) << input.value_or("<absent>");
  }
}

TEST(AsciiText, CaseOnlyForLettersAndTrimOnlyForSpaceTabAndLineEnds) {
  // Case folding applies only to ASCII letters, so the hyphens must match exactly.
  EXPECT_TRUE(iequals("Message-ID", "message-id"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("OK", "OKAY"));
  EXPECT_FALSE(iequals("[", "{"));       // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(iequals("\xC9", "\xE9"));  // nor are bytes above ASCII
  // Space, tab, CR and LF are removed from both ends, while the inner space is kept.
  EXPECT_EQ(trim_ascii_space(" \t\r\n a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_space(" \t\r\n"), "");
  // Vertical tab and form feed are not trimmed, although std::isspace counts them as space.
  EXPECT_EQ(trim_ascii_space("\va\f"), "\va\f");
}

TEST(CredentialRules, PresentEvenIfEmptyWinsOverDefaults) {
  // An absent value gets the default, but a present empty string is kept as empty.
  EXPECT_EQ(default_notes_database(std::nullopt), "mail.nsf");
  EXPECT_EQ(default_notes_database(""), "");
  EXPECT_EQ(default_notes_database("names.nsf"), "names.nsf");
  EXPECT_EQ(default_google_customer(std::nullopt), "my_customer");
  EXPECT_EQ(default_google_customer("example.org"), "example.org");

  // side is a credential map holding a password. An explicit own password wins over it, even when
  // empty. Only an absent one falls back to the map's entry, or to empty when the map has no
  // password.
  const CredentialMap side{{"password", "side-pw"}};
  EXPECT_EQ(password_or_credential("own-pw", side), "own-pw");
  EXPECT_EQ(password_or_credential("", side), "");
  EXPECT_EQ(password_or_credential(std::nullopt, side), "side-pw");
  EXPECT_EQ(password_or_credential(std::nullopt, CredentialMap{{"username", "u"}}), "");

  // An absent map or a missing key gives nullopt, which is kept apart from a stored empty
  // password, which gives an empty string.
  EXPECT_EQ(credential_password(std::nullopt), std::nullopt);
  EXPECT_EQ(credential_password(CredentialMap{{"username", "u"}}), std::nullopt);
  EXPECT_EQ(credential_password(CredentialMap{{"password", ""}}), std::optional<std::string>(""));
  EXPECT_EQ(credential_password(side), std::optional<std::string>("side-pw"));
}

}  // namespace
}  // namespace plumeroute
