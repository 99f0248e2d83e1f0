/*
 * Finds the program's data, log and working folders, and gives owner-only helpers for creating
 * folders, opening files and writing to them. from_environment and under only compute paths.
 * create_private_directories and open_private_file then make them on disk with mode 0700 or 0600.
 * write_all keeps writing to a descriptor, such as one from open_private_file, until all data is
 * written or an error is met. restrict_to_owner tightens a regular file that other code created.
 */
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace plumeroute {

Paths Paths::from_environment() {
  Paths paths;
  std::optional<std::filesystem::path> data_home;
  // An empty or relative XDG_DATA_HOME is passed over for HOME. With neither, app_data and log_dir
  // stay empty.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    data_home = std::filesystem::path(xdg);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data_home = std::filesystem::path(home) / ".local" / "share";
  }
  if (data_home) {
    paths.app_data = *data_home / kBundleIdentifier;
    paths.log_dir = *paths.app_data / "logs";
  }
  std::error_code ec;
  paths.working_dir = std::filesystem::current_path(ec);
  // When the working directory cannot be found, the relative "." is used, so working_dir is never
  // empty.
  if (ec) paths.working_dir = ".";
  return paths;
}

Paths Paths::under(const std::filesystem::path& root) {
  Paths paths;
  paths.app_data = root / "data" / kBundleIdentifier;
  paths.log_dir = *paths.app_data / "logs";
  paths.working_dir = root / "work";
  return paths;
}

std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Parents first, each made with 0700 when missing (create_directories would use 0777 less the
  // umask); existing parents are left as they are.
  std::filesystem::path at;
  // Iterating a path yields its root first, so at grows one component at a time, e.g. /a/b gives
  // /, /a, /a/b. EEXIST is accepted for every prefix.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // EEXIST from mkdir also covers a non-folder at that name, so the final stat checks that it
  // really is a folder.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  // Any mode other than exactly 0700, including group, sticky or setuid bits, is reset to 0700.
  if ((info.st_mode & 07777) != S_IRWXU && ::chmod(dir.c_str(), S_IRWXU) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<int, std::string> open_private_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  // Only a regular file is tightened. The fstat and fchmod results are not checked, and the
  // descriptor is returned either way.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  }
  return fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view data, std::optional<off_t> offset) {
  while (!data.empty()) {
    const ssize_t n = offset ? ::pwrite(fd, data.data(), data.size(), *offset) : ::write(fd, data.data(), data.size());
    // An interrupted call is retried with the same data and offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // A zero-byte write with data left would repeat forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(std::string(std::strerror(EIO)));
    data.remove_prefix(static_cast<std::size_t>(n));
    // The explicit offset moves past what was written, so the next pwrite continues right after
    // it.
    if (offset) *offset += n;
  }
  return {};
}

void restrict_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so only a real regular file whose mode is not exactly
  // 0600 is chmodded.
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
    (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  }
}

}  // namespace plumeroute
