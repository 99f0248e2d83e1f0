/*
 * Tests the pure text helpers of sign-in: white-space trimming, scope choice, the PKCE challenge,
 * reading token and profile answers, scanning directory replies between start and end markers, and
 * the exact SOAP envelope texts with XML escaping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_text.h"
#include "auth/soap_envelopes.h"

namespace plumeroute {
namespace {

using nlohmann::json;

// Only characters with the White_Space property are cut, and only at either end: multi-byte spaces
// go, inner spaces stay, and an input made only of spaces becomes empty.
TEST(AuthText, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  id \t\r\n", "id"},
      {"\xc2\xa0\xe3\x80\x80tenant\xe2\x80\xa9\x0b\x0c", "tenant"},
      {"a b", "a b"},
      {"   ", ""},
      {"\xe2\x80\x8bzw", "\xe2\x80\x8bzw"},  // U+200B is not White_Space
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_white_space(input), expected) << input;
}

TEST(AuthText, ScopeAndChallenge) {
  EXPECT_EQ(sign_in_scope("sharepoint"),
            "openid profile email offline_access User.Read Files.ReadWrite.All Sites.ReadWrite.All");
  // Only the exact text "sharepoint" adds Sites.ReadWrite.All. A different case, a leading space
  // or an empty name all get the shorter scope.
  for (const auto* other : {"onedrive", "SharePoint", " sharepoint", ""}) {
    EXPECT_EQ(sign_in_scope(other), "openid profile email offline_access User.Read Files.ReadWrite.All");
  }
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// expires_in is kept only when it is a non-negative integer, so 0 survives. A missing, string,
// fractional or negative value becomes 3600. Tokens that are not strings read as empty, and a
// non-object answer gives every default.
TEST(AuthText, TokenAnswerMembers) {
  struct Case {
    const char* answer;
    TokenAnswer expected;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":599})", {"a", "r", 599}},
      {R"({"access_token":"a"})", {"a", "", 3600}},
      {R"({"access_token":7,"refresh_token":null,"expires_in":"599"})", {"", "", 3600}},
      {R"({"access_token":"a","expires_in":59.5})", {"a", "", 3600}},
      {R"({"access_token":"a","expires_in":-1})", {"a", "", 3600}},
      {R"({"access_token":"a","expires_in":0})", {"a", "", 0}},
      {R"(["access_token"])", {"", "", 3600}},
  };
  for (const auto& c : cases) {
    const auto got = read_token_answer(json::parse(c.answer));
    EXPECT_EQ(got.access_token, c.expected.access_token) << c.answer;
    EXPECT_EQ(got.refresh_token, c.expected.refresh_token) << c.answer;
    EXPECT_EQ(got.expires_in, c.expected.expires_in) << c.answer;
  }
}

// A string mail wins over userPrincipalName, and an empty displayName stays empty. A null mail, a
// mail of the wrong type, a non-object answer or a failed request (nullptr) gives "Unknown" and
// the placeholder address, even when userPrincipalName is present.
TEST(AuthText, ProfileChoosesMailOverPrincipalName) {
  const std::string placeholder(kPlaceholderEmail);
  struct Case {
    const char* answer;  // nullptr: the request failed
    std::string name, email;
  };
  const Case cases[] = {
      {R"({"displayName":"Ada","mail":"ada@x.org","userPrincipalName":"ada@x.onmicrosoft.com"})", "Ada", "ada@x.org"},
      {R"({"displayName":"","userPrincipalName":"ada@x.onmicrosoft.com"})", "", "ada@x.onmicrosoft.com"},
      {R"({"displayName":null,"mail":null,"userPrincipalName":"ada@x.onmicrosoft.com"})", "Unknown", placeholder},
      {R"({"mail":5})", "Unknown", placeholder},
      {R"("text")", "Unknown", placeholder},
      {nullptr, "Unknown", placeholder},
  };
  for (const auto& c : cases) {
    const json parsed = c.answer ? json::parse(c.answer) : json();
    const auto got = read_profile(c.answer ? &parsed : nullptr);
    EXPECT_EQ(got.name, c.name) << (c.answer ? c.answer : "<none>");
    EXPECT_EQ(got.email, c.email) << (c.answer ? c.answer : "<none>");
  }
}

// Entries are found by their markers alone. An attribute written n="email" matches nothing, so cn
// 4 is skipped and the n="x" attribute inside cn 1 is ignored.
TEST(AuthText, DirectoryScanByMarkers) {
  const std::string gal =
      R"(<SearchGalResponse><cn id="1"><a n="x">y</a><a name="email">ann@z.org</a><a name="fullName">Ann Z</a></cn>)"
      R"(<cn id="2"><a name="email">bob@z.org</a></cn><cn id="3"><a name="email">bob@z.org</a></cn>)"
      R"(<cn id="4"><a n="email">skip@z.org</a></cn></SearchGalResponse>)";
  const auto users = scan_directory(gal, kZimbraGalMarkers);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].email, "ann@z.org");
  EXPECT_EQ(users[0].name, "Ann Z");
  EXPECT_EQ(users[1].name, "bob@z.org");  // no fullName: the address stands in
  EXPECT_EQ(users[2].email, "bob@z.org");  // duplicates are kept

  // The value ends at the end marker, or at the next start marker when the end marker is missing.
  EXPECT_EQ(scan_directory(R"(<cn><a name="email">one<a name="email">two</a>)", kZimbraGalMarkers).at(0).email, "one<a ");
  // No cn wrapper is needed: a lone email attribute still makes one entry.
  EXPECT_EQ(scan_directory(R"(<a name="email">before-first-piece</a>)", kZimbraGalMarkers).at(0).email,
            "before-first-piece");
  EXPECT_TRUE(scan_directory("", kZimbraGalMarkers).empty());

  // The same scan with the EWS markers reads Name and EmailAddress per Mailbox. A mailbox without
  // Name takes its address as the name.
  const std::string ews =
      "<m:ResolveNamesResponse><t:Mailbox><t:Name>Carl</t:Name><t:EmailAddress>carl@e.org</t:EmailAddress>"
      "</t:Mailbox><t:Mailbox><t:EmailAddress>dee@e.org</t:EmailAddress></t:Mailbox></m:ResolveNamesResponse>";
  const auto found = scan_directory(ews, kEwsResolveMarkers);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "Carl");
  EXPECT_EQ(found[0].email, "carl@e.org");
  EXPECT_EQ(found[1].name, "dee@e.org");
}

// All five XML special characters are escaped, and non-ASCII text passes unchanged. The envelopes
// are compared character for character, with the password escaped inside the Zimbra one.
TEST(SoapEnvelopes, ExactTextsWithEscapedValues) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f é)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f é");
  EXPECT_EQ(zimbra_auth_envelope("ann@z.org", "p<&>"),
            "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">\n"
            "  <soap:Header>\n"
            "    <context xmlns=\"urn:zimbra\"/>\n"
            "  </soap:Header>\n"
            "  <soap:Body>\n"
            "    <AuthRequest xmlns=\"urn:zimbraAccount\">\n"
            "      <account by=\"name\">ann@z.org</account>\n"
            "      <password>p&lt;&amp;&gt;</password>\n"
            "    </AuthRequest>\n"
            "  </soap:Body>\n"
            "</soap:Envelope>");
  EXPECT_EQ(exchange_probe_envelope(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">\n"
            "  <soap:Body>\n"
            "    <GetServerTimeOptions/>\n"
            "  </soap:Body>\n"
            "</soap:Envelope>");
}

}  // namespace
}  // namespace plumeroute
