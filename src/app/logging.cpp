/*
 * Wires the core log facade to its destinations and keeps a size-bounded log file. install_logging
 * opens the file, resets the facade's sinks, level and filter, then registers one observer that
 * writes each formatted line to standard output and the file and, when an emitter exists, one that
 * sends it to the windows. The installed file is remembered only through a weak pointer under a
 * mutex, so flush_logs reaches it while the returned shared pointer lives and does nothing
 * afterwards. LogFile serialises writes with its own mutex and counts written bytes in size_ to
 * decide when to start over.
 */
#include "app/logging.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace plumeroute {
namespace {

std::mutex g_installed_mutex;
std::weak_ptr<LogFile> g_installed_file;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The window destination carries the level as the shell's numeric level.
int numeric_level(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return 2;
    case LogLevel::info: return 3;
    case LogLevel::warn: return 4;
    case LogLevel::error: return 5;
  }
  // Reached only for a value outside the four enumerators; it is reported as info.
  return 3;
}

}  // namespace

bool log_filter(const LogRecord& record) {
  if (starts_with(record.target, kWindowLayerTarget) || starts_with(record.target, kWebviewLayerTarget)) {
    return record.level == LogLevel::error || record.level == LogLevel::warn;
  }
  return true;
}

// Whole seconds only; flooring to days keeps times before the epoch on the correct date.
std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), record.target, log_level_name(record.level),
                     record.message);
}

std::expected<std::unique_ptr<LogFile>, std::string> LogFile::open(std::filesystem::path path, std::uintmax_t limit) {
  if (auto made = create_private_directories(path.parent_path()); !made) {
    return std::unexpected(fmt::format("cannot create the log folder {}: {}", path.parent_path().string(), made.error()));
  }
  std::error_code ec;
  std::unique_ptr<LogFile> file(new LogFile(std::move(path), limit));
  const auto existing = std::filesystem::file_size(file->path_, ec);
  // e.g. with limit 40000, a 40000-byte file is truncated while a 39999-byte one is appended to.
  const bool start_anew = !ec && existing >= limit;
  if (!file->reopen(start_anew ? "wb" : "ab")) {
    return std::unexpected(fmt::format("cannot open the log file {}: {}", file->path_.string(), std::strerror(errno)));
  }
  // A size that could not be read (such as a missing file) counts as 0 bytes.
  file->size_ = start_anew || ec ? 0 : existing;
  return file;
}

LogFile::~LogFile() {
  if (file_) std::fclose(file_);
}

bool LogFile::reopen(const char* mode) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // Owner-only: log lines name users, hosts and servers' answers.
  const bool append = mode[0] == 'a';
  // Only the first character of mode matters: "a" appends, anything else truncates; the fdopen
  // mode must agree with these flags.
  const auto fd = open_private_file(path_, O_WRONLY | (append ? O_APPEND : O_TRUNC));
  if (!fd) return false;  // errno tells why
  file_ = ::fdopen(*fd, mode);
  // The descriptor is closed when fdopen fails so it is not leaked; file_ stays null.
  if (!file_) ::close(*fd);
  return file_ != nullptr;
}

void LogFile::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Worked: limit 40000, size_ 39990, a 20-byte line would exceed it, so the file is removed and
  // reopened empty. The size_ > 0 test lets an empty file take any line, even one longer than the
  // limit.
  if (size_ > 0 && size_ + line.size() > limit_) {
    // One file only, no dated copies: the full file is replaced by a new, empty one.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    size_ = 0;
    // On failure this and every later line is dropped: size_ is 0 and file_ null, so reopening is
    // never tried again.
    if (!reopen("wb")) return;
  }
  if (!file_) return;
  // size_ grows only on a complete write, so a partial write is not counted toward the limit.
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
  std::fflush(file_);
}

void LogFile::flush() {
  std::lock_guard lock(mutex_);
  if (file_) std::fflush(file_);
}

std::filesystem::path log_file_path(const Paths& paths) {
  return *paths.log_dir / "Tessaline Plumeroute.log";
}

std::expected<std::shared_ptr<LogFile>, std::string> install_logging(const AppContext& context) {
  if (!context.paths.log_dir) return std::unexpected("the local application-data folder is unknown (neither XDG_DATA_HOME nor HOME is set)");
  auto opened = LogFile::open(log_file_path(context.paths));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<LogFile> file = std::move(*opened);

  // Clearing first makes a repeated install replace the destinations instead of adding to them.
  log_clear_sinks();
  log_set_level(LogLevel::info);
  log_set_filter(log_filter);
  auto clock = context.clock;
  // Observers run under the facade's lock, in registration order: standard output, the file,
  // the windows. None of them may log.
  log_add_observer([clock, file](const LogRecord& record) {
    // An injected clock, when the context has one, supplies the timestamp in place of the system
    // clock.
    const auto line = format_log_line(record, clock ? clock->utc_now() : std::chrono::system_clock::now());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    file->write(line);
  });
  if (auto emitter = context.emitter) {
    log_add_observer([emitter](const LogRecord& record) {
      emitter->emit("log://log", nlohmann::json{{"message", record.message}, {"level", numeric_level(record.level)}});
    });
  }
  std::lock_guard lock(g_installed_mutex);
  g_installed_file = file;
  return file;
}

void flush_logs() {
  std::fflush(stdout);
  std::lock_guard lock(g_installed_mutex);
  if (auto file = g_installed_file.lock()) file->flush();
}

}  // namespace plumeroute
