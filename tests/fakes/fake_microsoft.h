#pragma once
// A fake of the Microsoft identity platform (OAuth 2.0 v2.0 endpoints) and of Microsoft Graph
// v1.0, served on 127.0.0.1 from the test process. One server answers both: point the settings
// `microsoft.login_base` and `microsoft.graph_base` at base_url() (settings() does that).
//
// It speaks the public API closely enough that the real services would answer our requests the
// same way, and it refuses what they refuse:
//   - token endpoint "/{tenant}/oauth2/v2.0/token": grants "refresh_token", "client_credentials"
//     (scope ending in "/.default") and "authorization_code" with PKCE (S256 only; the verifier
//     must hash to the challenge of the authorize request, the redirect URI must match, a code
//     is redeemed once). Errors are the platform's JSON {"error", "error_description"} with 400
//     or 401.
//   - authorize endpoint "/{tenant}/oauth2/v2.0/authorize": stands in for the browser; answers
//     302 to the redirect URI with "code" and "state" (or "error" and "error_description").
//   - Graph under "/v1.0/": every request needs "Authorization: Bearer <live access token>"
//     (401 InvalidAuthenticationToken otherwise). "me", "users", the listing paths of the
//     Microsoft 365 connector with $top, $select and $filter (only the date comparisons the
//     connector sends; another literal form is a 400, as on Graph), the message, event, contact,
//     To Do task, channel message and group thread posts, drive items by path
//     ("root:/{path}:/content", "root:/{path}:/createUploadSession").
//   - upload sessions at "/upload/{session}" (outside /v1.0; the URL is the authorisation, and a
//     fragment that carries an Authorization header is refused with 401, as Graph warns). Every
//     fragment must state "bytes {first}-{last}/{total}" with the same total each time, start
//     at the next expected byte, match its body length, and be a multiple of 320 KiB unless it
//     is the last; the last one commits the file (201 Created, 200 OK when it replaced one, 409
//     nameAlreadyExists under conflict behaviour "fail").
//
// Tests add fixtures with the add_* calls, script any answer (401, 429, 5xx) with script(),
// and read back every request received and everything uploaded or posted. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "fakes/test_tls.h"

namespace plumeroute::fakes {

class FakeMicrosoft {
 public:
  using json = nlohmann::ordered_json;

  // One request as it arrived. `target` is the raw request target (path and query, still
  // percent-encoded); header names are lower case.
  struct Request {
    std::string method;
    std::string target;
    std::string path;   // raw, before the "?"
    std::string query;  // raw, after the "?" (empty when there is none)
    std::multimap<std::string, std::string> headers;
    std::string body;   // upload-session fragments are recorded by length only (body_size)
    std::size_t body_size = 0;

    [[nodiscard]] std::string header(const std::string& lower_name) const;  // "" when absent
    [[nodiscard]] bool has_header(const std::string& lower_name) const;
  };

  struct Response {
    int status = 200;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string content_type = "application/json";
  };

  // An answer served instead of the normal one to the next `times` requests whose method
  // matches (empty: any) and whose raw path starts with `path_prefix` (e.g. "/v1.0/users/u1/",
  // "/upload/", "/contoso/oauth2/v2.0/token").
  struct ScriptedAnswer {
    std::string method;
    std::string path_prefix;
    int status = 500;
    std::multimap<std::string, std::string> headers;
    std::string body;
    int times = 1;
  };

  // A registered application (client) of the tenant.
  struct Application {
    std::string client_id;
    std::string client_secret;                // empty: a public client, no secret checked
    std::vector<std::string> redirect_uris;   // empty: any redirect URI is accepted
    // Application permissions granted to client-credentials tokens.
    std::vector<std::string> roles = {"User.Read.All", "Files.ReadWrite.All", "Mail.ReadWrite",
                                      "Calendars.ReadWrite", "Contacts.ReadWrite", "Tasks.ReadWrite.All"};
  };

  struct User {
    std::string id;
    std::string display_name;
    std::optional<std::string> mail;  // absent: the profile carries "mail": null
    std::string user_principal_name;
    std::string user_type = "Member";
  };

  struct DriveItem {
    std::string id;    // empty: one is assigned
    std::string name;
    bool folder = false;
    std::string last_modified = "2024-06-01T12:00:00Z";
    std::string content;
    std::vector<std::string> version_ids;  // newest first, as Graph lists them
  };

  // A file that an upload (session or simple PUT) wrote into a drive.
  struct StoredFile {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256_hex;
    std::string content;  // empty when set_keep_uploaded_content(false)
  };

  // One item that a POST created (message, event, contact, task, channel message, thread).
  struct Posted {
    std::string collection;    // canonical collection path, e.g. "users/{user id}/messages"
    std::string content_type;  // as sent
    std::string raw_body;      // as sent
    json value;                // the JSON object, or for a MIME message {"id", "subject"}
    std::string mime;          // the decoded message of a "text/plain" (base64 MIME) post
  };

