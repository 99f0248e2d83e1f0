// Starting a run (from the window or the stored schedule) and resuming the stored schedule.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/config_cipher.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/utf8.h"
#include "engine/credential_values.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace plumeroute {

namespace {

constexpr std::string_view kTarget = "engine";
constexpr std::string_view kScheduleFile = "schedule_config.json";

// A key list as the header shows it: ["host", "port"], each key quoted as error texts quote
// it; never a value.
std::string quoted_keys(const CredentialMap& map) {
  std::string out = "[";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += quote_for_message(key);
  }
  out += "]";
  return out;
}

std::optional<CredentialMap> encrypted(const Settings& settings, const CredentialMap& map) {
  CredentialMap out;
  for (const auto& [key, value] : map) {
    auto sealed = encrypt_config(settings, value);
    if (!sealed) return std::nullopt;
    out.emplace(key, std::move(*sealed));
  }
  return out;
}

CredentialMap decrypted(const Settings& settings, const CredentialMap& map) {
  CredentialMap out;
  for (const auto& [key, value] : map) {
    auto opened = decrypt_config(settings, value);
    out.emplace(key, opened ? std::move(*opened) : value);
  }
  return out;
}

// Stores the request with every credential value encrypted; any failure leaves the earlier
// file as it was. The file is readable by its owner only.
void store_request(const AppContext& app, const StartRequest& request) {
  ScheduleConfig config{request.migration_id, request.source,    request.destination,     {},
                        {},                   request.workloads, request.advanced_options, {},
                        request.audit_mode};
  auto source_creds = encrypted(app.settings, request.source_creds);
  auto dest_creds = encrypted(app.settings, request.dest_creds);
  if (!source_creds || !dest_creds) return;
  config.source_creds = std::move(*source_creds);
  config.dest_creds = std::move(*dest_creds);
  config.mapped_users = clone_user_maps(request.mapped_users);
  for (auto& user : config.mapped_users) {
    if (!user.credentials) continue;
    auto sealed = encrypted(app.settings, *user.credentials);
    if (!sealed) return;
    user.credentials = std::move(*sealed);
  }
  const auto folder = migrations_dir(app.paths);
  (void)create_private_directories(folder);
  std::error_code ec;
  const auto path = folder / kScheduleFile;
  const auto temp = folder / (std::string(kScheduleFile) + ".tmp");
  // Owner-only from the moment it exists: the key derives from the machine id, which every local
  // user can read. A leftover temp file may carry other permissions, so it is made anew.
  std::filesystem::remove(temp, ec);
  if (!write_whole_file(temp, serialize_schedule_config(config), S_IRUSR | S_IWUSR)) {
    std::filesystem::remove(temp, ec);
    return;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

M365AuthHandle auth_state_of(const CredentialMap& creds) {
  M365AuthState state;
  // A present "browser_token" wins even when it is empty.
  state.access_token = value_or_empty(creds, creds.contains("browser_token") ? "browser_token" : "access_token");
  state.refresh_token = value_or_empty(creds, "refresh_token");
  state.client_id = value_or_empty(creds, "client_id");
  state.client_secret = value_or_empty(creds, "client_secret");
  state.tenant_id = value_or_empty(creds, "tenant_id");
  state.platform = value_or_empty(creds, "platform");
  return make_m365_auth_state(std::move(state));
}

}  // namespace

std::expected<std::shared_future<void>, std::string> launch_engine(const AppContext& app,
                                                                   std::shared_ptr<ConnectorFactory> factory,
                                                                   StartRequest request) {
  if (!request.migration_id.empty() && !is_safe_run_id(request.migration_id)) {
    return std::unexpected(std::string(
        "Invalid migration id: use 1 to 128 letters, digits, \"-\", \"_\" or \".\", not starting with \".\""));
  }

  const std::string rule(50, '-');
  log_info(kTarget, rule);
  log_info(kTarget, "🏭 ENTERPRISE PRODUCTION ENGINE INITIATED");
  log_info(kTarget, fmt::format("Mapped Users: {}", request.mapped_users.size()));
  log_info(kTarget, fmt::format("Source: {}, Dest: {}", request.source, request.destination));
  log_info(kTarget, fmt::format("Source Creds Keys: {}", quoted_keys(request.source_creds)));
  log_info(kTarget, fmt::format("Dest Creds Keys: {}", quoted_keys(request.dest_creds)));
  log_info(kTarget, rule);

  // One run per id: a second run of a running id would transfer every item again beside the
  // first (the first holds the state database) and splice its rows into the same report. A
  // generated id never refuses a start; two in the same second get "_2", "_3", ...
  std::string run_id = request.migration_id;
  std::optional<RunRegistration> registration;
  if (!run_id.empty()) {
    registration = app.state->runs->enter(run_id);
    if (!registration) return std::unexpected(fmt::format("A migration with the id {} is already running", run_id));
  } else {
    const std::string generated = fmt::format(
        "mig_{}", std::chrono::duration_cast<std::chrono::seconds>(app.clock->utc_now().time_since_epoch()).count());
    for (int n = 1; !registration; ++n) {
      run_id = n == 1 ? generated : fmt::format("{}_{}", generated, n);
      registration = app.state->runs->enter(run_id);
    }
  }

  const StartOptions options = read_start_options(request.advanced_options);
  auto run = std::make_shared<RunObjects>();
  run->control = registration->control();
  run->source_auth = auth_state_of(request.source_creds);
  run->dest_auth = auth_state_of(request.dest_creds);
  run->permits = permits_for_performance_mode(options.performance_mode);
  run->concurrency_limit.release(run->permits);
  run->throttle_until = make_throttle_deadline();
  run->run_id = std::move(run_id);

  const auto folder = migrations_dir(app.paths);
  (void)create_private_directories(folder);  // a failure shows as the state database's error below
  // Without its state database a run would copy again everything that earlier runs of the id
  // copied, so the start is refused instead. The refusal leaves the file as it is: damaged or
  // held by another process, it is for the user to look at, not for this run to replace.
  const auto state_path = folder / (run->run_id + "_state.db");
  auto db = StateDatabase::open(state_path);
  if (!db) {
    log_error(kTarget, fmt::format("Failed to create state database: {}", db.error()));
    return std::unexpected(
        fmt::format("Could not open the migration state database {}: {}", state_path.string(), db.error()));
  }
  run->dedup_store = std::move(*db);
  auto report = ItemReport::open(folder / (run->run_id + ".csv"));
  if (!report) return std::unexpected("Could not open the item report: " + report.error());
  run->report_file = std::move(*report);

  // Stored only once the start is sure to go ahead, so that a refused start leaves the earlier
  // request in place. It names the run id, generated or not, so that every resumption carries on
  // the same report and state database instead of copying everything again.
  if (options.schedule_enabled) {
    request.migration_id = run->run_id;
    store_request(app, request);
  }

  RunPlan plan{std::move(request.source),
               std::move(request.destination),
               std::move(request.source_creds),
               std::move(request.dest_creds),
               std::move(request.workloads),
               std::move(request.advanced_options),
               std::move(request.mapped_users),
               options.schedule_time,
               options.schedule_enabled,
               options.full_logging,
               request.audit_mode.value_or(false)};

  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = finished->get_future().share();
  std::thread([app, factory = std::move(factory), run = std::move(run), plan = std::move(plan), finished,
               registration = std::move(*registration)]() mutable {
    try {
      run_migration_task(app, std::move(factory), std::move(run), std::move(plan));
    } catch (const std::exception& e) {
      log_error(kTarget, fmt::format("Migration run ended abnormally: {}", e.what()));
    } catch (...) {
      log_error(kTarget, "Migration run ended abnormally");
    }
    // The run's objects (report, state database) are released by now: run_migration_task took
    // the last share, or the user tasks that held others have been joined. Only then is the id
    // free for another start, which opens them anew.
    { const RunRegistration leaving = std::move(registration); }
    finished->set_value();
  }).detach();
  return done;
}

std::expected<void, std::string> start_engine(const AppContext& app, std::shared_ptr<ConnectorFactory> factory,
                                              StartRequest request) {
  auto launched = launch_engine(app, std::move(factory), std::move(request));
  if (!launched) return std::unexpected(launched.error());
  return {};
}

std::expected<void, std::string> start_migration(const AppContext& app, std::shared_ptr<ConnectorFactory> factory,
                                                 StartRequest request) {
  return start_engine(app, std::move(factory), std::move(request));
}

std::optional<std::shared_future<void>> auto_resume_schedule(const AppContext& app,
                                                             std::shared_ptr<ConnectorFactory> factory) {
  std::ifstream in(migrations_dir(app.paths) / kScheduleFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buffer.str();
  if (!check_utf8(text)) return std::nullopt;
  auto config = deserialize_schedule_config(text);
  if (!config) return std::nullopt;
  if (!option_switch(config->advanced_options, "scheduleEnabled")) return std::nullopt;

  log_info(kTarget, "🔄 Auto-resuming scheduled migration from config...");
  StartRequest request{config->migration_id,
                       config->source,
                       config->destination,
                       decrypted(app.settings, config->source_creds),
                       decrypted(app.settings, config->dest_creds),
                       config->workloads,
                       config->advanced_options,
                       clone_user_maps(config->mapped_users),
                       config->audit_mode};
  for (auto& user : request.mapped_users) {
    if (user.credentials) user.credentials = decrypted(app.settings, *user.credentials);
  }
  auto launched = launch_engine(app, std::move(factory), std::move(request));
  if (!launched) {
    // Nobody waits for this start: the log is where a refused resumption shows.
    log_error(kTarget, launched.error());
    return std::nullopt;
  }
  return *launched;
}

}  // namespace plumeroute
