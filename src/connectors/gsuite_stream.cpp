// The Google Workspace connector. Service behaviour relied on: lists in "files", "revisions",
// "messages", "items" and "connections" arrays (Gmail leaves "messages" out when nothing
// matches); Drive's query language (quoted values escape "'" and "\" with "\"); Gmail's
// format=raw (the RFC 822 message base64url-encoded, RFC 4648 section 5, in `raw`) and
// messages.import with uploadType=media; Drive resumable uploads (the session address in the
// Location header; PUT chunks with "Content-Range: bytes {first}-{last}/{total}", multiples of
// 256 KiB but the last, answered 308 with "Range: bytes=0-{last}" until the last, which is
// answered 200 or 201).

#include "connectors/gsuite_stream.h"

#include <algorithm>
#include <charconv>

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

// Log target under which every log line of this connector is written.
constexpr std::string_view kTarget = "gsuite_stream";
// Name of the My Drive folder that receives uploaded Drive files; migration_folder looks for a
// folder of exactly this name directly under root and creates one when none is found.
constexpr std::string_view kMigrationFolder = "Migration";
// Drive's MIME type for folders, used both in the lookup query and in the metadata of the create
// request.
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";
// A decoded Gmail message is handed on in pieces of this size.
constexpr std::size_t kMessagePiece = 256 * 1024;

// Percent-encodes a value put into one path segment: RFC 3986 "pchar" characters stay, every
// other byte becomes "%XX", so ids cannot change which resource is addressed; ordinary ids are
// sent unchanged.
std::string segment(std::string_view value) { return percent_encode(value, "-._~!$&'()*+,;=:@"); }

