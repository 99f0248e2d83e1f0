/*
 * Tests credential validation for each supported platform by calling validate_credentials against
 * fake servers and comparing serialized responses. The validate helper turns an accepted result
 * into the same JSON text that json_of builds from a success flag, message and optional token, and
 * a rejection into a marked string, so most checks are one string comparison. Microsoft client
 * credentials and browser tokens, Google service-account keys, Exchange and Zimbra SOAP logins,
 * Notes ID files and unknown platform names are covered, along with what each sends on the wire
 * and which failures send nothing. The AuthContext fixture redirects endpoints with point_at and
 * supplies a scratch directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_fixture.h"
#include "auth/auth_text.h"
#include "auth/validation.h"
#include "core/helpers.h"
#include "fakes/fake_google.h"
#include "fakes/fake_soap.h"
#include "fakes/http_fake.h"
#include "fakes/test_keys.h"

namespace plumeroute {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeResponse;

// Collapses both outcomes of validate_credentials into one string: an accepted call becomes its
// response JSON, a rejected one "<rejected: " plus the error text, so a case can expect either.
std::string validate(const AppContext& ctx, std::string_view platform, const CredentialMap& creds) {
  const auto result = validate_credentials(ctx, platform, creds);
  return result ? validation_response_to_json(*result) : "<rejected: " + result.error() + ">";
}

// Builds the expected JSON with the same serializer the code under test uses, so field order and
// escaping match by construction.
std::string json_of(bool success, const std::string& message, const std::optional<std::string>& token) {
  return validation_response_to_json({success, message, token});
}

TEST(ValidateMicrosoft, ClientCredentialsTable) {
  // 79 ASCII bytes and the two-byte é make the first 80 characters 81 bytes long. The 401 case
  // expects the Ref text cut after 80 characters, hence substr(0, 81), which keeps é whole.
  const std::string body300 = std::string(79, 'x') + "\xc3\xa9" + std::string(220, 'y');  // é is the 80th char
  struct Case {
    std::string platform;
    CredentialMap creds;
    FakeResponse answer;
    std::string path;  // expected token path; empty: nothing sent
    std::string expected;
  };
  const std::string ok = "Token Generated successfully!";
  // The cases show that client_id is trimmed but client_secret is not. A trimmed tenant_id takes
  // the place of common in the path, and an empty one leaves an empty segment (//oauth2). An empty
  // access_token still counts as a token, a 2xx answer without one fails quoting the body, and a
  // blank id or a missing secret sends nothing.
  const Case cases[] = {
      {"m365", {{"client_id", " cid "}, {"client_secret", "s&=+"}}, FakeResponse::json(200, R"({"access_token":"tok"})"),
       "/common/oauth2/v2.0/token", json_of(true, "Microsoft Cloud Data Node (m365) " + ok, "tok")},
      {"archive", {{"tenant_id", " contoso.com\t"}, {"client_id", "c"}, {"client_secret", "s"}},
       FakeResponse::json(200, R"({"access_token":""})"), "/contoso.com/oauth2/v2.0/token",
       json_of(true, "Microsoft Cloud Data Node (archive) " + ok, "")},
      {"m365", {{"tenant_id", ""}, {"client_id", "c"}, {"client_secret", "s"}},
       FakeResponse::json(200, R"({"access_token":"t"})"), "//oauth2/v2.0/token",
       json_of(true, "Microsoft Cloud Data Node (m365) " + ok, "t")},
      // A 2xx answer without a token proves nothing.
      {"m365", {{"client_id", "c"}, {"client_secret", "s"}}, FakeResponse::json(200, R"({"token_type":"Bearer"})"),
       "/common/oauth2/v2.0/token",
       json_of(false, R"(Authentication failed. Please check your credentials. (Ref: {"token_type":"Bearer"}))", std::nullopt)},
      {"m365", {{"client_id", "c"}, {"client_secret", "s"}}, FakeResponse::text(401, body300), "/common/oauth2/v2.0/token",
       json_of(false, "Authentication failed. Please check your credentials. (Ref: " + body300.substr(0, 81) + ")",
               std::nullopt)},
      {"m365", {{"client_id", "   "}, {"client_secret", "s"}}, {}, "",
       json_of(false, "Client ID and Client Secret are required.", std::nullopt)},
      {"archive", {{"client_id", "c"}}, {}, "", json_of(false, "Client ID and Client Secret are required.", std::nullopt)},
  };
  for (const auto& c : cases) {
    testing::AuthContext env;
    FakeHttpServer server;
    env.point_at(server.base_url());
    // One POST route for every path; cases that send nothing carry a default response that is
    // never used.
    server.on("POST", "*", c.answer);
    EXPECT_EQ(validate(env.ctx, c.platform, c.creds), c.expected) << c.platform;
    const auto sent = server.requests();
    if (c.path.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The expected form body trims client_id as the code does, while "s&=+" shows the secret only
    // url-encoded. The scope is built from the fake's base URL plus /.default, so point_at moves
    // the scope resource too.
    const auto id = trim_white_space(c.creds.at("client_id"));
    EXPECT_EQ(sent[0].body, "client_id=" + url_encode(id) + "&scope=" + url_encode(server.base_url() + "/.default") +
                                "&client_secret=" + url_encode(c.creds.at("client_secret")) +
                                "&grant_type=client_credentials");
  }
}

TEST(ValidateMicrosoft, BrowserTokenAgainstGraph) {
  testing::AuthContext env;
  FakeHttpServer server;
  env.point_at(server.base_url());
  // The route accepts only the exact bearer "tok", so the trimmed " tok\n" passes and "old" gets
  // the 401 body that the failure message quotes.
  server.on("GET", "/v1.0/me", [](const fakes::RecordedRequest& r) {
    return r.header("Authorization") == "Bearer tok" ? FakeResponse::json(200, "{}")
                                                     : FakeResponse::json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
  });
  EXPECT_EQ(validate(env.ctx, "onedrive", {{"browser_token", " tok\n"}}),
            json_of(true, "OneDrive authenticated via Microsoft account successfully!", "tok"));
  EXPECT_EQ(validate(env.ctx, "sharepoint", {{"browser_token", "tok"}}),
            json_of(true, "SharePoint authenticated via Microsoft account successfully!", "tok"));
  EXPECT_EQ(validate(env.ctx, "sharepoint", {{"browser_token", "old"}}),
            json_of(false, R"(Token validation failed (HTTP 401 Unauthorized). Please sign in again. Ref: {"error":{"code":"InvalidAuthenticationToken"}})",
                    std::nullopt));
  EXPECT_EQ(validate(env.ctx, "onedrive", {{"browser_token", "  "}}),
            json_of(false, "Please sign in with Microsoft first using the Sign In button.", std::nullopt));
  // The blank-token call is rejected before any request, so three of the four calls reach the
  // server.
  EXPECT_EQ(server.request_count(), 3u);

  env.point_at("http://127.0.0.1:1");  // nothing listens there
  // An unreachable Graph is still an accepted result with success false, which is why down is
  // dereferenced directly.
  const auto down = validate_credentials(env.ctx, "onedrive", {{"browser_token", "tok"}});
  EXPECT_TRUE(down->message.starts_with("Network Error: Could not reach Microsoft Graph. ")) << down->message;
  EXPECT_FALSE(down->success);
  // Platform names are exact: another case or a space is an unknown platform.
  EXPECT_EQ(validate(env.ctx, "M365", {}),
            json_of(true, "Authentication structurally verified for M365. (Network logic pending for this specific platform)",
                    "generic_verified"));
  // An empty platform name is also unknown and yields the structural success with an empty name in
  // the message.
  EXPECT_EQ(validate(env.ctx, "", {}),
            json_of(true, "Authentication structurally verified for . (Network logic pending for this specific platform)",
                    "generic_verified"));
}

// Fixture whose fake Google token endpoint knows one service account and the public half of a test
// key pair. SetUp writes a key file with the private key and a different client_email; the
// sa_email credential, not that field, becomes the issuer.
class ValidateGoogle : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.point_at(google_.base_url());
    key_file_ = write("key.json", nlohmann::json{{"private_key", keys().pkcs8_pem}, {"client_email", "other@x"}}.dump());
  }
  // The RSA key pair is generated once on first use and shared by every test through a
  // function-local static.
  static const testing::TestRsaKeyPair& keys() {
    static const auto pair = testing::make_rsa_key_pair();
    return pair;
  }
  // Writes raw bytes into the scratch directory and returns the path, so tests can also write
  // files that are not UTF-8 or not JSON.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = env_.dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Validates as gsuite; the dereference relies on every case here producing a response rather
  // than a rejection.
  ValidationResponse run(const std::string& key_path, const std::string& email = "sa@proj.iam.example") {
    return *validate_credentials(env_.ctx, "gsuite", {{"sa_email", email}, {"json_key", key_path}});
  }

  testing::AuthContext env_;
  fakes::FakeGoogle google_{keys().public_pem, "sa@proj.iam.example"};
  std::string key_file_;
};

TEST_F(ValidateGoogle, SignedAssertionIsVerifiedByTheTokenEndpoint) {
  const auto ok = run(key_file_);
  EXPECT_EQ(validation_response_to_json(ok),
            json_of(true, "Google OAuth JWT Verified Successfully.", "ya29.fake-1"));
  const auto granted = google_.granted();
  ASSERT_EQ(granted.size(), 1u);
  const auto& claims = granted[0].claims;
  // The signed assertion is valid for exactly one hour: exp minus iat is 3600 seconds.
  EXPECT_EQ(claims["exp"].get<uint64_t>() - claims["iat"].get<uint64_t>(), 3600u);
  // Comparing the raw claims text rather than the parsed object pins the iss, scope, aud order.
  EXPECT_TRUE(granted[0].claims_json.starts_with(R"({"iss":"sa@proj.iam.example","scope":"https://www.googleapis.com/auth/admin.directory.user.readonly","aud":")"))
      << granted[0].claims_json;

  // PKCS#1 works too; a "vault" call is the same check.
  const auto pkcs1 = write("pkcs1.json", nlohmann::json{{"private_key", keys().pkcs1_pem}}.dump());
  // This key file has no client_email at all, and validation still succeeds.
  EXPECT_TRUE(validate_credentials(env_.ctx, "vault", {{"sa_email", "sa@proj.iam.example"}, {"json_key", pkcs1}})->success);

  // The wrong issuer is refused by Google.
  const auto refused = run(key_file_, "someone@else");
  // The fake refuses an assertion whose iss is not its known account with invalid_grant, and the
  // message quotes that body after Ref:.
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.message.starts_with(R"(REAL ERROR: Google rejected JSON key or Service Account Email. Ref: {"error":"invalid_grant")"))
      << refused.message;
}

TEST_F(ValidateGoogle, KeyFileProblemsSendNothing) {
  struct Case {
    std::string key_path;
    std::string message_start;
  };
  // Every case fails before any request. A folder reads as invalid JSON, not as a missing file. A
  // top-level array counts as missing private_key, as does an empty one. For keys that are not
  // PEM, are encrypted, or are not RSA, the reason follows the format message.
  const Case cases[] = {
      {"", "Service Account Email and JSON Key File Path are required."},
      {(env_.dir.path() / "missing.json").string(), "REAL ERROR: Selected JSON Key file does not exist on disk."},
      {write("bad.json", "{not json"), "REAL ERROR: JSON Key file is not valid JSON Data."},
      {write("latin1.json", "{\"private_key\":\"\xe9\"}"), "REAL ERROR: JSON Key file is not valid JSON Data."},
      {env_.dir.path().string(), "REAL ERROR: JSON Key file is not valid JSON Data."},  // a folder
      {write("empty-key.json", R"({"private_key":""})"), "REAL ERROR: JSON Key file missing 'private_key'."},
      {write("array.json", R"([1])"), "REAL ERROR: JSON Key file missing 'private_key'."},
      {write("garbage.json", R"({"private_key":"MIIB"})"), "REAL ERROR: Invalid Private Key Format in JSON: "},
      {write("encrypted.json", nlohmann::json{{"private_key", keys().encrypted_pem}}.dump()),
       "REAL ERROR: Invalid Private Key Format in JSON: the private key is encrypted"},
      {write("ec.json", nlohmann::json{{"private_key", testing::make_ec_private_key_pem()}}.dump()),
       "REAL ERROR: Invalid Private Key Format in JSON: the private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    const auto got = run(c.key_path);
    EXPECT_FALSE(got.success) << c.key_path;
    EXPECT_FALSE(got.session_token);
    EXPECT_TRUE(got.message.starts_with(c.message_start)) << got.message;
  }
  // Not one case reached the fake token endpoint.
  EXPECT_EQ(google_.server().request_count(), 0u);
}

TEST(ValidateExchange, ProbeWithBasicAuthentication) {
  testing::AuthContext env;
  // The colon in the password is carried by Basic authentication, where only the first colon
  // separates the user name.
  fakes::FakeEws ews("admin@corp.example", "pa:ss");
  const CredentialMap good{{"ews_url", ews.url()}, {"admin_email", "admin@corp.example"}, {"password", "pa:ss"}};

  // The server takes the login and answers the probe's operation, which it does not know, with
  // a SOAP fault and 500.
  const auto probed = *validate_credentials(env.ctx, "exchange", good);
  EXPECT_EQ(validation_response_to_json(probed),
            json_of(true, "Exchange Server Node '" + good.at("ews_url") + "' reached and credentials accepted.",
                    "exchange_session_verified"));
  const auto sent = ews.server().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/EWS/Exchange.asmx");
  EXPECT_EQ(sent[0].header("Content-Type"), "text/xml; charset=utf-8");
  // The probe sends no SOAPAction header; its operation is named only in the body.
  EXPECT_FALSE(sent[0].header("SOAPAction"));
  EXPECT_NE(sent[0].body.find("<GetServerTimeOptions/>"), std::string::npos);

  CredentialMap wrong = good;
  wrong["password"] = "nope";
  // A wrong password gets 401 from the fake, reported with that status.
  EXPECT_EQ(validate(env.ctx, "exchange", wrong),
            json_of(false, "REAL ERROR: Exchange Server rejected the credentials (401 Unauthorized)", std::nullopt));

  FakeHttpServer plain;  // a server that accepts the probe
  plain.on("POST", "/ews", FakeResponse::text(200, "<ok/>"));
  plain.on("POST", "/forbidden", FakeResponse::text(403, ""));
  CredentialMap at = good;
  at["ews_url"] = plain.base_url() + "/ews";  // posted to as typed, nothing appended
  EXPECT_EQ(validate(env.ctx, "exchange", at),
            json_of(true, "Exchange Server Node '" + at["ews_url"] + "' reached and credentials accepted.",
                    "exchange_session_verified"));
  at["ews_url"] = plain.base_url() + "/forbidden";
  // A 403 yields the same message as a 401.
  EXPECT_EQ(validate(env.ctx, "exchange", at),
            json_of(false, "REAL ERROR: Exchange Server rejected the credentials (401 Unauthorized)", std::nullopt));
  // Any other answer proves nothing: a 500 that is not a SOAP fault, a fault under another status.
  const std::string fault =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>a:x</faultcode>"
      "</s:Fault></s:Body></s:Envelope>";
  // The 500 cases: an HTML page, an envelope with another element before the Fault in Body, the
  // fault text cut at 60 bytes, and the full fault sent with a broken transfer. None of them
  // counts as a SOAP fault.
  const struct {
    FakeResponse answer;
    std::string message;
  } others[] = {
      {FakeResponse::text(500, "<html>Internal error</html>"), "REAL ERROR: Exchange Server answered 500 Internal Server Error."},
      {FakeResponse::text(500, "<s:Envelope><s:Body><m:Other/><s:Fault/></s:Body></s:Envelope>"),
       "REAL ERROR: Exchange Server answered 500 Internal Server Error."},
      {FakeResponse::text(500, fault.substr(0, 60)), "REAL ERROR: Exchange Server answered 500 Internal Server Error."},
      {FakeResponse{.status = 500, .body = fault, .truncate_body = true},
       "REAL ERROR: Exchange Server answered 500 Internal Server Error."},
      {FakeResponse::text(404, fault), "REAL ERROR: Exchange Server answered 404 Not Found."},
      {FakeResponse::text(302, ""), "REAL ERROR: Exchange Server answered 302 Found."},
  };
  for (const auto& other : others) {
    // Re-registering /other replaces the previous answer, so each pass sees only its own response.
    plain.on("POST", "/other", other.answer);
    at["ews_url"] = plain.base_url() + "/other";
    EXPECT_EQ(validate(env.ctx, "exchange", at), json_of(false, other.message, std::nullopt)) << other.answer.body;
  }
  // A fault still counts after an XML declaration, and also without namespace prefixes, behind a
  // Header, in a document left unclosed.
  for (const std::string& body : {"<?xml version=\"1.0\"?>\n" + fault,
                                  std::string("<Envelope><Header><h:ServerVersionInfo/></Header><Body><Fault/>")}) {
    plain.on("POST", "/fault", FakeResponse::text(500, body));
    at["ews_url"] = plain.base_url() + "/fault";
    EXPECT_EQ(validate(env.ctx, "exchange", at),
              json_of(true, "Exchange Server Node '" + at["ews_url"] + "' reached and credentials accepted.",
                      "exchange_session_verified"))
        << body;
  }

  at["ews_url"] = "http://127.0.0.1:1/EWS/Exchange.asmx";
  // The typed URL appears in the message, and the client's error text follows "Error: ".
  const auto down = *validate_credentials(env.ctx, "exchange", at);
  EXPECT_TRUE(down.message.starts_with("REAL NETWORK ERROR: Could not reach http://127.0.0.1:1/EWS/Exchange.asmx. Error: "))
      << down.message;
  // Without a password nothing is sent.
  EXPECT_EQ(validate(env.ctx, "exchange", {{"ews_url", "x"}, {"admin_email", "a"}}),
            json_of(false, "EWS Endpoint URL, Admin Email, and Password are required.", std::nullopt));
}

TEST(ValidateZimbra, AuthRequestAgainstTheServer) {
  testing::AuthContext env;
  fakes::FakeZimbra zimbra;
  // A password with all five XML special characters checks that the AuthRequest escapes each one;
  // bob's is empty.
  zimbra.add_account("ann@z.example", "p<&>'\"");
  zimbra.add_account("bob@z.example", "");
  const auto run = [&](CredentialMap creds) { return validate(env.ctx, "zimbra", creds); };
  const std::string ok = json_of(true, "Zimbra SOAP API authenticated successfully.", "zimbra_real_verified");
  const std::string refused = json_of(false, "REAL ERROR: Zimbra Authentication failed. Check credentials.", std::nullopt);

  EXPECT_EQ(run({{"api_url", zimbra.url()}, {"username", "ann@z.example"}, {"password", "p<&>'\""}}), ok);
  // requests()[0] is ann's login, the first request this fake received.
  EXPECT_NE(zimbra.server().requests()[0].body.find("<password>p&lt;&amp;&gt;&apos;&quot;</password>"), std::string::npos);
  EXPECT_EQ(zimbra.server().requests()[0].header("Content-Type"), "application/soap+xml");
  EXPECT_EQ(run({{"api_url", zimbra.url()}, {"username", "bob@z.example"}}), ok);  // empty password sent empty
  EXPECT_NE(zimbra.server().requests()[1].body.find("<password></password>"), std::string::npos);
  EXPECT_EQ(run({{"api_url", zimbra.url()}, {"username", "ann@z.example"}, {"password", "wrong"}}), refused);

  // A plain server scripts answers to classify: a soap:Fault body refuses, text that matches the
  // refusal markers only in another case passes, a non-2xx status is named, and a broken transfer
  // reads like an unreachable host.
  FakeHttpServer other;
  other.on("POST", "/fault", FakeResponse::text(200, "<soap:Fault/>"));
  other.on("POST", "/caps", FakeResponse::text(200, "Authentication Failed"));
  other.on("POST", "/missing", FakeResponse::text(404, "not here"));
  // The lambda runs at once to build a 200 whose 4000-byte body is cut off mid-transfer.
  other.on("POST", "/cut", [] {
    FakeResponse r = FakeResponse::text(200, std::string(4000, 'x'));
    r.truncate_body = true;
    return r;
  }());
  EXPECT_EQ(run({{"api_url", other.base_url() + "/fault"}, {"username", "u"}}), refused);
  EXPECT_EQ(run({{"api_url", other.base_url() + "/caps"}, {"username", "u"}}), ok);  // case-sensitive markers
  EXPECT_EQ(run({{"api_url", other.base_url() + "/missing"}, {"username", "u"}}),
            json_of(false, "REAL ERROR: Zimbra Server answered 404 Not Found.", std::nullopt));
  EXPECT_EQ(run({{"api_url", other.base_url() + "/cut"}, {"username", "u"}}),
            json_of(false, "REAL ERROR: Zimbra Server is offline or URL is invalid.", std::nullopt));
  EXPECT_EQ(run({{"api_url", "http://127.0.0.1:1/"}, {"username", "u"}}),
            json_of(false, "REAL ERROR: Zimbra Server is offline or URL is invalid.", std::nullopt));
  // Without a username nothing is sent.
  EXPECT_EQ(run({{"api_url", zimbra.url()}}), json_of(false, "Zimbra API URL and Username are required.", std::nullopt));
}

TEST(ValidateNotes, IdFileOnDiskOnly) {
  testing::AuthContext env;
  const std::string folder = env.dir.path().string();
  // The ID file check here is existence on disk: even the scratch folder itself passes, while a
  // file that is not there fails.
  EXPECT_EQ(validate(env.ctx, "notes", {{"server", "dom1"}, {"id_file", folder}, {"password", "p"}}),
            json_of(true, "Notes ID file verified structurally on disk for server dom1.", "notes_structural_verified"));
  EXPECT_EQ(validate(env.ctx, "notes", {{"server", "dom1"}, {"id_file", folder + "/user.id"}, {"password", "p"}}),
            json_of(false, "REAL ERROR: Notes ID file does not exist at the specified path.", std::nullopt));
  EXPECT_EQ(validate(env.ctx, "notes", {{"server", "dom1"}, {"id_file", folder}}),
            json_of(false, "Domino Server, ID File Path, and Password are required.", std::nullopt));
}

TEST(ValidateTimeouts, AServerThatNeverAnswersFailsWithinTheLimit) {
  testing::AuthContext env;
  FakeHttpServer slow;
  env.point_at(slow.base_url());
  // release lets the handler stop waiting once the call has returned, so the server's thread does
  // not hold the test for the full wait.
  std::atomic<bool> release = false;
  slow.on("POST", "*", [&](const fakes::RecordedRequest&) {
    // Waits up to 200 × 10 ms = 2 s, far beyond the 200 ms limit set below.
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FakeResponse::json(200, R"({"access_token":"late"})");
  });
  AuthTimeouts timeouts;
  // Only the validate timeout is shortened, so the call gives up long before the handler answers.
  timeouts.validate = std::chrono::milliseconds(200);
  const auto got = validate_credentials(env.ctx, "m365", {{"client_id", "c"}, {"client_secret", "s"}}, timeouts);
  // Set after the call returns, so the handler ends and the server can shut down.
  release = true;
  EXPECT_FALSE(got->success);
  // The timeout is reported as a network error naming Microsoft.
  EXPECT_TRUE(got->message.starts_with("Network Error: Could not reach Microsoft. ")) << got->message;
}

}  // namespace
}  // namespace plumeroute
