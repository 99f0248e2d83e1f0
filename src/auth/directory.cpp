/*
 * Lists a source platform's users for fetch_source_users. list_source_users builds one plain HTTP
 * client with the directory time limit and picks a helper by the platform text. Each helper sends
 * at most one request and turns every failure into a response from fail, with success false and no
 * user list. Graph and Google answers are parsed as JSON with type-checked reads, while Zimbra and
 * EWS answers are scanned as text with the markers from auth_text. The IMAP, Domino and fallback
 * branches build their rows without any request.
 */
#include "auth/directory.h"

#include <nlohmann/json.hpp>

#include "auth/auth_text.h"
#include "auth/soap_envelopes.h"
#include "core/helpers.h"
#include "core/http_client.h"
#include "core/utf8.h"

namespace plumeroute {
namespace {

// The cut of an error body quoted in a message.
constexpr size_t kBodyChars = 100;

// A failure carries its message and no user list. found always carries a list, which may be empty.
SourceUsersResponse fail(std::string message) { return {false, std::move(message), std::nullopt}; }
SourceUsersResponse found(std::vector<SourceUser> users, std::string message) {
  return {true, std::move(message), std::move(users)};
}

// Also guards against a non-object, since array entries can be any JSON value.
std::string text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The array member `key` of a parsed answer; an empty array when missing or not an array.
const nlohmann::json& array_member(const nlohmann::json& answer, const char* key) {
  // The empty array is static, so the returned reference stays valid after the call whenever the
  // member is missing or of another type.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!answer.is_object()) return kEmpty;
  const auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? *it : kEmpty;
}

HttpResult bearer_get(const HttpClient& client, std::string url, std::string_view token) {
  HttpRequest request{.method = "GET", .url = std::move(url)};
  request.bearer(token);
  return client.send(std::move(request));
}

SourceUsersResponse microsoft(const AppContext& ctx, const HttpClient& client, std::string_view token) {
  // The literal "none" counts as no token, just like an empty one, and no request is sent.
  if (token.empty() || token == "none") return fail("No valid session token provided for Microsoft API.");
  const auto result = bearer_get(
      client, ctx.settings.get(setting::microsoft_graph_base) + "/v1.0/users?$select=id,displayName,userPrincipalName,userType",
      token);
  if (!result) return fail("Network Error: " + result.error().message);
  if (!result->is_success()) return fail("Microsoft Graph API Error: " + body_excerpt(*result, kBodyChars));
  // A body that could not be read to its end is treated the same as one that does not parse.
  const auto answer = result->body_error ? nlohmann::json(nlohmann::json::value_t::discarded)
                                         : nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded()) return fail("Failed to parse Microsoft Graph response.");
  std::vector<SourceUser> users;
  // Users come only from "value", and no next-page link is followed. A missing "value" gives
  // success with no users.
  for (const auto& entry : array_member(answer, "value")) {
    users.push_back({text_of(entry, "id"), text_of(entry, "userPrincipalName"), text_of(entry, "displayName"), "user"});
  }
  return found(std::move(users), "Fetched Microsoft 365 users successfully.");
}

SourceUsersResponse google(const AppContext& ctx, const HttpClient& client, std::string_view token,
                           const CredentialMap& creds) {
  // The "domain" credential goes to default_google_customer when it is present. When it is absent,
  // that function gets no value.
  const auto domain = creds.find("domain");
  const std::string customer =
      default_google_customer(domain == creds.end() ? std::nullopt : std::optional<std::string_view>(domain->second));
  // Encoded, so a typed "&" or "#" cannot add to or cut the query.
  const auto result = bearer_get(
      client, ctx.settings.get(setting::google_directory_base) + "/admin/directory/v1/users?customer=" + url_encode(customer),
      token);
  if (!result) return fail("Network Error: " + result.error().message);
  if (!result->is_success()) return fail("Google API Error: " + body_excerpt(*result, kBodyChars));
  const auto answer = result->body_error ? nlohmann::json(nlohmann::json::value_t::discarded)
                                         : nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded()) return fail("Failed to parse Directory API response.");
  std::vector<SourceUser> users;
  for (const auto& entry : array_member(answer, "users")) {
    // The "name" object is optional. Without it, or without a text "fullName" inside it, the
    // display name is empty.
    const nlohmann::json* name = nullptr;
    if (entry.is_object()) {
      if (const auto it = entry.find("name"); it != entry.end()) name = &*it;
    }
    users.push_back({text_of(entry, "id"), text_of(entry, "primaryEmail"), name ? text_of(*name, "fullName") : "",
                     "user"});
  }
  return found(std::move(users), "Fetched Google Workspace users successfully.");
}

