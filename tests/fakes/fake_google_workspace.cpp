/*
 * Fakes the Google Workspace REST APIs for Drive files, Gmail messages, the primary calendar,
 * People contacts and Tasks on one FakeHttpServer. Every request goes to route(), which checks the
 * bearer token, splits the path into decoded segments, takes mutex_ once and hands off to one
 * handler per service. The handlers therefore use the shared state and next_id without locking
 * again. Tests seed data through the add_ methods, point clients here with settings(), and read
 * back what the code under test wrote through the accessor methods.
 */
#include "fakes/fake_google_workspace.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "fakes/http_fake.h"

namespace plumeroute::fakes {
namespace {

using json = FakeGoogleWorkspace::json;

// The raw path split at "/", each segment percent-decoded on its own, so an encoded "/" stays
// inside its segment.
std::vector<std::string> segments(std::string_view raw_path) {
  // Splitting starts after the leading "/", so "/drive/v3/files/a%2Fb" gives drive, v3, files and
  // "a/b". A trailing "/" adds an empty last segment, which changes the segment counts the
  // handlers test; an empty path gives no segments.
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= raw_path.size()) {
    const auto slash = raw_path.find('/', start);
    const auto end = slash == std::string_view::npos ? raw_path.size() : slash;
    out.push_back(percent_decode(raw_path.substr(start, end - start), false));
    start = end + 1;
  }
  return out;
}

FakeResponse ok_json(const json& value) { return FakeResponse::json(200, value.dump()); }

std::optional<std::size_t> number_param(const RecordedRequest& request, std::string_view name) {
  const auto text = request.query_param(name);
  if (!text) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A partial parse such as "10x", or a sign, yields nullopt. Callers use their default only when
  // the parameter is absent, and answer 400 when it is present but does not parse.
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)"
bool is_rfc3339(std::string_view t) {
  const auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // size() > 19 ensures at least one character after the seconds, so t[19] below is in range and a
  // fraction or zone must follow.
  if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && t[10] == 'T' &&
        digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2))) {
    return false;
  }
  std::size_t at = 19;
  // The fraction may hold any number of digits, none included, before the zone.
  if (t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
  }
  const auto zone = t.substr(at);
  // The zone is "Z" or a six-character "+HH:MM" or "-HH:MM". digits() takes positions in t, not in
  // zone, hence at + 1 and at + 4.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' &&
                         digits(at + 4, 2));
}

// The start (or end) instant of an event as comparable text.
std::string event_time(const json& event, const char* which) {
  const auto it = event.find(which);
  if (it == event.end() || !it->is_object()) return {};
  if (it->contains("dateTime") && (*it)["dateTime"].is_string()) return (*it)["dateTime"].get<std::string>();
  // An all-day date gets midnight UTC appended so it compares as text with dateTime values. An
  // event with neither yields an empty string, which sorts before every time.
  if (it->contains("date") && (*it)["date"].is_string()) return (*it)["date"].get<std::string>() + "T00:00:00Z";
  return {};
}

// One term of a Drive query: `field op 'value'`, `'value' in parents`, or `trashed = bool`.
struct DriveTerm {
  std::string field;
  std::string op;
  std::string value;
};

