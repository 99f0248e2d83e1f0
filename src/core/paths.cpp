#include "core/paths.h"

#include <cstdlib>
#include <system_error>

namespace plumeroute {

Paths Paths::from_environment() {
  Paths paths;
  std::optional<std::filesystem::path> data_home;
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

}  // namespace plumeroute
