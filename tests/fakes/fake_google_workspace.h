#pragma once
// A fake of the Google Workspace APIs a user's data lives in: Drive v3, Gmail v1, Calendar v3,
// People v1 and Tasks v1, on one FakeHttpServer (point every Google base address at
// base_url(); settings() does that). Every request but an upload session's chunks (whose
// address is their authorisation) must carry "Authorization: Bearer {token}"; anything else is
// answered 401 with Google's JSON error, as the services do.
//
// What it holds to, as the real services do:
//   - Drive: files.list with pageSize (1-1000), a `q` of " and "-joined terms (name, mimeType,
//     modifiedTime comparisons, "'{id}' in parents", trashed; a backslash escapes a quote or a
//     backslash inside a quoted value; any other term is a 400); files.get with alt=media (a
//     folder's media is 403 fileNotDownloadable); revisions.list and a revision's media;
//     files.create of metadata (folders); resumable uploads: POST "/upload/drive/v3/files?uploadType=resumable" with the
//     JSON metadata opens a session whose address comes back in Location; each PUT states
//     "Content-Range: bytes {first}-{last}/{total}" ("bytes */{total}" for an empty file),
//     starts at the next byte expected, matches its body length, and is a multiple of 262,144
//     bytes unless it is the last; intermediate chunks are answered 308 with
//     "Range: bytes=0-{last}", the last one 200 with the new file.
//   - Gmail: messages.list with maxResults and a `q` of "in:trash", "after:" and "before:"
//     terms (trash is left out unless asked for; "messages" is absent when nothing matches);
//     messages.get with format=raw (the message base64url-encoded in `raw`); messages.import
//     with uploadType=media and the message as "message/rfc822".
//   - Calendar: events.list of "primary" with maxResults and RFC 3339 timeMin/timeMax (a
//     malformed bound is a 400); events.get; events.insert of a JSON object.
//   - People: connections with pageSize and the required personFields; people.get;
//     people:createContact.
//   - Tasks: the user's lists, a list's tasks, one task, tasks.insert ("@default" is the
//     first list).
// Ids in paths are read one segment at a time, percent-decoded.
//
// Tests add fixtures with the add_* calls, script any other answer through server().on(), and
// read back every request and everything written. Thread-safe.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "fakes/http_fake.h"

namespace plumeroute::fakes {

class FakeGoogleWorkspace {
 public:
  using json = nlohmann::ordered_json;
  static constexpr std::size_t kUploadGranularity = 262'144;
  static constexpr const char* kFolderType = "application/vnd.google-apps.folder";

  explicit FakeGoogleWorkspace(std::string access_token = "ya29.workspace-token");

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] FakeHttpServer& server() { return server_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // `base` with every Google API base address pointed at this fake.
  [[nodiscard]] Settings settings(const Settings& base = Settings{}) const;

  // Google's JSON error body with this status.
  [[nodiscard]] static FakeResponse api_error(int status, std::string message, std::string reason = "");

  // ---- Drive
  struct DriveFile {
    std::string id;  // made up when empty
    std::string name;
    std::string mime_type = "application/octet-stream";
    std::vector<std::string> parents{"root"};
    std::string modified_time = "2024-06-01T10:00:00.000Z";
    std::string content;
    std::vector<std::pair<std::string, std::string>> revisions;  // id, content
    bool trashed = false;
  };
  // Returns the file's id.
  std::string add_file(DriveFile file);
  [[nodiscard]] std::vector<DriveFile> files() const;
  // The files whose parents hold `folder_id`.
  [[nodiscard]] std::vector<DriveFile> files_in(const std::string& folder_id) const;

  // One PUT of a resumable upload session, as received.
  struct UploadChunk {
    std::string content_range;
    std::size_t size = 0;
    int status = 0;
  };
  struct UploadSession {
    json metadata;
    std::vector<UploadChunk> chunks;
    std::string received;  // the bytes of the chunks accepted so far
    std::optional<std::string> file_id;  // once complete
  };
  [[nodiscard]] std::vector<UploadSession> upload_sessions() const;

  // ---- Gmail. `date` is the message's year-month-day ("2024-06-01").
  void add_message(std::string id, std::string bytes, std::string date = "2024-06-01", bool trash = false);
  // Pad `raw` with "=" as base64 allows (Gmail leaves padding out of some answers, not others).
  void set_raw_padding(bool padded);
  [[nodiscard]] std::vector<std::string> imported_messages() const;

  // ---- Calendar, People, Tasks: objects in the API's own form (with "id" / "resourceName").
  void add_event(json event);
  void add_contact(json person);
  void add_task_list(std::string id, std::string title);
  void add_task(const std::string& list_id, json task);
  [[nodiscard]] std::vector<json> inserted_events() const;
  [[nodiscard]] std::vector<json> created_contacts() const;
  // Tasks inserted, with the list they went to.
  [[nodiscard]] std::vector<std::pair<std::string, json>> inserted_tasks() const;

 private:
  FakeResponse route(const RecordedRequest& request);
  FakeResponse drive(const RecordedRequest& request, const std::vector<std::string>& path);
  FakeResponse drive_list(const RecordedRequest& request);
  FakeResponse drive_upload(const RecordedRequest& request);
  FakeResponse gmail(const RecordedRequest& request, const std::vector<std::string>& path);
  FakeResponse calendar(const RecordedRequest& request, const std::vector<std::string>& path);
  FakeResponse people(const RecordedRequest& request, const std::vector<std::string>& path);
  FakeResponse tasks(const RecordedRequest& request, const std::vector<std::string>& path);
  std::string next_id(const char* prefix);

  std::string token_;
  mutable std::mutex mutex_;
  std::size_t ids_ = 0;
  std::vector<DriveFile> files_;
  std::map<std::string, UploadSession> sessions_;
  std::vector<std::string> session_order_;
  struct Message {
    std::string id;
    std::string bytes;
    std::string date;
    bool trash = false;
  };
  std::vector<Message> messages_;
  bool pad_raw_ = false;
  std::vector<std::string> imported_;
  std::vector<json> events_;
  std::vector<json> contacts_;
  std::vector<std::pair<std::string, std::string>> task_lists_;
  std::vector<std::pair<std::string, json>> tasks_;
  std::vector<json> inserted_events_;
  std::vector<json> created_contacts_;
  std::vector<std::pair<std::string, json>> inserted_tasks_;
  FakeHttpServer server_;  // last: stops before the state its handlers use goes away
};

}  // namespace plumeroute::fakes
