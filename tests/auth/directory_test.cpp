/*
 * Tests fetch_source_users for each directory kind against local fakes: Graph users over a bearer
 * token, Google Workspace users by customer, the Zimbra GAL and EWS name resolution over SOAP, and
 * fixed lists that need no server. Each result is turned into its response JSON and compared as a
 * string.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_fixture.h"
#include "auth/directory.h"
#include "fakes/fake_google.h"
#include "fakes/fake_soap.h"
#include "fakes/http_fake.h"
#include "fakes/test_keys.h"

namespace plumeroute {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeResponse;

// Successes are rendered through the response JSON and rejections as "<rejected: error>", so every
// outcome compares as one string.
std::string users_json(const AppContext& ctx, std::string_view platform, std::string_view token,
                       const CredentialMap& creds) {
  const auto got = fetch_source_users(ctx, platform, token, creds);
  return got ? source_users_response_to_json(*got) : "<rejected: " + got.error() + ">";
}

// The platforms archive, m365 and onedrive all use the Graph base. A user without
// userPrincipalName gets an empty email.
TEST(Directory, MicrosoftGraphUsers) {
  testing::AuthContext env;
  FakeHttpServer graph;
  env.point_at(graph.base_url());
  graph.on("GET", "/v1.0/users", FakeResponse::json(200, R"({"value":[{"id":"1","displayName":"Ada","userPrincipalName":"ada@x","userType":"Member"},{"id":"2","displayName":"NoUpn"}]})"));
  EXPECT_EQ(users_json(env.ctx, "archive", "tok", {}),
            R"({"success":true,"message":"Fetched Microsoft 365 users successfully.","users":[{"id":"1","email":"ada@x","name":"Ada","type":"user"},{"id":"2","email":"","name":"NoUpn","type":"user"}]})");
  const auto sent = graph.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "$select=id,displayName,userPrincipalName,userType");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

  // The token "none" is refused before any request, so the count stays at 1. "None" below is sent
  // as a real token.
  EXPECT_EQ(users_json(env.ctx, "m365", "none", {}),
            R"({"success":false,"message":"No valid session token provided for Microsoft API.","users":null})");
  EXPECT_EQ(graph.request_count(), 1u);

  graph.on("GET", "/v1.0/users", FakeResponse::text(401, std::string(120, 'e')));
  // An error body is cut to its first 100 characters, here 100 of the 120.
  EXPECT_EQ(users_json(env.ctx, "m365", "None", {}),
            R"({"success":false,"message":"Microsoft Graph API Error: )" + std::string(100, 'e') + R"(","users":null})");
  // A 200 answer that is not JSON is reported as a parse failure and not as a rejection.
  graph.on("GET", "/v1.0/users", FakeResponse::text(200, "<html>"));
  EXPECT_EQ(users_json(env.ctx, "onedrive", "t", {}),
            R"({"success":false,"message":"Failed to parse Microsoft Graph response.","users":null})");
}

// The fake accepts one token and lists users only for the customers my_customer, corp.example and
// the empty one.
TEST(Directory, GoogleUsersWithAGrantedToken) {
  testing::AuthContext env;
  const auto keys = testing::make_rsa_key_pair();
  fakes::FakeGoogle google(keys.public_pem, "sa@x");
  env.point_at(google.base_url());
  google.accept_token("ya29.given");
  google.set_users(nlohmann::json::parse(R"([{"id":"9","primaryEmail":"ann@corp.example","name":{"fullName":"Ann"}},{"id":"8","primaryEmail":"b@corp.example","name":{}}])"),
                   {"my_customer", "corp.example", ""});
  const std::string listed =
      R"({"success":true,"message":"Fetched Google Workspace users successfully.","users":[{"id":"9","email":"ann@corp.example","name":"Ann","type":"user"},{"id":"8","email":"b@corp.example","name":"","type":"user"}]})";
  EXPECT_EQ(users_json(env.ctx, "gsuite", "ya29.given", {}), listed);
  EXPECT_EQ(users_json(env.ctx, "vault", "ya29.given", {{"domain", "corp.example"}}), listed);
  EXPECT_EQ(users_json(env.ctx, "vault", "ya29.given", {{"domain", ""}}), listed);
  const auto sent = google.server().requests();
  // With no domain credential the customer is my_customer. An empty domain is sent as "customer="
  // and not replaced.
  EXPECT_EQ(sent[0].query, "customer=my_customer");
  EXPECT_EQ(sent[2].query, "customer=");
  // A typed "&" cannot add a parameter of its own.
  EXPECT_TRUE(users_json(env.ctx, "vault", "ya29.given", {{"domain", "x&maxResults=1"}}).starts_with(R"({"success":false,"message":"Google API Error: )"));
  EXPECT_EQ(google.server().requests().back().query, "customer=x%26maxResults%3D1");
  // An unaccepted token gives the Google 401 body inside the message.
  EXPECT_TRUE(users_json(env.ctx, "gsuite", "expired", {}).starts_with(R"({"success":false,"message":"Google API Error: {\"error\":{\"code\":401)"));
}

// Zimbra users keep duplicates, use the address as the id, and use it as the name when the name is
// empty. The request goes as application/soap+xml.
TEST(Directory, ZimbraGalAndEwsResolveNames) {
  testing::AuthContext env;
  fakes::FakeZimbra zimbra;
  zimbra.set_gal({{"ann@z.example", "Ann Z"}, {"bob@z.example", ""}, {"bob@z.example", ""}});
  EXPECT_EQ(users_json(env.ctx, "zimbra", "", {{"api_url", zimbra.url()}}),
            R"({"success":true,"message":"Fetched 3 users from Zimbra.","users":[{"id":"ann@z.example","email":"ann@z.example","name":"Ann Z","type":"user"},{"id":"bob@z.example","email":"bob@z.example","name":"bob@z.example","type":"user"},{"id":"bob@z.example","email":"bob@z.example","name":"bob@z.example","type":"user"}]})");
  EXPECT_EQ(zimbra.server().requests().at(0).header("Content-Type"), "application/soap+xml");
  zimbra.set_gal({{"ann@z.example", "Ann Z"}}, "n");  // attributes spelled n="email" are not recognised
  // A reply without matching markers still counts as success, with 0 users.
  EXPECT_EQ(users_json(env.ctx, "zimbra", "", {{"api_url", zimbra.url()}}),
            R"({"success":true,"message":"Fetched 0 users from Zimbra.","users":[]})");
  // Without api_url the call fails with the generic Zimbra message.
  EXPECT_EQ(users_json(env.ctx, "zimbra", "", {}),
            R"({"success":false,"message":"Zimbra Directory Service Error.","users":null})");

  fakes::FakeEws ews("admin@corp", "pw");
  ews.set_mailboxes({{"Carl", "carl@corp"}, {"", "dee@corp"}});
  const CredentialMap creds{{"ews_url", ews.url()}, {"admin_email", "admin@corp"}, {"password", "pw"}};
  EXPECT_EQ(users_json(env.ctx, "exchange", "", creds),
            R"({"success":true,"message":"Discovered 2 identities via EWS.","users":[{"id":"carl@corp","email":"carl@corp","name":"Carl","type":"user"},{"id":"dee@corp","email":"dee@corp","name":"dee@corp","type":"user"}]})");
  // An empty EWS result is a failure, unlike Zimbra's empty success.
  ews.set_mailboxes({});
  EXPECT_EQ(users_json(env.ctx, "exchange", "", creds),
            R"({"success":false,"message":"EWS returned no matching identities in GAL.","users":null})");
  CredentialMap wrong = creds;
  wrong["password"] = "x";
  // A wrong password reaches the message as the HTTP status line.
  EXPECT_EQ(users_json(env.ctx, "exchange", "", wrong),
            R"({"success":false,"message":"Exchange Error: HTTP 401 Unauthorized","users":null})");
  // With no ews_url the request cannot be sent and gives a network error.
  EXPECT_TRUE(users_json(env.ctx, "exchange", "", {}).starts_with(R"({"success":false,"message":"Network Error: )"));
}

// These kinds answer without any fake server. Notes builds its addresses from the server
// credential, and an unknown kind returns two stub users named after the platform.
TEST(Directory, FixedDirectoriesSendNothing) {
  testing::AuthContext env;
  EXPECT_EQ(users_json(env.ctx, "imap", "", {}),
            R"({"success":true,"message":"IMAP mapping created for single authenticated user.","users":[{"id":"","email":"","name":"","type":"user"}]})");
  EXPECT_EQ(users_json(env.ctx, "notes", "", {{"server", "dom.example"}}),
            R"({"success":true,"message":"Fetched users via Domino Directory (LDAP Bridge).","users":[{"id":"notes1","email":"admin@dom.example","name":"Domino Admin","type":"user"},{"id":"notes2","email":"user@dom.example","name":"Domino User","type":"user"}]})");
  EXPECT_EQ(users_json(env.ctx, "box", "", {}),
            R"({"success":true,"message":"Returned structural mock users for unsupported directory protocol: box","users":[{"id":"1","email":"stub_admin@box","name":"Stub Admin","type":"user"},{"id":"2","email":"stub_user@box","name":"Stub User","type":"user"}]})");
}

}  // namespace
}  // namespace plumeroute