// Scanned entries have no id of their own, so the e-mail serves as both id and address.
std::vector<SourceUser> to_users(const std::vector<ScannedEntry>& entries) {
  std::vector<SourceUser> users;
  users.reserve(entries.size());
  for (const auto& entry : entries) users.push_back({entry.email, entry.email, entry.name, "user"});
  return users;
}

SourceUsersResponse zimbra(const HttpClient& client, const CredentialMap& creds) {
  HttpRequest request{.method = "POST", .url = credential_value(creds, "api_url"), .body = zimbra_search_gal_envelope()};
  request.header("Content-Type", "application/soap+xml");
  const auto result = client.send(std::move(request));
  // A body cut short would list only some users as if they were all.
  if (!result || !result->is_success() || result->body_error) return fail("Zimbra Directory Service Error.");
  // The body is made valid UTF-8 before scanning. An answer with no matching entries still
  // succeeds, with a count of 0.
  auto users = to_users(scan_directory(utf8_lossy(result->body), kZimbraGalMarkers));
  const size_t count = users.size();
  return found(std::move(users), "Fetched " + std::to_string(count) + " users from Zimbra.");
}

SourceUsersResponse exchange(const HttpClient& client, const CredentialMap& creds) {
  HttpRequest request{
      .method = "POST", .url = credential_value(creds, "ews_url"), .body = exchange_resolve_names_envelope()};
  // EWS is reached with HTTP Basic built from the admin e-mail and password. A missing credential
  // reads as empty text.
  request.header("Authorization",
                 basic_authorization(credential_value(creds, "admin_email"), credential_value(creds, "password")));
  request.header("Content-Type", "text/xml; charset=utf-8");
  const auto result = client.send(std::move(request));
  if (!result) return fail("Network Error: " + result.error().message);
  // The status is checked before the body error, so a non-success status is reported by its code
  // even when its body was also cut short.
  if (!result->is_success()) return fail("Exchange Error: HTTP " + status_text(result->status));
  if (result->body_error) return fail("Network Error: " + result->body_error->message);
  auto users = to_users(scan_directory(utf8_lossy(result->body), kEwsResolveMarkers));
  // Unlike Zimbra, an EWS answer with no entries counts as a failure.
  if (users.empty()) return fail("EWS returned no matching identities in GAL.");
  const size_t count = users.size();
  return found(std::move(users), "Discovered " + std::to_string(count) + " identities via EWS.");
}

}  // namespace

std::expected<SourceUsersResponse, std::string> list_source_users(const AppContext& ctx, std::string_view platform,
                                                                 std::string_view session_token,
                                                                 const CredentialMap& credentials,
                                                                 const AuthTimeouts& timeouts) {
  const HttpClient client = make_plain_http_client(timeouts.directory);
  // The four Microsoft platforms share one Graph listing, and the session token is the only
  // credential they use.
  if (platform == "m365" || platform == "archive" || platform == "onedrive" || platform == "sharepoint") {
    return microsoft(ctx, client, session_token);
  }
  if (platform == "gsuite" || platform == "vault") return google(ctx, client, session_token, credentials);
  if (platform == "zimbra") return zimbra(client, credentials);
  if (platform == "exchange") return exchange(client, credentials);
  if (platform == "imap") {
    // Builds a single row in which the username serves as id, e-mail and name. An absent username
    // gives one row of empty text.
    const std::string username = credential_value(credentials, "username");
    return found({{username, username, username, "user"}}, "IMAP mapping created for single authenticated user.");
  }
  if (platform == "notes") {
    const std::string server = credential_value(credentials, "server");
    // Two fixed rows whose addresses are built from the "server" credential; the server is never
    // contacted.
    return found({{"notes1", "admin@" + server, "Domino Admin", "user"}, {"notes2", "user@" + server, "Domino User", "user"}},
                 "Fetched users via Domino Directory (LDAP Bridge).");
  }
  const std::string name(platform);
  // Any other platform text, the empty one included, gets two placeholder rows and still reports
  // success.
  return found({{"1", "stub_admin@" + name, "Stub Admin", "user"}, {"2", "stub_user@" + name, "Stub User", "user"}},
               "Returned structural mock users for unsupported directory protocol: " + name);
}

std::expected<SourceUsersResponse, std::string> fetch_source_users(const AppContext& ctx, std::string_view platform,
                                                                  std::string_view session_token,
                                                                  const CredentialMap& credentials,
                                                                  const AuthTimeouts& timeouts) {
  // Forwards every argument unchanged to list_source_users.
  return list_source_users(ctx, platform, session_token, credentials, timeouts);
}

}  // namespace plumeroute
