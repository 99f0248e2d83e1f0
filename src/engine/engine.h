#pragma once
// The migration engine: a start from the window (start_migration) or from the stored schedule
// (auto_resume_schedule) goes through start_engine, which prepares the run's shared objects and
// spawns the run task on a thread of its own. The run task waits for the scheduled time when
// there is one, runs one user task (a thread) per mapped user under the concurrency limit,
// leaves the dated report copy and the trace in the working directory and emits "completed".
//
// Everything that touches the world goes through the AppContext (events, files, settings,
// time) and the ConnectorFactory (every connection to a service).

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector.h"
#include "core/app_context.h"
#include "core/credential_map.h"
#include "core/records.h"
#include "engine/connector_factory.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/state_db.h"

namespace plumeroute {

// A start request, as start_migration decodes it or auto_resume_schedule reads it back.
struct StartRequest {
  std::string migration_id;  // may be empty: the run then gets a generated "mig_{seconds}" id
  std::string source;        // platform names, compared exactly
  std::string destination;
  CredentialMap source_creds;
  CredentialMap dest_creds;
  nlohmann::json workloads;
  nlohmann::json advanced_options;
  std::vector<UserMap> mapped_users;
  std::optional<bool> audit_mode;
};

// Objects of one run, shared by the run task and its user tasks and released with the last.
// Lock order: done_items, then (while it is held) total_items briefly, then the report's lock
// (held through the row and the state record). trace and the migration control are only ever
// taken alone.
struct RunObjects {
  std::string run_id;
  std::shared_ptr<RunControl> control;  // the run's cancel and pause flags, and its item admission
  std::ptrdiff_t permits = 6;
  std::counting_semaphore<1024> concurrency_limit{0};

  std::mutex total_mutex;
  std::uint64_t total_items = 0;
  std::mutex done_mutex;
  std::uint32_t done_items = 0;

  ThrottleDeadlineHandle throttle_until;
  M365AuthHandle source_auth;
  M365AuthHandle dest_auth;

  std::unique_ptr<StateDatabase> dedup_store;  // open for every run: without it the start is refused
  std::unique_ptr<ItemReport> report_file;  // open for every run, like the state database

  std::mutex trace_mutex;
  std::string trace_buffer;
};

// What the run task hands on from the request (plain values, copied per user task).
struct RunPlan {
  std::string source;
  std::string destination;
  CredentialMap source_creds;
  CredentialMap dest_creds;
  nlohmann::json workloads;
  nlohmann::json advanced_options;
  std::vector<UserMap> mapped_users;
  std::string schedule_time;
  bool scheduling = false;
  bool trace = true;
  bool audit = false;
};

// One item of a user's transfer list.
struct TransferItem {
  std::string name;         // the report's FileName
  std::string id;           // the report's ItemID and the de-duplication key's second half;
                            // for an IMAP item the message's bytes as the server sent them
  std::string stream_kind;  // "m365_stream", "ews_stream", "gsuite_api", "zimbra_stream",
                            // "notes_stream", "imap_stream" or "simulated"
};

// Everything one user task needs; owned by the task.
struct UserTask {
  AppContext app;
  std::shared_ptr<ConnectorFactory> factory;
  std::shared_ptr<RunObjects> run;
  UserMap user;
  std::string source;
  std::string destination;
  CredentialMap source_creds;
  CredentialMap dest_creds;
  nlohmann::json workloads;
  UserOptions options;
  bool audit = false;
};

// Builds the user's WorkloadFilter from the request's workloads (with the older "users" group
// as a fallback) and the per-user switches.
[[nodiscard]] WorkloadFilter build_workload_filter(const nlohmann::json& workloads, const std::string& resource_type,
                                                   bool migrate_versions, bool migrate_deleted);

// "2020-01-05" -> "05-Jan-2020"; any other text unchanged.
[[nodiscard]] std::string to_imap_date(std::string_view date);
// The exclusive upper bound of a search whose last day is `to`: the day after, as an IMAP date
// ("2020-01-05" -> "06-Jan-2020"); any other text unchanged.
[[nodiscard]] std::string imap_before_bound(std::string_view to);

// Reads at most ten messages of "INBOX", "Sent" and "Drafts" of the task's user; never fails.
void read_imap_source(const UserTask& task, const WorkloadFilter& filter, std::vector<TransferItem>& items);

// The per-user task: listing, handlers, the item loop and its bookkeeping. Returns when the
// list is done or the migration was cancelled.
void migrate_user(const UserTask& task);

// One run: cycles of (reset, wait for the schedule, transfer, finish) until it ends.
void run_migration_task(const AppContext& app, std::shared_ptr<ConnectorFactory> factory,
                        std::shared_ptr<RunObjects> run, RunPlan plan);

// Prepares a run and spawns its task on a detached thread. The returned future becomes ready
// when the run task has ended and released the run's objects (a recurring schedule never
// ends); callers other than tests drop it. Errors: an id that is not a safe file name, an id
// that is running already, a state database that does not open (damaged, or held by another
// process), or an item report that opens in neither mode. A refused start stores no request.
[[nodiscard]] std::expected<std::shared_future<void>, std::string> launch_engine(
    const AppContext& app, std::shared_ptr<ConnectorFactory> factory, StartRequest request);

[[nodiscard]] std::expected<void, std::string> start_engine(const AppContext& app,
                                                            std::shared_ptr<ConnectorFactory> factory,
                                                            StartRequest request);

// The window's command: start_engine with the decoded arguments.
[[nodiscard]] std::expected<void, std::string> start_migration(const AppContext& app,
                                                               std::shared_ptr<ConnectorFactory> factory,
                                                               StartRequest request);

// Reads "schedule_config.json" and, when scheduling is on in it, starts it again. Silent when
// there is nothing to resume. The future (when a run was launched) is for tests.
std::optional<std::shared_future<void>> auto_resume_schedule(const AppContext& app,
                                                             std::shared_ptr<ConnectorFactory> factory);

// Sends one "migration-log" line; a failure to emit is ignored.
void emit_log_line(const AppContext& app, std::string_view line);

}  // namespace plumeroute