// A value inside a quoted Drive query string: "\" and "'" escaped with "\".
std::string drive_quoted(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Both the backslash and the quote get a backslash before them, so O'Brien becomes O\'Brien
    // and a\b becomes a\\b; a backslash at the end of a value cannot then escape the closing
    // quote.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A member that must be a JSON string; nullopt when missing or of another type.
std::optional<std::string> text(const json& element, const char* key) {
  // Non-objects such as arrays or null give nullopt as well, so callers can pass any element of a
  // listed array without checking its type first.
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The array `key` of an answer; empty when missing or of another type.
const json& array_of(const json& answer, const char* key) {
  // A function-local static, so the returned reference stays valid after the call; find on a
  // non-object answer yields end() and also lands on it.
  static const json empty = json::array();
  const auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? *it : empty;
}

// Splits an item id at its first "::" into kind and rest: "file_version::abc::7" gives
// {"file_version", "abc::7"}, and an id without "::" gives the whole id as both kind and rest.
std::pair<std::string, std::string> split_kind(const std::string& id) {
  const auto cut = id.find("::");
  if (cut == std::string::npos) return {id, id};
  return {id.substr(0, cut), id.substr(cut + 2)};
}

// "a::b" split once at its first "::"; nothing when it holds none.
std::optional<std::pair<std::string, std::string>> split_once(const std::string& rest) {
  // Used for the rests of task and file_version ids, for example "abc::7" gives {"abc", "7"}; the
  // second part keeps any later "::".
  const auto cut = rest.find("::");
  if (cut == std::string::npos) return std::nullopt;
  return std::pair{rest.substr(0, cut), rest.substr(cut + 2)};
}

// Gmail's `raw`: base64url, with or without "=" padding.
std::optional<std::string> decode_raw(std::string_view raw) {
  // Padding is stripped only when the length is a multiple of four, so 12 characters ending in
  // "==" become 10 before decoding; an unpadded value goes to base64url_decode unchanged.
  if (raw.size() % 4 == 0) {
    for (int i = 0; i < 2 && raw.ends_with('='); ++i) raw.remove_suffix(1);
  }
  auto decoded = base64url_decode(raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The end of "bytes=0-{last}" plus one: the bytes the service holds; 0 when absent.
std::optional<std::uint64_t> confirmed_bytes(const HttpResponse& answer) {
  // A 308 without a Range header means the service holds nothing yet, so 0 is returned; the upload
  // loop then rejects it because 0 is not past the chunk's first byte.
  const auto range = answer.header("Range");
  if (!range) return 0;
  const auto dash = range->find('-');
  // Only ranges that start at byte 0 are accepted; any other form gives nullopt rather than a
  // number.
  if (!range->starts_with("bytes=0-") || dash == std::string_view::npos) return std::nullopt;
  std::uint64_t last = 0;
  const char* begin = range->data() + dash + 1;
  const char* end = range->data() + range->size();
  // Everything after the dash must be digits: "bytes=0-8388607" gives 8388608, while "bytes=0-"
  // and "bytes=0-12x" give nullopt.
  if (std::from_chars(begin, end, last).ptr != end || begin == end) return std::nullopt;
  return last + 1;
}

// White space (as C's isspace) removed at both ends.
std::string trim(std::string_view value) {
  // Used to drop the trailing space that the Gmail query builder leaves behind.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// The service's body goes into the error text so that its stated reason reaches the caller.
std::string upload_failed(const HttpResponse& answer) { return "Upload failed: " + answer.text_or_empty(); }

}  // namespace

// Delegates to the other constructor, handing the clock to build_http_client.
GsuiteStream::GsuiteStream(std::string token, std::string user_text, const Settings& settings,
                           std::shared_ptr<Clock> clock)
    : GsuiteStream(std::move(token), std::move(user_text), settings, build_http_client(std::move(clock))) {}

// The base addresses are read once here; Calendar requests are built on drive_base_, so that one
// setting serves both APIs.
GsuiteStream::GsuiteStream(std::string token, std::string user_text, const Settings& settings, HttpClient http)
    : client(std::move(http)),
      access_token(std::move(token)),
      user(std::move(user_text)),
      drive_base_(settings.get(setting::google_drive_base)),
      gmail_base_(settings.get(setting::google_gmail_base)),
      people_base_(settings.get(setting::google_people_base)),
      tasks_base_(settings.get(setting::google_tasks_base)) {}

HttpRequest GsuiteStream::authorized(std::string method, std::string url) const {
  // Every API request is built here so that it carries the bearer token; the chunk PUTs of an
  // upload session are built without it.
  HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.bearer(access_token);
  return request;
}

// ------------------------------------------------------------------------------------------
// Listing

std::optional<json> GsuiteStream::list_json(std::string_view api, const std::string& url) {
  auto answer = client.send(authorized("GET", url));
  std::string failure;
  // Four outcomes are checked in order: transport error, non-2xx status, body read error, then a
  // body that must parse as a JSON object; each failure only fills `failure`.
  if (!answer) {
    failure = answer.error().message;
  } else if (!answer->is_success()) {
    failure = status_text(answer->status);
  } else if (answer->body_error) {
    failure = answer->body_error->message;
  } else {
    // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing,
    // and is reported below as not a JSON object.
    json body = json::parse(answer->body, nullptr, false);
    if (!body.is_discarded() && body.is_object()) return body;
    failure = "the answer is not a JSON object";
  }
  // The token is never part of the text; the API and the reason are, so that an expired token
  // shows in the log instead of an empty listing.
  log_warn(kTarget, fmt::format("{} list request failed for {}: {}", api, user, failure));
  return std::nullopt;
}

std::expected<Listing, std::string> GsuiteStream::list_items(const std::vector<std::string>& /*skip_folders*/) {
  log_info(kTarget, fmt::format("Fetching real item list from Google Workspace for user: {}", user));
  std::vector<MigrationItem> items;
  // Every list asks for one page of kPageSize entries, and no further page is requested.
  const std::string page = std::to_string(kPageSize);

  if (filter.document_enabled) {
    std::string query;
    if (!filter.document_from.empty()) {
      // Dates become whole-day UTC bounds: from gives "modifiedTime > '{from}T00:00:00Z'" and to
      // gives "modifiedTime < '{to}T23:59:59Z'", joined by " and " when both are set.
      query = fmt::format("modifiedTime > '{}T00:00:00Z'", drive_quoted(filter.document_from));
    }
    if (!filter.document_to.empty()) {
      if (!query.empty()) query += " and ";
      query += fmt::format("modifiedTime < '{}T23:59:59Z'", drive_quoted(filter.document_to));
    }
    std::string url = drive_base_ + "/drive/v3/files?pageSize=" + page + "&fields=files(id,name,mimeType)";
    // The whole query is URL-encoded as a single parameter value; without a date filter no q is
    // sent.
    if (!query.empty()) url += "&q=" + url_encode(query);
    if (const auto answer = list_json("Drive", url)) {
      for (const auto& file : array_of(*answer, "files")) {
        const auto id = text(file, "id");
        const auto name = text(file, "name");
        // Files that lack a string id or name are skipped without a log line.
        if (!id || !name) continue;
        // Every id carries its kind as a prefix, here "file::{driveId}"; open_item and upload_item
        // choose their requests by that prefix.
        MigrationItem item{*name, "file::" + *id, {{"item_type", "file"}}};
        if (const auto mime = text(file, "mimeType")) item.metadata["mimeType"] = *mime;
        // A copy is stored, so the local item's metadata can still be reused for the revisions
        // below.
        items.push_back(item);
        if (!filter.migrate_versions) continue;
        // One extra request per file when versions are wanted; a failed revision list drops only
        // that file's revisions.
        const auto revisions = list_json("Drive", drive_base_ + "/drive/v3/files/" + segment(*id) + "/revisions");
        if (!revisions) continue;
        for (const auto& revision : array_of(*revisions, "revisions")) {
          const auto revision_id = text(revision, "id");
          if (!revision_id) continue;
          // A file "report.pdf" with revision "7" gives name "report.pdf_rev7" and id
          // "file_version::{id}::7", sharing the file's metadata including mimeType.
          items.push_back(
              {*name + "_rev" + *revision_id, "file_version::" + *id + "::" + *revision_id, item.metadata});
        }
      }
    }
  }

  if (filter.email_enabled) {
    std::string query;
    // The terms are joined with trailing spaces, giving "after:X before:Y ", and trimmed below.
    if (!filter.email_from.empty()) query += "after:" + filter.email_from + " ";
    if (!filter.email_to.empty()) query += "before:" + filter.email_to + " ";
    query = trim(query);
    const std::string list = gmail_base_ + "/gmail/v1/users/me/messages?maxResults=" + page;
    // Both lists share this reader; trash entries get a "[Deleted] " name and the folder "Trash",
    // but keep the same "email::{id}" id form.
    const auto add = [&](const std::string& url, bool trash) {
      const auto answer = list_json("Gmail", url);
      if (!answer) return;
      for (const auto& message : array_of(*answer, "messages")) {
        const auto id = text(message, "id");
        if (!id) continue;
        if (trash) {
          items.push_back({"[Deleted] " + *id + ".eml", "email::" + *id, {{"item_type", "email"}, {"folder", "Trash"}}});
        } else {
          items.push_back({*id + ".eml", "email::" + *id, {{"item_type", "email"}}});
        }
      }
    };
    // The q parameter is added only when a date term exists.
    add(query.empty() ? list : list + "&q=" + url_encode(query), false);
    if (filter.migrate_deleted) {
      // "in:trash" is written already encoded, so the date terms follow after a literal "%20" in
      // their encoded form.
      add(list + "&q=in:trash" + (query.empty() ? "" : "%20" + url_encode(query)), true);
    }
  }

  if (filter.calendar_enabled) {
    // Only the primary calendar is listed, on drive_base_ like the other Calendar requests.
    std::string url = drive_base_ + "/calendar/v3/calendars/primary/events?maxResults=" + page;
    // The date is encoded and the time suffix appended raw, giving timeMin={from}T00:00:00Z;
    // timeMax below ends at T23:59:59Z.
    if (!filter.calendar_from.empty()) url += "&timeMin=" + url_encode(filter.calendar_from) + "T00:00:00Z";
    if (!filter.calendar_to.empty()) url += "&timeMax=" + url_encode(filter.calendar_to) + "T23:59:59Z";
    if (const auto answer = list_json("Calendar", url)) {
      for (const auto& event : array_of(*answer, "items")) {
        const auto id = text(event, "id");
        if (id) {
          // An event without a summary is named "Event: No Title".
          items.push_back({"Event: " + text(event, "summary").value_or("No Title"), "calendar::" + *id,
                           {{"item_type", "calendar"}}});
        }
      }
    }
  }

  if (filter.contact_enabled) {
    const std::string url =
        people_base_ + "/v1/people/me/connections?pageSize=" + page + "&personFields=names,emailAddresses";
    if (const auto answer = list_json("People", url)) {
      for (const auto& person : array_of(*answer, "connections")) {
        const auto resource = text(person, "resourceName");
        if (!resource) continue;
        std::string short_name = *resource;
        // Every occurrence of "people/" is removed, so "people/c123" becomes "c123", and open_item
        // puts "/v1/people/" back in front; after an erase the search restarts at the same
        // position because the rest has shifted left.
        for (auto at = short_name.find("people/"); at != std::string::npos; at = short_name.find("people/", at)) {
          short_name.erase(at, 7);
        }
        std::string display = "Unknown";
        const auto& names = array_of(person, "names");
        // Only the first names entry is used; a missing list or a missing displayName gives
        // "Unknown".
        if (!names.empty()) display = text(names.front(), "displayName").value_or("Unknown");
        items.push_back({"Contact: " + display, "contact::" + short_name, {{"item_type", "contact"}}});
      }
    }
  }

  if (filter.task_enabled) {
    // Two levels of requests: first the task lists, then one request per list for its tasks; a
    // failed task request drops only that list's tasks.
    if (const auto lists = list_json("Tasks", tasks_base_ + "/tasks/v1/users/@me/lists")) {
      for (const auto& list : array_of(*lists, "items")) {
        const auto list_id = text(list, "id");
        if (!list_id) continue;
        const auto tasks =
            list_json("Tasks", tasks_base_ + "/tasks/v1/lists/" + segment(*list_id) + "/tasks?maxResults=" + page);
        if (!tasks) continue;
        for (const auto& task : array_of(*tasks, "items")) {
          const auto id = text(task, "id");
          if (!id) continue;
          // Task ids carry both ids, "task::{list}::{task}", and list_id is repeated in the
          // metadata.
          items.push_back({"Task: " + text(task, "title").value_or("Untitled"), "task::" + *list_id + "::" + *id,
                           {{"item_type", "task"}, {"list_id", *list_id}}});
        }
      }
    }
  }
  // The result is never an error: each failed request above was logged by list_json and only
  // leaves its own items out.
  return Listing{.items = std::move(items)};
}

// ------------------------------------------------------------------------------------------
// Download

std::expected<std::unique_ptr<ByteStream>, std::string> GsuiteStream::open_item(const std::string& item_id) {
  log_info(kTarget, fmt::format("Streaming G Suite item {}", item_id));
  // Dispatch uses the prefix; the rest is the service's id, or two ids joined by "::".
  const auto [kind, rest] = split_kind(item_id);

  std::string url;
  // Each kind maps to one GET address, and every id part goes through segment, so a "/" inside an
  // id stays within its path segment.
  if (kind == "task") {
    const auto parts = split_once(rest);
    // A task id needs both ids, so "task::abc" is refused before any request is sent.
    if (!parts) return std::unexpected(std::string("Invalid task ID format"));
    url = tasks_base_ + "/tasks/v1/lists/" + segment(parts->first) + "/tasks/" + segment(parts->second);
  } else if (kind == "email") {
    url = gmail_base_ + "/gmail/v1/users/me/messages/" + segment(rest) + "?format=raw";
  } else if (kind == "contact") {
    url = people_base_ + "/v1/people/" + segment(rest) + "?personFields=names,emailAddresses,phoneNumbers";
  } else if (kind == "calendar") {
    url = drive_base_ + "/calendar/v3/calendars/primary/events/" + segment(rest);
  } else if (kind == "file_version") {
    const auto parts = split_once(rest);
    if (!parts) return std::unexpected(std::string("Invalid file version ID format"));
    url = drive_base_ + "/drive/v3/files/" + segment(parts->first) + "/revisions/" + segment(parts->second) +
          "?alt=media";
  } else {
    // Any other kind, including "file" and an id without "::", is fetched as Drive media using the
    // rest as the file id.
    url = drive_base_ + "/drive/v3/files/" + segment(rest) + "?alt=media";
  }

  if (kind == "email") {
    // The message is inside a JSON answer, so the answer is read whole and the message decoded.
    auto answer = client.send(authorized("GET", url));
    if (!answer) return std::unexpected(answer.error().message);
    if (!answer->is_success()) return std::unexpected("Google API error: " + status_text(answer->status));
    if (answer->body_error) return std::unexpected(answer->body_error->message);
    const json body = json::parse(answer->body, nullptr, false);
    // A missing or non-string raw member and unparseable JSON all lead to the same error below.
    const auto raw = body.is_discarded() ? std::nullopt : text(body, "raw");
    auto message = raw ? decode_raw(*raw) : std::nullopt;
    if (!message) {
      return std::unexpected(fmt::format("Gmail message {} could not be read: the answer holds no base64url raw message",
                                         rest));
    }
    std::vector<Chunk> pieces;
    // A 600 KiB message gives three chunks of 256, 256 and 88 KiB; an empty message gives no chunk
    // at all.
    for (std::size_t at = 0; at < message->size(); at += kMessagePiece) {
      pieces.push_back(make_chunk(message->substr(at, kMessagePiece)));
    }
    return std::make_unique<MemoryByteStream>(std::move(pieces));
  }

  HttpRequest request = authorized("GET", url);
  // The other kinds stream: only the status is checked here, and the body arrives later through
  // body_stream.
  request.options.stream_response = true;
  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected("Google API error: " + status_text(answer->status));
  return make_http_body_stream(std::move(answer->body_stream));
}

// ------------------------------------------------------------------------------------------
// Upload

std::expected<std::string, std::string> GsuiteStream::migration_folder() {
  // The id is cached after the first success; failures are not cached, so a later call tries
  // again.
  if (migration_folder_) return *migration_folder_;
  // The folder must sit directly under root and not be trashed; with pageSize=1, the first match
  // is used when several folders share the name.
  const std::string query = fmt::format("name = '{}' and mimeType = '{}' and 'root' in parents and trashed = false",
                                        drive_quoted(kMigrationFolder), kFolderType);
  auto found = client.send(
      authorized("GET", drive_base_ + "/drive/v3/files?pageSize=1&fields=files(id)&q=" + url_encode(query)));
  if (!found) return std::unexpected(found.error().message);
  if (!found->is_success()) return std::unexpected(upload_failed(*found));
  const json list = json::parse(found->text_or_empty(), nullptr, false);
  // An answer that is not an object, or that lists no usable id, falls through to creating a new
  // folder.
  if (!list.is_discarded() && list.is_object()) {
    const auto& files = array_of(list, "files");
    if (!files.empty()) {
      // Stores the id in the cache and returns the stored value in one expression.
      if (const auto id = text(files.front(), "id")) return *(migration_folder_ = *id);
    }
  }

  // ordered_json keeps name, mimeType and parents in this order in the request body.
  ordered_json metadata{{"name", kMigrationFolder}, {"mimeType", kFolderType}, {"parents", {"root"}}};
  HttpRequest create = authorized("POST", drive_base_ + "/drive/v3/files");
  create.header("Content-Type", "application/json; charset=UTF-8");
  create.body = metadata.dump();
  auto created = client.send(std::move(create));
  if (!created) return std::unexpected(created.error().message);
  if (!created->is_success()) return std::unexpected(upload_failed(*created));
  const json folder = json::parse(created->text_or_empty(), nullptr, false);
  const auto id = folder.is_discarded() ? std::nullopt : text(folder, "id");
  if (!id) return std::unexpected(std::string("Upload failed: the new folder has no id"));
  return *(migration_folder_ = *id);
}

std::expected<std::string, std::string> GsuiteStream::upload_drive_file(const MigrationItem& item, ByteStream& content) {
  // The folder is resolved first, so a failure there sends no upload request.
  const auto folder = migration_folder();
  if (!folder) return std::unexpected(folder.error());

  // Every chunk states the whole length, so the content is read (and, beyond one chunk,
  // spooled to disk) before the session opens.
  UploadSource source(kUploadChunkSize);
  // fill consumes the whole stream; after that, read(first, length) can serve any range of it,
  // including a range sent again.
  if (auto filled = source.fill(content); !filled) return std::unexpected(filled.error());
  const std::uint64_t total = source.total();

  ordered_json metadata{{"name", item.name}, {"parents", {*folder}}};
  HttpRequest open = authorized("POST", drive_base_ + "/upload/drive/v3/files?uploadType=resumable");
  open.header("Content-Type", "application/json; charset=UTF-8");
  // The announced total has to match the "/{total}" stated in every Content-Range below.
  open.header("X-Upload-Content-Length", std::to_string(total));
  // With error_handler_t::replace, invalid UTF-8 in the item name is replaced instead of making
  // dump throw.
  open.body = metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  auto session = client.send(std::move(open));
  if (!session) return std::unexpected(session.error().message);
  if (!session->is_success()) return std::unexpected(upload_failed(*session));
  const auto location = session->header("Location");
  if (!location || location->empty()) return std::unexpected(std::string("Upload failed: no upload session address"));
  const std::string session_url(*location);

  // The session address is the authorisation of its chunks; the token does not go there.
  const auto put = [&](std::string range, std::string bytes) {
    // The chunk request is built without authorized(), so no Authorization header is sent to the
    // session address.
    HttpRequest chunk;
    chunk.method = "PUT";
    chunk.url = session_url;
    chunk.header("Content-Range", std::move(range));
    chunk.body = std::move(bytes);
    return client.send(std::move(chunk));
  };
  const auto committed = [](const HttpResponse& answer) { return answer.status == 200 || answer.status == 201; };

  if (total == 0) {
    auto answer = put("bytes */0", {});
    if (!answer) return std::unexpected(answer.error().message);
    if (!committed(*answer)) return std::unexpected(upload_failed(*answer));
    return std::string("GSuite_Success");
  }
  std::uint64_t first = 0;
  while (first < total) {
    // With 8388608-byte chunks, a 20971520-byte file goes as bytes 0-8388607, 8388608-16777215 and
    // 16777216-20971519; only the last chunk may be shorter.
    const std::uint64_t length = std::min(kUploadChunkSize, total - first);
    auto bytes = source.read(first, length);
    if (!bytes) return std::unexpected(bytes.error());
    auto answer = put(fmt::format("bytes {}-{}/{}", first, first + length - 1, total), std::move(*bytes));
    if (!answer) return std::unexpected(answer.error().message);
    // A 200 or 201 ends the upload with success on whichever chunk it comes.
    if (committed(*answer)) return std::string("GSuite_Success");
    if (answer->status != 308) return std::unexpected(upload_failed(*answer));
    // The service says how much it holds; the next chunk starts there.
    const auto held = confirmed_bytes(*answer);
    // The held count must lie past the chunk's first byte and no further than its last byte plus
    // one: after bytes 0-8388607 it must be between 1 and 8388608. A partial count makes the next
    // chunk start there, read again from the source.
    if (!held || *held <= first || *held > first + length) {
      return std::unexpected(fmt::format("Upload failed: the service confirmed {} after the bytes {}-{}",
                                         answer->header("Range").value_or("nothing"), first, first + length - 1));
    }
    first = *held;
  }
  // Reached when every byte was confirmed with 308 but no 200 or 201 ever came.
  return std::unexpected(std::string("Upload failed: the service did not commit the file"));
}

std::expected<std::string, std::string> GsuiteStream::upload_item(const MigrationItem& item,
                                                                   std::unique_ptr<ByteStream> content,
                                                                   const std::string& /*conflict_mode*/) {
  log_info(kTarget, fmt::format("Uploading item to Google Workspace for {}", item.name));
  const auto [kind, rest] = split_kind(item.id);
  if (!content) return std::unexpected(std::string("No content stream"));
  // Drive files take the resumable path and are read there; every other kind is read whole into
  // memory here.
  if (kind == "file") return upload_drive_file(item, *content);

  auto buffer = read_all(*content);
  if (!buffer) return std::unexpected(buffer.error());
  // Releases the source stream as soon as its bytes are buffered.
  content.reset();

  HttpRequest request;
  if (kind == "email") {
    // The RFC 822 bytes produced by open_item go out unchanged as the body.
    request = authorized("POST", gmail_base_ + "/upload/gmail/v1/users/me/messages/import?uploadType=media");
    request.header("Content-Type", "message/rfc822");
    request.body = std::move(*buffer);
  } else if (kind == "calendar" || kind == "contact" || kind == "task") {
    // ordered_json keeps the source's member order; malformed JSON gives a discarded value instead
    // of an exception.
    ordered_json value = ordered_json::parse(*buffer, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("Failed to parse JSON for GSuite non-file item"));
    // A JSON array or scalar is sent as it is, without these erasures.
    if (value.is_object()) {
      // Members the service assigns itself (and, for events, the people it would invite).
      value.erase("id");
      value.erase("etag");
      if (kind == "calendar") value.erase("attendees");
    }
    const std::string path = kind == "calendar" ? "/calendar/v3/calendars/primary/events"
                             : kind == "contact" ? "/v1/people:createContact"
                                                 : "/tasks/v1/lists/@default/tasks";
    // Calendar events are posted on drive_base_, like the Calendar requests in listing and
    // download.
    const std::string& base = kind == "calendar" ? drive_base_ : kind == "contact" ? people_base_ : tasks_base_;
    request = authorized("POST", base + path);
    request.header("Content-Type", "application/json");
    request.body = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } else {
    return std::unexpected(std::string("Unknown item type"));
  }

  auto answer = client.send(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  if (!answer->is_success()) return std::unexpected(upload_failed(*answer));
  // Any 2xx status counts as written; the answer's body is not read.
  return std::string("Success");
}

}  // namespace plumeroute
