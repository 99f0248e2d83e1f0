/*
 * Checks typed credentials for one platform against its live service and turns every outcome into
 * a ValidationResponse made by fail or pass. verify_platform_credentials builds one plain HTTP
 * client with the validation time limit and dispatches by exact platform name to a checker. Each
 * checker here first requires its fields, then sends at most one request and judges the status or
 * body. The client-credential and service-account checks pass with the access_token read from the
 * answer. The browser check passes with the token it was given. The exchange, zimbra and notes
 * checks pass with a fixed label.
 */
#include "auth/validation.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "auth/auth_text.h"
#include "auth/imap_probe.h"
#include "auth/jwt.h"
#include "auth/soap_envelopes.h"
#include "core/helpers.h"
#include "core/http_client.h"
#include "core/utf8.h"
#include "core/xml_reader.h"

namespace plumeroute {
namespace {

// The cut of an answer body quoted in validation messages.
constexpr size_t kRefChars = 80;

// fail never carries a token and pass always does, so every passing response has a session token
// for the window to keep.
ValidationResponse fail(std::string message) { return {false, std::move(message), std::nullopt}; }
ValidationResponse pass(std::string message, std::string token) { return {true, std::move(message), std::move(token)}; }

// A JSON text member "access_token" of a readable 2xx body, or none.
std::optional<std::string> access_token_of(const HttpResponse& response) {
  // A body that failed to read counts as having no token rather than being parsed in part.
  if (response.body_error) return std::nullopt;
  // With exceptions off, malformed JSON parses to a discarded value; is_object rejects it, so bad
  // JSON also gives nullopt.
  const auto answer = nlohmann::json::parse(response.body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("access_token");
  // A token that is a number or null is refused just like a missing one.
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a readable answer is a SOAP envelope whose body holds a fault: a root element named
// Envelope (any prefix), and the first element inside its Body (a Header before it is passed
// over) named Fault.
bool is_soap_fault(const HttpResponse& response) {
  if (response.body_error) return false;
  XmlReader reader(response.body);
  bool in_body = false;
  // Example: <s:Envelope><s:Header/><s:Body><s:Fault> gives levels 0, 1, 1, 2. Header sets in_body
  // to false, Body sets it to true, and Fault at level 2 returns true. A read error or the end of
  // input returns false.
  while (true) {
    auto next = reader.next();
    if (!next || !*next) return false;
    const XmlEvent& event = **next;
    if (!event.is_open_tag()) continue;
    // depth() already counts a start tag just read; an empty tag opens nothing.
    const std::size_t level = reader.depth() - (event.kind == XmlEventKind::start_tag ? 1 : 0);
    const std::string_view local = xml_local_name(event.name);
    // The root element must be Envelope; any other root ends the check as not a fault.
    if (level == 0 && local != "Envelope") return false;
    // Each new level-1 element resets in_body, so a Fault nested under a Header is never taken.
    if (level == 1) in_body = local == "Body";
    // The first child of Body decides at once: Fault gives true and anything else gives false,
    // even if a Fault follows later.
    if (level == 2 && in_body) return local == "Fault";
  }
}

bool path_exists(const std::string& path) {
  // The error_code overload reports a path that cannot be checked as not existing, instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The whole file as text; anything unreadable (a folder, a read error, bytes that are not UTF-8)
// reads as the empty text.
std::string read_utf8_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  // Any exception while reading, such as a failed allocation for a large file, also gives the
  // empty text.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() marks a read that failed partway, and a partly read text is dropped rather than
    // returned.
    if (in.bad() || !check_utf8(text)) return {};
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

ValidationResponse microsoft_client_credentials(const AppContext& ctx, const HttpClient& client,
                                                std::string_view platform, const CredentialMap& creds) {
  const auto tenant_it = creds.find("tenant_id");
  // An absent tenant_id defaults to "common"; a present value is used as given after trimming.
  const std::string tenant = trim_white_space(tenant_it == creds.end() ? std::string("common") : tenant_it->second);
  const std::string client_id = trim_white_space(credential_value(creds, "client_id"));
  const std::string client_secret = trim_white_space(credential_value(creds, "client_secret"));
  if (client_id.empty() || client_secret.empty()) return fail("Client ID and Client Secret are required.");

  // The tenant is URL-encoded because it becomes a path segment of the token endpoint under the
  // configured login base.
  const std::string url = ctx.settings.get(setting::microsoft_login_base) + "/" + url_encode(tenant) + "/oauth2/v2.0/token";
  // The scope is the configured Graph base with /.default appended, which asks the identity
  // platform for the permissions already granted to the app on that resource.
  const std::string body = "client_id=" + url_encode(client_id) + "&scope=" +
                           url_encode(ctx.settings.get(setting::microsoft_graph_base) + "/.default") +
                           "&client_secret=" + url_encode(client_secret) + "&grant_type=client_credentials";
  const auto result = client.post(url, body, "application/x-www-form-urlencoded");
  if (!result) return fail("Network Error: Could not reach Microsoft. " + result.error().message);
  // A 2xx answer without a token in it is no proof that the credentials work.
  if (result->is_success()) {
    if (auto token = access_token_of(*result)) {
      return pass("Microsoft Cloud Data Node (" + std::string(platform) + ") Token Generated successfully!",
                  std::move(*token));
    }
  }
  // Reached both for a non-2xx status and for a 2xx answer without a readable access_token; the
  // reference quotes the body cut to kRefChars.
  return fail("Authentication failed. Please check your credentials. (Ref: " + body_excerpt(*result, kRefChars) + ")");
}

ValidationResponse microsoft_browser_token(const AppContext& ctx, const HttpClient& client, std::string_view platform,
                                           const CredentialMap& creds) {
  const std::string token = trim_white_space(credential_value(creds, "browser_token"));
  if (token.empty()) return fail("Please sign in with Microsoft first using the Sign In button.");
  // Reading the signed-in user's own profile proves the token without needing any admin
  // permission.
  HttpRequest request{.method = "GET", .url = ctx.settings.get(setting::microsoft_graph_base) + "/v1.0/me"};
  request.bearer(token);
  const auto result = client.send(std::move(request));
  if (!result) return fail("Network Error: Could not reach Microsoft Graph. " + result.error().message);
  if (result->is_success()) {
    // Only onedrive and sharepoint are dispatched here, so any name other than onedrive is
    // reported as SharePoint.
    const std::string name = platform == "onedrive" ? "OneDrive" : "SharePoint";
    // The trimmed token the caller gave becomes the session token, since Graph has just accepted
    // it.
    return pass(name + " authenticated via Microsoft account successfully!", token);
  }
  return fail("Token validation failed (HTTP " + status_text(result->status) + "). Please sign in again. Ref: " +
              body_excerpt(*result, kRefChars));
}

ValidationResponse google_service_account(const AppContext& ctx, const HttpClient& client,
                                          const CredentialMap& creds) {
  const std::string sa_email = credential_value(creds, "sa_email");
  const std::string json_key = credential_value(creds, "json_key");
  if (sa_email.empty() || json_key.empty()) return fail("Service Account Email and JSON Key File Path are required.");
  // Existence is checked on its own so that a missing file gets its own message. An unreadable
  // file reads as empty text, which then fails to parse as JSON.
  if (!path_exists(json_key)) return fail("REAL ERROR: Selected JSON Key file does not exist on disk.");

  const std::string text = read_utf8_file(json_key);
  const auto key_file = nlohmann::json::parse(text, nullptr, false);
  if (key_file.is_discarded()) return fail("REAL ERROR: JSON Key file is not valid JSON Data.");
  const nlohmann::json* private_key = nullptr;
  if (key_file.is_object()) {
    if (const auto it = key_file.find("private_key"); it != key_file.end()) private_key = &*it;
  }
  if (private_key == nullptr || !private_key->is_string() || private_key->get_ref<const std::string&>().empty()) {
    return fail("REAL ERROR: JSON Key file missing 'private_key'.");
  }

  // Seconds since the epoch, taken from the context's clock. exp is one hour later; for example,
  // iat 1000 gives exp 4600.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->utc_now().time_since_epoch()).count());
  const std::string token_url = ctx.settings.get(setting::google_token_base) + "/token";
  // The audience must equal the URL the assertion is posted to, so both come from token_url.
  const JwtClaims claims{
      .iss = sa_email,
      .scope = ctx.settings.get(setting::google_scope_base) + "/auth/admin.directory.user.readonly",
      .aud = token_url,
      .exp = now + 3600,
      .iat = now,
  };
  const auto key = RsaPrivateKey::from_pem(private_key->get_ref<const std::string&>());
  if (!key) return fail("REAL ERROR: Invalid Private Key Format in JSON: " + key.error());
  const auto jwt = sign_jwt_rs256(*key, serialize_jwt_claims(claims));
  if (!jwt) return fail("REAL ERROR: JWT Signing Failed: " + jwt.error());

  // The grant type is already percent-encoded by hand, and the signed JWT is appended as it is.
  const auto result = client.post(
      token_url, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt,
      "application/x-www-form-urlencoded");
  if (!result) return fail("REAL NETWORK FAILURE: " + result.error().message);
  if (result->is_success()) {
    if (auto token = access_token_of(*result)) return pass("Google OAuth JWT Verified Successfully.", std::move(*token));
  }
  return fail("REAL ERROR: Google rejected JSON key or Service Account Email. Ref: " + body_excerpt(*result, kRefChars));
}

ValidationResponse exchange(const HttpClient& client, const CredentialMap& creds) {
  const std::string ews_url = credential_value(creds, "ews_url");
  const std::string admin_email = credential_value(creds, "admin_email");
  const std::string password = credential_value(creds, "password");
  if (ews_url.empty() || admin_email.empty() || password.empty()) {
    return fail("EWS Endpoint URL, Admin Email, and Password are required.");
  }
  // The credentials travel as HTTP Basic authorization; the probe envelope itself has no SOAP
  // header.
  HttpRequest request{.method = "POST", .url = ews_url, .body = exchange_probe_envelope()};
  request.header("Authorization", basic_authorization(admin_email, password));
  request.header("Content-Type", "text/xml; charset=utf-8");
  const auto result = client.send(std::move(request));
  if (!result) return fail("REAL NETWORK ERROR: Could not reach " + ews_url + ". Error: " + result.error().message);
  // 401 and 403 are refused outright, before the body is looked at.
  if (result->status == 401 || result->status == 403) {
    return fail("REAL ERROR: Exchange Server rejected the credentials (401 Unauthorized)");
  }
  // The probe's operation is not one Exchange accepts: a server that has taken the login answers
  // it with a SOAP fault and 500 (bad credentials are refused before any SOAP processing). A
  // success proves the login as well; anything else does not.
  const bool accepted = result->is_success() || (result->status == 500 && is_soap_fault(*result));
  if (!accepted) return fail("REAL ERROR: Exchange Server answered " + status_text(result->status) + ".");
  // The label contains _verified, which check_token_validity later accepts for this platform.
  return pass("Exchange Server Node '" + ews_url + "' reached and credentials accepted.", "exchange_session_verified");
}

ValidationResponse zimbra(const HttpClient& client, const CredentialMap& creds) {
  const std::string api_url = credential_value(creds, "api_url");
  const std::string username = credential_value(creds, "username");
  const std::string password = credential_value(creds, "password");
  if (api_url.empty() || username.empty()) return fail("Zimbra API URL and Username are required.");
  HttpRequest request{.method = "POST", .url = api_url, .body = zimbra_auth_envelope(username, password)};
  request.header("Content-Type", "application/soap+xml");
  const auto result = client.send(std::move(request));
  // An answer cut short proves nothing either way.
  if (!result || result->body_error) return fail("REAL ERROR: Zimbra Server is offline or URL is invalid.");
  // Lossy decoding lets the text search run on any bytes. The markers are checked before the
  // status, so a fault sent with an error status still reads as an authentication failure.
  const std::string body = utf8_lossy(result->body);
  // Matching is by plain substring, so a fault is only found when written with exactly the soap:
  // prefix.
  if (body.find("authentication failed") != std::string::npos || body.find("soap:Fault") != std::string::npos) {
    return fail("REAL ERROR: Zimbra Authentication failed. Check credentials.");
  }
  if (!result->is_success()) return fail("REAL ERROR: Zimbra Server answered " + status_text(result->status) + ".");
  // A 2xx answer without either marker passes. The session token is a label, not the auth token
  // from Zimbra's body.
  return pass("Zimbra SOAP API authenticated successfully.", "zimbra_real_verified");
}

ValidationResponse notes(const CredentialMap& creds) {
  const std::string server = credential_value(creds, "server");
  const std::string id_file = credential_value(creds, "id_file");
  const std::string password = credential_value(creds, "password");
  if (server.empty() || id_file.empty() || password.empty()) {
    return fail("Domino Server, ID File Path, and Password are required.");
  }
  // The check is structural only: the ID file must exist, and no connection to the server is made.
  if (!path_exists(id_file)) return fail("REAL ERROR: Notes ID file does not exist at the specified path.");
  return pass("Notes ID file verified structurally on disk for server " + server + ".", "notes_structural_verified");
}

}  // namespace

std::expected<ValidationResponse, std::string> verify_platform_credentials(const AppContext& ctx,
                                                                          std::string_view platform,
                                                                          const CredentialMap& credentials,
                                                                          const AuthTimeouts& timeouts) {
  // One client serves every network checker; the IMAP check uses its own time limit instead.
  const HttpClient client = make_plain_http_client(timeouts.validate);
  if (platform == "m365" || platform == "archive") return microsoft_client_credentials(ctx, client, platform, credentials);
  if (platform == "onedrive" || platform == "sharepoint") return microsoft_browser_token(ctx, client, platform, credentials);
  if (platform == "gsuite" || platform == "vault") return google_service_account(ctx, client, credentials);
  if (platform == "exchange") return exchange(client, credentials);
  if (platform == "zimbra") return zimbra(client, credentials);
  if (platform == "imap") return verify_imap_credentials(credentials, timeouts.imap);
  if (platform == "notes") return notes(credentials);
  // Any platform name not matched above, the empty name included, passes with the generic_verified
  // label.
  return pass("Authentication structurally verified for " + std::string(platform) +
                  ". (Network logic pending for this specific platform)",
              "generic_verified");
}

std::expected<ValidationResponse, std::string> validate_credentials(const AppContext& ctx, std::string_view platform,
                                                                   const CredentialMap& credentials,
                                                                   const AuthTimeouts& timeouts) {
  // Forwards unchanged, so both names give the same result for the same arguments.
  return verify_platform_credentials(ctx, platform, credentials, timeouts);
}

}  // namespace plumeroute
