#pragma once
// What every platform connector shares: the listed item, the per-user selection, the Microsoft
// sign-in state and wait-until deadline shared by a migration's requests, the byte stream that
// carries one item from a source to a destination, the two connector interfaces, and the
// file-name cleaner.
//
// Every operation here blocks its calling thread (a transfer task is a std::thread); none starts
// a thread of its own. Failures come back as an error text; no exception leaves a connector.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"

namespace plumeroute {

// One listed item. `id` is the connector's handle that open_item and the uploaders parse: for
// the Microsoft 365 and Google Workspace connectors a kind, "::", then the service's id(s)
// ("file::{id}", "task::{list id}::{task id}"); for Exchange, Zimbra and Domino the service's
// own id unchanged.
struct MigrationItem {
  std::string name;  // display or file name, as the connector built it
  std::string id;
  // Extra facts; may be empty. Keys written by listings: "item_type", "folder", "list_id",
  // "mimeType". Only the IMAP destination reads one ("folder").
  std::map<std::string, std::string> metadata;

  friend bool operator==(const MigrationItem&, const MigrationItem&) = default;
};

// What one user's migration covers. Date bounds are year-month-day texts ("2024-01-31"), not
// validated here; empty means no bound. Each connector record holds its own copy.
struct WorkloadFilter {
  std::string resource_type;  // what the Microsoft 365 connector lists: "user", "group", "team", "site"
  bool email_enabled = false;
  std::string email_from;
  std::string email_to;
  bool document_enabled = false;
  std::string document_from;
  std::string document_to;
  bool calendar_enabled = false;
  std::string calendar_from;
  std::string calendar_to;
  bool contact_enabled = false;
  bool task_enabled = false;
  bool migrate_versions = false;  // also list earlier versions of files
  bool migrate_deleted = false;   // also list deleted mail

  // resource_type "user", every text empty, every switch off.
  [[nodiscard]] static WorkloadFilter make_default();

  friend bool operator==(const WorkloadFilter&, const WorkloadFilter&) = default;
};

// An independent copy of every field.
[[nodiscard]] WorkloadFilter clone_workload_filter(const WorkloadFilter& filter);

// One side's Microsoft sign-in state.
struct M365AuthState {
  std::string access_token;   // bearer token of every Microsoft Graph request of this side
  std::string refresh_token;  // exchanged for a new access token after an HTTP 401
  std::string client_id;
  std::string client_secret;
  std::string tenant_id;      // inserted into the token endpoint's path
  std::string platform;       // "sharepoint" selects the wider scope of a refresh

  friend bool operator==(const M365AuthState&, const M365AuthState&) = default;
};

// The shared block around one side's M365AuthState. Created once per migration side and held by
// every Microsoft 365 connector of that side. Readers take the shared lock only long enough to
// copy what they need; the writer (a token refresh) takes the exclusive lock only to store the
// new tokens. Never hold either lock across a request, a sleep or another lock.
struct SharedM365AuthState {
  mutable std::shared_mutex mutex;
  M365AuthState state;

  // A copy of the state, taken under the shared lock.
  [[nodiscard]] M365AuthState snapshot() const;
};
using M365AuthHandle = std::shared_ptr<SharedM365AuthState>;

[[nodiscard]] M365AuthHandle make_m365_auth_state(M365AuthState state);

// The Microsoft 365 wait-until deadline of one migration, shared by every Microsoft 365
// connector of both sides: empty at first, only ever moved forward. Same locking rules as
// SharedM365AuthState.
struct ThrottleDeadline {
  mutable std::shared_mutex mutex;
  std::optional<Clock::MonotonicTime> until;

