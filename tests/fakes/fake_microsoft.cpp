/*
 * Emulates the identity platform's OAuth 2.0 endpoints and part of Graph (profile, user listing,
 * mail-like collections, drives and resumable upload sessions) on one loopback HTTP server for
 * tests. Tests seed the shared State through the public add and load methods, then point the code
 * under test at base_url() via settings(). Server turns each incoming request into a Request, may
 * hold it at the barrier, and passes it to handle(). handle() logs the request, serves any
 * matching scripted answer, and otherwise dispatches through Handler::route(). One mutex guards
 * all State except the barrier, which has its own lock; tests then inspect the logged requests,
 * posted items, stored files and open sessions.
 */
#include "fakes/fake_microsoft.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <expected>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/base64.h"
#include "fakes/http_fake.h"

namespace plumeroute::fakes {

namespace {

using json = FakeMicrosoft::json;
using Response = FakeMicrosoft::Response;

constexpr std::uint64_t kFragmentUnit = 320 * 1024;            // Graph: fragments are multiples of 320 KiB
constexpr std::uint64_t kMaxFragment = 60ull * 1024 * 1024;    // Graph: at most 60 MiB per fragment
// Largest body a simple PUT to root:/path:/content accepts; bigger files must go through an upload
// session.
constexpr std::uint64_t kMaxSimpleUpload = 250ull * 1024 * 1024;
constexpr std::size_t kMaxPostBody = 4 * 1024 * 1024;         // Graph's request size limit for items

// Lower-cases ASCII letters; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps only RFC 3986 unreserved characters and writes every other byte as %XX with upper-case
// hex, so a space becomes %20 and '/' becomes %2F; used for redirect query values and nextLink
// parameters.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits at every separator and keeps empty pieces, so "/a//b" gives "", "a", "", "b" and an empty
// input gives one empty string; route() relies on the leading empty piece of an absolute path.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Ordered key/value pairs of a query or form body; the first occurrence of a key wins in get().
struct Params {
  std::vector<std::pair<std::string, std::string>> items;
  [[nodiscard]] std::optional<std::string> get(const std::string& key) const {
    for (const auto& [k, v] : items)
      if (k == key) return v;
    return std::nullopt;
  }
};

// Decodes a query string or form body: empty pieces between '&' are skipped, and a piece without
// '=' becomes a key with an empty value. Both sides go through percent_decode with true, whereas
// path segments use false.
Params parse_params(std::string_view raw) {
  Params params;
  if (raw.empty()) return params;
  for (const auto& part : split(raw, '&')) {
    if (part.empty()) continue;
    const auto eq = part.find('=');
    params.items.emplace_back(percent_decode(part.substr(0, eq), true),
                              eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1), true));
  }
  return params;
}

