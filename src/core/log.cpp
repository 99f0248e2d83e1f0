/*
 * Implements the logging facade around one process-wide Facade, which holds the level, filter,
 * spdlog logger, observers and the registered LogCapture pointers under a single mutex. log()
 * checks the level, escapes the message, then hands the record to every capture before the filter
 * decides whether observers and spdlog sinks see it. Each LogCapture adds itself to the facade on
 * construction and removes itself on destruction, and guards its own records with a second mutex
 * that is always taken after the facade's.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>

namespace plumeroute {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
  }
  // Reached only for a value outside the four enumerators.
  return spdlog::level::info;
}

// All facade state, behind one mutex. Records are rare enough (per item at most) that one
// lock is cheaper to reason about than anything finer.
struct Facade {
  std::mutex mutex;
  LogLevel level = LogLevel::info;
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::function<void(const LogRecord&)>> observers;
  std::vector<LogCapture*> captures;

  Facade() {
    logger = std::make_shared<spdlog::logger>("plumeroute",
                                              std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // spdlog passes everything, so level filtering happens only in log() against Facade::level.
    logger->set_level(spdlog::level::trace);
    // This sets the format of the sinks present now, the standard output one. Sinks added later
    // keep their own formatters.
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S][%l] %v");
  }
};

Facade& facade() {
  // Never destroyed: threads that outlive main (a detached run task) may still log while the
  // process exits and its static objects are torn down.
  static Facade* const instance = new Facade;
  return *instance;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
  }
  return "INFO";
}

std::string escape_log_text(std::string_view text) {
  const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  // Most messages hold nothing to escape: hand them on as they are.
  const bool plain = std::ranges::none_of(text, [&](char c) { return is_control(static_cast<unsigned char>(c)) || c == '\xC2'; });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      // continue applies to the for loop, so these four bytes skip the checks below.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_control(byte)) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080 to U+009F); U+0085 is a line break to some readers.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  auto& f = facade();
  std::lock_guard lock(f.mutex);
  // Enumerators run error, warn, info, debug, so a larger value is more verbose. At the default
  // info level (2), debug (3) is dropped.
  if (static_cast<int>(level) > static_cast<int>(f.level)) return;
  LogRecord record{level, std::string(target), escape_log_text(message)};
  // Captures get the record before the filter, so tests see records the filter keeps from sinks
  // and observers.
  for (auto* capture : f.captures) capture->add(record);
  if (f.filter && !f.filter(record)) return;
  for (auto& observer : f.observers) observer(record);
  if (f.logger) f.logger->log(to_spdlog(level), "[{}] {}", target, record.message);
}

void log_set_level(LogLevel level) {
  std::lock_guard lock(facade().mutex);
  facade().level = level;
}

void log_set_filter(LogFilter filter) {
  std::lock_guard lock(facade().mutex);
  facade().filter = std::move(filter);
}

void log_add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::lock_guard lock(facade().mutex);
  // log() holds the same lock while it writes, so the sink vector never changes during output.
  facade().logger->sinks().push_back(std::move(sink));
}

void log_clear_sinks() {
  std::lock_guard lock(facade().mutex);
  facade().logger->sinks().clear();
}

void log_add_observer(std::function<void(const LogRecord&)> observer) {
  std::lock_guard lock(facade().mutex);
  facade().observers.push_back(std::move(observer));
}

// The filter and observers are left as they are.
void log_init_for_tests() {
  std::lock_guard lock(facade().mutex);
  facade().logger->sinks().clear();
  facade().level = LogLevel::debug;
}

LogCapture::LogCapture() {
  std::lock_guard lock(facade().mutex);
  // Only the pointer is stored, which is why copying is deleted. The destructor must run before
  // the object's storage goes away.
  facade().captures.push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(facade().mutex);
  // Erasing under the facade lock guarantees that no log() call is inside add for this capture
  // once the destructor returns.
  std::erase(facade().captures, this);
}

void LogCapture::add(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it while other threads keep logging.
  return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    // An empty target matches every record.
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(records_, [&](const LogRecord& r) {
    return r.message.find(fragment) != std::string::npos;
  });
}

}  // namespace plumeroute