  // The deadline, read under the shared lock.
  [[nodiscard]] std::optional<Clock::MonotonicTime> read() const;
  // Stores `candidate` under the exclusive lock unless the stored deadline is later; returns
  // the deadline in force afterwards.
  Clock::MonotonicTime extend_to(Clock::MonotonicTime candidate);
};
using ThrottleDeadlineHandle = std::shared_ptr<ThrottleDeadline>;

[[nodiscard]] ThrottleDeadlineHandle make_throttle_deadline();

// One chunk of an item's content: immutable bytes (std::string as a byte buffer, not text),
// shared so that it passes from source to destination without a copy.
using Chunk = std::shared_ptr<const std::string>;

[[nodiscard]] Chunk make_chunk(std::string bytes);

// A pull stream of one item's content, owned by whoever holds it and released with it.
// Not thread-safe: one consumer at a time.
class ByteStream {
 public:
  // A chunk, or std::nullopt once the stream has ended, or the producer's error text.
  using Next = std::expected<std::optional<Chunk>, std::string>;

  virtual ~ByteStream() = default;

  // Blocks until the next element is there. After the end or an error, keeps returning the end.
  [[nodiscard]] virtual Next next_chunk() = 0;
  // Lower bound and optional upper bound of the number of elements still to come.
  [[nodiscard]] virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const = 0;
};

// A stream over bytes already held in memory: each chunk is handed out once, in order, then the
// end. Never waits and never fails. Built from one buffer it is the one-chunk stream with which
// the transfer loop hands a message it holds to a destination.
class MemoryByteStream final : public ByteStream {
 public:
  explicit MemoryByteStream(std::string bytes);
  explicit MemoryByteStream(std::vector<Chunk> chunks);

  [[nodiscard]] Next next_chunk() override;
  [[nodiscard]] std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override;

 private:
  std::vector<Chunk> chunks_;
  std::size_t next_ = 0;
};

[[nodiscard]] std::unique_ptr<ByteStream> make_memory_stream(std::string bytes);

// The body of an answer sent with `stream_response` as a ByteStream: each piece becomes a chunk
// without a copy, as it arrives; a transfer that fails midway ends the stream with the HTTP
// client's error text. Dropping the stream cancels the transfer.
[[nodiscard]] std::unique_ptr<ByteStream> make_http_body_stream(std::shared_ptr<HttpResponseStream> body);

// Pulls the stream to its end and returns every chunk joined in order, or the stream's first
// error (no later chunk is read after an error).
[[nodiscard]] std::expected<std::string, std::string> read_all(ByteStream& stream);

// What a listing found. An answer that breaks off (cut short, malformed, nested too deep) still
// gives the items read before the fault, and `cut_short` says why the list is incomplete: the
// caller must not take such a list for the whole source.
struct Listing {
  std::vector<MigrationItem> items;
  std::optional<std::string> cut_short;  // the fault that ended the reading; nothing when complete

  friend bool operator==(const Listing&, const Listing&) = default;
};

// A platform that lists a user's items and opens one of them.
class SourceConnector {
 public:
  virtual ~SourceConnector() = default;

  // The items of the user the connector was built for, or the error that left none. `skip_folders`
  // is accepted and ignored by every implementation.
  [[nodiscard]] virtual std::expected<Listing, std::string> list_items(
      const std::vector<std::string>& skip_folders) = 0;
  // One item's content, by its listed id.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ByteStream>, std::string> open_item(
      const std::string& item_id) = 0;
};

// A platform that stores one item.
class DestinationConnector {
 public:
  virtual ~DestinationConnector() = default;

  // Stores the item's content, consuming the stream. `conflict_mode` is "skip", "overwrite" or
  // "keepBoth"; only the Microsoft 365 connector acts on it. Returns the connector's success
  // text (the caller does not compare it) or the error of the failing step.
  [[nodiscard]] virtual std::expected<std::string, std::string> upload_item(
      const MigrationItem& item, std::unique_ptr<ByteStream> content, const std::string& conflict_mode) = 0;

  // The destination's refusal of the connector's credentials, once one came: every later upload
  // would be refused the same way, so a caller stops offering them. Nothing until then, and
  // always nothing for a platform that tells no refusal apart.
  [[nodiscard]] virtual std::optional<std::string> refused_sign_in() const { return std::nullopt; }
};

// Makes a name usable as a file name: each of " # % & * / : < > ? \ { | } ~ becomes "_"
// (per Unicode scalar value; other characters, non-ASCII ones included, stay), leading and
// trailing full stops and spaces are removed, and an empty result becomes "Untitled_Item".
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

}  // namespace plumeroute
