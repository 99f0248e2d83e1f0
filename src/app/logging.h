#pragma once
// The program's logging set-up on top of the core facade: which records pass (`log_filter`),
// the line format shared by standard output and the log file, the log file with its size rule,
// and the window destination ("log://log").

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "core/log.h"

namespace plumeroute {

// The targets under which the shell's window layer (GTK) and webview layer (WebKitGTK) log.
inline constexpr std::string_view kWindowLayerTarget = "gtk";
inline constexpr std::string_view kWebviewLayerTarget = "webkit";

inline constexpr std::uintmax_t kLogFileLimit = 40000;

// Records of the window and webview layers pass only at warn and error; every other passes.
// A target that merely begins with a layer's name counts as that layer.
[[nodiscard]] bool log_filter(const LogRecord& record);

// "[2026-03-02][10:00:00][engine][INFO] message\n", date and time in UTC.
[[nodiscard]] std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point when);

// The log file: appended to; never larger than the limit unless one record alone is.
// Thread-safe.
class LogFile {
 public:
  // Opens (creating the folder when missing); a file already at or over the limit is begun
  // anew.
  [[nodiscard]] static std::expected<std::unique_ptr<LogFile>, std::string> open(std::filesystem::path path,
                                                                                 std::uintmax_t limit = kLogFileLimit);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // A line that would take a non-empty file past the limit empties the file first.
  void write(std::string_view line);
  void flush();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}
  bool reopen(const char* mode);

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// The log file's name: the product name with the extension "log".
[[nodiscard]] std::filesystem::path log_file_path(const Paths& paths);

// Level info, `log_filter`, then the destinations in order: standard output, the log file, the
// windows (through the context's emitter). Fails when the log folder is unknown or cannot be
// made, or the file cannot be opened.
[[nodiscard]] std::expected<std::shared_ptr<LogFile>, std::string> install_logging(const AppContext& context);

// Flushes standard output and the installed log file; called before the process ends at once.
void flush_logs();

}  // namespace plumeroute