// Parses a Drive query: terms joined by " and "; quoted values take \' and \\ escapes.
std::optional<std::vector<DriveTerm>> parse_drive_query(std::string_view q) {
  std::vector<DriveTerm> terms;
  std::size_t at = 0;
  const auto skip_spaces = [&] {
    while (at < q.size() && q[at] == ' ') ++at;
  };
  // word() stops at a space or a quote, so terms need spaces: in "name='x'" the field reads as
  // "name=" and the query fails.
  const auto word = [&] {
    const auto start = at;
    while (at < q.size() && q[at] != ' ' && q[at] != '\'') ++at;
    return std::string(q.substr(start, at - start));
  };
  const auto quoted = [&]() -> std::optional<std::string> {
    if (at >= q.size() || q[at] != '\'') return std::nullopt;
    ++at;
    std::string value;
    while (at < q.size()) {
      const char c = q[at++];
      if (c == '\\') {
        if (at >= q.size() || (q[at] != '\'' && q[at] != '\\')) return std::nullopt;
        value.push_back(q[at++]);
      } else if (c == '\'') {
        return value;
      } else {
        value.push_back(c);
      }
    }
    return std::nullopt;  // unterminated
  };
  // Each pass reads one term, then requires " and " or the end. "'f1' in parents and trashed =
  // false" yields {parents, in, f1} and {trashed, =, false}. An empty query fails, since its only
  // term has no quoted value.
  for (;;) {
    skip_spaces();
    DriveTerm term;
    if (at < q.size() && q[at] == '\'') {
      auto value = quoted();
      skip_spaces();
      // A term that opens with a quote must be `'id' in parents`; any other word after the value
      // fails the query.
      if (!value || word() != "in") return std::nullopt;
      skip_spaces();
      if (word() != "parents") return std::nullopt;
      term = {"parents", "in", *value};
    } else {
      term.field = word();
      skip_spaces();
      term.op = word();
      skip_spaces();
      if (term.field == "trashed") {
        term.value = word();
        // trashed takes a bare true or false, and only the "=" operator.
        if (term.op != "=" || (term.value != "true" && term.value != "false")) return std::nullopt;
      } else {
        auto value = quoted();
        if (!value) return std::nullopt;
        term.value = *value;
        const bool comparison = term.op == "<" || term.op == ">" || term.op == "<=" || term.op == ">=" || term.op == "=";
        if (term.field == "modifiedTime") {
          // modifiedTime allows the five comparisons and needs an RFC 3339 value; "!=", which name
          // and mimeType accept, is refused here.
          if (!comparison || !is_rfc3339(term.value)) return std::nullopt;
        } else if (term.field == "name" || term.field == "mimeType") {
          if (term.op != "=" && term.op != "!=") return std::nullopt;
        } else {
          // Any field outside trashed, modifiedTime, name, mimeType and parents makes the query
          // invalid.
          return std::nullopt;
        }
      }
    }
    terms.push_back(std::move(term));
    skip_spaces();
    if (at >= q.size()) return terms;
    // Only "and" joins terms; "or", "not" or a stray word yields nullopt, and drive_list answers
    // 400.
    if (word() != "and") return std::nullopt;
  }
}

bool matches(const FakeGoogleWorkspace::DriveFile& file, const DriveTerm& term) {
  if (term.field == "parents") return std::ranges::find(file.parents, term.value) != file.parents.end();
  if (term.field == "trashed") return file.trashed == (term.value == "true");
  // Comparing the equality with op == "=" covers both operators: under "!=" a file matches when
  // its value differs.
  if (term.field == "name") return (file.name == term.value) == (term.op == "=");
  if (term.field == "mimeType") return (file.mime_type == term.value) == (term.op == "=");
  // modifiedTime: RFC 3339 texts in UTC compare as texts once the fraction is cut off.
  const std::string left = file.modified_time.substr(0, 19);
  // Cutting to 19 characters also drops the fraction and the zone: "...T10:00:00.5Z" and
  // "...T10:00:00Z" both become "...T10:00:00" and compare equal.
  const std::string right = term.value.substr(0, 19);
  if (term.op == "<") return left < right;
  if (term.op == ">") return left > right;
  if (term.op == "<=") return left <= right;
  if (term.op == ">=") return left >= right;
  return left == right;
}

json file_json(const FakeGoogleWorkspace::DriveFile& file) {
  // The metadata answer for one file carries no parents, content or modified time.
  return json{{"kind", "drive#file"}, {"id", file.id}, {"name", file.name}, {"mimeType", file.mime_type}};
}

// Gmail's search dates: "YYYY-MM-DD" or "YYYY/MM/DD", compared as "YYYY-MM-DD".
std::optional<std::string> gmail_date(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  std::string out(text);
  // Both separators must be the same character, and both become "-". "YYYY/MM/DD" compares as
  // "YYYY-MM-DD", while a mixed "YYYY-MM/DD" is refused.
  if ((out[4] != '-' && out[4] != '/') || out[7] != out[4]) return std::nullopt;
  out[4] = out[7] = '-';
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (out[i] < '0' || out[i] > '9') return std::nullopt;
  return out;
}

}  // namespace

FakeGoogleWorkspace::FakeGoogleWorkspace(std::string access_token) : token_(std::move(access_token)) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // Every listed method on any path goes to route(), which does all path matching itself and
    // answers misses with Google-style JSON errors.
    server_.on(method, "/*", [this](const RecordedRequest& r) { return route(r); });
  }
}

Settings FakeGoogleWorkspace::settings(const Settings& base) const {
  // Points the Drive, Gmail, People and Tasks base settings of base at this server.
  return base.with(setting::google_drive_base, base_url())
      .with(setting::google_gmail_base, base_url())
      .with(setting::google_people_base, base_url())
      .with(setting::google_tasks_base, base_url());
}

