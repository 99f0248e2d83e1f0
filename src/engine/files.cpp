/*
 * Reads and writes whole report files. A run id is checked before it names a file in the
 * migrations folder, and an audit report is read whole and checked as UTF-8. Saved reports and
 * templates go through one writer that creates or truncates the file. Pause, cancel and the stop
 * at exit pass straight to the runs held in the app state. Failures come back as the system's
 * error text, with a prefix where the caller adds one.
 */
#include "engine/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/utf8.h"

namespace plumeroute {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads in 64 KiB chunks until fread returns 0, so an empty file gives an empty string; ferror
// tells a read error from end of file, and EIO stands in when errno was left 0.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return text;
}

}  // namespace

std::filesystem::path migrations_dir(const Paths& paths) {
  return (paths.app_data ? *paths.app_data : paths.working_dir) / "migrations";
}

bool is_safe_run_id(std::string_view id) {
  // Testing the first character rejects "." and ".." as well as hidden names; for example
  // "run-7.v2" passes and "../x" fails on its "/".
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void pause_migration(AppState& state) { state.runs->pause_all(); }

void cancel_migration(AppState& state) { state.runs->cancel_all(); }

bool stop_migrations_for_exit(AppState& state, std::chrono::steady_clock::duration grace) {
  return state.runs->stop_and_wait(grace);
}

std::expected<std::string, std::string> export_audit_report(const AppContext& app, std::string_view migration_id) {
  constexpr std::string_view prefix = "Audit report not found or could not be read: ";
  if (!is_safe_run_id(migration_id)) {
    return std::unexpected(std::string(prefix) + "invalid migration id");
  }
  // For id "abc" this reads "{migrations}/abc.csv".
  auto text = read_whole_file(migrations_dir(app.paths) / (std::string(migration_id) + ".csv"));
  if (!text) return std::unexpected(std::string(prefix) + text.error());
  if (!check_utf8(*text)) return std::unexpected(std::string(prefix) + "stream did not contain valid UTF-8");
  return text;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content,
                                                  unsigned mode) {
  // The system would read such a path only up to the NUL: another file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  File file(::fdopen(fd, "wb"));
  if (!file) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  // fwrite may only buffer the data; a failed flush shows up at fclose, which is why its result is
  // checked.
  if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
    return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  }
  // release() hands the stream to fclose, so the deleter does not close it a second time.
  if (std::fclose(file.release()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<bool, std::string> save_report_to_path(const std::string& path, std::string_view content) {
  if (auto r = write_whole_file(path, content); !r) return std::unexpected("Failed to save report: " + r.error());
  return true;
}

std::expected<void, std::string> save_csv_template(const std::string& path, std::string_view content) {
  return write_whole_file(path, content);
}

}  // namespace plumeroute
