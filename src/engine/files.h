#pragma once
// Where a run's files live, and the commands that read and write report files.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "core/paths.h"

namespace plumeroute {

// The "migrations" folder of the application-data folder; of the working directory when the
// application-data folder is unknown.
[[nodiscard]] std::filesystem::path migrations_dir(const Paths& paths);

// A run id names files ("{run_id}.csv", "{run_id}_state.db"), so it must be a plain file name:
// 1 to 128 letters, digits, "-", "_" or ".", not starting with ".". Anything else could reach
// outside the migrations folder.
[[nodiscard]] bool is_safe_run_id(std::string_view id);

// Sets the pause request of every running migration. Nothing reads it: a running transfer
// carries on (there is no resume).
void pause_migration(AppState& state);
// Cancels every running migration: each of its user tasks stops before its next item. A
// migration started afterwards is not affected.
void cancel_migration(AppState& state);

// How long quitting waits for the items in flight.
inline constexpr std::chrono::seconds kQuitGrace{5};
// Before the program quits: no running migration takes another item, and the items already
// under way get up to `grace` to finish their bookkeeping (report row, state record). A run that
// is only waiting for its scheduled time has nothing to wait for. True when none was left.
bool stop_migrations_for_exit(AppState& state, std::chrono::steady_clock::duration grace = kQuitGrace);

// The whole item report of a migration id; "Audit report not found or could not be read: {error}".
[[nodiscard]] std::expected<std::string, std::string> export_audit_report(const AppContext& app,
                                                                          std::string_view migration_id);
// Writes `content` as the whole file; true, or "Failed to save report: {error}".
[[nodiscard]] std::expected<bool, std::string> save_report_to_path(const std::string& path,
                                                                   std::string_view content);
// Writes `content` as the whole file; the bare error text on failure.
[[nodiscard]] std::expected<void, std::string> save_csv_template(const std::string& path, std::string_view content);

// The error of a path with an embedded NUL character, which no file can have.
inline constexpr std::string_view kNulInPath = "the path contains a NUL character";

// Writes `content` as the whole file at `path`, creating or truncating it; the system's error
// text, or kNulInPath (nothing is written).
// A file it creates gets `mode` (less the umask), owner-only by default; an existing file keeps
// its own (it may be one the user chose to overwrite).
[[nodiscard]] std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                                std::string_view content, unsigned mode = 0600);

}  // namespace plumeroute