FakeResponse FakeGoogleWorkspace::api_error(int status, std::string message, std::string reason) {
  json error{{"code", status}, {"message", message}};
  // The errors array with domain, reason and message is added only when a reason is given.
  if (!reason.empty()) error["errors"] = json::array({json{{"domain", "global"}, {"reason", reason}, {"message", message}}});
  return FakeResponse::json(status, json{{"error", error}}.dump());
}

// One counter serves every prefix, so ids from here differ across kinds: a first file is "file-1",
// and a session made next is "session-2". Callers must hold mutex_, as add_file and route() do.
std::string FakeGoogleWorkspace::next_id(const char* prefix) { return prefix + std::to_string(++ids_); }

std::string FakeGoogleWorkspace::add_file(DriveFile file) {
  std::lock_guard lock(mutex_);
  // A given id is kept without any duplicate check; only an empty one is replaced.
  if (file.id.empty()) file.id = next_id("file-");
  files_.push_back(file);
  return file.id;
}

std::vector<FakeGoogleWorkspace::DriveFile> FakeGoogleWorkspace::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::vector<FakeGoogleWorkspace::DriveFile> FakeGoogleWorkspace::files_in(const std::string& folder_id) const {
  std::lock_guard lock(mutex_);
  std::vector<DriveFile> out;
  for (const auto& f : files_)
    if (std::ranges::find(f.parents, folder_id) != f.parents.end()) out.push_back(f);
  return out;
}

std::vector<FakeGoogleWorkspace::UploadSession> FakeGoogleWorkspace::upload_sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<UploadSession> out;
  // session_order_ supplies creation order; sessions_ is used only to look sessions up by id.
  for (const auto& id : session_order_) out.push_back(sessions_.at(id));
  return out;
}

void FakeGoogleWorkspace::add_message(std::string id, std::string bytes, std::string date, bool trash) {
  std::lock_guard lock(mutex_);
  // date is compared as text with the after: and before: dates of a list query. trash decides
  // whether the message shows only under in:trash.
  messages_.push_back({std::move(id), std::move(bytes), std::move(date), trash});
}

void FakeGoogleWorkspace::set_raw_padding(bool padded) {
  std::lock_guard lock(mutex_);
  // When set, format=raw answers pad the base64url text with "=" to a multiple of four.
  pad_raw_ = padded;
}

std::vector<std::string> FakeGoogleWorkspace::imported_messages() const {
  std::lock_guard lock(mutex_);
  return imported_;
}

