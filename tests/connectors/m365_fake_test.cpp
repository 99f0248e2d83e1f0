// Tests of the fake Microsoft identity platform and Graph itself: it must refuse what the real
// services refuse, or the connector tests prove nothing.
#include <gtest/gtest.h>

#include <httplib.h>

#include "fakes/fake_microsoft.h"

namespace plumeroute::fakes {
namespace {

using json = nlohmann::json;

// Holds one HTTP answer: its status, body and Location header, which is empty when the answer has
// none.
struct Answer {
  int status;
  std::string body;
  std::string location;
};

// Sends one request with a fresh client. Any method other than GET or PUT goes out as POST, and a
// transport failure gives status -1 with empty texts.
Answer send(FakeMicrosoft& ms, const std::string& method, const std::string& target, const std::string& body = "",
            httplib::Headers headers = {}, const std::string& content_type = "application/json") {
  httplib::Client client(ms.base_url());
  httplib::Result r = method == "GET"    ? client.Get(target, headers)
                      : method == "PUT"  ? client.Put(target, headers, body, content_type)
                                         : client.Post(target, headers, body, content_type);
  if (!r) return {-1, "", ""};
  return {r->status, r->body, r->get_header_value("Location")};
}

class FakeMicrosoftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers one app (client id, secret, redirect URI) and one user, which every test refers
    // to.
    ms.add_application({.client_id = "app", .client_secret = "s3cret", .redirect_uris = {"app://cb"}});
    ms.add_user({.id = "u1", .display_name = "Ada", .mail = "ada@contoso.test", .user_principal_name = "ada@contoso.test"});
  }
  httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  FakeMicrosoft ms;
};

