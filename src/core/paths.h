#pragma once
// Where the program keeps its files.

#include <filesystem>
#include <optional>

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

}  // namespace plumeroute
