#pragma once
// The Google Workspace connector: Drive v3, Gmail v1, Calendar v3, People v1 and Tasks v1 for
// the holder of one OAuth access token.
//
//   - list_items: Drive files (and their revisions), Gmail messages (and the trash), events of
//     the primary calendar, contacts and tasks, as the filter selects. One page per list; a
//     failed request only leaves its own items out, and logs one warning naming the API.
//   - open_item: one item's content as a ByteStream. Drive media (and a revision's media),
//     events, contacts and tasks stream the service's answer as it arrives; a Gmail message is
//     the RFC 822 message decoded from the answer's `raw`.
//   - upload_item: a Drive file into the folder "Migration" of the user's My Drive (resumable
//     upload session), a message by Gmail's import, an event, a contact or a task as JSON.
//
// Everything blocks the calling thread (the per-user transfer task); only a streamed answer's
// transfer runs on a thread of the HTTP client. Log target "gsuite_stream".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/settings.h"

#include <nlohmann/json.hpp>

namespace plumeroute {

class GsuiteStream final : public SourceConnector, public DestinationConnector {
 public:
  // Chunks of a Drive resumable upload: 32 x 256 KiB. Drive requires multiples of 256 KiB for
  // every chunk but the last.
  static constexpr std::uint64_t kUploadChunkSize = 32 * 262'144;
  // Items asked of each list (no paging).
  static constexpr int kPageSize = 100;

  // `access_token` goes as a bearer token on every request; `user` names the user in log lines
  // only. `settings` gives the Drive (and Calendar), Gmail, People and Tasks base addresses;
  // `clock` serves the HTTP layers' waits. The HTTP client comes from build_http_client. The
  // filter starts as WorkloadFilter::make_default(); a source replaces it before listing.
  GsuiteStream(std::string access_token, std::string user, const Settings& settings, std::shared_ptr<Clock> clock);
  // The same with a client of the caller's choosing.
  GsuiteStream(std::string access_token, std::string user, const Settings& settings, HttpClient client);

  // The items the filter selects. Never fails; `skip_folders` is ignored.
  [[nodiscard]] std::expected<Listing, std::string> list_items(const std::vector<std::string>& skip_folders) override;

  // The item's content by its listed id ("kind::rest"). Errors: "Invalid task ID format",
  // "Invalid file version ID format", "Google API error: {status}", a Gmail answer without a
  // usable raw message (naming the message), or the HTTP client's text.
  [[nodiscard]] std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string& item_id) override;

  // Writes one item by the kind of its id: "GSuite_Success" for a Drive file, "Success" for the
  // others. Errors: "Upload failed: {body}", "Unknown item type", "Failed to parse JSON for
  // GSuite non-file item", the stream's own error, or the HTTP client's text. The conflict mode
  // is ignored.
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;

  HttpClient client;
  std::string access_token;
  std::string user;
  WorkloadFilter filter = WorkloadFilter::make_default();

 private:
  // The answer's JSON object for a listing GET; nullopt (after one warning naming `api`) when
  // the request failed, the status is not 2xx or the body is not JSON.
  [[nodiscard]] std::optional<nlohmann::json> list_json(std::string_view api, const std::string& url);
  [[nodiscard]] HttpRequest authorized(std::string method, std::string url) const;
  // The id of the folder "Migration" in My Drive, made when absent; looked up once.
  [[nodiscard]] std::expected<std::string, std::string> migration_folder();
  [[nodiscard]] std::expected<std::string, std::string> upload_drive_file(const MigrationItem& item, ByteStream& content);

  std::string drive_base_;
  std::string gmail_base_;
  std::string people_base_;
  std::string tasks_base_;
  std::optional<std::string> migration_folder_;
};

}  // namespace plumeroute
