#pragma once
// Where the program keeps its files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace plumeroute {

inline constexpr const char* kBundleIdentifier = "com.tessaline.plumeroute";

struct Paths {
  // The application-data folder: the XDG data folder joined with the bundle identifier. Absent
  // when neither XDG_DATA_HOME nor HOME tells where the data folder is.
  std::optional<std::filesystem::path> app_data;
  // The log file's folder: "logs" under the application-data folder.
  std::optional<std::filesystem::path> log_dir;
  // The process's working directory, where dated reports and traces are written.
  std::filesystem::path working_dir;

  // Reads the process environment; creates nothing on disk.
  [[nodiscard]] static Paths from_environment();
  // All three folders under one root, for tests.
  [[nodiscard]] static Paths under(const std::filesystem::path& root);
};

// The program's files hold whole messages and credentials: its folders and the files it writes
// are owner-only, whatever the umask allows others.

// Creates `dir` and its missing parents owner-only (0700), and makes `dir` itself owner-only
// when it already existed (an earlier version may have left it open). Only for the program's own
// folders. The system's error text on failure.
[[nodiscard]] std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// open(2) with O_CREAT and O_CLOEXEC added: a file it creates is owner-only (0600), and an
// existing file is made owner-only as well. The descriptor, or the system's error text.
[[nodiscard]] std::expected<int, std::string> open_private_file(const std::filesystem::path& path, int flags);

// Writes all of `data` to the descriptor, at `offset` when one is given (leaving the file
// position alone) or else at the file position, going on after interrupted and partial writes.
// The system's error text on failure.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view data,
                                                         std::optional<off_t> offset = std::nullopt);

// Owner-only permissions for a file that already exists (one another library created).
// Nothing happens when it does not exist.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace plumeroute
