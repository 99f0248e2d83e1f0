// The Microsoft 365 connector. Graph v1.0 behaviour relied on: lists in a "value" array; upload
// sessions (createUploadSession, then PUT fragments of "bytes {first}-{last}/{total}" to the
// session's uploadUrl, each a multiple of 320 KiB but the last, sent without Authorization; the
// last answered 200 or 201); "create message from MIME" (base64 MIME as text/plain); OAuth 2.0
// refresh-token grant (RFC 6749 section 6) at the identity platform's v2.0 token endpoint;
// 429 with Retry-After in seconds (RFC 9110 section 10.2.3).

#include "connectors/m365_stream.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/upload_source.h"
#include "core/base64.h"
#include "core/helpers.h"
#include "core/log.h"

namespace plumeroute {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The log target used by every message this connector writes.
constexpr std::string_view kTarget = "m365_stream";
// Used for token refreshes unless the stored platform is "sharepoint"; the SharePoint scope adds
// Sites.ReadWrite.All.
constexpr std::string_view kScope = "openid profile email offline_access User.Read Files.ReadWrite.All";
constexpr std::string_view kSharePointScope =
    "openid profile email offline_access User.Read Files.ReadWrite.All Sites.ReadWrite.All";
// A Retry-After beyond this is waited as this long, so that no answer can park a migration for
// days (the process-wide throttle bounds its wait the same way).
constexpr std::uint64_t kMaxRetryAfterSeconds = 3600;

// Percent-encodes a value put into one path segment: RFC 3986 "pchar" characters (unreserved,
// sub-delims, ":" and "@") stay as they are, every other byte becomes "%XX". Ids and names from
// the service or the user mapping thus stay inside their segment ("/", "?", "#", "%" and
// spaces cannot change which resource is addressed); ordinary ids are sent unchanged.
std::string segment(std::string_view value) { return percent_encode(value, "-._~!$&'()*+,;=:@"); }

// Percent-encodes an OData query value as a URL parser would (space %20, "'" %27), and also the
// characters that would end or split the value ("&", "=", "+", "#", "%"), so that date texts
// from the workloads cannot add query parameters.
std::string query_value(std::string_view value) { return percent_encode(value, "-._~:/@!$()*,;"); }

// The date filter: "{field} ge {from}T00:00:00Z", " and ", "{field} le {to}T23:59:59Z";
// calendar bounds are quoted. Empty when neither bound is set.
std::string date_filter(std::string_view field, const std::string& from, const std::string& to, bool quoted) {
  // Quoting wraps the whole timestamp, time part included. Only one bound set gives a single
  // clause without " and ".
  const std::string q = quoted ? "'" : "";
  std::string filter;
  if (!from.empty()) filter += fmt::format("{} ge {}{}T00:00:00Z{}", field, q, from, q);
  if (!to.empty()) {
    if (!filter.empty()) filter += " and ";
    filter += fmt::format("{} le {}{}T23:59:59Z{}", field, q, to, q);
  }
  return filter;
}

// has_query says whether the path already holds a query string (callers pass true for paths with
// "?$top="), which picks "&" or "?". The whole filter goes through query_value: "x ge yT00:00:00Z"
// becomes "x%20ge%20yT00:00:00Z", while "$filter=" itself stays literal.
std::string with_filter(std::string path, const std::string& filter, bool has_query) {
  if (filter.empty()) return path;
  return path + (has_query ? "&$filter=" : "?$filter=") + query_value(filter);
}

// A member that must be a JSON string; nullopt when missing or of another type.
std::optional<std::string> text(const json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Builds a request without headers; callers chain .header() on the result where one is needed.
HttpRequest request(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A 2xx answer's body as JSON, or the client-side decoding error.
std::expected<json, std::string> decode_json(const HttpResponse& answer) {
  // Both failures become error strings: a body that text() cannot decode, and JSON that does not
  // parse (the exception is caught here).
  auto body = answer.text();
  if (!body) return std::unexpected("error decoding response body: " + body.error().message);
  try {
    return json::parse(*body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("error decoding response body: ") + e.what());
  }
}

// Splits at the first "::" only: "site_file::D::I" gives kind "site_file" and rest "D::I". An id
// without "::" is all kind and has no rest.
std::pair<std::string, std::optional<std::string>> split_kind(const std::string& id) {
  const auto cut = id.find("::");
  if (cut == std::string::npos) return {id, std::nullopt};
  return {id.substr(0, cut), id.substr(cut + 2)};
}

// The rest of a "kind::a::b" id split at every "::"; exactly two parts or nothing.
std::optional<std::pair<std::string, std::string>> two_parts(const std::optional<std::string>& rest) {
  // Examples: "D::I" gives {"D","I"}; "D" and "D::I::J" give nothing; "::" gives two empty parts.
  // So a list, channel or drive id that itself contains "::" cannot be split back.
  if (!rest) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = rest->find("::", start);
    parts.push_back(rest->substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 2;
  }
  if (parts.size() != 2) return std::nullopt;
  return std::pair{parts[0], parts[1]};
}

}  // namespace

// Builds an HttpClient from the clock and delegates to the constructor that takes one directly.
M365Stream::M365Stream(M365AuthHandle auth_state, std::string user_id, ThrottleDeadlineHandle deadline,
                       const Settings& settings, std::shared_ptr<Clock> clock)
    : M365Stream(std::move(auth_state), std::move(user_id), std::move(deadline), settings, clock,
                 build_http_client(clock)) {}

// graph_root_ ends in "/v1.0/", so every relative target below is appended without a leading
// slash.
M365Stream::M365Stream(M365AuthHandle auth_state, std::string user_id, ThrottleDeadlineHandle deadline,
                       const Settings& settings, std::shared_ptr<Clock> clock, HttpClient http)
    : client(std::move(http)),
      auth(std::move(auth_state)),
      user(std::move(user_id)),
      throttle_until(std::move(deadline)),
      clock_(std::move(clock)),
      login_base_(settings.get(setting::microsoft_login_base)),
      graph_root_(settings.get(setting::microsoft_graph_base) + "/v1.0/") {}

// ------------------------------------------------------------------------------------------
// Sender

std::expected<HttpResponse, std::string> M365Stream::send_request(const HttpRequest& request,
                                                                  Authorization authorization) {
  // Each pass waits out the shared throttle, reads the current token, sends a fresh clone, and
  // then handles 401 (at most one refresh) and 429 (bounded back-off). Every other status, errors
  // included, goes back to the caller. A transport error returns at once with no retry.
  int throttled = 0;
  bool refreshed = false;  // a refresh (ours or another connector's) already answered a 401 here
  for (;;) {
    // The deadline is shared with other senders, so a 429 seen by any of them makes this one sleep
    // as well, before every attempt including retries.
    if (const auto until = throttle_until->read()) {
      const auto now = clock_->monotonic_now();
      if (*until > now) {
        const auto left = *until - now;
        log_warn(kTarget, fmt::format("Thread globally throttled. Sleeping for {}ms...",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        clock_->sleep_for(left);
      }
    }

    // The token is copied under a shared lock, so refresh_tokens can take the unique lock and
    // replace it while this request is in flight.
    std::string token;
    if (authorization == Authorization::bearer) {
      std::shared_lock lock(auth->mutex);
      token = auth->state.access_token;
    }

    // Each attempt sends a clone so that the caller's request survives for a resend. A request
    // that cannot be cloned fails before it is sent even once.
    auto attempt = request.try_clone();
    if (!attempt) return std::unexpected(std::string("Cannot clone request for retry"));
    if (authorization == Authorization::bearer) attempt->bearer(token);

    auto answer = client.send(std::move(*attempt));
    if (!answer) return std::unexpected(answer.error().message);

    if (answer->status == 401 && authorization == Authorization::bearer) {
      // One refresh per call: when a refreshed token is refused too, the caller gets the 401.
      if (refreshed) return std::move(*answer);
      log_warn(kTarget, "HTTP 401 Unauthorized. Attempting automatic token refresh...");
      // Compare tokens, not times: a task whose 401 arrives after another task stored a new
      // token resends with it. Tasks that meet the same expired token together each refresh,
      // and the last store wins; every token they store is valid.
      const M365AuthState current = auth->snapshot();
      // Set before either branch, so a 401 that follows a token stored by another task also ends
      // the loop instead of refreshing.
      refreshed = true;
      // A different stored token means another task refreshed after this one read the token, so
      // the request is only resent.
      if (current.access_token != token) {
        log_info(kTarget, "Token was already refreshed by another thread. Retrying...");
        continue;
      }
      // A refresh failure is returned as its error text, not as the 401.
      if (auto done = refresh_tokens(current); !done) return std::unexpected(done.error());
      continue;
    }

    if (answer->status == 429) {
      // throttled counts the 429s already retried. Once it reaches kMaxThrottleRetries the call
      // fails with this text, and the 429 answer itself is not returned.
      if (throttled >= kMaxThrottleRetries) return std::unexpected(std::string("Max retries exceeded for HTTP 429"));
      const auto header = answer->header("Retry-After");
      std::uint64_t seconds =
          (header ? parse_retry_after_seconds(*header) : std::nullopt).value_or(std::uint64_t{1} << throttled);
      seconds = std::min(seconds, kMaxRetryAfterSeconds);
      log_warn(kTarget, fmt::format("Throttled by Microsoft Graph (429). Setting global wait for {} seconds...", seconds));
      // Only sets the shared deadline; the sleep happens at the top of the next pass.
      throttle_until->extend_to(clock_->monotonic_now() + std::chrono::seconds(seconds));
      ++throttled;
      continue;
    }
    return std::move(*answer);
  }
}

// Runs with no lock held: the token request travels while other tasks keep sending.
std::expected<void, std::string> M365Stream::refresh_tokens(const M365AuthState& current) {
  // The scope requested on refresh follows the stored platform.
  const std::string_view scope = current.platform == "sharepoint" ? kSharePointScope : kScope;
  HttpRequest request;
  request.method = "POST";
  // segment keeps the tenant id inside a single path segment.
  request.url = login_base_ + "/" + segment(current.tenant_id) + "/oauth2/v2.0/token";
  request.header("Content-Type", "application/x-www-form-urlencoded");
  // Every form value is url-encoded, so "&", "=" or "+" in a secret or token cannot split or alter
  // the form fields.
  request.body = fmt::format("client_id={}&client_secret={}&scope={}&refresh_token={}&grant_type=refresh_token",
                             url_encode(current.client_id), url_encode(current.client_secret), url_encode(scope),
                             url_encode(current.refresh_token));
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  const std::string failed = "Automatic token refresh failed: HTTP " + status_text(answer->status);
  // Any non-2xx answer fails with only the status in the text.
  if (answer->status < 200 || answer->status > 299) return std::unexpected(failed);
  auto body = decode_json(*answer);
  if (!body) return std::unexpected(body.error());
  // A missing or non-string access_token is a failure. refresh_token is optional: without it the
  // stored refresh token is kept.
  const auto access = body->is_object() ? text(*body, "access_token") : std::nullopt;
  if (!access) return std::unexpected(failed);
  const auto refresh = text(*body, "refresh_token");
  {
    // The unique lock covers just the two assignments; the network exchange above ran without it.
    std::unique_lock lock(auth->mutex);
    auth->state.access_token = *access;
    if (refresh) auth->state.refresh_token = *refresh;
  }
  log_info(kTarget, "Token refreshed successfully. Resuming operation...");
  return {};
}

// ------------------------------------------------------------------------------------------
// Listing

std::optional<nlohmann::json> M365Stream::get_json(const std::string& relative_target) {
  // Every failure becomes nullopt: a transport error, a body error, text that is not JSON (parsing
  // without exceptions yields "discarded"), a non-object, or a missing "value" array. The listing
  // then just skips that part.
  auto answer = send_request(request("GET", graph_root_ + relative_target));
  if (!answer || answer->body_error) return std::nullopt;
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  const auto value = body.find("value");
  if (value == body.end() || !value->is_array()) return std::nullopt;
  return std::move(*value);
}

// resource_type chooses the team, site or group branch; otherwise each enabled user workload is
// listed in turn. In each branch `user` serves as the team, site, group or user id. Each item id
// is built as "kind::..." so that upload_item can split it back.
std::vector<MigrationItem> M365Stream::list_items(const std::vector<std::string>& /*skip_folders*/) {
  log_info(kTarget, fmt::format("Fetching real item list from Microsoft Graph for {}: {}", filter.resource_type, user));
  std::vector<MigrationItem> items;
  const std::string u = segment(user);

  // Files of one drive folder listing; folders are skipped.
  auto add_files = [&](const std::string& target, auto&& make) {
    const auto value = get_json(target);
    if (!value) return;
    for (const auto& e : *value) {
      if (!e.is_object() || e.contains("folder")) continue;
      const auto id = text(e, "id");
      const auto name = text(e, "name");
      if (id && name) make(*id, *name);
    }
  };

  if (filter.resource_type == "team") {
    const std::string f = date_filter("lastModifiedDateTime", filter.email_from, filter.email_to, false);
    const auto channels = get_json("teams/" + u + "/channels");
    if (!channels) return items;
    for (const auto& channel : *channels) {
      const auto channel_id = channel.is_object() ? text(channel, "id") : std::nullopt;
      if (!channel_id) continue;
      // A channel whose message listing fails is skipped; the other channels are still listed.
      const auto messages = get_json(with_filter("teams/" + u + "/channels/" + segment(*channel_id) + "/messages", f, false));
      if (!messages) continue;
      for (const auto& m : *messages) {
        const auto id = m.is_object() ? text(m, "id") : std::nullopt;
        if (!id) continue;
        // Named "CHANNEL_MESSAGE.json" with id "team_msg::CHANNEL::MESSAGE", which two_parts later
        // splits back into the channel.
        items.push_back({*channel_id + "_" + *id + ".json", "team_msg::" + *channel_id + "::" + *id,
                         {{"item_type", "team_message"}}});
      }
    }
    return items;
  }

  if (filter.resource_type == "site") {
    const std::string f = date_filter("lastModifiedDateTime", filter.document_from, filter.document_to, false);
    // Each drive's root files become "site_file::DRIVE::ITEM"; upload_item takes the drive from
    // the first part.
    const auto drives = get_json("sites/" + u + "/drives");
    if (!drives) return items;
    for (const auto& drive : *drives) {
      const auto drive_id = drive.is_object() ? text(drive, "id") : std::nullopt;
      if (!drive_id) continue;
      add_files(with_filter("drives/" + segment(*drive_id) + "/root/children", f, false),
                [&](const std::string& id, const std::string& name) {
                  items.push_back({name, "site_file::" + *drive_id + "::" + id, {{"item_type", "site_file"}}});
                });
    }
    return items;
  }

  if (filter.resource_type == "group") {
    const std::string f = date_filter("lastModifiedDateTime", filter.document_from, filter.document_to, false);
    add_files(with_filter("groups/" + u + "/drive/root/children", f, false),
              [&](const std::string& id, const std::string& name) {
                items.push_back({name, "group_file::" + id, {{"item_type", "group_file"}}});
              });
    // Group threads are listed without a date filter.
    if (const auto threads = get_json("groups/" + u + "/threads")) {
      for (const auto& t : *threads) {
        const auto id = t.is_object() ? text(t, "id") : std::nullopt;
        if (id) items.push_back({*id + ".json", "group_thread::" + *id, {{"item_type", "group_thread"}}});
      }
    }
    return items;
  }

  // The user path: each workload only when switched on.
  if (filter.document_enabled) {
    const std::string f = date_filter("lastModifiedDateTime", filter.document_from, filter.document_to, false);
    // has_query is true because the path already carries "?$top=100".
    add_files(with_filter("users/" + u + "/drive/root/children?$top=100", f, true),
              [&](const std::string& id, const std::string& name) {
                // The file is pushed before its versions so they follow it in the list. Each
                // version reuses the file's metadata, so its item_type is also "file".
                MigrationItem file{name, "file::" + id, {{"item_type", "file"}}};
                items.push_back(file);
                if (!filter.migrate_versions) return;
                const auto versions = get_json("users/" + u + "/drive/items/" + segment(id) + "/versions");
                if (!versions) return;
                for (const auto& v : *versions) {
                  const auto version_id = v.is_object() ? text(v, "id") : std::nullopt;
                  if (version_id)
                    items.push_back({name + "_v" + *version_id, "file_version::" + id + "::" + *version_id, file.metadata});
                }
              });
  }
  if (filter.email_enabled) {
    const std::string f = date_filter("receivedDateTime", filter.email_from, filter.email_to, false);
    auto add_mail = [&](const std::string& target, const std::string& prefix,
                        std::map<std::string, std::string> metadata) {
      const auto value = get_json(target);
      if (!value) return;
      for (const auto& m : *value) {
        const auto id = m.is_object() ? text(m, "id") : std::nullopt;
        if (!id) continue;
        // A missing or non-string subject becomes "No Subject". Deleted-folder items get the
        // "[Deleted] " prefix and no date filter, yet share the "email::ID" id form.
        items.push_back({prefix + text(m, "subject").value_or("No Subject") + ".eml", "email::" + *id, metadata});
      }
    };
    add_mail(with_filter("users/" + u + "/messages?$top=100&$select=id,subject", f, true), "",
             {{"item_type", "email"}});
    if (filter.migrate_deleted) {
      add_mail("users/" + u + "/mailFolders/deleteditems/messages?$top=100&$select=id,subject", "[Deleted] ",
               {{"item_type", "email"}, {"folder", "Deleted Items"}});
    }
  }
  if (filter.calendar_enabled) {
    // Passing quoted = true puts both bounds in single quotes.
    const std::string f = date_filter("start/dateTime", filter.calendar_from, filter.calendar_to, true);
    if (const auto value = get_json(with_filter("users/" + u + "/events?$top=100&$select=id,subject", f, true))) {
      for (const auto& e : *value) {
        const auto id = e.is_object() ? text(e, "id") : std::nullopt;
        if (id) items.push_back({"Event: " + text(e, "subject").value_or("No Subject"), "calendar::" + *id, {{"item_type", "calendar"}}});
      }
    }
  }
  if (filter.contact_enabled) {
    // Contacts are listed without a date filter.
    if (const auto value = get_json("users/" + u + "/contacts?$top=100&$select=id,displayName")) {
      for (const auto& c : *value) {
        const auto id = c.is_object() ? text(c, "id") : std::nullopt;
        if (id)
          items.push_back({"Contact: " + text(c, "displayName").value_or("Unknown Contact"), "contact::" + *id,
                           {{"item_type", "contact"}}});
      }
    }
  }
  if (filter.task_enabled) {
    if (const auto lists = get_json("users/" + u + "/todo/lists")) {
      for (const auto& l : *lists) {
        const auto list_id = l.is_object() ? text(l, "id") : std::nullopt;
        if (!list_id) continue;
        // The task id carries its list id, and the metadata repeats it, so the upload can rebuild
        // the list's tasks path.
        const auto tasks = get_json("users/" + u + "/todo/lists/" + segment(*list_id) + "/tasks?$top=100");
        if (!tasks) continue;
        for (const auto& t : *tasks) {
          const auto id = t.is_object() ? text(t, "id") : std::nullopt;
          if (id)
            items.push_back({"Task: " + text(t, "title").value_or("Untitled Task"), "task::" + *list_id + "::" + *id,
                             {{"item_type", "task"}, {"list_id", *list_id}}});
        }
      }
    }
  }
  return items;
}

// ------------------------------------------------------------------------------------------
// Upload

std::expected<std::string, std::string> M365Stream::upload_item(const MigrationItem& item,
                                                                 std::unique_ptr<ByteStream> content,
                                                                 const std::string& conflict_mode) {
  // "keepBoth" maps to "rename" and "overwrite" to "replace"; any other value, empty included,
  // maps to "fail".
  const std::string behaviour = conflict_mode == "keepBoth" ? "rename" : conflict_mode == "overwrite" ? "replace" : "fail";
  const auto [kind, rest] = split_kind(item.id);
  const std::string u = segment(user);

  // For "file" and "group_file" the user string names the user or group; "site_file" takes its
  // drive id from the first part of the id. In every case the upload goes to a fresh path under
  // /Migration named after the item, and the source item id is not used.
  if (kind == "file" || kind == "group_file" || kind == "site_file") {
    std::string drive;
    if (kind == "file") {
      drive = "users/" + u + "/drive";
    } else if (kind == "group_file") {
      drive = "groups/" + u + "/drive";
    } else {
      const auto parts = two_parts(rest);
      if (!parts) return std::unexpected(std::string("Invalid site file ID format"));
      drive = "drives/" + segment(parts->first);
    }
    // Example: user "a b" and name "x y.txt" give
    // "…/users/a%20b/drive/root:/Migration/x%20y.txt:/", to which "content" or
    // "createUploadSession" is appended.
    const std::string item_path = graph_root_ + drive + "/root:/Migration/" + segment(item.name) + ":/";

    // The whole length goes into every fragment's Content-Range, so it is found first.
    UploadSource source(kFragmentSize);
    if (!content) return std::unexpected(std::string("No content stream"));
    if (auto filled = source.fill(*content); !filled) return std::unexpected(filled.error());
    // The content stream is released once the source has been filled; later reads come from
    // source.
    content.reset();
    const std::uint64_t total = source.total();

    if (total == 0) {
      // Graph's upload sessions cannot carry zero bytes: an empty file is one simple PUT.
      auto answer = send_request(request("PUT", item_path + "content?@microsoft.graph.conflictBehavior=" + behaviour));
      if (!answer) return std::unexpected(answer.error());
      if (answer->status < 200 || answer->status > 299)
        return std::unexpected("Upload failed: " + status_text(answer->status));
      return std::string("Success");
    }

    // Serialises as {"item":{"@microsoft.graph.conflictBehavior":"rename"}} for keepBoth;
    // ordered_json keeps members in the order written.
    ordered_json session_body{{"item", ordered_json{{"@microsoft.graph.conflictBehavior", behaviour}}}};
    auto session = send_request(
        request("POST", item_path + "createUploadSession", session_body.dump()).header("Content-Type", "application/json"));
    if (!session) return std::unexpected(session.error());
    if (session->status < 200 || session->status > 299)
      return std::unexpected("Failed to create upload session: " + session->text_or_empty());
    auto session_json = decode_json(*session);
    if (!session_json) return std::unexpected(session_json.error());
    const auto upload_url = session_json->is_object() ? text(*session_json, "uploadUrl") : std::nullopt;
    if (!upload_url) return std::unexpected(std::string("No uploadUrl returned"));

    for (std::uint64_t first = 0; first < total; first += kFragmentSize) {
      // With fragment size F and total 2F+100, the ranges are 0..F-1, F..2F-1 and 2F..2F+99, each
      // followed by "/total"; only the third is closing.
      const std::uint64_t length = std::min(kFragmentSize, total - first);
      const bool closing = first + length == total;
      auto bytes = source.read(first, length);
      if (!bytes) return std::unexpected(bytes.error());
      HttpRequest put = request("PUT", *upload_url, std::move(*bytes));
      put.header("Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, total));
      // The upload URL is sent without a bearer token, so a 401 here is not refreshed, though 429
      // handling and the shared throttle still apply.
      auto answer = send_request(put, Authorization::none);
      if (!answer) return std::unexpected(answer.error());
      // A non-final fragment accepts any 2xx status.
      if (!closing && (answer->status < 200 || answer->status > 299))
        return std::unexpected("Upload chunk failed: " + status_text(answer->status));
      // Only 200 or 201 on the last fragment means the file was committed; a 202 would say the
      // service still waits for bytes.
      if (closing && answer->status != 200 && answer->status != 201)
        return std::unexpected("Final upload chunk failed: " + status_text(answer->status));
    }
    return std::string("Success");
  }

  // Every other kind is one request holding the whole content.
  if (!content) return std::unexpected(std::string("No content stream"));
  // These kinds are read wholly into memory before the request is built.
  auto buffer = read_all(*content);
  if (!buffer) return std::unexpected(buffer.error());
  content.reset();

  std::string path;
  // Each kind maps to a collection where a new item is created. Only task and team_msg use their
  // id, taking the list or channel from its first part.
  if (kind == "email") {
    path = "users/" + u + "/messages";
  } else if (kind == "calendar") {
    path = "users/" + u + "/events";
  } else if (kind == "contact") {
    path = "users/" + u + "/contacts";
  } else if (kind == "task") {
    const auto parts = two_parts(rest);
    if (!parts) return std::unexpected(std::string("Invalid task ID format"));
    path = "users/" + u + "/todo/lists/" + segment(parts->first) + "/tasks";
  } else if (kind == "team_msg") {
    const auto parts = two_parts(rest);
    if (!parts) return std::unexpected(std::string("Invalid team msg ID format"));
    path = "teams/" + u + "/channels/" + segment(parts->first) + "/messages";
  } else if (kind == "group_thread") {
    path = "groups/" + u + "/threads";
  } else {
    return std::unexpected(std::string("Unknown item type"));
  }

  // Parsing without exceptions: only an email may fail to parse, and it is then sent as MIME.
  ordered_json value = ordered_json::parse(*buffer, nullptr, false);
  if (value.is_discarded()) {
    if (kind != "email") return std::unexpected(std::string("Failed to parse JSON for non-file item"));
    // Create-message-from-MIME takes the message base64-encoded as text/plain.
    auto answer = send_request(request("POST", graph_root_ + path, base64_encode(*buffer)).header("Content-Type", "text/plain"));
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
      return std::unexpected("Email MIME upload failed: " + status_text(answer->status));
    return std::string("Success");
  }

  if (value.is_object()) {
    // Members the service sets itself (and, for events, the people it would invite).
    for (const char* member : {"id_rev", "@odata.context", "@odata.etag"}) value.erase(member);
    if (kind == "calendar") {
      value.erase("attendees");
      value.erase("organizer");
    }
  }
  // The output is compact, and error_handler_t::replace turns invalid UTF-8 in strings into U+FFFD
  // instead of throwing.
  auto answer = send_request(request("POST", graph_root_ + path, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace))
                                 .header("Content-Type", "application/json"));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) return std::unexpected("Upload failed: " + status_text(answer->status));
  // Success is reported by the literal "Success"; the created item's id is not returned.
  return std::string("Success");
}

}  // namespace plumeroute