  // Plain HTTP, or HTTPS with the given certificate (clients then trust it via SSL_CERT_FILE).
  explicit FakeMicrosoft(std::optional<TestTlsFiles> tls = std::nullopt);
  ~FakeMicrosoft();
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  // "http://127.0.0.1:{port}" (or "https://..."), no trailing "/".
  [[nodiscard]] std::string base_url() const;
  // `base` with both Microsoft base addresses pointed at this server.
  [[nodiscard]] Settings settings(const Settings& base = Settings()) const;

  // ---- identity platform
  // Tenants whose endpoints answer; "common" and "organizations" are always known (but refuse
  // the client-credentials grant, as the platform does). Default: "contoso".
  void add_tenant(const std::string& tenant);
  void add_application(Application app);
  // The user that the authorize endpoint signs in (default: the first user added).
  void set_signed_in_user(const std::string& user_id);
  // The next authorize request redirects with this error instead of a code.
  void fail_next_authorize(const std::string& error, const std::string& description);
  // Token answers of the refresh and code grants carry no "refresh_token" while this is off.
  void set_issue_refresh_tokens(bool on);
  // Delegated tokens for a user (as a finished browser sign-in would hold them); scopes are
  // space-separated. Returns {access_token, refresh_token}.
  std::pair<std::string, std::string> sign_in(const std::string& client_id, const std::string& user_id,
                                              const std::string& scope =
                                                  "openid profile email offline_access User.Read Files.ReadWrite.All");
  // Every access token issued so far is refused from now on (Graph answers 401).
  void expire_access_tokens();
  void revoke_refresh_tokens();
  // Token requests received, by grant type ("" for all).
  [[nodiscard]] int token_requests(const std::string& grant_type = "") const;

  // ---- directory and content fixtures
  void add_user(User user);  // also creates the user's OneDrive
  void add_group(const std::string& group_id);  // also creates the group's drive
  void add_team(const std::string& team_id);
  void add_site(const std::string& site_id);
  void add_site_drive(const std::string& site_id, const std::string& drive_id);
  // Drive owners: "users/{id or UPN}", "groups/{id}", "drives/{drive id}".
  void add_drive_item(const std::string& owner, DriveItem item);
  // Appends one element to a listed collection, by canonical path relative to /v1.0/:
  // "users/{user}/messages", "users/{user}/mailFolders/deleteditems/messages",
  // "users/{user}/events", "users/{user}/contacts", "users/{user}/todo/lists" (elements need
  // "id"; their task collection is created), "users/{user}/todo/lists/{list}/tasks",
  // "groups/{group}/threads", "teams/{team}/channels" (likewise), "teams/{team}/channels/{channel}/messages".
  // A user may be named by id or principal name. An element without "id" gets one.
  void add(const std::string& collection, json element);
  // Loads a whole tenant from JSON: {"tenants": [...], "applications": [...], "users": [...],
  // "groups": [...], "teams": [...], "sites": [{"id", "drives": [...]}], "drive_items":
  // {owner: [items]}, "collections": {path: [elements]}}; every member optional.
  void load_fixture(const json& fixture);

  // ---- scripting and inspection
  void script(ScriptedAnswer answer);
  // The next `count` requests whose raw path starts with `path_prefix` are held until all of
  // them have arrived (10 s at most), then answered: concurrent callers meet the same state.
  // `count` must not exceed the server's worker threads (8).
  void hold_until_all_arrive(const std::string& path_prefix, int count);
  // Keep only the size and digest of uploaded files (for large benchmarks).
  void set_keep_uploaded_content(bool keep);
  // Benchmarks' peer uploads: a PUT to base_url() + kBenchSink has its body digested like an
  // upload fragment and answers 201 with {"size", "sha256"}.
  static constexpr const char* kBenchSink = "/bench/sink";

  [[nodiscard]] std::vector<Request> requests() const;
  // Requests whose raw path starts with the prefix.
  [[nodiscard]] std::vector<Request> requests_to(const std::string& path_prefix) const;
  // Raw targets of Graph requests with "/v1.0/" cut off, in arrival order (the listing tests
  // compare these with the exact texts the connector must send).
  [[nodiscard]] std::vector<std::string> graph_targets() const;
  void clear_requests();

  // The file at `path` ("Migration/report.pdf") of a drive owner as above.
  [[nodiscard]] std::optional<StoredFile> file(const std::string& owner, const std::string& path) const;
  [[nodiscard]] std::vector<Posted> posted(const std::string& collection = "") const;
  // Upload sessions created and not yet committed or discarded.
  [[nodiscard]] int open_upload_sessions() const;

  // Handles one request; the server calls this, and tests may too.
  Response handle(const Request& request);

  struct State;  // the fake tenant's data; defined and used only in fake_microsoft.cpp

 private:
  void hold(const Request& request);

  std::unique_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace plumeroute::fakes