// Strict standard base64 (RFC 4648 section 4) with padding; no white space.
std::optional<std::string> base64_decode(std::string_view s) {
  // Each group of four characters yields three bytes, so the length must be a multiple of four; an
  // empty input decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // '=' is accepted only in the last group and only in its third or fourth position; any
      // non-'=' character after padding is rejected on the next step.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // The four 6-bit values form one 24-bit number. One '=' drops the last byte and two drop the
    // last two, so "xx==" yields one byte and "xxx=" yields two.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Incremental SHA-256 over OpenSSL's EVP interface; the unique_ptr deleter frees the context.
// raw() finalises the context and returns the 32-byte digest, and each instance in this file is
// finalised exactly once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string raw() {
    unsigned char digest[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return std::string(reinterpret_cast<char*>(digest), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Lower-case hex at two characters per byte, so a 32-byte digest becomes 64 characters; stored
// hashes use this form.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The shared atomic counter makes every token unique across server threads even if two random
// suffixes collide. The generator is per thread, so no engine is shared between threads.
std::string random_token(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(prefix) + std::to_string(++counter) + "-" + std::to_string(rng() % 1000000007ull);
}

// Only status and body are set here, with the body serialised compactly by dump().
Response json_response(int status, const json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Graph's error envelope.
Response graph_error(int status, const std::string& code, const std::string& message) {
  // Each error carries a fresh request-id, so two otherwise identical errors still differ in body.
  return json_response(status, json{{"error", json{{"code", code},
                                                   {"message", message},
                                                   {"innerError", json{{"date", "2026-03-02T10:00:00"},
                                                                       {"request-id", random_token("req-")}}}}}});
}

// The identity platform's error envelope.
Response oauth_error(int status, const std::string& error, const std::string& description) {
  return json_response(status, json{{"error", error},
                                    {"error_description", description},
                                    {"error_codes", json::array({0})},
                                    {"timestamp", "2026-03-02 10:00:00Z"}});
}

// True only for a non-empty run of ASCII digits, so signs, spaces and the empty string are all
// rejected.
bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// from_chars reports values above 2^64-1 as an error, so an overlong digit string gives nullopt
// rather than a wrapped number.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  if (!is_number(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- OData $filter: the date comparisons of the connector, typed as Graph types them.

const std::set<std::string>& offset_properties() {
  // Properties compared as Edm.DateTimeOffset: their literals must be unquoted ISO date-times.
  static const std::set<std::string> props = {"lastModifiedDateTime", "receivedDateTime", "createdDateTime",
                                              "sentDateTime"};
  return props;
}
const std::set<std::string>& string_properties() {
  // Properties compared as strings, including the nested start/dateTime and end/dateTime of
  // events; their literals must be quoted.
  static const std::set<std::string> props = {"start/dateTime", "end/dateTime", "subject", "displayName"};
  return props;
}

// One comparison of a $filter; value holds the literal with its quotes removed.
struct Clause {
  std::string property;
  std::string op;
  std::string value;
};

// Splits the filter at each " and " and requires every piece to be a single "property op literal"
// clause, with no "or", parentheses or functions. Any bad clause fails the whole filter with
// Graph's wording. For example, receivedDateTime ge followed by an unquoted date-time ending in Z
// gives one clause, while the same literal in quotes gives the incompatible-types error.
std::expected<std::vector<Clause>, std::string> parse_filter(const std::string& filter) {
  // Group 4 captures a quoted literal without its quotes and group 5 captures a bare token;
  // exactly one of them matches.
  static const std::regex kClause(R"(^\s*([A-Za-z/]+)\s+(eq|ne|ge|gt|le|lt)\s+('([^']*)'|(\S+))\s*$)");
  // A date, 'T', a time with an optional fraction, then Z or a ±hh:mm offset.
  static const std::regex kOffset(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  std::vector<Clause> clauses;
  std::size_t start = 0;
  for (;;) {
    const auto pos = filter.find(" and ", start);
    const std::string part = filter.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    std::smatch m;
    if (!std::regex_match(part, m, kClause)) return std::unexpected("Invalid filter clause");
    Clause clause{m[1], m[2], m[4].matched ? std::string(m[4]) : std::string(m[5])};
    const bool quoted = m[4].matched;
    if (offset_properties().contains(clause.property)) {
      // Edm.DateTimeOffset: an unquoted literal; a quoted one is a string and does not compare.
      if (quoted) return std::unexpected("A binary operator with incompatible types was detected. Found operand types 'Edm.DateTimeOffset' and 'Edm.String' for operator kind '" + clause.op + "'.");
      if (!std::regex_match(clause.value, kOffset)) return std::unexpected("Invalid filter clause");
    } else if (string_properties().contains(clause.property)) {
      if (!quoted) return std::unexpected("Invalid filter clause");
    } else {
      return std::unexpected("Could not find a property named '" + clause.property + "' on type 'microsoft.graph.entity'.");
    }
    clauses.push_back(std::move(clause));
    if (pos == std::string::npos) return clauses;
    // Skips the five characters of " and ".
    start = pos + 5;
  }
}

// Follows a slash-separated property path through nested objects, so "start/dateTime" reads
// element["start"]["dateTime"]. Returns null when any step is missing or is not an object.
const json* member_path(const json& element, const std::string& path) {
  const json* node = &element;
  for (const auto& part : split(path, '/')) {
    if (!node->is_object() || !node->contains(part)) return nullptr;
    node = &(*node)[part];
  }
  return node;
}

// An element passes only when every clause holds. A missing or non-string property fails its
// clause, and an empty clause list lets every element through.
bool matches(const json& element, const std::vector<Clause>& clauses) {
  for (const auto& c : clauses) {
    const json* v = member_path(element, c.property);
    if (!v || !v->is_string()) return false;
    std::string have = v->get<std::string>();
    std::string want = c.value;
    if (offset_properties().contains(c.property)) {
      // Same-offset ISO texts compare in time order once cut to whole seconds.
      have = have.substr(0, 19);
      want = want.substr(0, 19);
    }
    // A plain byte-wise comparison. For date-times only the "YYYY-MM-DDTHH:MM:SS" prefix counts,
    // so a fraction or an offset never decides the result and values equal to the second compare
    // equal under eq.
    const int cmp = have.compare(want);
    // Any operator other than the first five falls through to lt, which is the only one left after
    // parse_filter's regex.
    const bool ok = c.op == "eq" ? cmp == 0 : c.op == "ne" ? cmp != 0 : c.op == "ge" ? cmp >= 0
                  : c.op == "gt" ? cmp > 0 : c.op == "le" ? cmp <= 0 : cmp < 0;
    if (!ok) return false;
  }
  return true;
}

bool valid_item_name(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
  return name.find_first_of("\"*:<>?/\\|") == std::string::npos;
}

}  // namespace

// ------------------------------------------------------------------------------------------

std::string FakeMicrosoft::Request::header(const std::string& lower_name) const {
  // Server stores header names lower-cased, so callers must pass the lower-case name. A missing
  // header reads as an empty string, the same as an empty value; has_header tells the two apart.
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool FakeMicrosoft::Request::has_header(const std::string& lower_name) const {
  return headers.contains(lower_name);
}

// Holds identity data, directory objects, drives, collections, upload sessions, scripted answers
// and the request log. Handler and the public methods touch it only while holding mutex; the
// barrier fields use hold_mutex instead.
struct FakeMicrosoft::State {
  // An issued access token. expire_access_tokens clears live, and bearer() then rejects the token.
  struct Token {
    std::string client_id;
    std::string user_id;  // empty for an application token
    std::set<std::string> permissions;  // delegated scopes or application roles
    bool live = true;
  };
  // revoke_refresh_tokens clears live. refresh_grant reuses scope when the token request names
  // none.
  struct RefreshToken {
    std::string client_id;
    std::string user_id;
    std::string scope;
    bool live = true;
  };
  // Issued by authorize(). challenge is empty when no PKCE was requested, and redeemed becomes
  // true on the first successful exchange.
  struct AuthCode {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string scope;
    std::string user_id;
    bool redeemed = false;
  };
  // A file or a folder. A folder's own path, used as the parent of its children, is parent + "/" +
  // name, or just its name at the root.
  struct Item {
    std::string id;
    std::string name;
    std::string parent;  // "" for the root, else the folder's path ("Migration")
    bool folder = false;
    // Kept as text; $filter compares it as text.
    std::string last_modified;
    std::string content;
    std::uint64_t size = 0;
    // Hex SHA-256 of the full uploaded data, kept even when content is not.
    std::string sha256_hex;
    // Returned by the versions listing; when the list is empty, a single version is reported
    // instead.
    std::vector<std::string> version_ids;
  };
  // Items sit in one flat vector in insertion order, and every lookup scans it linearly.
  struct Drive {
    std::string id;
    std::vector<Item> items;
  };
  // An open upload session. total stays unset until the first fragment declares it, and received
  // is the offset the next fragment must start at.
  struct Session {
    std::string drive_id;
    std::string path;
    // One of fail, replace or rename, applied at commit.
    std::string behaviour;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::string data;
    // Held through a shared_ptr, so copies of a Session share one running digest instead of
    // copying the OpenSSL context.
    std::shared_ptr<Sha256> digest = std::make_shared<Sha256>();
  };

  // Declared mutable so that const accessors such as requests() can lock it.
  mutable std::mutex mutex;
  std::string base_url;

  // Starts with one tenant. known_tenant() also accepts "common" and "organizations" without them
  // being listed here.
  std::set<std::string> tenants = {"contoso"};
  std::map<std::string, Application> applications;
  std::map<std::string, Token> access_tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, AuthCode> codes;
  // The user every authorize() code is issued for; add_user sets it to the first user added.
  std::string signed_in_user;
  // Consumed by the next authorize() call, which redirects with this error and description.
  std::optional<std::pair<std::string, std::string>> authorize_error;
  // When false, refresh and code grants answer without a refresh_token.
  bool issue_refresh_tokens = true;

  std::vector<User> users;  // in insertion order, as /users lists them
  std::set<std::string> groups, teams, sites;
  std::map<std::string, std::vector<std::string>> site_drives;
  std::map<std::string, Drive> drives;  // by drive id
  // Keyed by the path below /v1.0/ using the user's id rather than the UPN, e.g.
  // "users/u1/messages". A key must exist for Graph to answer 200, even when the list is empty.
  std::map<std::string, std::vector<json>> collections;
  // Keyed by the session id that ends the uploadUrl.
  std::map<std::string, Session> sessions;
  // When false, uploads store empty content but still record the real size and hash.
  bool keep_content = true;

  // handle() checks these in order before any real handling.
  std::vector<ScriptedAnswer> scripted;

  // The request barrier; its own lock, never held together with `mutex`.
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  std::string hold_prefix;
  // Arrivals still needed before the held requests are released; zero turns the barrier off.
  int hold_left = 0;
  // Every handled request in arrival order. Bodies of upload fragments and benchmark uploads are
  // cleared, but body_size is kept.
  std::vector<Request> requests;
  std::vector<Posted> posted;
  // The counter behind new_id, so ids are unique within one FakeMicrosoft, e.g. "file-7".
  std::uint64_t next_id = 1;

  std::string new_id(std::string_view prefix) { return std::string(prefix) + std::to_string(next_id++); }

  const User* find_user(const std::string& key) const {
    for (const auto& u : users)
      if (u.id == key || lower(u.user_principal_name) == lower(key)) return &u;
    return nullptr;
  }

  // "users/x", "groups/x", "drives/x" -> drive id, or nullopt.
  std::optional<std::string> drive_of(const std::string& kind, const std::string& owner) const {
    if (kind == "users") {
      const User* u = find_user(owner);
      if (!u) return std::nullopt;
      // The drive ids of users and groups are derived from their ids, matching the drives that
      // add_user and add_group create.
      return "drive-" + u->id;
    }
    if (kind == "groups") {
      if (!groups.contains(owner)) return std::nullopt;
      return "drive-" + owner;
    }
    if (kind == "drives") {
      if (!drives.contains(owner)) return std::nullopt;
      return owner;
    }
    return std::nullopt;
  }

  // Scopes arrive space-separated, and empty pieces from doubled spaces are dropped. The token is
  // live at once and stored under its own text.
  std::string issue_access(const std::string& client_id, const std::string& user_id, const std::string& scope) {
    Token t{client_id, user_id, {}, true};
    for (const auto& s : split(scope, ' '))
      if (!s.empty()) t.permissions.insert(s);
    std::string token = random_token("fake-at-");
    access_tokens.emplace(token, std::move(t));
    return token;
  }

  // The new refresh token is stored next to any earlier ones, and none of them is revoked.
  std::string issue_refresh(const std::string& client_id, const std::string& user_id, const std::string& scope) {
    std::string token = random_token("fake-rt-");
    refresh_tokens.emplace(token, RefreshToken{client_id, user_id, scope, true});
    return token;
  }
};

// The loopback server: every method and path goes to handle().
struct FakeMicrosoft::Server {
  std::unique_ptr<FakeHttpServer> http;

  // Uses TLS when certificate files are given, and plain HTTP otherwise.
  Server(FakeMicrosoft& owner, const std::optional<TestTlsFiles>& tls)
      : http(tls ? std::make_unique<FakeHttpServer>(*tls) : std::make_unique<FakeHttpServer>()) {
    // Converts the recorded request and lower-cases header names for Request::header. hold() runs
    // before handle() because it may wait up to ten seconds. If it waited under the state mutex
    // that handle() takes, the other requests it is waiting for could never get in.
    auto serve = [&owner](const RecordedRequest& in) {
      Request request;
      request.method = in.method;
      request.path = in.path;
      request.query = in.query;
      request.target = in.query.empty() ? in.path : in.path + "?" + in.query;
      for (const auto& [name, value] : in.headers) request.headers.emplace(lower(name), value);
      request.body = in.body;
      // body_size stays in the log even where handle() clears the body of an upload.
      request.body_size = in.body.size();
      owner.hold(request);
      const Response answer = owner.handle(request);
      FakeResponse out;
      out.status = answer.status;
      for (const auto& [name, value] : answer.headers) out.headers.emplace_back(name, value);
      out.body = answer.body;
      out.content_type = answer.content_type;
      return out;
    };
    // The wildcard path sends every request with these methods to serve; Handler::route() does the
    // actual routing.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) http->on(method, "*", serve);
  }
};

// State must exist before Server is built, because serve reaches it through this object. base_url
// is cached once the listener has its address.
FakeMicrosoft::FakeMicrosoft(std::optional<TestTlsFiles> tls) : state_(std::make_unique<State>()) {
  server_ = std::make_unique<Server>(*this, tls);
  state_->base_url = server_->http->base_url();
}

FakeMicrosoft::~FakeMicrosoft() = default;

std::string FakeMicrosoft::base_url() const { return state_->base_url; }

// Points both the login base and the Graph base at this one server; route() tells the two apart by
// path.
Settings FakeMicrosoft::settings(const Settings& base) const {
  return base.with(setting::microsoft_login_base, base_url()).with(setting::microsoft_graph_base, base_url());
}

void FakeMicrosoft::add_tenant(const std::string& tenant) {
  std::lock_guard lock(state_->mutex);
  state_->tenants.insert(tenant);
}

void FakeMicrosoft::add_application(Application app) {
  std::lock_guard lock(state_->mutex);
  state_->applications[app.client_id] = std::move(app);
}

void FakeMicrosoft::set_signed_in_user(const std::string& user_id) {
  std::lock_guard lock(state_->mutex);
  state_->signed_in_user = user_id;
}

void FakeMicrosoft::fail_next_authorize(const std::string& error, const std::string& description) {
  std::lock_guard lock(state_->mutex);
  state_->authorize_error = {error, description};
}

void FakeMicrosoft::set_issue_refresh_tokens(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->issue_refresh_tokens = on;
}

// Skips the authorize and token round trip. It issues a live access token and refresh token, in
// that order, for a user found by id or UPN, and throws invalid_argument for an unknown user.
std::pair<std::string, std::string> FakeMicrosoft::sign_in(const std::string& client_id, const std::string& user_id,
                                                           const std::string& scope) {
  std::lock_guard lock(state_->mutex);
  const User* user = state_->find_user(user_id);
  if (!user) throw std::invalid_argument("FakeMicrosoft::sign_in: unknown user " + user_id);
  return {state_->issue_access(client_id, user->id, scope), state_->issue_refresh(client_id, user->id, scope)};
}

// Marks every current access token dead; tokens issued later are live. Graph then answers 401 with
// the expired-token message.
void FakeMicrosoft::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  for (auto& [_, t] : state_->access_tokens) t.live = false;
}

// Marks every current refresh token dead, so refresh_grant answers invalid_grant; refresh tokens
// issued later are live.
void FakeMicrosoft::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mutex);
  for (auto& [_, t] : state_->refresh_tokens) t.live = false;
}

// Counts logged POSTs to any tenant's token endpoint. With a grant type given, only those whose
// form names it are counted; an empty argument counts them all. Token bodies stay in the log, so
// they can be parsed here.
int FakeMicrosoft::token_requests(const std::string& grant_type) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& r : state_->requests) {
    if (r.method != "POST" || !r.path.ends_with("/oauth2/v2.0/token")) continue;
    if (grant_type.empty() || parse_params(r.body).get("grant_type") == grant_type) ++n;
  }
  return n;
}

