#pragma once
// The program's own commands as the web UI calls them: the command table, the decoding of each
// call's camelCase arguments with its exact error texts, and `dispatch_command`, the single
// handler the shell hands every call whose name does not begin with "plugin:".

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/credential_map.h"
#include "core/records.h"

namespace plumeroute {

// A call's arguments: one JSON object (normally), or raw bytes when a script sent a binary body.
using CallBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
// The answer: a JSON value (the promise resolves with it) or an error text (it rejects with it).
// Ordered, so a response record reaches the page with its members in field order.
using CallResult = std::expected<nlohmann::ordered_json, std::string>;
// The single-use answer channel; may be called from any thread.
using Responder = std::function<void(CallResult)>;

struct Call {
  std::string command;
  CallBody body;
  std::string window;  // label of the calling window
  Responder respond;
};

enum class ArgKind { text, credential_map, json_value, user_map_list, optional_bool };
enum class RunMode { immediate, task };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  std::vector<ArgSpec> args;  // in decoding order
};

// Every command of the program, in table order.
[[nodiscard]] const std::vector<CommandSpec>& command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The arguments of one call after decoding; each key is present with the kind its spec names.
struct DecodedArgs {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, CredentialMap, std::less<>> credential_maps;
  std::map<std::string, nlohmann::json, std::less<>> values;
  std::map<std::string, std::vector<UserMap>, std::less<>> user_maps;
  std::map<std::string, std::optional<bool>, std::less<>> flags;

  [[nodiscard]] const std::string& text(std::string_view key) const;
  [[nodiscard]] const CredentialMap& credentials(std::string_view key) const;
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const;
  [[nodiscard]] const std::vector<UserMap>& users(std::string_view key) const;
  [[nodiscard]] std::optional<bool> flag(std::string_view key) const;
};

// Decodes the arguments in table order; the first failure is the call's rejection text:
// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] std::expected<DecodedArgs, std::string> decode_args(const CallBody& body, const CommandSpec& spec);

// The operation behind each command name, given the decoded arguments. The table wires the
// program's functions; tests replace entries.
using CommandOperation = std::function<CallResult(AppHandle&, const DecodedArgs&)>;
using CommandOperations = std::map<std::string, CommandOperation, std::less<>>;
[[nodiscard]] const CommandOperations& default_command_operations();

// The shell's rejection of a name that is not a command: "Command {command} not found".
[[nodiscard]] std::string command_not_found(std::string_view command);

// Picks the command by its exact name. Immediate commands run here and answer before it
// returns; task commands are spawned with the call and it returns at once. Returns false for a
// name that is not in the table, leaving the call unanswered.
bool dispatch_command(AppHandle& app, Call call);
bool dispatch_command(AppHandle& app, Call call, const CommandOperations& operations);

// `open_main_from_splash`: closes "splashscreen" and shows, then focuses, "main"; a missing
// window is skipped. A window request the shell can no longer take is returned as the error.
std::expected<void, std::string> open_main_from_splash(AppHandle& app);

}  // namespace plumeroute
