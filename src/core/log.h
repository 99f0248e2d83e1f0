#pragma once
// The one logging facade of the program: log(level, target, message).
//
// A target is the module that speaks ("engine", "m365_stream", "app", ...). Records go to the
// output sinks (standard output, and the log file once the application adds it) through spdlog,
// and to every live LogCapture. Safe to call from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace plumeroute {

enum class LogLevel { error, warn, info, debug };

[[nodiscard]] std::string_view log_level_name(LogLevel level);

// Records a message. Control characters in it are escaped first (see escape_log_text), so a
// value from outside (a user name, a server's answer) can neither start a line of its own nor
// put raw control bytes into any log output.
void log(LogLevel level, std::string_view target, std::string_view message);

// The text with every control character written as an escape: "\n", "\r", "\t", "\0", and
// "\u{..}" (lower-case hex) for the other C0 controls, DEL and the C1 controls (U+0080 to U+009F,
// as UTF-8); everything else, backslashes and invalid UTF-8 included, unchanged. Applied to log
// records and to the "migration-log" lines the window shows.
[[nodiscard]] std::string escape_log_text(std::string_view text);

inline void log_error(std::string_view target, std::string_view message) { log(LogLevel::error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::info, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log(LogLevel::debug, target, message); }

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

// Decides whether a record reaches the output sinks; captures see every record that passes the
// level. Installed once by the application at start-up. Filters, observers and sinks run under
// the facade's lock: they must not log themselves.
using LogFilter = std::function<bool(const LogRecord&)>;

// Sets the lowest level that is recorded at all (info by default; debug records are dropped).
void log_set_level(LogLevel level);
void log_set_filter(LogFilter filter);
// Adds an output sink (the application's log file, the window console). The sink receives the
// record formatted by the pattern it was configured with; the message is "[target] message".
void log_add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes every output sink, the default standard output one included; an application that
// formats its own lines through observers calls it first.
void log_clear_sinks();
// Sends records to every registered callback as well; used for the window console.
void log_add_observer(std::function<void(const LogRecord&)> observer);

// Test set-up: no console output, every record kept only by live LogCaptures.
void log_init_for_tests();

// Collects every record logged while it lives, from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // Messages of the given target (all targets when empty), in order.
  [[nodiscard]] std::vector<std::string> messages(std::string_view target = {}) const;
  [[nodiscard]] bool contains(std::string_view fragment) const;

  void add(const LogRecord& record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace plumeroute
