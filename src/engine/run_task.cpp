// The run task: cycles of reset, scheduled wait, transfer under the concurrency limit, and
// finish (dated report copy, trace file, "completed").

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/schedule.h"
#include "engine/time_text.h"

namespace plumeroute {

namespace {

using namespace std::chrono_literals;

// Holds one permit of the run's limit; the user task owns it until it ends.
class Permit {
 public:
  explicit Permit(std::shared_ptr<RunObjects> run) : run_(std::move(run)) { run_->concurrency_limit.acquire(); }
  ~Permit() {
    if (run_) run_->concurrency_limit.release();
  }
  Permit(Permit&& other) noexcept : run_(std::move(other.run_)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit& operator=(Permit&&) = delete;

 private:
  std::shared_ptr<RunObjects> run_;
};

void emit_completed(const AppContext& app) {
  try {
    if (app.emitter) {
      app.emitter->emit("migration-progress",
                        migration_progress_to_value(MigrationProgress{100.0, "completed", "All", 100.0}));
    }
  } catch (...) {
  }
}

}  // namespace

void emit_log_line(const AppContext& app, std::string_view line) {
  try {
    if (app.emitter) app.emitter->emit("migration-log", nlohmann::json(utf8_lossy(escape_log_text(line))));
  } catch (...) {
  }
}

void run_migration_task(const AppContext& app, std::shared_ptr<ConnectorFactory> factory,
                        std::shared_ptr<RunObjects> run, RunPlan plan) {
  const std::string frequency = option_text(plan.advanced_options, "scheduleFrequency", "once");
  while (true) {
    // 1. Reset.
    {
      std::lock_guard lock(run->total_mutex);
      run->total_items = 0;
    }
    {
      std::lock_guard lock(run->done_mutex);
      run->done_items = 0;
    }
    {
      std::lock_guard lock(run->trace_mutex);
      run->trace_buffer = plan.trace ? "Starting Migration Trace...\n" : "Starting Minimal Trace...\n";
    }

    // 2. The scheduled time.
    if (plan.scheduling) {
      emit_log_line(app, fmt::format("⏳ Scheduled for {} ({}). Waiting in background...", plan.schedule_time,
                                     frequency));
      while (!schedule_matches(plan.schedule_time, frequency, app.clock->local_now())) app.clock->sleep_for(30s);
      emit_log_line(app, "🚀 Scheduled time reached! Starting...");
    }

    // 3. One user task per mapped user, at most `permits` alive at once, joined in order.
    // jthreads: should spawning a later user task throw (no thread could be made), the tasks
    // already running are joined while the error unwinds instead of ending the process.
    std::vector<std::jthread> tasks;
    tasks.reserve(plan.mapped_users.size());
    for (const auto& user : plan.mapped_users) {
      Permit permit(run);
      UserTask task{app,
                    factory,
                    run,
                    user,
                    plan.source,
                    plan.destination,
                    plan.source_creds,
                    plan.dest_creds,
                    plan.workloads,
                    read_user_options(plan.advanced_options),
                    plan.audit};
      tasks.emplace_back([task = std::move(task), permit = std::move(permit)]() mutable {
        try {
          migrate_user(task);
        } catch (const std::exception& e) {
          log_error("engine", fmt::format("User task for {} ended abnormally: {}", task.user.source, e.what()));
        } catch (...) {
          log_error("engine", fmt::format("User task for {} ended abnormally", task.user.source));
        }
        // The permit is released when this closure is destroyed, at the end of the thread.
      });
    }
    for (auto& t : tasks) t.join();

    // 4. Finish the cycle.
    const std::string ts = file_time_stamp(app.clock->local_now());
    std::error_code ec;
    std::filesystem::copy_file(migrations_dir(app.paths) / (run->run_id + ".csv"),
                               app.paths.working_dir / fmt::format("migration_report_{}.csv", ts),
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::string trace;
    {
      std::lock_guard lock(run->trace_mutex);
      trace = run->trace_buffer;
    }
    (void)write_whole_file(app.paths.working_dir / fmt::format("diagnostic_trace_{}.log", ts), trace);
    emit_completed(app);

    // 5. Repeat or end.
    if (!plan.scheduling || frequency == "once") return;
    emit_log_line(app, fmt::format("✅ Run completed. Waiting for next {} cycle...", frequency));
    app.clock->sleep_for(61s);
  }
}

}  // namespace plumeroute