void FakeGoogleWorkspace::add_event(json event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeGoogleWorkspace::add_contact(json person) {
  std::lock_guard lock(mutex_);
  contacts_.push_back(std::move(person));
}

void FakeGoogleWorkspace::add_task_list(std::string id, std::string title) {
  std::lock_guard lock(mutex_);
  // The first list added is the one "@default" resolves to in tasks().
  task_lists_.emplace_back(std::move(id), std::move(title));
}

void FakeGoogleWorkspace::add_task(const std::string& list_id, json task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(list_id, std::move(task));
}

std::vector<json> FakeGoogleWorkspace::inserted_events() const {
  std::lock_guard lock(mutex_);
  return inserted_events_;
}

std::vector<json> FakeGoogleWorkspace::created_contacts() const {
  std::lock_guard lock(mutex_);
  return created_contacts_;
}

std::vector<std::pair<std::string, json>> FakeGoogleWorkspace::inserted_tasks() const {
  std::lock_guard lock(mutex_);
  return inserted_tasks_;
}

// ---------------------------------------------------------------------------------------------

FakeResponse FakeGoogleWorkspace::route(const RecordedRequest& request) {
  // An upload session's address is the authorisation of its chunks.
  const bool session_chunk = request.method == "PUT" && request.query_param("upload_id").has_value();
  // Any other request lacking exactly "Bearer " plus the configured token gets 401 before its path
  // is looked at.
  if (!session_chunk && request.header("Authorization") != "Bearer " + token_) {
    return api_error(401,
                     "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                     "other valid authentication credential.",
                     "authError");
  }
  // Segments come from the raw path, so an encoded "/" in an id stays in one segment. The lock
  // taken here is held while the handler runs.
  const auto path = segments(request.path);
  std::lock_guard lock(mutex_);
  const auto starts = [&](std::initializer_list<const char*> prefix) {
    if (path.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (const char* p : prefix)
      if (path[i++] != p) return false;
    return true;
  };
  if (starts({"upload", "drive", "v3", "files"})) return drive_upload(request);
  if (starts({"drive", "v3", "files"})) return drive(request, path);
  if (starts({"gmail", "v1", "users", "me", "messages"}) || starts({"upload", "gmail", "v1", "users", "me", "messages"})) {
    return gmail(request, path);
  }
  if (starts({"calendar", "v3", "calendars"})) return calendar(request, path);
  // Matches both the "people:createContact" segment and "people" paths under v1.
  if (starts({"v1"}) && path.size() >= 2 && path[1].starts_with("people")) return people(request, path);
  if (starts({"tasks", "v1"})) return tasks(request, path);
  return api_error(404, "Not Found");
}

FakeResponse FakeGoogleWorkspace::drive(const RecordedRequest& request, const std::vector<std::string>& path) {
  // path: drive v3 files [id [revisions [rev]]]
  if (path.size() == 3) {
    // Three segments address the collection: GET lists it, and POST creates a metadata-only file
    // with no content.
    if (request.method == "GET") return drive_list(request);
    if (request.method == "POST") {
      json metadata = json::parse(request.body, nullptr, false);
      if (!metadata.is_object() || !metadata.contains("name") || !metadata["name"].is_string()) {
        return api_error(400, "Invalid metadata", "badRequest");
      }
      DriveFile file;
      file.id = next_id("file-");
      file.name = metadata["name"].get<std::string>();
      if (metadata.contains("mimeType") && metadata["mimeType"].is_string()) file.mime_type = metadata["mimeType"];
      // An array of parents replaces the file's default parents, keeping string entries only.
      // Unlike drive_upload, these are not checked to exist.
      if (metadata.contains("parents") && metadata["parents"].is_array()) {
        file.parents.clear();
        for (const auto& p : metadata["parents"])
          if (p.is_string()) file.parents.push_back(p.get<std::string>());
      }
      files_.push_back(file);
      return ok_json(file_json(file));
    }
    return api_error(405, "Method not allowed");
  }
  // Below the collection only GET is served, so updates and deletes get 405 before the file is
  // even looked up.
  if (request.method != "GET") return api_error(405, "Method not allowed");
  const auto it = std::ranges::find_if(files_, [&](const DriveFile& f) { return f.id == path[3]; });
  if (it == files_.end()) return api_error(404, "File not found: " + path[3] + ".", "notFound");
  const bool media = request.query_param("alt") == "media";
  if (path.size() == 4) {
    if (!media) return ok_json(file_json(*it));
    // Docs editor types have no binary content, so alt=media on them gets 403 fileNotDownloadable.
    if (it->mime_type.starts_with("application/vnd.google-apps.")) {
      return api_error(403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                       "fileNotDownloadable");
    }
    FakeResponse answer{.status = 200, .headers = {}, .body = it->content, .content_type = "application/octet-stream"};
    return answer;
  }
  // A fifth segment other than "revisions" is 404.
  if (path[4] != "revisions") return api_error(404, "Not Found");
  if (path.size() == 5) {
    json list = json::array();
    // revisions holds (id, content) pairs; the list reports each one with the file's own mimeType.
    for (const auto& [id, content] : it->revisions) {
      list.push_back(json{{"kind", "drive#revision"}, {"id", id}, {"mimeType", it->mime_type}});
    }
    return ok_json(json{{"kind", "drive#revisionList"}, {"revisions", list}});
  }
  const auto rev = std::ranges::find_if(it->revisions, [&](const auto& r) { return r.first == path[5]; });
  if (rev == it->revisions.end()) return api_error(404, "Revision not found: " + path[5] + ".", "notFound");
  // Without alt=media a revision answers its id only; with it, the revision's stored bytes.
  if (!media) return ok_json(json{{"kind", "drive#revision"}, {"id", rev->first}});
  return FakeResponse{.status = 200, .headers = {}, .body = rev->second, .content_type = "application/octet-stream"};
}

FakeResponse FakeGoogleWorkspace::drive_list(const RecordedRequest& request) {
  // pageSize defaults to 100 and must lie in 1..1000; a value that does not parse as a whole
  // number is 400.
  const auto page_size = request.query_param("pageSize") ? number_param(request, "pageSize") : std::optional<std::size_t>(100);
  if (!page_size || *page_size < 1 || *page_size > 1000) return api_error(400, "Invalid value for pageSize", "invalid");
  std::vector<DriveTerm> terms;
  if (const auto q = request.query_param("q")) {
    auto parsed = parse_drive_query(*q);
    if (!parsed) return api_error(400, "Invalid Value", "invalid");
    terms = std::move(*parsed);
  }
  json list = json::array();
  bool more = false;
  for (const auto& file : files_) {
    // A file is listed only if it meets every term; with no q every file is listed, trashed ones
    // included.
    if (!std::ranges::all_of(terms, [&](const DriveTerm& t) { return matches(file, t); })) continue;
    // One match beyond a full page sets nextPageToken: pageSize 2 with three matching files
    // answers two files and the token.
    if (list.size() == *page_size) {
      more = true;
      break;
    }
    list.push_back(json{{"id", file.id}, {"name", file.name}, {"mimeType", file.mime_type}});
  }
  json answer{{"files", list}};
  if (more) answer["nextPageToken"] = "page-2";
  return ok_json(answer);
}

FakeResponse FakeGoogleWorkspace::drive_upload(const RecordedRequest& request) {
  // Both the initiating POST and each chunk PUT must carry uploadType=resumable.
  if (request.query_param("uploadType") != "resumable") return api_error(400, "Unsupported upload type", "badRequest");
  const auto session_id = request.query_param("upload_id");
  // A POST without upload_id starts a session. It needs JSON metadata with a string name, and
  // parents, when present, must be an array of existing file ids or "root".
  if (request.method == "POST" && !session_id) {
    const auto type = request.header("Content-Type").value_or("");
    if (!type.starts_with("application/json")) return api_error(400, "Metadata must be JSON", "badContent");
    json metadata = json::parse(request.body, nullptr, false);
    if (!metadata.is_object() || !metadata.contains("name") || !metadata["name"].is_string()) {
      return api_error(400, "Invalid metadata", "badRequest");
    }
    if (metadata.contains("parents")) {
      if (!metadata["parents"].is_array()) return api_error(400, "Invalid parents", "badRequest");
      for (const auto& p : metadata["parents"]) {
        const auto parent = std::ranges::find_if(files_, [&](const DriveFile& f) { return p.is_string() && f.id == p; });
        // A non-string parent fails the find and, not being "root", gets 404. So every parent
        // stored in the session is a string by the time the upload completes.
        if (parent == files_.end() && p != "root") return api_error(404, "File not found: parent.", "notFound");
      }
    }
    const std::string id = next_id("session-");
    sessions_[id].metadata = metadata;
    session_order_.push_back(id);
    // The Location header carries the upload_id, and route() lets a PUT to that address through
    // without a token.
    return FakeResponse{.status = 200, .headers = {}, .body = "", .content_type = "text/plain"}.header(
        "Location", server_.base_url() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + id);
  }
  if (request.method != "PUT" || !session_id || !sessions_.contains(*session_id)) {
    return api_error(404, "No such upload session", "notFound");
  }
  auto& session = sessions_[*session_id];
  const std::string range = request.header("Content-Range").value_or("");
  // Every chunk is recorded. Refused ones keep status 400 and add nothing, since received below
  // sums only the 308 chunks.
  UploadChunk chunk{range, request.body.size(), 400};
  const auto refuse = [&](std::string why) {
    session.chunks.push_back(chunk);
    return api_error(400, std::move(why), "badContent");
  };
  // Once the file exists, any further chunk is refused.
  if (session.file_id) return refuse("Upload already complete");
  std::size_t received = 0;
  for (const auto& c : session.chunks)
    if (c.status == 308) received += c.size;

  // "bytes {first}-{last}/{total}" or "bytes */{total}"
  if (!range.starts_with("bytes ")) return refuse("Missing or invalid Content-Range");
  const auto slash = range.find('/');
  if (slash == std::string::npos) return refuse("Invalid Content-Range");
  // span is the text between "bytes " and "/": either "*" or "first-last".
  const std::string span = range.substr(6, slash - 6);
  std::size_t total = 0;
  const std::string total_text = range.substr(slash + 1);
  // from_chars on empty text reports its end as reached, so the empty() check is what rejects
  // "bytes 0-9/".
  if (std::from_chars(total_text.data(), total_text.data() + total_text.size(), total).ptr !=
      total_text.data() + total_text.size() || total_text.empty()) {
    return refuse("Content-Range must state the total length");
  }
  std::size_t first = received, last_plus_one = received;
  if (span == "*") {
    // A "*" range with a body is refused. With an empty body it falls through, and either reports
    // progress or, when everything has arrived, completes the file.
    if (!request.body.empty()) return refuse("Content-Range without bytes, but a body");
  } else {
    const auto dash = span.find('-');
    std::size_t last = 0;
    if (dash == std::string::npos ||
        std::from_chars(span.data(), span.data() + dash, first).ptr != span.data() + dash ||
        std::from_chars(span.data() + dash + 1, span.data() + span.size(), last).ptr != span.data() + span.size() ||
        last < first) {
      return refuse("Invalid Content-Range");
    }
    last_plus_one = last + 1;
    // Chunks must arrive in order with no gap or overlap: after G bytes are held, the next chunk
    // must start at byte G.
    if (first != received) return refuse("Chunk does not start at the next byte expected");
    if (last_plus_one - first != request.body.size()) return refuse("Content-Range does not match the body");
    if (last_plus_one > total) return refuse("Chunk beyond the stated total");
  }
  // A chunk that ends before total is intermediate: its size must be a multiple of
  // kUploadGranularity, and it is answered 308 with the range held so far. With G =
  // kUploadGranularity and a total of 2G+5, "bytes 0-(G-1)" and "bytes G-(2G-1)" get 308, and the
  // 5 bytes "2G-(2G+4)" complete the file.
  if (last_plus_one < total) {
    if ((last_plus_one - first) % kUploadGranularity != 0) {
      return refuse("Chunk size must be a multiple of 262144 bytes unless it is the last");
    }
    chunk.status = 308;
    session.chunks.push_back(chunk);
    session.received += request.body;
    return FakeResponse{.status = 308, .headers = {}, .body = "", .content_type = "text/plain"}.header(
        "Range", "bytes=0-" + std::to_string(last_plus_one - 1));
  }
  DriveFile file;
  file.id = next_id("file-");
  file.name = session.metadata["name"].get<std::string>();
  if (session.metadata.contains("mimeType") && session.metadata["mimeType"].is_string()) {
    file.mime_type = session.metadata["mimeType"];
  }
  // Parents default to "root" and are replaced by the metadata's parents, which the session's
  // start checked.
  file.parents = {"root"};
  if (session.metadata.contains("parents")) {
    file.parents.clear();
    for (const auto& p : session.metadata["parents"]) file.parents.push_back(p.get<std::string>());
  }
  session.received += request.body;
  // The content is the bytes of the accepted chunks, in order, followed by this last one.
  file.content = session.received;
  files_.push_back(file);
  chunk.status = 200;
  session.chunks.push_back(chunk);
  // Setting file_id closes the session to later chunks.
  session.file_id = file.id;
  return ok_json(file_json(file));
}

FakeResponse FakeGoogleWorkspace::gmail(const RecordedRequest& request, const std::vector<std::string>& path) {
  // The import route is POST to exactly seven segments ending in "import", with uploadType=media.
  if (path[0] == "upload") {
    // upload gmail v1 users me messages import
    if (request.method != "POST" || path.size() != 7 || path[6] != "import") return api_error(404, "Not Found");
    if (request.query_param("uploadType") != "media") return api_error(400, "Unsupported upload type", "badRequest");
    // The media type must be exactly message/rfc822, so any parameters make it unsupported.
    if (request.header("Content-Type") != "message/rfc822") {
      return api_error(400, "Media type '" + request.header("Content-Type").value_or("") + "' is not supported.",
                       "badContent");
    }
    if (request.body.empty()) return api_error(400, "Recipient address required", "invalidArgument");
    // Imported bytes are kept apart from messages_, so an import never shows up in a later list or
    // get.
    imported_.push_back(request.body);
    const std::string id = next_id("imported-");
    return ok_json(json{{"id", id}, {"threadId", id}, {"labelIds", json::array({"INBOX"})}});
  }
  if (request.method != "GET") return api_error(405, "Method not allowed");
  if (path.size() == 5) {
    const auto max = request.query_param("maxResults") ? number_param(request, "maxResults") : std::optional<std::size_t>(100);
    // maxResults defaults to 100 and may be 0, which lists nothing; above 500 it is 400.
    if (!max || *max > 500) return api_error(400, "Invalid maxResults", "invalidArgument");
    bool trash = false;
    std::string after, before;
    if (const auto q = request.query_param("q")) {
      std::string_view rest = *q;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        const auto term = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        if (term.empty()) continue;
        // in:trash switches the list to trashed messages only; without it, trashed messages are
        // left out.
        if (term == "in:trash") {
          trash = true;
        } else if (term.starts_with("after:") && gmail_date(term.substr(6))) {
          after = *gmail_date(term.substr(6));
        } else if (term.starts_with("before:") && gmail_date(term.substr(7))) {
          before = *gmail_date(term.substr(7));
        } else {
          return api_error(400, "Invalid search term " + std::string(term), "invalidArgument");
        }
      }
    }
    json list = json::array();
    for (const auto& m : messages_) {
      // Both date bounds are exclusive text comparisons between the stored date and the normalised
      // "YYYY-MM-DD".
      if (m.trash != trash || (!after.empty() && m.date <= after) || (!before.empty() && m.date >= before)) continue;
      if (list.size() == *max) break;
      list.push_back(json{{"id", m.id}, {"threadId", m.id}});
    }
    // resultSizeEstimate is the number returned, and "messages" is omitted when there are none.
    json answer{{"resultSizeEstimate", list.size()}};
    if (!list.empty()) answer["messages"] = list;
    return ok_json(answer);
  }
  // A single message is messages/{id}; deeper paths are 404.
  if (path.size() != 6) return api_error(404, "Not Found");
  const auto it = std::ranges::find_if(messages_, [&](const Message& m) { return m.id == path[5]; });
  if (it == messages_.end()) return api_error(404, "Requested entity was not found.", "notFound");
  json answer{{"id", it->id}, {"threadId", it->id}, {"labelIds", json::array({it->trash ? "TRASH" : "INBOX"})},
              {"sizeEstimate", it->bytes.size()}};
  // format=raw gives the stored bytes base64url-encoded; any other format gives only a payload
  // stub with no body.
  if (request.query_param("format") == "raw") {
    std::string raw = base64url_encode(it->bytes);
    if (pad_raw_)
      while (raw.size() % 4 != 0) raw.push_back('=');
    answer["raw"] = raw;
  } else {
    answer["payload"] = json{{"mimeType", "message/rfc822"}};
  }
  return ok_json(answer);
}

FakeResponse FakeGoogleWorkspace::calendar(const RecordedRequest& request, const std::vector<std::string>& path) {
  // calendar v3 calendars primary events [id]
  if (path.size() < 5 || path[3] != "primary" || path[4] != "events") return api_error(404, "Not Found", "notFound");
  if (path.size() == 5 && request.method == "GET") {
    const auto max = request.query_param("maxResults") ? number_param(request, "maxResults") : std::optional<std::size_t>(250);
    // maxResults defaults to 250 and must lie in 1..2500.
    if (!max || *max < 1 || *max > 2500) return api_error(400, "Invalid maxResults", "invalid");
    const auto min_time = request.query_param("timeMin");
    const auto max_time = request.query_param("timeMax");
    if ((min_time && !is_rfc3339(*min_time)) || (max_time && !is_rfc3339(*max_time))) {
      return api_error(400, "Bad Request", "badRequest");
    }
    json items = json::array();
    for (const auto& e : events_) {
      // An event is kept when it ends after timeMin and starts before timeMax, both compared as
      // text. An event with no end is therefore dropped once timeMin is given.
      if (min_time && event_time(e, "end") <= *min_time) continue;
      if (max_time && event_time(e, "start") >= *max_time) continue;
      if (items.size() == *max) break;
      items.push_back(e);
    }
    return ok_json(json{{"kind", "calendar#events"}, {"items", items}});
  }
  if (path.size() == 5 && request.method == "POST") {
    if (!request.header("Content-Type").value_or("").starts_with("application/json")) {
      return api_error(400, "Unsupported content type", "badContent");
    }
    json event = json::parse(request.body, nullptr, false);
    if (!event.is_object()) return api_error(400, "Bad Request", "badRequest");
    if (!event.contains("start") || !event.contains("end")) return api_error(400, "Missing end time.", "required");
    // The stored copy is the body as sent, before id and etag are added. It does not join events_,
    // so a later GET of the new id is 404.
    inserted_events_.push_back(event);
    event["id"] = next_id("event-");
    event["etag"] = "\"1\"";
    return ok_json(event);
  }
  if (path.size() == 6 && request.method == "GET") {
    const auto it = std::ranges::find_if(events_, [&](const json& e) { return e.value("id", "") == path[5]; });
    if (it == events_.end()) return api_error(404, "Not Found", "notFound");
    return ok_json(*it);
  }
  return api_error(405, "Method not allowed");
}

FakeResponse FakeGoogleWorkspace::people(const RecordedRequest& request, const std::vector<std::string>& path) {
  // createContact is the single segment "people:createContact" after v1, and only POST reaches it.
  if (path.size() == 2 && path[1] == "people:createContact" && request.method == "POST") {
    if (!request.header("Content-Type").value_or("").starts_with("application/json")) {
      return api_error(400, "Unsupported content type", "badContent");
    }
    json person = json::parse(request.body, nullptr, false);
    if (!person.is_object()) return api_error(400, "Invalid JSON payload received.", "badRequest");
    created_contacts_.push_back(person);
    // The resource name comes from the shared counter: "people/c4" when three ids were handed out
    // before.
    person["resourceName"] = next_id("people/c");
    return ok_json(person);
  }
  // Every other route is a GET under v1/people and needs a personFields mask.
  if (path.size() < 3 || path[1] != "people" || request.method != "GET") return api_error(404, "Not Found");
  if (!request.query_param("personFields")) {
    return api_error(400, "personFields mask is required. Please specify one or more valid paths.", "invalidArgument");
  }
  // pageSize defaults to 100 and must lie in 1..1000; totalPeople counts every contact, not only
  // the page.
  if (path.size() == 4 && path[2] == "me" && path[3] == "connections") {
    const auto size = request.query_param("pageSize") ? number_param(request, "pageSize") : std::optional<std::size_t>(100);
    if (!size || *size < 1 || *size > 1000) return api_error(400, "Invalid pageSize", "invalidArgument");
    json list = json::array();
    for (const auto& c : contacts_) {
      if (list.size() == *size) break;
      list.push_back(c);
    }
    return ok_json(json{{"connections", list}, {"totalPeople", contacts_.size()}});
  }
  if (path.size() != 3) return api_error(404, "Not Found");
  // The third segment is matched against resourceName with its "people/" prefix removed.
  const auto it = std::ranges::find_if(contacts_, [&](const json& c) { return c.value("resourceName", "") == "people/" + path[2]; });
  if (it == contacts_.end()) return api_error(404, "Requested entity was not found.", "notFound");
  return ok_json(*it);
}

FakeResponse FakeGoogleWorkspace::tasks(const RecordedRequest& request, const std::vector<std::string>& path) {
  // tasks v1 users @me lists | tasks v1 lists {list} tasks [task]
  if (path.size() == 5 && path[2] == "users" && path[3] == "@me" && path[4] == "lists" && request.method == "GET") {
    // The list of task lists returns every list in insertion order, with no paging.
    json items = json::array();
    for (const auto& [id, title] : task_lists_) items.push_back(json{{"kind", "tasks#taskList"}, {"id", id}, {"title", title}});
    return ok_json(json{{"kind", "tasks#taskLists"}, {"items", items}});
  }
  if (path.size() < 5 || path[2] != "lists" || path[4] != "tasks") return api_error(404, "Not Found");
  std::string list = path[3];
  // "@default" names the first list added; with no lists it stays unmatched, and the request is
  // 404.
  if (list == "@default" && !task_lists_.empty()) list = task_lists_.front().first;
  if (std::ranges::find_if(task_lists_, [&](const auto& l) { return l.first == list; }) == task_lists_.end()) {
    return api_error(404, "Task list not found.", "notFound");
  }
  if (path.size() == 5 && request.method == "GET") {
    const auto max = request.query_param("maxResults") ? number_param(request, "maxResults") : std::optional<std::size_t>(20);
    // maxResults defaults to 20 and must lie in 1..100.
    if (!max || *max < 1 || *max > 100) return api_error(400, "Invalid maxResults", "invalid");
    json items = json::array();
    for (const auto& [l, t] : tasks_) {
      if (l != list) continue;
      if (items.size() == *max) break;
      items.push_back(t);
    }
    return ok_json(json{{"kind", "tasks#tasks"}, {"items", items}});
  }
  if (path.size() == 5 && request.method == "POST") {
    if (!request.header("Content-Type").value_or("").starts_with("application/json")) {
      return api_error(400, "Unsupported content type", "badContent");
    }
    json task = json::parse(request.body, nullptr, false);
    if (!task.is_object()) return api_error(400, "Invalid JSON payload received.", "badRequest");
    // The body is kept with its resolved list id, before the id is set. It does not join tasks_,
    // so it cannot be read back through the API.
    inserted_tasks_.emplace_back(list, task);
    task["id"] = next_id("task-");
    return ok_json(task);
  }
  if (path.size() == 6 && request.method == "GET") {
    for (const auto& [l, t] : tasks_) {
      // A task is found only in its own list, by its "id" field.
      if (l == list && t.value("id", "") == path[5]) return ok_json(t);
    }
    return api_error(404, "Task not found.", "notFound");
  }
  return api_error(405, "Method not allowed");
}

}  // namespace plumeroute::fakes