// The first user added becomes the signed-in user unless one was already set. operator[] creates
// the user's drive and empty mail, calendar, contacts and to-do collections, so listing them
// answers 200 with no items.
void FakeMicrosoft::add_user(User user) {
  std::lock_guard lock(state_->mutex);
  const std::string id = user.id;
  if (state_->signed_in_user.empty()) state_->signed_in_user = id;
  state_->users.push_back(std::move(user));
  state_->drives["drive-" + id].id = "drive-" + id;
  for (const char* c : {"/messages", "/mailFolders/deleteditems/messages", "/events", "/contacts", "/todo/lists"})
    state_->collections["users/" + id + c];
}

// Gives the group a drive and an empty threads collection.
void FakeMicrosoft::add_group(const std::string& group_id) {
  std::lock_guard lock(state_->mutex);
  state_->groups.insert(group_id);
  state_->drives["drive-" + group_id].id = "drive-" + group_id;
  state_->collections["groups/" + group_id + "/threads"];
}

// Gives the team an empty channels collection; each channel added later through add() gets its own
// messages collection.
void FakeMicrosoft::add_team(const std::string& team_id) {
  std::lock_guard lock(state_->mutex);
  state_->teams.insert(team_id);
  state_->collections["teams/" + team_id + "/channels"];
}

// Creates the site with no drives, so its drives listing answers empty rather than 404.
void FakeMicrosoft::add_site(const std::string& site_id) {
  std::lock_guard lock(state_->mutex);
  state_->sites.insert(site_id);
  state_->site_drives[site_id];
}

// Creates the site if needed and the drive itself, so the drive answers both under
// sites/{id}/drives and under drives/{id}.
void FakeMicrosoft::add_site_drive(const std::string& site_id, const std::string& drive_id) {
  std::lock_guard lock(state_->mutex);
  state_->sites.insert(site_id);
  state_->site_drives[site_id].push_back(drive_id);
  state_->drives[drive_id].id = drive_id;
}

// owner is "users/{id or UPN}", "groups/{id}" or "drives/{id}". The item lands at the drive root
// because its parent is left empty. An empty id gets a generated "item-N", and size and hash are
// computed from content.
void FakeMicrosoft::add_drive_item(const std::string& owner, DriveItem item) {
  std::lock_guard lock(state_->mutex);
  const auto slash = owner.find('/');
  const auto drive = state_->drive_of(owner.substr(0, slash), owner.substr(slash + 1));
  if (!drive) throw std::invalid_argument("FakeMicrosoft::add_drive_item: unknown owner " + owner);
  State::Item stored;
  stored.id = item.id.empty() ? state_->new_id("item-") : item.id;
  stored.name = item.name;
  stored.folder = item.folder;
  stored.last_modified = item.last_modified;
  stored.size = item.content.size();
  Sha256 sha;
  sha.update(item.content);
  stored.sha256_hex = hex(sha.raw());
  stored.content = std::move(item.content);
  stored.version_ids = std::move(item.version_ids);
  state_->drives[*drive].items.push_back(std::move(stored));
}

// Appends a JSON element to a collection path, rewriting "users/{UPN}" to the user's id so the key
// matches what graph() builds. An element without an id gets "id-N". Any path can be seeded here,
// and a missing collection is created.
void FakeMicrosoft::add(const std::string& collection, json element) {
  std::lock_guard lock(state_->mutex);
  auto parts = split(collection, '/');
  if (parts.size() >= 2 && parts[0] == "users") {
    const User* u = state_->find_user(parts[1]);
    if (!u) throw std::invalid_argument("FakeMicrosoft::add: unknown user in " + collection);
    parts[1] = u->id;
  }
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) key += (i ? "/" : "") + parts[i];
  if (!element.contains("id")) element["id"] = state_->new_id("id-");
  // Containers get their child collection.
  if (key.ends_with("/todo/lists")) state_->collections[key + "/" + element["id"].get<std::string>() + "/tasks"];
  if (key.ends_with("/channels")) state_->collections[key + "/" + element["id"].get<std::string>() + "/messages"];
  state_->collections[key].push_back(std::move(element));
}

// Builds state from a JSON fixture through the public adders, each of which locks on its own. The
// order here adds users, groups and sites before the drive_items and collections that refer to
// them. Missing sections are skipped.
void FakeMicrosoft::load_fixture(const json& fixture) {
  for (const auto& t : fixture.value("tenants", json::array())) add_tenant(t.get<std::string>());
  for (const auto& a : fixture.value("applications", json::array())) {
    Application app;
    app.client_id = a.at("client_id").get<std::string>();
    app.client_secret = a.value("client_secret", "");
    if (a.contains("redirect_uris")) app.redirect_uris = a["redirect_uris"].get<std::vector<std::string>>();
    if (a.contains("roles")) app.roles = a["roles"].get<std::vector<std::string>>();
    add_application(std::move(app));
  }
  for (const auto& u : fixture.value("users", json::array())) {
    User user;
    user.id = u.at("id").get<std::string>();
    user.display_name = u.value("displayName", "");
    if (u.contains("mail") && u["mail"].is_string()) user.mail = u["mail"].get<std::string>();
    user.user_principal_name = u.value("userPrincipalName", "");
    user.user_type = u.value("userType", "Member");
    add_user(std::move(user));
  }
  for (const auto& g : fixture.value("groups", json::array())) add_group(g.get<std::string>());
  for (const auto& t : fixture.value("teams", json::array())) add_team(t.get<std::string>());
  for (const auto& s : fixture.value("sites", json::array())) {
    add_site(s.at("id").get<std::string>());
    for (const auto& d : s.value("drives", json::array())) add_site_drive(s["id"].get<std::string>(), d.get<std::string>());
  }
  if (fixture.contains("drive_items")) {
    for (const auto& [owner, items] : fixture["drive_items"].items()) {
      for (const auto& i : items) {
        DriveItem item;
        item.id = i.value("id", "");
        item.name = i.value("name", "");
        item.folder = i.value("folder", false);
        // When the fixture gives no time, the DriveItem's own default last_modified is kept.
        item.last_modified = i.value("lastModifiedDateTime", item.last_modified);
        item.content = i.value("content", "");
        if (i.contains("versions")) item.version_ids = i["versions"].get<std::vector<std::string>>();
        add_drive_item(owner, std::move(item));
      }
    }
  }
  if (fixture.contains("collections")) {
    for (const auto& [path, elements] : fixture["collections"].items())
      for (const auto& e : elements) add(path, e);
  }
}

