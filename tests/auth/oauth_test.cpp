/*
 * Tests the OAuth sign-in against a fake identity platform. start_oauth_flow builds the
 * authorization URL and stores a PKCE verifier per platform in shared state. exchange_oauth_code
 * sends that verifier once, removes it, and reads the profile. refresh_oauth_token trades a
 * refresh token. Starting again for a platform replaces its verifier, so only the latest URL's
 * code can be redeemed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "auth/auth_fixture.h"
#include "auth/auth_text.h"
#include "auth/oauth.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fakes/http_fake.h"

namespace plumeroute {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeResponse;
using fakes::RecordedRequest;

// The identity platform as far as the sign-in needs it: the authorization code is bound to the
// challenge of its authorization URL, and only the matching verifier redeems it.
struct Identity {
  // Answers every POST through the handler set up in the constructor, and GET /v1.0/me with
  // profile.
  FakeHttpServer server;
  std::string challenge;  // of the authorization the user completed
  FakeResponse profile = FakeResponse::json(200, R"({"displayName":"Ada","mail":"ada@x.example"})");
  // When its status is not 200, every POST gets this answer instead of the checked token answer.
  FakeResponse refused;   // set: the token endpoint answers this instead

  Identity() {
    server.on("POST", "*", [this](const RecordedRequest& r) {
      if (refused.status != 200) return refused;
      const std::string body = r.body;
      // The verifier is taken as everything after "&code_verifier=", which is 15 characters. It
      // must therefore be the last parameter of the body.
      const auto at = body.find("&code_verifier=");
      // Only authorization-code grants are checked against the challenge. Refresh grants always
      // get tokens.
      if (body.find("grant_type=authorization_code") != std::string::npos &&
          (at == std::string::npos || code_challenge(body.substr(at + 15)) != challenge)) {
        return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"AADSTS501481: The Code_Verifier does not match the code_challenge supplied in the authorization request."})");
      }
      return FakeResponse::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":4000})");
    });
    server.on("GET", "/v1.0/me", [this](const RecordedRequest&) { return profile; });
  }
};

// Finds the key after "&" and falls back to "?". The +2 skips the separator and the "=", and the
// value runs to the next "&" or the end of the URL.
std::string query_value(const std::string& url, const std::string& key) {
  const auto at = url.find("&" + key + "=") != std::string::npos ? url.find("&" + key + "=") : url.find("?" + key + "=");
  const auto start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

TEST(OAuth, StartBuildsTheAuthorizationUrlAndRemembersTheVerifier) {
  testing::AuthContext env;
  env.point_at("https://login.example");
  const auto start = start_oauth_flow(env.ctx, "sharepoint", "cid", "contoso onmicrosoft", "tessaline-plumeroute://auth");
  EXPECT_TRUE(start.success);
  EXPECT_EQ(start.message, "Open browser to authenticate sharepoint");
  const std::string& url = start.auth_url;
  // The tenant and redirect URI are URL-encoded in the path and query, and the state begins with
  // the platform and an encoded colon.
  EXPECT_TRUE(url.starts_with("https://login.example/contoso%20onmicrosoft/oauth2/v2.0/authorize?client_id=cid&response_type=code&redirect_uri=tessaline-plumeroute%3A%2F%2Fauth&response_mode=query&scope=openid%20profile%20email%20offline_access%20User.Read%20Files.ReadWrite.All%20Sites.ReadWrite.All&state=sharepoint%3A"))
      << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&prompt=select_account"));
  const std::string verifier = env.ctx.state->pending_oauth_flows.at("sharepoint");
  // A 128-character verifier. Its S256 challenge is the base64url form of a 32-byte hash without
  // padding, which is 43 characters.
  EXPECT_EQ(verifier.size(), 128u);
  EXPECT_EQ(query_value(url, "code_challenge"), code_challenge(verifier));
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);

  // The state: the platform, a colon and a random part drawn afresh for every start.
  std::set<std::string> states;
  for (int i = 0; i < 3; ++i) {
    const std::string state = query_value(start_oauth_flow(env.ctx, "sharepoint", "cid", "common", "r").auth_url, "state");
    ASSERT_TRUE(state.starts_with("sharepoint%3A")) << state;
    // 13 is the length of "sharepoint%3A". The rest is 32 characters from the URL-unreserved set.
    const std::string random = state.substr(13);
    EXPECT_EQ(random.size(), 32u) << state;
    EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"), std::string::npos);
    states.insert(state);
  }
  states.insert(query_value(url, "state"));
  // Three new states plus the first URL's state give 4 distinct values.
  EXPECT_EQ(states.size(), 4u);

  // Only the exact lower-case "sharepoint" gets the larger scope, so these two match the onedrive
  // scope.
  for (const auto* other : {"onedrive", "SharePoint"}) {
    const auto u = start_oauth_flow(env.ctx, other, "cid", "common", "r").auth_url;
    EXPECT_EQ(query_value(u, "scope"), url_encode(sign_in_scope("onedrive"))) << other;
  }
}

TEST(OAuth, ExchangeSendsTheLatestVerifierOnceAndReadsTheProfile) {
  testing::AuthContext env;
  Identity identity;
  env.point_at(identity.server.base_url());
  LogCapture logs;

  (void)start_oauth_flow(env.ctx, "onedrive", "cid", "common", "r");
  const auto second = start_oauth_flow(env.ctx, "onedrive", "cid", "common", "r");
  identity.challenge = query_value(second.auth_url, "code_challenge");

  // In order: platform, code, client id, tenant, client secret, redirect URI.
  const CodeExchange args{"onedrive", "the code", "cid", "common", "s&cret", "tessaline-plumeroute://auth"};
  const auto done = exchange_oauth_code(env.ctx, args);
  ASSERT_TRUE(done);
  EXPECT_EQ(oauth_token_response_to_json(*done),
            R"({"success":true,"message":"OneDrive authenticated successfully as ada@x.example!","access_token":"at","refresh_token":"rt","user_name":"Ada","user_email":"ada@x.example","expires_in":4000})");
  const auto sent = identity.server.requests("POST", "/common/oauth2/v2.0/token");
  ASSERT_EQ(sent.size(), 1u);
  // Parameters go in a fixed order with the code_verifier last. Values are encoded, so "&" in the
  // secret becomes %26 and the space in the code becomes %20.
  EXPECT_TRUE(sent[0].body.starts_with("client_id=cid&client_secret=s%26cret&scope=openid%20profile%20email%20offline_access%20User.Read%20Files.ReadWrite.All&code=the%20code&redirect_uri=tessaline-plumeroute%3A%2F%2Fauth&grant_type=authorization_code&code_verifier="));
  EXPECT_EQ(identity.server.requests("GET", "/v1.0/me").at(0).header("Authorization"), "Bearer at");
  EXPECT_TRUE(logs.contains("👤 OAuth: Authenticated as Ada (ada@x.example)"));

  // The verifier was consumed: a second exchange for the same start fails without a request.
  const auto again = exchange_oauth_code(env.ctx, args);
  EXPECT_EQ(oauth_token_response_to_json(*again),
            R"({"success":false,"message":"No pending OAuth flow found. Please start sign-in again.","access_token":null,"refresh_token":null,"user_name":null,"user_email":null,"expires_in":null})");
  EXPECT_EQ(identity.server.requests("POST", "*").size(), 1u);

  // The first URL's challenge does not match the verifier that is sent now.
  const auto first = start_oauth_flow(env.ctx, "onedrive", "cid", "common", "r");
  (void)start_oauth_flow(env.ctx, "onedrive", "cid", "common", "r");
  identity.challenge = query_value(first.auth_url, "code_challenge");
  const auto mismatch = exchange_oauth_code(env.ctx, args);
  EXPECT_FALSE(mismatch->success);
  // The message keeps the first 150 characters of the error body, while the log holds the full
  // description.
  EXPECT_EQ(mismatch->message, "Token exchange failed: " +
                                   std::string(R"({"error":"invalid_grant","error_description":"AADSTS501481: The Code_Verifier does not match the code_challenge supplied in the authorization request."})")
                                       .substr(0, 150));
  EXPECT_TRUE(logs.contains("AADSTS501481: The Code_Verifier does not match the code_challenge supplied in the authorization request."));
}

// Each case starts a fresh flow and performs one exchange. The expected text is matched as a
// prefix.
TEST(OAuth, ExchangeAnswersTable) {
  struct Case {
    FakeResponse token;
    FakeResponse profile;
    std::string expected;  // the response JSON, or "<rejected: ...>" prefix
  };
  // 149 ASCII bytes, then a two-byte character. A 150-byte cut would split it, so the message
  // keeps 151 bytes.
  const std::string long_body = std::string(149, 'e') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {FakeResponse::json(200, R"({"access_token":"at","expires_in":"10"})"), FakeResponse::json(401, "{}"),
       R"({"success":true,"message":"SharePoint authenticated successfully as unknown@unknown.invalid!","access_token":"at","refresh_token":"","user_name":"Unknown","user_email":"unknown@unknown.invalid","expires_in":3600})"},
      {FakeResponse::json(200, R"({"access_token":"at","expires_in":-5})"),
       FakeResponse::json(200, R"({"displayName":"Bo","mail":null,"userPrincipalName":"bo@x"})"),
       R"({"success":true,"message":"SharePoint authenticated successfully as unknown@unknown.invalid!","access_token":"at","refresh_token":"","user_name":"Bo","user_email":"unknown@unknown.invalid","expires_in":3600})"},
      {FakeResponse::json(200, R"({"access_token":""})"), {},
       R"({"success":false,"message":"Token exchange returned empty access token.","access_token":null,"refresh_token":null,"user_name":null,"user_email":null,"expires_in":null})"},
      {FakeResponse::text(400, long_body), {},
       R"({"success":false,"message":"Token exchange failed: )" + long_body.substr(0, 151) +
           R"(","access_token":null,"refresh_token":null,"user_name":null,"user_email":null,"expires_in":null})"},
      {FakeResponse::text(200, "<html>"), {}, "<rejected: Failed to parse token response: "},
      {[] { FakeResponse r; r.drop_connection = true; return r; }(), {}, "<rejected: Token exchange network error: "},
  };
  for (const auto& c : cases) {
    testing::AuthContext env;
    FakeHttpServer server;
    env.point_at(server.base_url());
    server.on("POST", "/t/oauth2/v2.0/token", c.token);
    server.on("GET", "/v1.0/me", c.profile);
    (void)start_oauth_flow(env.ctx, "sharepoint", "cid", "t", "r");
    const auto got = exchange_oauth_code(env.ctx, {"sharepoint", "code", "cid", "t", "s", "r"});
    const std::string text = got ? oauth_token_response_to_json(*got) : "<rejected: " + got.error() + ">";
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
    // The pending verifier is removed in every case, including the failures.
    EXPECT_TRUE(env.ctx.state->pending_oauth_flows.empty());
  }
}

// Each refresh sends exactly one POST to the tenant's token path, and the profile read afterwards
// names the account in the message.
TEST(OAuth, RefreshTable) {
  struct Case {
    std::string platform;
    FakeResponse token;
    std::string expected;
  };
  const std::string long_body(200, 'b');
  const Case cases[] = {
      {"sharepoint", FakeResponse::json(200, R"({"access_token":"new","refresh_token":"rt2","expires_in":100})"),
       R"({"success":true,"message":"Token refreshed for ada@x.example.","access_token":"new","refresh_token":"rt2","user_name":"Ada","user_email":"ada@x.example","expires_in":100})"},
      {"onedrive", FakeResponse::json(200, R"({"access_token":"new","refresh_token":""})"),
       R"({"success":true,"message":"Token refreshed for ada@x.example.","access_token":"new","refresh_token":"old-rt","user_name":"Ada","user_email":"ada@x.example","expires_in":3600})"},
      {"onedrive", FakeResponse::json(200, R"({"refresh_token":"rt2"})"),
       R"({"success":false,"message":"Token refresh returned empty access token.","access_token":null,"refresh_token":null,"user_name":null,"user_email":null,"expires_in":null})"},
      {"onedrive", FakeResponse::text(400, long_body),
       R"({"success":false,"message":"Token refresh failed: )" + long_body.substr(0, 150) + R"(","access_token":null)"},
      {"onedrive", FakeResponse::text(200, "not json"), "<rejected: error decoding response body: "},
      {"onedrive", [] { FakeResponse r; r.drop_connection = true; return r; }(), "<rejected: Refresh token error: "},
  };
  for (const auto& c : cases) {
    testing::AuthContext env;
    FakeHttpServer server;
    env.point_at(server.base_url());
    server.on("POST", "/common/oauth2/v2.0/token", c.token);
    server.on("GET", "/v1.0/me", FakeResponse::json(200, R"({"displayName":"Ada","mail":"ada@x.example"})"));
    // In order: client id, client secret, tenant, refresh token, platform.
    const auto got = refresh_oauth_token(env.ctx, {"cid", "sec", "common", "old-rt", c.platform});
    const std::string text = got ? oauth_token_response_to_json(*got) : "<rejected: " + got.error() + ">";
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
    const auto sent = server.requests("POST", "*");
    ASSERT_EQ(sent.size(), 1u);
    // The scope follows the platform, as in sign-in, and grant_type comes last.
    EXPECT_EQ(sent[0].body, "client_id=cid&client_secret=sec&scope=" + url_encode(sign_in_scope(c.platform)) +
                                "&refresh_token=old-rt&grant_type=refresh_token");
  }
}

}  // namespace
}  // namespace plumeroute