TEST_F(FakeMicrosoftTest, RefreshGrantChecksClientAndIssuesWorkingTokens) {
  // sign_in hands out a token pair directly; the access token works until expire_access_tokens
  // runs, after which it gets 401.
  const auto [access, refresh] = ms.sign_in("app", "u1");
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", bearer(access)).status, 200);
  ms.expire_access_tokens();
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", bearer(access)).status, 401);

  const std::string form = "client_id=app&client_secret=s3cret&scope=openid&refresh_token=" + refresh +
                           "&grant_type=refresh_token";
  // A wrong client secret is refused with 401 and invalid_client, even with a valid refresh token.
  const auto wrong_secret = send(ms, "POST", "/contoso/oauth2/v2.0/token",
                                 "client_id=app&client_secret=nope&refresh_token=" + refresh + "&grant_type=refresh_token",
                                 {}, "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong_secret.status, 401);
  EXPECT_NE(wrong_secret.body.find("invalid_client"), std::string::npos);
  // The same refresh token with the right secret yields a new access token that works again.
  const auto ok = send(ms, "POST", "/contoso/oauth2/v2.0/token", form, {}, "application/x-www-form-urlencoded");
  ASSERT_EQ(ok.status, 200);
  const json tokens = json::parse(ok.body);
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", bearer(tokens["access_token"])).status, 200);
  // The fake counts refresh-grant calls, and this test sent two of them to the token endpoint.
  EXPECT_EQ(ms.token_requests("refresh_token"), 2);
}

TEST_F(FakeMicrosoftTest, AuthorizationCodeNeedsTheMatchingPkceVerifier) {
  // The challenge is BASE64URL(SHA-256(verifier)) without padding.
  const std::string verifier = "dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The verifier and challenge are fixed test data; the fake must accept only the verifier that
  // matches the challenge sent.
  const std::string challenge = "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc";
  const auto redirect = send(ms, "GET", "/contoso/oauth2/v2.0/authorize?client_id=app&response_type=code&redirect_uri=app%3A%2F%2Fcb&scope=openid&state=onedrive%3Aplumeroute&code_challenge=" + challenge + "&code_challenge_method=S256");
  ASSERT_EQ(redirect.status, 302);
  ASSERT_TRUE(redirect.location.starts_with("app://cb?code=")) << redirect.location;
  // (the test client decodes Location headers)
  EXPECT_TRUE(redirect.location.ends_with("&state=onedrive:plumeroute"));
  const std::string code = redirect.location.substr(14, redirect.location.find('&') - 14);
  const std::string base = "client_id=app&client_secret=s3cret&code=" + code + "&redirect_uri=app%3A%2F%2Fcb&grant_type=authorization_code&code_verifier=";
  // A wrong verifier is refused with 400 and does not use up the code, since the right verifier
  // works afterwards.
  EXPECT_EQ(send(ms, "POST", "/contoso/oauth2/v2.0/token", base + "wrong", {}, "application/x-www-form-urlencoded").status, 400);
  const auto redeemed = send(ms, "POST", "/contoso/oauth2/v2.0/token", base + verifier, {}, "application/x-www-form-urlencoded");
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  // A code is redeemed once.
  EXPECT_EQ(send(ms, "POST", "/contoso/oauth2/v2.0/token", base + verifier, {}, "application/x-www-form-urlencoded").status, 400);
}

TEST_F(FakeMicrosoftTest, ClientCredentialsNeedADefaultScopeAndATenant) {
  // The scope uses the .default form that the client-credentials grant requires.
  const std::string form = "client_id=app&scope=http%3A%2F%2Fgraph%2F.default&client_secret=s3cret&grant_type=client_credentials";
  // The common endpoint names no tenant, so the app-only grant is refused there with 400.
  EXPECT_EQ(send(ms, "POST", "/common/oauth2/v2.0/token", form, {}, "application/x-www-form-urlencoded").status, 400);
  const auto ok = send(ms, "POST", "/contoso/oauth2/v2.0/token", form, {}, "application/x-www-form-urlencoded");
  ASSERT_EQ(ok.status, 200);
  const std::string token = json::parse(ok.body)["access_token"];
  // An app-only token may list users, but it has no signed-in user, so /me gives 400.
  EXPECT_EQ(send(ms, "GET", "/v1.0/users?$top=1", "", bearer(token)).status, 200);
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", bearer(token)).status, 400);
  // A delegated sign-in without directory permission is refused the user list.
  EXPECT_EQ(send(ms, "GET", "/v1.0/users?$top=1", "", bearer(ms.sign_in("app", "u1").first)).status, 403);
}

TEST_F(FakeMicrosoftTest, UploadSessionEnforcesGraphFragmentRules) {
  const std::string token = ms.sign_in("app", "u1").first;
  const auto created = send(ms, "POST", "/v1.0/users/u1/drive/root:/Migration/a.bin:/createUploadSession",
                            R"({"item":{"@microsoft.graph.conflictBehavior":"fail"}})", bearer(token));
  ASSERT_EQ(created.status, 200);
  // The upload URL is absolute; fragments are sent to its path on the fake's base URL.
  const std::string url = json::parse(created.body)["uploadUrl"];
  const std::string path = url.substr(ms.base_url().size());
  // 327,680 bytes is 320 KiB, the unit that every non-final fragment must be a multiple of.
  const std::string unit(327680, 'x');
  // Each fragment carries Content-Range and, unless the test adds one, no Authorization header.
  auto put = [&](const std::string& range, const std::string& body, httplib::Headers extra = {}) {
    extra.emplace("Content-Range", range);
    return send(ms, "PUT", path, body, extra, "application/octet-stream").status;
  };
  // A refused fragment leaves the session where it was, so the first good fragment still starts at
  // byte 0.
  EXPECT_EQ(put("bytes 0-327679/*", unit), 400);                        // no total
  EXPECT_EQ(put("bytes 0-327679/400000", unit, bearer(token)), 401);    // Authorization on a fragment
  EXPECT_EQ(put("bytes 0-99/400000", unit.substr(0, 100)), 400);        // not a multiple of 320 KiB
  EXPECT_EQ(put("bytes 0-327679/400000", unit.substr(1)), 400);         // length differs from range
  // Once the first fragment is accepted with 202, the session expects byte 327,680 next.
  EXPECT_EQ(put("bytes 0-327679/400000", unit), 202);
  // A range that starts at 0 again is not the next expected byte.
  EXPECT_EQ(put("bytes 0-72319/400000", std::string(72320, 'y')), 416); // not the next byte
  EXPECT_EQ(put("bytes 327680-399999/400001", std::string(72320, 'y')), 400);  // total changed
  // The last fragment is 400,000 - 327,680 = 72,320 bytes; it need not be a multiple of 320 KiB,
  // and it completes the file with 201.
  EXPECT_EQ(put("bytes 327680-399999/400000", std::string(72320, 'y')), 201);
  const auto file = ms.file("users/u1", "Migration/a.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, unit + std::string(72320, 'y'));
  // A completed session no longer counts as open.
  EXPECT_EQ(ms.open_upload_sessions(), 0);
}

TEST_F(FakeMicrosoftTest, ListingAppliesTypedDateFiltersAndTop) {
  // One message is added under the user's mail address, the other under the user's id.
  ms.add("users/ada@contoso.test/messages", {{"id", "m1"}, {"subject", "old"}, {"receivedDateTime", "2023-05-01T00:00:00Z"}});
  ms.add("users/u1/messages", {{"id", "m2"}, {"subject", "new"}, {"receivedDateTime", "2024-05-01T00:00:00Z"}});
  const auto token = bearer(ms.sign_in("app", "u1").first);
  // The date is compared unquoted, and $select trims each item to id and subject, so only the
  // newer message comes back, with just those two members.
  const auto page = send(ms, "GET", "/v1.0/users/u1/messages?$top=100&$select=id,subject&$filter=receivedDateTime%20ge%202024-01-01T00:00:00Z", "", token);
  ASSERT_EQ(page.status, 200);
  const json value = json::parse(page.body)["value"];
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value[0], (json{{"id", "m2"}, {"subject", "new"}}));
  // A quoted literal on a DateTimeOffset property does not compare on Graph.
  EXPECT_EQ(send(ms, "GET", "/v1.0/users/u1/messages?$filter=receivedDateTime%20ge%20%272024-01-01T00:00:00Z%27", "", token).status, 400);
  // With $top=1 the page must carry an @odata.nextLink.
  EXPECT_EQ(send(ms, "GET", "/v1.0/users/u1/messages?$top=1", "", token).body.find("@odata.nextLink") != std::string::npos, true);
}

TEST_F(FakeMicrosoftTest, MimeMessagesMustBeBase64) {
  const auto token = bearer(ms.sign_in("app", "u1").first);
  // Raw MIME text is refused; the base64 form of the same message is accepted with 201.
  EXPECT_EQ(send(ms, "POST", "/v1.0/users/u1/messages", "Subject: hi\r\n\r\nbody", token, "text/plain").status, 400);
  EXPECT_EQ(send(ms, "POST", "/v1.0/users/u1/messages", "U3ViamVjdDogaGkNCg0KYm9keQ==", token, "text/plain").status, 201);
  const auto posted = ms.posted("users/u1/messages");
  ASSERT_EQ(posted.size(), 1u);
  // The fake records the decoded MIME and the subject it parsed from it.
  EXPECT_EQ(posted[0].mime, "Subject: hi\r\n\r\nbody");
  EXPECT_EQ(posted[0].value["subject"], "hi");
}

TEST_F(FakeMicrosoftTest, ScriptedAnswersComeFirstAndRunOut) {
  // Two scripted 429 answers with Retry-After take precedence over normal handling of /v1.0/me;
  // once they run out, the request succeeds.
  ms.script({.method = "GET", .path_prefix = "/v1.0/me", .status = 429, .headers = {{"Retry-After", "7"}}, .times = 2});
  const auto token = bearer(ms.sign_in("app", "u1").first);
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", token).status, 429);
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", token).status, 429);
  EXPECT_EQ(send(ms, "GET", "/v1.0/me", "", token).status, 200);
}

}  // namespace
}  // namespace plumeroute::fakes
