#pragma once
// The Microsoft 365 connector: Microsoft Graph v1.0 for one user, group, team or site.
//
//   - send_request: every Graph request of the connector. Waits for the migration's wait-until
//     deadline, puts the side's current access token on the request, refreshes the side's
//     tokens once on HTTP 401, and moves the shared deadline forward on HTTP 429.
//   - list_items: the items of the user (files and versions, mail, deleted mail, events,
//     contacts, To Do tasks), group (files, threads), team (channel messages) or site (files of
//     every document library). One page per list; a failed request only leaves its items out.
//   - upload_item: one item into OneDrive, a group or site drive (upload session, or one PUT for
//     empty content), or as a message, event, contact, task, channel message or group thread.
//
// Everything blocks the calling thread (the per-user transfer task); nothing is started in the
// background. Log target "m365_stream".

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/settings.h"

#include <nlohmann/json.hpp>

namespace plumeroute {

class M365Stream final : public DestinationConnector {
 public:
  // Upload-session fragments: 12 x 320 KiB. Graph requires multiples of 320 KiB.
  static constexpr std::uint64_t kFragmentSize = 3'932'160;
  // 429 answers one call waits out before it gives up (the sixth is an error).
  static constexpr int kMaxThrottleRetries = 5;

  // `auth` and `throttle_until` are shared with every other connector of the same side and
  // migration (not copied). `user` is the user, group, team or site id put into request paths.
  // `settings` gives the identity platform and Graph base addresses; `clock` serves every wait
  // (the deadline, the HTTP layers). The HTTP client comes from build_http_client. The
  // filter starts as WorkloadFilter::make_default(); a source replaces it before listing.
  M365Stream(M365AuthHandle auth, std::string user, ThrottleDeadlineHandle throttle_until, const Settings& settings,
             std::shared_ptr<Clock> clock);
  // The same with a client of the caller's choosing (tests that must see every 401 and 429
  // themselves pass one without the retry and throttle layers).
  M365Stream(M365AuthHandle auth, std::string user, ThrottleDeadlineHandle throttle_until, const Settings& settings,
             std::shared_ptr<Clock> clock, HttpClient client);

  // How send_request authorises a request.
  enum class Authorization {
    bearer,  // the side's access token; a 401 triggers one token refresh
    none,    // nothing added (upload-session fragments, whose URL carries the authorisation)
  };

  // Sends one request (its URL absolute). Returns the answer for every status but 401 and 429,
  // which it handles: on 401 it refreshes the side's tokens (unless another connector already
  // did) and sends again; a 401 after its own refresh is returned as the answer. On 429 it sets
  // the shared deadline (Retry-After, else 1, 2, 4, 8, 16 s) and sends again, failing with
  // "Max retries exceeded for HTTP 429" on the sixth. Errors: the HTTP client's text,
  // "Cannot clone request for retry", "Automatic token refresh failed: HTTP {status}".
  [[nodiscard]] std::expected<HttpResponse, std::string> send_request(const HttpRequest& request,
                                                                      Authorization authorization = Authorization::bearer);

  // The items the filter selects (see above). Never fails; `skip_folders` is ignored.
  [[nodiscard]] std::vector<MigrationItem> list_items(const std::vector<std::string>& skip_folders);

  // Writes one item by the kind prefix of its id; returns "Success" or the failing step's error.
  // `conflict_mode`: "keepBoth" renames, "overwrite" replaces, anything else fails on a clash.
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;

  // Graph base followed by "/v1.0/" (what the connector's relative paths are appended to).
  [[nodiscard]] const std::string& graph_root() const { return graph_root_; }

  HttpClient client;
  M365AuthHandle auth;
  std::string user;
  ThrottleDeadlineHandle throttle_until;
  WorkloadFilter filter = WorkloadFilter::make_default();

 private:
  // Redeems the refresh token of `current` and stores the new tokens under the write lock.
  // Called with no lock held.
  [[nodiscard]] std::expected<void, std::string> refresh_tokens(const M365AuthState& current);
  // The "value" array of a GET relative to graph_root(); nullopt for any failure.
  [[nodiscard]] std::optional<nlohmann::json> get_json(const std::string& relative_target);

  std::shared_ptr<Clock> clock_;
  std::string login_base_;
  std::string graph_root_;
};

}  // namespace plumeroute
