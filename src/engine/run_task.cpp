// The run task: cycles of reset, scheduled wait, transfer under the concurrency limit, and
// finish (dated report copy, trace file, "completed").

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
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

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// A file of a name no other file has, owner-only, created exclusively so that nothing existing is
// overwritten: "{stem}{extension}" (number 1), else "{stem}_{number}{extension}" with the next
// free number from `first` on.
struct NewFile {
  UniqueFd fd;
  int number = 0;
};
std::optional<NewFile> create_new_file(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view extension, int first) {
  constexpr int kLastNumber = 10'000;
  for (int number = first; number <= kLastNumber; ++number) {
    const std::string name = number == 1 ? fmt::format("{}{}", stem, extension)
                                         : fmt::format("{}_{}{}", stem, number, extension);
    UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return NewFile{std::move(fd), number};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The cycle's dated copy of the report and its trace, under one time stamp and one number, so
// that two runs ending in the same second each keep their own pair. Failures are ignored: the
// report itself stays in the migrations folder.
void write_cycle_files(const AppContext& app, RunObjects& run, const std::string& ts) {
  const auto& folder = app.paths.working_dir;
  int number = 1;
  if (std::ifstream report(migrations_dir(app.paths) / (run.run_id + ".csv"), std::ios::binary); report) {
    if (auto copy = create_new_file(folder, fmt::format("migration_report_{}", ts), ".csv", 1)) {
      number = copy->number;
      std::array<char, 64 * 1024> buffer{};
      while (report) {
        report.read(buffer.data(), buffer.size());
        if (!write_all(copy->fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(report.gcount())))) {
          break;
        }
      }
    }
  }
  std::string trace;
  {
    std::lock_guard lock(run.trace_mutex);
    trace = run.trace_buffer;
  }
  if (auto file = create_new_file(folder, fmt::format("diagnostic_trace_{}", ts), ".log", number)) {
    (void)write_all(file->fd.get(), trace);
  }
}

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
    write_cycle_files(app, *run, file_time_stamp(app.clock->local_now()));
    emit_completed(app);

    // 5. Repeat or end.
    if (!plan.scheduling || frequency == "once") return;
    emit_log_line(app, fmt::format("✅ Run completed. Waiting for next {} cycle...", frequency));
    app.clock->sleep_for(61s);
  }
}

}  // namespace plumeroute
