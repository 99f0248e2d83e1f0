#pragma once
// Reading a start request's advanced options. One rule for every option: a key is looked up in
// the options object; a value of another JSON type than the option's kind (or options that are
// not an object at all) gives the default. A switch is on only for the JSON literal true, except
// `fullLogging`, which is off only for the JSON literal false. A text option is taken unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plumeroute {

[[nodiscard]] bool option_switch(const nlohmann::json& options, std::string_view key);
[[nodiscard]] bool option_full_logging(const nlohmann::json& options);
[[nodiscard]] std::string option_text(const nlohmann::json& options, std::string_view key, std::string_view fallback);

// Number of user tasks a run lets run at once: "high" 12, "adaptive" 24, anything else 6.
[[nodiscard]] std::ptrdiff_t permits_for_performance_mode(std::string_view mode);

// `skipFolders` split at every ",", each part trimmed of Unicode white space. Empty parts are
// dropped: an empty part is a substring of every folder name and would skip every folder.
[[nodiscard]] std::vector<std::string> split_skip_folders(std::string_view text);

// What start_engine reads.
struct StartOptions {
  bool schedule_enabled = false;
  std::string schedule_time = "02:00";
  std::string performance_mode = "standard";
  bool full_logging = true;
};
[[nodiscard]] StartOptions read_start_options(const nlohmann::json& options);

// What each user task receives, computed when it is spawned.
struct UserOptions {
  std::vector<std::string> skip_folders;
  bool incremental = false;
  bool versions = false;
  bool deleted = false;
  std::string conflict_resolution = "skip";
  bool full_logging = true;
};
[[nodiscard]] UserOptions read_user_options(const nlohmann::json& options);

}  // namespace plumeroute