// Appended to the list of scripted answers; handle() does the matching.
void FakeMicrosoft::script(ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(answer));
}

// Arms the barrier: the next count requests whose path starts with path_prefix are held until the
// last of them arrives. Calling it again replaces both the prefix and the count.
void FakeMicrosoft::hold_until_all_arrive(const std::string& path_prefix, int count) {
  std::lock_guard lock(state_->hold_mutex);
  state_->hold_prefix = path_prefix;
  state_->hold_left = count;
}

// Requests outside the prefix, or any request while the barrier is idle, pass at once. The arrival
// that brings the count to zero wakes all waiters and is not held itself. The others wait for that
// or for ten seconds, then go on anyway. With count 3, the first two wait and the third releases
// all three.
void FakeMicrosoft::hold(const Request& request) {
  std::unique_lock lock(state_->hold_mutex);
  if (state_->hold_left <= 0 || !request.path.starts_with(state_->hold_prefix)) return;
  if (--state_->hold_left == 0) {
    state_->hold_cv.notify_all();
    return;
  }
  state_->hold_cv.wait_for(lock, std::chrono::seconds(10), [this] { return state_->hold_left == 0; });
}

// Checked by each simple upload and each fragment when it arrives.
void FakeMicrosoft::set_keep_uploaded_content(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep_content = keep;
}

// Returns a copy, so the caller can inspect it while new requests keep arriving.
std::vector<FakeMicrosoft::Request> FakeMicrosoft::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<FakeMicrosoft::Request> FakeMicrosoft::requests_to(const std::string& path_prefix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> out;
  for (const auto& r : state_->requests)
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  return out;
}

// Graph targets without "/v1.0/", query included, e.g. "me" or "users?$top=5".
std::vector<std::string> FakeMicrosoft::graph_targets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->requests)
    if (r.target.starts_with("/v1.0/")) out.push_back(r.target.substr(6));
  return out;
}

void FakeMicrosoft::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Looks up a stored file by owner, in the form add_drive_item takes, and a slash path;
// "Migration/a.txt" splits into parent "Migration" and name "a.txt". The name match is
// case-sensitive and folders are skipped. Returns nullopt for an unknown owner or file.
std::optional<FakeMicrosoft::StoredFile> FakeMicrosoft::file(const std::string& owner, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  const auto slash = owner.find('/');
  const auto drive = state_->drive_of(owner.substr(0, slash), owner.substr(slash + 1));
  if (!drive) return std::nullopt;
  const auto cut = path.rfind('/');
  const std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  for (const auto& item : state_->drives.at(*drive).items) {
    if (!item.folder && item.parent == parent && item.name == name)
      return StoredFile{item.id, item.name, item.size, item.sha256_hex, item.content};
  }
  return std::nullopt;
}

// An empty collection argument returns every posted item in order.
std::vector<FakeMicrosoft::Posted> FakeMicrosoft::posted(const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Posted> out;
  for (const auto& p : state_->posted)
    if (collection.empty() || p.collection == collection) out.push_back(p);
  return out;
}

// A session is removed when its last fragment commits, so a non-zero count means an upload was
// left unfinished.
int FakeMicrosoft::open_upload_sessions() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->sessions.size());
}

// ------------------------------------------------------------------------------------------
// Request handling. Everything below runs under the state's mutex.

namespace {

// A per-request dispatcher that handle() builds with references to the locked state and the
// request. It lives only for that call, so holding references is enough.
struct Handler {
  FakeMicrosoft::State& s;
  const FakeMicrosoft::Request& req;

  // ---------------- identity platform

