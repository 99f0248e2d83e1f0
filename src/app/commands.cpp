/*
 * Holds the command table, decodes a call's arguments against it and runs the matching operation.
 * dispatch_command looks the name up with find_command. An immediate command is decoded and
 * answered on the calling thread, while a task command is moved into app.spawn and decoded and run
 * on a worker. default_command_operations builds the name-to-operation map once and gives every
 * table name without an implementation a not-available answer. The DecodedArgs accessors return
 * shared empty values for absent keys, so operations read their arguments without checks.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "core/json_reader.h"
#include "auth/directory.h"
#include "auth/oauth.h"
#include "auth/token_check.h"
#include "auth/validation.h"
#include "engine/connector_factory.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "core/log.h"

#include "core/records.h"

namespace plumeroute {
namespace {

constexpr std::string_view kTarget = "app";

// These statics are returned by reference for absent keys, so they must outlive every DecodedArgs.
const std::string kEmptyText;
const CredentialMap kEmptyMap;
const nlohmann::json kNull;

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A CredentialMap is an object of texts only: nothing is converted to text on the way in.
// Members are checked in ascending key order (the parsed object is key-ordered).
std::expected<CredentialMap, std::string> read_credential_map(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  CredentialMap map;
  // The first non-string member in key order is the one reported.
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return std::unexpected(invalid_type(member, "a string"));
    map[key] = member.get<std::string>();
  }
  return map;
}

CallResult not_available(std::string_view name) {
  return std::unexpected(fmt::format("{} is not available in this build", name));
}

void answer(Responder& respond, CallResult result) {
  // A call without a responder still runs, but nobody is answered.
  if (respond) respond(std::move(result));
}

// A response record as the call's result: its own compact JSON text, read back in order.
template <typename Record, typename Writer>
CallResult record_result(std::expected<Record, std::string> record, Writer write) {
  if (!record) return std::unexpected(std::move(record.error()));
  // The writer's text is parsed into ordered_json, so members keep the order the writer put them
  // in.
  return nlohmann::ordered_json::parse(write(*record));
}

}  // namespace

const std::string& DecodedArgs::text(std::string_view key) const {
  const auto it = texts.find(key);
  // An absent key reads as an empty text, the same as an explicit "".
  return it == texts.end() ? kEmptyText : it->second;
}

const CredentialMap& DecodedArgs::credentials(std::string_view key) const {
  const auto it = credential_maps.find(key);
  return it == credential_maps.end() ? kEmptyMap : it->second;
}

const nlohmann::json& DecodedArgs::value(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? kNull : it->second;
}

const std::vector<UserMap>& DecodedArgs::users(std::string_view key) const {
  static const std::vector<UserMap> kNone;
  const auto it = user_maps.find(key);
  return it == user_maps.end() ? kNone : it->second;
}

std::optional<bool> DecodedArgs::flag(std::string_view key) const {
  const auto it = flags.find(key);
  // An absent key and an explicit null both read as nullopt.
  return it == flags.end() ? std::nullopt : it->second;
}

const std::vector<CommandSpec>& command_table() {
  using enum ArgKind;
  // Each spec's argument order is the order decode_args checks them, so the first key in that
  // order that fails is the one reported. Immediate commands run on the dispatching thread; task
  // commands run on a spawned worker.
  static const std::vector<CommandSpec> table = {
      {"greet", RunMode::immediate, {{"name", text}}},
      {"exit_app", RunMode::immediate, {}},
      {"hide_dock_icon", RunMode::immediate, {}},
      {"show_dock_icon", RunMode::immediate, {}},
      {"start_migration", RunMode::task,
       {{"migrationId", text},
        {"source", text},
        {"destination", text},
        {"sourceCreds", credential_map},
        {"destCreds", credential_map},
        {"workloads", json_value},
        {"advancedOptions", json_value},
        {"mappedUsers", user_map_list},
        {"auditMode", optional_bool}}},
      {"pause_migration", RunMode::task, {}},
      {"cancel_migration", RunMode::task, {}},
      {"export_audit_report", RunMode::task, {{"migrationId", text}}},
      {"save_report_to_path", RunMode::task, {{"path", text}, {"content", text}}},
      {"save_csv_template", RunMode::task, {{"path", text}, {"content", text}}},
      {"validate_credentials", RunMode::task, {{"platform", text}, {"credentials", credential_map}}},
      {"fetch_source_users", RunMode::task, {{"platform", text}, {"sessionToken", text}, {"credentials", credential_map}}},
      {"check_token_validity", RunMode::task, {{"platform", text}, {"sessionToken", text}}},
      {"start_oauth_flow", RunMode::task, {{"platform", text}, {"clientId", text}, {"tenantId", text}, {"redirectUri", text}}},
      {"exchange_oauth_code", RunMode::task,
       {{"platform", text}, {"code", text}, {"clientId", text}, {"tenantId", text}, {"clientSecret", text}, {"redirectUri", text}}},
      {"refresh_oauth_token", RunMode::task,
       {{"clientId", text}, {"clientSecret", text}, {"tenantId", text}, {"refreshToken", text}, {"platform", text}}},
      {"open_main_from_splash", RunMode::task, {}},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    // Whole name, byte for byte: no trimming, no case folding, no prefix match.
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

std::expected<DecodedArgs, std::string> decode_args(const CallBody& body, const CommandSpec& spec) {
  DecodedArgs args;
  const auto* json_body = std::get_if<nlohmann::json>(&body);
  for (const auto& [key, kind] : spec.args) {
    // A bytes body fails at the first declared argument, while a command with no arguments accepts
    // it.
    if (!json_body) {
      return std::unexpected(invalid_args(
          key, spec.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, key)));
    }
    const nlohmann::json* value = nullptr;
    // A body that is not an object leaves every key missing.
    if (json_body->is_object()) {
      if (const auto it = json_body->find(key); it != json_body->end()) value = &*it;
    }
    if (!value) {
      // Only optional_bool may be absent; every other kind fails with the missing-key text.
      if (kind == ArgKind::optional_bool) {
        args.flags[std::string(key)] = std::nullopt;
        continue;
      }
      return std::unexpected(invalid_args(key, spec.name, fmt::format("command {} missing required key {}", spec.name, key)));
    }
    switch (kind) {
      case ArgKind::text:
        if (!value->is_string()) return std::unexpected(invalid_args(key, spec.name, invalid_type(*value, "a string")));
        args.texts[std::string(key)] = value->get<std::string>();
        break;
      case ArgKind::credential_map: {
        auto map = read_credential_map(*value);
        if (!map) return std::unexpected(invalid_args(key, spec.name, map.error()));
        args.credential_maps[std::string(key)] = std::move(*map);
        break;
      }
      case ArgKind::json_value:
        // Any JSON value, null included, is copied as it is.
        args.values[std::string(key)] = *value;
        break;
      case ArgKind::user_map_list: {
        auto users = deserialize_mapped_users_argument(*value);
        if (!users) return std::unexpected(invalid_args(key, spec.name, users.error()));
        args.user_maps[std::string(key)] = std::move(*users);
        break;
      }
      case ArgKind::optional_bool:
        if (value->is_null()) {
          args.flags[std::string(key)] = std::nullopt;
        } else if (value->is_boolean()) {
          args.flags[std::string(key)] = value->get<bool>();
        } else {
          return std::unexpected(invalid_args(key, spec.name, invalid_type(*value, "a boolean")));
        }
        break;
    }
  }
  return args;
}

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::expected<void, std::string> open_main_from_splash(AppHandle& app) {
  // The splash is closed before "main" is shown, so for a moment no window is visible.
  if (auto closed = app.window_request("splashscreen", WindowOp::close); !closed) return std::unexpected(closed.error());
  if (auto shown = app.window_request("main", WindowOp::show); !shown) return std::unexpected(shown.error());
  if (auto focused = app.window_request("main", WindowOp::focus); !focused) return std::unexpected(focused.error());
  return {};
}

const CommandOperations& default_command_operations() {
  static const CommandOperations operations = [] {
    CommandOperations ops;
    ops["greet"] = [](AppHandle&, const DecodedArgs& args) -> CallResult {
      return nlohmann::json(fmt::format("Hello, {}! You've been greeted from Plumeroute.", args.text("name")));
    };
    ops["exit_app"] = [](AppHandle& app, const DecodedArgs&) -> CallResult {
      (void)stop_migrations_for_exit(*app.context().state);
      app.exit_now(0);
      return nlohmann::json(nullptr);
    };
    // No dock on this platform: both answer null and change nothing.
    ops["hide_dock_icon"] = [](AppHandle&, const DecodedArgs&) -> CallResult { return nlohmann::json(nullptr); };
    ops["show_dock_icon"] = [](AppHandle&, const DecodedArgs&) -> CallResult { return nlohmann::json(nullptr); };
    ops["open_main_from_splash"] = [](AppHandle& app, const DecodedArgs&) -> CallResult {
      if (auto done = open_main_from_splash(app); !done) return std::unexpected(done.error());
      return nlohmann::json(nullptr);
    };
    ops["start_migration"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      StartRequest request;
      request.migration_id = args.text("migrationId");
      request.source = args.text("source");
      request.destination = args.text("destination");
      request.source_creds = args.credentials("sourceCreds");
      request.dest_creds = args.credentials("destCreds");
      request.workloads = args.value("workloads");
      request.advanced_options = args.value("advancedOptions");
      request.mapped_users = args.users("mappedUsers");
      request.audit_mode = args.flag("auditMode");
      auto& context = app.context();
      // A connector factory is made for each call from the same context.
      if (auto started = start_migration(context, make_connector_factory(context), std::move(request)); !started) {
        return std::unexpected(started.error());
      }
      return nlohmann::json(nullptr);
    };
    ops["pause_migration"] = [](AppHandle& app, const DecodedArgs&) -> CallResult {
      pause_migration(*app.context().state);
      return nlohmann::json(nullptr);
    };
    ops["cancel_migration"] = [](AppHandle& app, const DecodedArgs&) -> CallResult {
      cancel_migration(*app.context().state);
      return nlohmann::json(nullptr);
    };
    ops["export_audit_report"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      auto report = export_audit_report(app.context(), args.text("migrationId"));
      if (!report) return std::unexpected(report.error());
      return nlohmann::json(std::move(*report));
    };
    ops["save_report_to_path"] = [](AppHandle&, const DecodedArgs& args) -> CallResult {
      auto saved = save_report_to_path(args.text("path"), args.text("content"));
      if (!saved) return std::unexpected(saved.error());
      return nlohmann::json(*saved);
    };
    ops["save_csv_template"] = [](AppHandle&, const DecodedArgs& args) -> CallResult {
      if (auto saved = save_csv_template(args.text("path"), args.text("content")); !saved) return std::unexpected(saved.error());
      return nlohmann::json(nullptr);
    };
    // The authentication commands answer their response record, members in field order.
    ops["validate_credentials"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      return record_result(validate_credentials(app.context(), args.text("platform"), args.credentials("credentials")),
                           validation_response_to_json);
    };
    ops["fetch_source_users"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      return record_result(fetch_source_users(app.context(), args.text("platform"), args.text("sessionToken"),
                                              args.credentials("credentials")),
                           source_users_response_to_json);
    };
    ops["check_token_validity"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      auto valid = check_token_validity(app.context(), args.text("platform"), args.text("sessionToken"));
      if (!valid) return std::unexpected(valid.error());
      return nlohmann::ordered_json(*valid);
    };
    ops["start_oauth_flow"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      // start_oauth_flow yields the record itself; wrapping it lets record_result treat it like
      // the others.
      return record_result(std::expected<OAuthStartResponse, std::string>(start_oauth_flow(
                               app.context(), args.text("platform"), args.text("clientId"), args.text("tenantId"),
                               args.text("redirectUri"))),
                           oauth_start_response_to_json);
    };
    ops["exchange_oauth_code"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      const CodeExchange exchange{args.text("platform"), args.text("code"),         args.text("clientId"),
                                  args.text("tenantId"), args.text("clientSecret"), args.text("redirectUri")};
      return record_result(exchange_oauth_code(app.context(), exchange), oauth_token_response_to_json);
    };
    ops["refresh_oauth_token"] = [](AppHandle& app, const DecodedArgs& args) -> CallResult {
      const TokenRefresh refresh{args.text("clientId"), args.text("clientSecret"), args.text("tenantId"),
                                 args.text("refreshToken"), args.text("platform")};
      return record_result(refresh_oauth_token(app.context(), refresh), oauth_token_response_to_json);
    };
    // After this loop every table name has an entry, so a lookup by table name always finds an
    // operation.
    for (const auto& spec : command_table()) {
      if (!ops.contains(spec.name)) {
        ops[std::string(spec.name)] = [name = std::string(spec.name)](AppHandle&, const DecodedArgs&) { return not_available(name); };
      }
    }
    return ops;
  }();
  return operations;
}

bool dispatch_command(AppHandle& app, Call call) { return dispatch_command(app, std::move(call), default_command_operations()); }

bool dispatch_command(AppHandle& app, Call call, const CommandOperations& operations) {
  const CommandSpec* spec = find_command(call.command);
  // False means the name is not a command, and answering it is left to the caller.
  if (!spec) return false;
  const auto op_it = operations.find(spec->name);
  // The operation is copied, or left empty, so the spawned task owns its own callable.
  CommandOperation operation = op_it != operations.end() ? op_it->second : CommandOperation{};

  if (spec->mode == RunMode::immediate) {
    auto args = decode_args(call.body, *spec);
    if (!args) {
      answer(call.respond, std::unexpected(args.error()));
      return true;
    }
    answer(call.respond, operation ? operation(app, *args) : not_available(spec->name));
    return true;
  }

  // The lambda captures app by reference, so app must outlive the task. spec points into the
  // static table, which lives for the whole process. The call is moved in, so the responder is
  // owned by the worker.
  app.spawn([&app, spec, operation = std::move(operation), call = std::move(call)]() mutable {
    // The edge of the task: nothing thrown inside an operation leaves it.
    try {
      auto args = decode_args(call.body, *spec);
      if (!args) {
        answer(call.respond, std::unexpected(args.error()));
        return;
      }
      if (!operation) {
        answer(call.respond, not_available(spec->name));
        return;
      }
      auto result = operation(app, *args);
      // Only this command gets the special treatment. Any other failed operation is answered with
      // its error.
      if (!result && spec->name == "open_main_from_splash") {
        // The shell stopped taking window requests: a fatal error of this task only. The call
        // stays unanswered; the program runs on.
        std::fprintf(stderr, "open_main_from_splash: %s\n", result.error().c_str());
        return;
      }
      answer(call.respond, std::move(result));
    } catch (const std::exception& e) {
      log_error(kTarget, fmt::format("Command {} failed: {}", spec->name, e.what()));
      answer(call.respond, std::unexpected(fmt::format("{} failed: {}", spec->name, e.what())));
    }
  });
  return true;
}

}  // namespace plumeroute