  Response token(const std::string& tenant) {
    // Checks run in a fixed order: tenant, form content type, grant_type, client_id, a known
    // application, then the client secret for apps that have one. The first failure is answered
    // with the identity platform's error code. Apps without a secret skip the secret checks, and
    // the grant is dispatched only after all of this.
    if (!known_tenant(tenant)) return oauth_error(400, "invalid_request", "AADSTS90002: Tenant '" + tenant + "' not found.");
    // A non-form body gets the same missing-grant_type error as an absent parameter.
    if (!lower(req.header("content-type")).starts_with("application/x-www-form-urlencoded"))
      return oauth_error(400, "invalid_request",
                         "AADSTS900144: The request body must contain the following parameter: 'grant_type'.");
    const Params form = parse_params(req.body);
    const auto grant = form.get("grant_type");
    if (!grant || grant->empty())
      return oauth_error(400, "invalid_request",
                         "AADSTS900144: The request body must contain the following parameter: 'grant_type'.");
    const auto client_id = form.get("client_id");
    if (!client_id || client_id->empty())
      return oauth_error(400, "invalid_request",
                         "AADSTS900144: The request body must contain the following parameter: 'client_id'.");
    const auto app = s.applications.find(*client_id);
    if (app == s.applications.end())
      return oauth_error(400, "unauthorized_client", "AADSTS700016: Application with identifier '" + *client_id +
                                                         "' was not found in the directory '" + tenant + "'.");
    if (!app->second.client_secret.empty()) {
      const auto secret = form.get("client_secret");
      // A secret that is sent but wrong, including an empty one, gets 7000215 on the next line.
      if (!secret) return oauth_error(401, "invalid_client", "AADSTS7000218: The request body must contain the following parameter: 'client_assertion' or 'client_secret'.");
      if (*secret != app->second.client_secret)
        return oauth_error(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.");
    }
    if (*grant == "refresh_token") return refresh_grant(form, *client_id);
    if (*grant == "client_credentials") return client_credentials_grant(form, tenant, app->second);
    if (*grant == "authorization_code") return code_grant(form, *client_id);
    return oauth_error(400, "unsupported_grant_type",
                       "AADSTS70003: The app requested an unsupported grant type '" + *grant + "'.");
  }

  // The multi-tenant aliases always count as known here; client_credentials_grant rejects them
  // later.
  bool known_tenant(const std::string& tenant) const {
    return tenant == "common" || tenant == "organizations" || s.tenants.contains(tenant);
  }

  // expires_in is fixed, and refresh_token is added only when one was issued.
  json token_answer(const std::string& access, const std::string& scope, const std::string& refresh) {
    json answer{{"token_type", "Bearer"}, {"scope", scope}, {"expires_in", 3599}, {"ext_expires_in", 3599},
                {"access_token", access}};
    if (!refresh.empty()) answer["refresh_token"] = refresh;
    return answer;
  }

  // The refresh token sent stays live after use, so it can be redeemed again. A token issued to
  // another client is rejected even when live. A scope in the form replaces the stored one for the
  // new tokens.
  Response refresh_grant(const Params& form, const std::string& client_id) {
    const auto token = form.get("refresh_token");
    if (!token || token->empty())
      return oauth_error(400, "invalid_request",
                         "AADSTS900144: The request body must contain the following parameter: 'refresh_token'.");
    const auto it = s.refresh_tokens.find(*token);
    if (it == s.refresh_tokens.end() || !it->second.live)
      return oauth_error(400, "invalid_grant", "AADSTS9002313: Invalid request. Request is malformed or invalid.");
    if (it->second.client_id != client_id)
      return oauth_error(400, "invalid_grant", "AADSTS70000: Provided grant is invalid or malformed.");
    const std::string scope = form.get("scope").value_or(it->second.scope);
    const std::string user_id = it->second.user_id;
    const std::string access = s.issue_access(client_id, user_id, scope);
    const std::string refresh = s.issue_refresh_tokens ? s.issue_refresh(client_id, user_id, scope) : "";
    return json_response(200, token_answer(access, scope, refresh));
  }

  // The app-only flow needs a real tenant, a client with a secret and a scope ending in
  // "/.default". The token gets the application's roles as permissions and no user, and no refresh
  // token is returned.
  Response client_credentials_grant(const Params& form, const std::string& tenant,
                                    const FakeMicrosoft::Application& app) {
    if (tenant == "common" || tenant == "organizations")
      return oauth_error(400, "invalid_request", "AADSTS50059: No tenant-identifying information found in either the request or implied by any provided credentials.");
    if (app.client_secret.empty())
      return oauth_error(401, "invalid_client", "AADSTS7000218: The request body must contain the following parameter: 'client_assertion' or 'client_secret'.");
    const std::string scope = form.get("scope").value_or("");
    if (!scope.ends_with("/.default"))
      return oauth_error(400, "invalid_scope", "AADSTS1002012: The provided value for scope " + scope +
                                                   " is not valid. Client credential flows must have a scope value with /.default suffixed to the resource identifier (application ID URI).");
    std::string roles;
    // Roles are joined with spaces so that issue_access splits them back into the permission set.
    for (const auto& r : app.roles) roles += (roles.empty() ? "" : " ") + r;
    const std::string access = s.issue_access(app.client_id, "", roles);
    json answer{{"token_type", "Bearer"}, {"expires_in", 3599}, {"ext_expires_in", 3599}, {"access_token", access}};
    return json_response(200, answer);
  }

  // A code is marked redeemed only after every check passes, so a failed redemption leaves it
  // usable, while a second successful one gets 54005.
  Response code_grant(const Params& form, const std::string& client_id) {
    const auto code = form.get("code");
    if (!code || code->empty())
      return oauth_error(400, "invalid_request",
                         "AADSTS900144: The request body must contain the following parameter: 'code'.");
    const auto it = s.codes.find(*code);
    if (it == s.codes.end())
      return oauth_error(400, "invalid_grant", "AADSTS70008: The provided authorization code or refresh token has expired due to inactivity.");
    FakeMicrosoft::State::AuthCode& grant = it->second;
    if (grant.redeemed) return oauth_error(400, "invalid_grant", "AADSTS54005: OAuth2 Authorization code was already redeemed, please retry with a new valid code or use an existing refresh token.");
    if (grant.client_id != client_id)
      return oauth_error(400, "invalid_grant", "AADSTS700005: Provided Authorization Code is intended to use against other tenant or client.");
    if (form.get("redirect_uri").value_or("") != grant.redirect_uri)
      return oauth_error(400, "invalid_grant", "AADSTS50011: The redirect URI '" + form.get("redirect_uri").value_or("") +
                                                   "' specified in the request does not match the redirect URI of the authorization request.");
    // PKCE S256: the base64url encoding of the verifier's SHA-256 digest must equal the stored
    // challenge exactly. A missing verifier fails the same way.
    if (!grant.challenge.empty()) {
      const auto verifier = form.get("code_verifier");
      std::string computed;
      if (verifier) {
        Sha256 sha;
        sha.update(*verifier);
        const std::string digest = sha.raw();
        computed = base64url_encode(digest);
      }
      if (!verifier || computed != grant.challenge)
        return oauth_error(400, "invalid_grant", "AADSTS50148: The code_verifier does not match the code_challenge supplied in the authorization request for PKCE.");
    }
    grant.redeemed = true;
    const std::string scope = form.get("scope").value_or(grant.scope);
    const std::string access = s.issue_access(client_id, grant.user_id, scope);
    const std::string refresh = s.issue_refresh_tokens ? s.issue_refresh(client_id, grant.user_id, scope) : "";
    return json_response(200, token_answer(access, scope, refresh));
  }

  // Failures about the tenant, the client and the redirect URI get a 400 HTML page, because the
  // redirect target is not yet validated at that point. Every later error, and the code itself,
  // goes back to redirect_uri in a 302 Location header.
  Response authorize(const std::string& tenant) {
    const Params q = parse_params(req.query);
    Response page;
    page.content_type = "text/html";
    if (!known_tenant(tenant)) {
      page.status = 400;
      page.body = "AADSTS90002: Tenant '" + tenant + "' not found.";
      return page;
    }
    const std::string client_id = q.get("client_id").value_or("");
    const auto app = s.applications.find(client_id);
    if (app == s.applications.end()) {
      page.status = 400;
      page.body = "AADSTS700016: Application with identifier '" + client_id + "' was not found.";
      return page;
    }
    const std::string redirect = q.get("redirect_uri").value_or("");
    const auto& allowed = app->second.redirect_uris;
    // An application with no registered redirect URIs accepts any non-empty one; otherwise the URI
    // must equal one of the entries exactly.
    if (redirect.empty() || (!allowed.empty() && std::find(allowed.begin(), allowed.end(), redirect) == allowed.end())) {
      page.status = 400;
      page.body = "AADSTS50011: The redirect URI '" + redirect + "' specified in the request does not match the redirect URIs configured for the application.";
      return page;
    }
    const auto state = q.get("state");
    auto redirect_with = [&](const std::string& params) {
      Response r;
      r.status = 302;
      // Parameters are joined with '&' when the redirect already has a query such as "?x=1", and
      // with '?' otherwise. state comes back percent-encoded after them.
      std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + params;
      if (state) location += "&state=" + percent_encode(*state);
      r.headers.emplace("Location", location);
      r.content_type = "text/html";
      return r;
    };
    // A scripted authorize failure takes precedence over every later check and is consumed by this
    // call.
    if (s.authorize_error) {
      const auto [error, description] = *s.authorize_error;
      s.authorize_error.reset();
      return redirect_with("error=" + percent_encode(error) + "&error_description=" + percent_encode(description));
    }
    if (q.get("response_type") != "code")
      return redirect_with("error=unsupported_response_type&error_description=" +
                           percent_encode("AADSTS700054: response_type 'code' is required."));
    const std::string challenge = q.get("code_challenge").value_or("");
    if (!challenge.empty()) {
      // 43 base64url characters is the length of an unpadded SHA-256 digest, and S256 is the only
      // method accepted.
      static const std::regex kChallenge("^[A-Za-z0-9_-]{43}$");
      if (q.get("code_challenge_method") != "S256" || !std::regex_match(challenge, kChallenge))
        return redirect_with("error=invalid_request&error_description=" +
                             percent_encode("AADSTS501491: Invalid size of Code_Challenge parameter or method."));
    }
    // With no user, no code can be issued, since every code is tied to the signed-in user.
    if (s.signed_in_user.empty()) {
      page.status = 400;
      page.body = "No user can sign in: the fake tenant has no users.";
      return page;
    }
    const std::string code = random_token("fake-code-");
    // The code stores the scope asked for here; code_grant uses it unless the token request names
    // another.
    s.codes.emplace(code, FakeMicrosoft::State::AuthCode{client_id, redirect, challenge, q.get("scope").value_or(""),
                                                         s.signed_in_user, false});
    return redirect_with("code=" + percent_encode(code));
  }

  // ---------------- Graph

  const FakeMicrosoft::State::Token* bearer() const {
    // Resolves "Bearer <token>" to a live stored token; unknown or expired tokens give null.
    const std::string auth = req.header("authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    const auto it = s.access_tokens.find(auth.substr(7));
    if (it == s.access_tokens.end() || !it->second.live) return nullptr;
    return &it->second;
  }

  // Authenticates first: an absent or empty token and an unknown or dead one get differently
  // worded 401s, each with WWW-Authenticate. It then routes by segment in this order: me and
  // users, drive addressing, site drives, then collections under an owner.
  Response graph() {
    const std::string auth = req.header("authorization");
    if (auth.empty() || auth == "Bearer " || auth == "Bearer")
      return with_www_authenticate(graph_error(401, "InvalidAuthenticationToken", "Access token is empty."));
    const auto* token = bearer();
    if (!token)
      return with_www_authenticate(
          graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid."));

    // Segments after "/v1.0/", each decoded on its own so an encoded "/" stays inside its segment.
    const std::string rest = req.path.substr(6);
    const auto raw = split(rest, '/');
    std::vector<std::string> seg;
    for (const auto& r : raw) seg.push_back(percent_decode(r, false));
    const Params q = parse_params(req.query);

    if (seg.size() == 1 && seg[0] == "me" && req.method == "GET") return me(*token);
    if (seg.size() == 1 && seg[0] == "users" && req.method == "GET") return list_users(*token, q);

    // Drive addressing: {users|groups}/{owner}/drive/... or drives/{id}/...
    std::size_t drive_at = 0;
    std::optional<std::string> drive_id;
    // Drive routes are checked before collections, so users/{id}/drive/... never reaches the
    // collection lookup.
    if (seg.size() >= 3 && (seg[0] == "users" || seg[0] == "groups") && seg[2] == "drive") {
      drive_at = 3;
      drive_id = s.drive_of(seg[0], seg[1]);
      if (!drive_id) return not_found(seg[0], seg[1]);
    } else if (seg.size() >= 2 && seg[0] == "drives") {
      drive_at = 2;
      drive_id = s.drive_of("drives", seg[1]);
      if (!drive_id) return graph_error(404, "itemNotFound", "The drive '" + seg[1] + "' was not found.");
    }
    // raw is passed as well so drive_request can find the ':' delimiters in the undecoded path.
    if (drive_id) return drive_request(*drive_id, raw, seg, drive_at, q);

    if (seg.size() == 3 && seg[0] == "sites" && seg[2] == "drives" && req.method == "GET") {
      if (!s.sites.contains(seg[1])) return graph_error(404, "itemNotFound", "Requested site could not be found");
      json value = json::array();
      for (const auto& d : s.site_drives[seg[1]]) value.push_back(json{{"id", d}, {"driveType", "documentLibrary"}, {"name", "Documents"}});
      return json_response(200, json{{"@odata.context", s.base_url + "/v1.0/$metadata#drives"}, {"value", value}});
    }

    // Collections: canonicalise the owner, then look the collection up.
    if (seg.size() >= 3 && (seg[0] == "users" || seg[0] == "groups" || seg[0] == "teams")) {
      // A UPN in the path is replaced by the user's id so the key matches what add() stored.
      if (seg[0] == "users") {
        const auto* u = s.find_user(seg[1]);
        if (!u) return not_found("users", seg[1]);
        seg[1] = u->id;
      } else if ((seg[0] == "groups" && !s.groups.contains(seg[1])) || (seg[0] == "teams" && !s.teams.contains(seg[1]))) {
        return not_found(seg[0], seg[1]);
      }
      std::string key;
      for (std::size_t i = 0; i < seg.size(); ++i) key += (i ? "/" : "") + seg[i];
      const auto it = s.collections.find(key);
      if (it == s.collections.end())
        return graph_error(404, seg[0] == "users" ? "ErrorItemNotFound" : "NotFound",
                           "The specified object was not found in the store.");
      // Only GET, and POST to a postable collection, are served; every other method gets 405.
      if (req.method == "GET") return list(key, it->second, q);
      if (req.method == "POST" && postable(key)) return post_item(key);
      return graph_error(405, "Request_BadRequest", "The request method is not supported for this resource.");
    }
    return graph_error(400, "BadRequest", "Resource not found for the segment '" + (seg.empty() ? "" : seg[0]) + "'.");
  }

  // Marks a 401 as an invalid bearer token, the way resource servers signal it.
  static Response with_www_authenticate(Response r) {
    r.headers.emplace("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
    return r;
  }

  // Drops the trailing 's' of the kind, so "groups" reads "The group '...' was not found.".
  Response not_found(const std::string& kind, const std::string& id) {
    if (kind == "users")
      return graph_error(404, "Request_ResourceNotFound", "Resource '" + id + "' does not exist or one of its queried reference-property objects are not present.");
    return graph_error(404, "NotFound", "The " + kind.substr(0, kind.size() - 1) + " '" + id + "' was not found.");
  }

  // Application tokens have no user and get 400. The profile fields are merged into the body after
  // @odata.context.
  Response me(const FakeMicrosoft::State::Token& token) {
    if (token.user_id.empty())
      return graph_error(400, "BadRequest", "/me request is only valid with delegated authentication flow.");
    const auto* u = s.find_user(token.user_id);
    if (!u) return not_found("users", token.user_id);
    json body{{"@odata.context", s.base_url + "/v1.0/$metadata#users/$entity"}};
    const json profile = user_json(*u);
    for (const auto& [k, v] : profile.items()) body[k] = v;
    return json_response(200, body);
  }

  // A user without mail is serialised with an explicit null for mail.
  static json user_json(const FakeMicrosoft::User& u) {
    return json{{"id", u.id},
                {"displayName", u.display_name},
                {"mail", u.mail ? json(*u.mail) : json(nullptr)},
                {"userPrincipalName", u.user_principal_name},
                {"userType", u.user_type}};
  }

  // Needs at least one directory-read permission among the token's scopes or roles. All users go
  // through list() in insertion order, so $filter, $select and paging apply.
  Response list_users(const FakeMicrosoft::State::Token& token, const Params& q) {
    static const std::set<std::string> kDirectory = {"User.ReadBasic.All", "User.Read.All", "Directory.Read.All",
                                                     "User.ReadWrite.All", "Directory.ReadWrite.All"};
    const bool allowed = std::any_of(token.permissions.begin(), token.permissions.end(),
                                     [](const std::string& p) { return kDirectory.contains(p); });
    if (!allowed) return graph_error(403, "Authorization_RequestDenied", "Insufficient privileges to complete the operation.");
    std::vector<json> all;
    for (const auto& u : s.users) all.push_back(user_json(u));
    return list("users", all, q);
  }

  // One page of a collection, with $filter, $select and $top applied as Graph applies them.
  Response list(const std::string& key, const std::vector<json>& all, const Params& q) {
    std::vector<Clause> clauses;
    if (const auto filter = q.get("$filter")) {
      auto parsed = parse_filter(*filter);
      if (!parsed) return graph_error(400, "BadRequest", parsed.error());
      clauses = std::move(*parsed);
    }
    const bool mail_like = key.ends_with("/messages") || key.ends_with("/events") || key.ends_with("/contacts");
    // Default page sizes are 200 for children, 10 for messages, events and contacts, and 100
    // otherwise; an explicit $top must be between 1 and 999.
    std::size_t top = key.ends_with("/children") ? 200 : mail_like ? 10 : 100;
    if (const auto t = q.get("$top")) {
      const auto n = to_u64(*t);
      if (!n || *n < 1 || *n > 999)
        return graph_error(400, "BadRequest", "Invalid value '" + *t + "' for query parameter $top.");
      top = static_cast<std::size_t>(*n);
    }
    std::size_t skip = 0;
    // $skiptoken is a plain offset into the filtered results; a non-numeric one counts as zero.
    if (const auto t = q.get("$skiptoken")) skip = static_cast<std::size_t>(to_u64(*t).value_or(0));
    std::vector<std::string> select;
    if (const auto sel = q.get("$select"))
      for (const auto& f : split(*sel, ',')) select.push_back(f);

    json value = json::array();
    std::size_t matched = 0;
    bool more = false;
    // Example: with 25 matching elements, top 10 and no skiptoken, elements 1 to 10 are returned,
    // the 11th sets more, and nextLink carries $skiptoken=10. The third page, at skip 20, returns
    // 5 elements and no nextLink.
    for (const auto& e : all) {
      if (!matches(e, clauses)) continue;
      if (matched++ < skip) continue;
      // more is set only when a further match exists beyond a full page, so a last page that is
      // exactly full has no nextLink.
      if (value.size() == top) {
        more = true;
        break;
      }
      if (select.empty()) {
        value.push_back(e);
      } else {
        json picked = json::object();
        // $select always keeps id and @odata.etag; fields the element lacks are simply absent.
        if (e.contains("@odata.etag")) picked["@odata.etag"] = e["@odata.etag"];
        if (e.contains("id")) picked["id"] = e["id"];
        for (const auto& f : select)
          if (e.contains(f)) picked[f] = e[f];
        value.push_back(std::move(picked));
      }
    }
    json body{{"@odata.context", s.base_url + "/v1.0/$metadata#" + key}, {"value", value}};
    if (more) {
      // nextLink repeats every other query parameter, re-encoded, and appends the new offset last.
      std::string next = s.base_url + "/v1.0/" + key + "?";
      for (const auto& [k, v] : q.items)
        if (k != "$skiptoken") next += percent_encode(k) + "=" + percent_encode(v) + "&";
      next += "$skiptoken=" + std::to_string(skip + top);
      body["@odata.nextLink"] = next;
    }
    return json_response(200, body);
  }

  // The collections that accept POST; channels and to-do lists can be read but not posted here.
  static bool postable(const std::string& key) {
    return key.ends_with("/messages") || key.ends_with("/events") || key.ends_with("/contacts") ||
           key.ends_with("/tasks") || key.ends_with("/threads");
  }

  // The body limit is checked before the content type. text/plain is accepted only for a mailbox's
  // own messages collection, where it carries base64 MIME; other posts need a JSON object. Each
  // accepted post is appended to its collection and recorded in posted.
  Response post_item(const std::string& key) {
    if (req.body.size() > kMaxPostBody)
      return graph_error(413, "RequestEntityTooLarge", "The request is larger than the maximum allowed size.");
    const std::string content_type = lower(req.header("content-type"));
    FakeMicrosoft::Posted posted;
    posted.collection = key;
    posted.content_type = req.header("content-type");
    posted.raw_body = req.body;
    // Three segments means exactly users/{id}/messages; a folder's messages path has more segments
    // and needs JSON.
    const bool mailbox_messages = key.starts_with("users/") && key.ends_with("/messages") &&
                                  split(key, '/').size() == 3;
    if (mailbox_messages && content_type.starts_with("text/plain")) {
      // Create a message from MIME: the body is the message, base64-encoded.
      const auto mime = base64_decode(req.body);
      if (!mime) return graph_error(400, "ErrorMimeContentInvalidBase64String", "Invalid base64 string for MIME content.");
      // The decoded MIME must start with a header line: a name of printable ASCII without spaces
      // or ':', then ':', then the rest of the line.
      static const std::regex kHeader(R"(^[!-9;-~]+:[^\r\n]*\r?\n)");
      if (!std::regex_search(*mime, kHeader, std::regex_constants::match_continuous))
        return graph_error(400, "ErrorMimeContentInvalid", "The MIME content is invalid.");
      posted.mime = *mime;
      posted.value = json{{"id", s.new_id("msg-")}, {"subject", mime_subject(*mime)}};
    } else if (content_type.starts_with("application/json")) {
      json value = json::parse(req.body, nullptr, false);
      if (value.is_discarded() || !value.is_object())
        return graph_error(400, "BadRequest", "Unable to read JSON request payload. Please ensure Content-Type header is set and payload is of valid JSON format.");
      posted.value = value;
      // The server's id replaces any id present in the posted JSON.
      posted.value["id"] = s.new_id("new-");
    } else {
      return graph_error(415, "UnsupportedMediaType", "The content type '" + posted.content_type + "' is not supported.");
    }
    s.collections[key].push_back(posted.value);
    if (key.ends_with("/channels")) s.collections[key + "/" + posted.value["id"].get<std::string>() + "/messages"];
    s.posted.push_back(posted);
    return json_response(201, posted.value);
  }

  // Searches only the header block before the first blank line, whether CRLF or LF, and ignores
  // case. The first Subject line wins, folded continuation lines are not joined, and a message
  // without Subject gives an empty string.
  static std::string mime_subject(const std::string& mime) {
    static const std::regex kSubject(R"((^|\n)Subject:[ \t]*([^\r\n]*))", std::regex::icase);
    std::smatch m;
    const auto end = mime.find("\r\n\r\n");
    const std::string head = mime.substr(0, end == std::string::npos ? mime.find("\n\n") : end);
    if (std::regex_search(head, m, kSubject)) return m[2];
    return "";
  }

  // ---------------- drives

  Response drive_request(const std::string& drive_id, const std::vector<std::string>& raw,
                         const std::vector<std::string>& seg, std::size_t at, const Params& q) {
    // Serves path-addressed uploads (root:/path:/content and createUploadSession) and the GET
    // listings root/children and items/{id}/versions. seg holds the decoded segments, raw the
    // undecoded ones, and at is the index just after the drive prefix.
    auto& drive = s.drives[drive_id];
    // Path-based addressing: root:/{path}:/{action}
    if (seg.size() > at && raw[at] == "root:") {
      // Finds the segment ending in ':' that closes the path, then requires exactly one action
      // after it. Example: root: / Migration / a.txt: / content gives path "Migration/a.txt" and
      // the action content; a path with no closing colon gets 400.
      std::size_t end = at + 1;
      while (end < raw.size() && !raw[end].ends_with(":")) ++end;
      if (end >= raw.size() || end + 2 != raw.size())
        return graph_error(400, "invalidRequest", "Invalid request");
      std::string path;
      for (std::size_t i = at + 1; i <= end; ++i) {
        std::string part = seg[i];
        // Removes the closing ':' from the decoded last path segment.
        if (i == end) part.pop_back();
        path += (path.empty() ? "" : "/") + part;
      }
      const std::string& action = seg[end + 1];
      if (action == "createUploadSession" && req.method == "POST") return create_session(drive_id, path);
      if (action == "content" && req.method == "PUT") {
        if (req.body.size() > kMaxSimpleUpload)
          return graph_error(413, "requestTooLarge", "The request is too large for a simple upload.");
        // A simple upload takes its conflict behaviour from the query and defaults to replace.
        const std::string behaviour = q.get("@microsoft.graph.conflictBehavior").value_or("replace");
        if (behaviour != "fail" && behaviour != "replace" && behaviour != "rename")
          return graph_error(400, "invalidRequest", "Invalid conflict behavior");
        Sha256 sha;
        sha.update(req.body);
        // When content is not kept, an empty string is committed, while size and hash still
        // reflect the real body.
        return commit(drive_id, path, behaviour, req.body.size(), hex(sha.raw()), s.keep_content ? req.body : "");
      }
      return graph_error(400, "invalidRequest", "Invalid request");
    }
    if (req.method != "GET") return graph_error(405, "invalidRequest", "The request method is not supported.");
    // Only root children are listed; items in subfolders can be reached only through file().
    if (seg.size() == at + 2 && seg[at] == "root" && seg[at + 1] == "children") {
      std::vector<json> all;
      for (const auto& item : drive.items)
        if (item.parent.empty()) all.push_back(item_json(drive, item));
      return list("drives/" + drive_id + "/root/children", all, q);
    }
    if (seg.size() == at + 3 && seg[at] == "items" && seg[at + 2] == "versions") {
      for (const auto& item : drive.items) {
        if (item.id != seg[at + 1]) continue;
        std::vector<json> all;
        for (const auto& v : item.version_ids)
          all.push_back(json{{"id", v}, {"lastModifiedDateTime", item.last_modified}, {"size", item.size}});
        // An item without recorded versions reports one version "1.0" with its current size and
        // time.
        if (all.empty()) all.push_back(json{{"id", "1.0"}, {"lastModifiedDateTime", item.last_modified}, {"size", item.size}});
        return list("drives/" + drive_id + "/items/" + item.id + "/versions", all, q);
      }
      return graph_error(404, "itemNotFound", "The resource could not be found.");
    }
    return graph_error(400, "invalidRequest", "Invalid request");
  }

  // Folders report size 0 and a childCount of the items whose parent is the folder's path; files
  // report their size and a generic MIME type.
  static json item_json(const FakeMicrosoft::State::Drive& drive, const FakeMicrosoft::State::Item& item) {
    json j{{"id", item.id}, {"name", item.name}, {"lastModifiedDateTime", item.last_modified}};
    if (item.folder) {
      std::size_t children = 0;
      const std::string path = item.parent.empty() ? item.name : item.parent + "/" + item.name;
      for (const auto& other : drive.items) children += other.parent == path;
      j["size"] = 0;
      j["folder"] = json{{"childCount", children}};
    } else {
      j["size"] = item.size;
      j["file"] = json{{"mimeType", "application/octet-stream"}};
    }
    return j;
  }

  Response create_session(const std::string& drive_id, const std::string& path) {
    std::string behaviour = "replace";
    if (!req.body.empty()) {
      const json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return graph_error(400, "invalidRequest", "Unable to read JSON request payload.");
      if (body.contains("item")) {
        const json& item = body["item"];
        if (!item.is_object()) return graph_error(400, "invalidRequest", "Invalid request");
        if (item.contains("@microsoft.graph.conflictBehavior")) {
          const json& b = item["@microsoft.graph.conflictBehavior"];
          if (!b.is_string() || (b != "fail" && b != "replace" && b != "rename"))
            return graph_error(400, "invalidRequest", "Invalid conflict behavior");
          behaviour = b.get<std::string>();
        }
      }
    }
    const auto cut = path.rfind('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!valid_item_name(name)) return graph_error(400, "invalidRequest", "The provided name contains invalid characters.");
    const std::string id = random_token("session-");
    s.sessions.emplace(id, FakeMicrosoft::State::Session{drive_id, path, behaviour, std::nullopt, 0, {},
                                                         std::make_shared<Sha256>()});
    return json_response(200, json{{"@odata.context", s.base_url + "/v1.0/$metadata#microsoft.graph.uploadSession"},
                                   {"uploadUrl", s.base_url + "/upload/" + id},
                                   {"expirationDateTime", "2030-01-01T00:00:00Z"},
                                   {"nextExpectedRanges", json::array({"0-"})}});
  }

  // A benchmark's peer upload: the body gets the same per-byte work as an upload fragment (a
  // digest) and is then dropped.
  Response bench_sink() {
    Sha256 digest;
    digest.update(req.body);
    return json_response(201, json{{"size", req.body.size()}, {"sha256", hex(digest.raw())}});
  }

  // Fragments must come without Authorization and in order, with no gaps or overlaps. Each
  // Content-Range must keep the session's total and match the body's length. Non-final fragments
  // must be multiples of 320 KiB, while the final one, ending at total-1, may have any size up to
  // 60 MiB and commits the file.
  Response fragment(const std::string& session_id) {
    if (req.method != "PUT") return graph_error(405, "invalidRequest", "The request method is not supported.");
    if (req.has_header("authorization"))
      return graph_error(401, "unauthenticated", "Do not include an Authorization header with upload session fragments.");
    const auto it = s.sessions.find(session_id);
    if (it == s.sessions.end()) return graph_error(404, "itemNotFound", "The upload session was not found.");
    auto& session = it->second;
    static const std::regex kRange(R"(^bytes (\d+)-(\d+)/(\d+)$)");
    const std::string range = req.header("content-range");
    std::smatch m;
    if (!std::regex_match(range, m, kRange))
      return graph_error(400, "invalidRequest", "The Content-Range header is missing or malformed: '" + range + "'.");
    const auto first = to_u64(m.str(1)), last = to_u64(m.str(2)), total = to_u64(m.str(3));
    if (!first || !last || !total || *last < *first || *last >= *total)
      return graph_error(400, "invalidRequest", "The Content-Range header is invalid: '" + range + "'.");
    // The first fragment fixes total, and every later one must repeat it.
    if (session.total && *session.total != *total)
      return graph_error(400, "invalidRequest", "The declared total length " + m.str(3) + " differs from " +
                                                    std::to_string(*session.total) + ".");
    // Example: after fragments 0-327679 and 327680-655359, received is 655360, so the next
    // fragment must start at 655360 or gets 416.
    if (*first != session.received)
      return graph_error(416, "invalidRange", "The fragment must start at byte " + std::to_string(session.received) + ".");
    const std::uint64_t length = *last - *first + 1;
    if (req.body_size != length)
      return graph_error(400, "invalidRequest", "The fragment's length " + std::to_string(req.body_size) +
                                                    " does not match its Content-Range '" + range + "'.");
    if (length > kMaxFragment) return graph_error(413, "requestTooLarge", "The fragment is larger than 60 MiB.");
    // Example: bytes 655360-999999/1000000 closes the upload even though its length, 344640, is
    // not a multiple of 327680.
    const bool closing = *last + 1 == *total;
    if (!closing && length % kFragmentUnit != 0)
      return graph_error(400, "invalidRequest", "The fragment size must be a multiple of 320 KiB.");
    // The session changes only after every check has passed, so a rejected fragment can be sent
    // again.
    session.total = *total;
    session.received += length;
    session.digest->update(req.body);
    if (s.keep_content) session.data += req.body;
    if (!closing)
      return json_response(202, json{{"expirationDateTime", "2030-01-01T00:00:00Z"},
                                     {"nextExpectedRanges", json::array({std::to_string(session.received) + "-"})}});
    // The session is moved out before erase destroys it, because commit needs its data. The
    // session is gone even if the commit then fails.
    auto done = std::move(session);
    s.sessions.erase(it);
    return commit(done.drive_id, done.path, done.behaviour, done.received, hex(done.digest->raw()), std::move(done.data));
  }

  // Writes a file at `path` of the drive under the conflict behaviour.
  Response commit(const std::string& drive_id, const std::string& path, const std::string& behaviour,
                  std::uint64_t size, const std::string& sha, std::string content) {
    // Shared by simple uploads and upload sessions. An existing name is matched case-insensitively
    // within the same folder.
    auto& drive = s.drives[drive_id];
    const auto cut = path.rfind('/');
    const std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!valid_item_name(name)) return graph_error(400, "invalidRequest", "The provided name contains invalid characters.");
    // Missing folders on the way are created.
    std::string walked;
    // Walks the parent path one segment at a time, so "A/B" looks for A at the root and then B
    // under "A", creating each one that is missing; an empty parent creates nothing.
    for (const auto& part : parent.empty() ? std::vector<std::string>{} : split(parent, '/')) {
      const std::string up = walked;
      walked += (walked.empty() ? "" : "/") + part;
      const bool exists = std::any_of(drive.items.begin(), drive.items.end(), [&](const auto& i) {
        return i.folder && i.parent == up && i.name == part;
      });
      if (!exists) {
        FakeMicrosoft::State::Item folder;
        folder.id = s.new_id("folder-");
        folder.name = part;
        folder.parent = up;
        folder.folder = true;
        folder.last_modified = "2026-03-02T10:00:00Z";
        drive.items.push_back(std::move(folder));
      }
    }
    auto find = [&](const std::string& n) {
      return std::find_if(drive.items.begin(), drive.items.end(),
                          [&](const auto& i) { return i.parent == parent && lower(i.name) == lower(n); });
    };
    int status = 201;
    auto existing = find(name);
    if (existing != drive.items.end()) {
      // A folder with that name always conflicts, whatever the behaviour.
      if (behaviour == "fail" || existing->folder)
        return graph_error(409, "nameAlreadyExists", "The specified item name already exists.");
      if (behaviour == "replace") {
        // replace overwrites the existing item in place, keeping its id, and answers 200 instead
        // of 201.
        status = 200;
      } else {
        // rename adds " n" before the extension, using the smallest free n: "report.txt" becomes
        // "report 1.txt", then "report 2.txt". A name with no dot or only a leading dot, like
        // ".env", becomes ".env 1".
        const auto dot = name.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        for (int n = 1;; ++n) {
          const std::string candidate = stem + " " + std::to_string(n) + ext;
          if (find(candidate) == drive.items.end()) {
            name = candidate;
            break;
          }
        }
        existing = drive.items.end();
      }
    }
    if (existing == drive.items.end()) {
      FakeMicrosoft::State::Item item;
      item.id = s.new_id("file-");
      item.name = name;
      item.parent = parent;
      drive.items.push_back(std::move(item));
      // push_back may reallocate, so the iterator is taken afresh from the new end.
      existing = std::prev(drive.items.end());
    }
    existing->size = size;
    existing->sha256_hex = sha;
    existing->content = std::move(content);
    existing->last_modified = "2026-03-02T10:00:00Z";
    return json_response(status, item_json(drive, *existing));
  }

  // Dispatches by path: first the tenant token and authorize endpoints, then anything under
  // /v1.0/, then upload fragments at /upload/{id}, then the benchmark sink. Everything else gets a
  // Graph-style 404.
  Response route() {
    // Token and authorize endpoints: "/{tenant}/oauth2/v2.0/{token|authorize}".
    const auto raw = split(req.path, '/');
    // "/t/oauth2/v2.0/token" splits into "", t, oauth2, v2.0 and token, hence five pieces with an
    // empty first one. The tenant is percent-decoded before lookup.
    if (raw.size() == 5 && raw[0].empty() && raw[2] == "oauth2" && raw[3] == "v2.0") {
      const std::string tenant = percent_decode(raw[1], false);
      // A wrong method on these endpoints falls through to the later routes and ends in 404.
      if (raw[4] == "token" && req.method == "POST") return token(tenant);
      if (raw[4] == "authorize" && req.method == "GET") return authorize(tenant);
    }
    if (req.path.starts_with("/v1.0/")) return graph();
    if (raw.size() == 3 && raw[0].empty() && raw[1] == "upload") return fragment(raw[2]);
    if (req.path == FakeMicrosoft::kBenchSink && req.method == "PUT") return bench_sink();
    return graph_error(404, "NotFound", "No such endpoint: " + req.path);
  }
};

}  // namespace

// Logs the request first, so scripted and failing requests also appear in requests(). The first
// scripted answer whose method (empty matches any) and path prefix fit is returned, and its count
// is decremented. Otherwise a fresh Handler serves the request, all under the state mutex.
FakeMicrosoft::Response FakeMicrosoft::handle(const Request& request) {
  std::lock_guard lock(state_->mutex);
  Request recorded = request;
  // Fragments and benchmark uploads: length only.
  if (recorded.path.starts_with("/upload/") || recorded.path == kBenchSink) recorded.body.clear();
  state_->requests.push_back(std::move(recorded));
  for (auto it = state_->scripted.begin(); it != state_->scripted.end(); ++it) {
    if ((it->method.empty() || it->method == request.method) && request.path.starts_with(it->path_prefix)) {
      Response r;
      r.status = it->status;
      r.headers = it->headers;
      r.body = it->body;
      // Erasing invalidates it, but the function returns at once. An answer scripted with times of
      // zero or less is still served once.
      if (--it->times <= 0) state_->scripted.erase(it);
      return r;
    }
  }
  return Handler{*state_, request}.route();
}

}  // namespace plumeroute::fakes
