/*
 * Drives dispatch_command against a FakeApp and checks command lookup, argument decoding, the
 * exact error texts, and when and in what order answers arrive. The dispatch helper joins the
 * app's spawned work before reading answers, so task commands have finished by then.
 * echo_operations swaps most operations for one that returns the decoded arguments as JSON, which
 * makes decoding visible. Later tests use the default operations to check immediate commands,
 * exit_app, concurrent tasks, unwired operations, the engine and auth commands, and the
 * splash-to-main window sequence.
 */
#include <gtest/gtest.h>

#include <latch>

#include "app/commands.h"
#include "fake_app.h"
#include "support/temp_dir.h"

#include <fstream>

namespace plumeroute {
namespace {

using nlohmann::json;

// Runs one call through the dispatcher and waits for its answer, if any.
struct Dispatched {
  // True when the dispatcher recognised the command name.
  bool handled = false;
  // The first answer received, or nothing when the call was never answered.
  std::optional<CallResult> answer;
};

// Joins the app before reading answers, so answers from spawned task commands are already
// recorded; only the first answer is kept.
Dispatched dispatch(FakeApp& app, const std::string& command, CallBody body, const CommandOperations& ops) {
  Answers answers;
  Dispatched out;
  out.handled = dispatch_command(app, Call{command, std::move(body), "main", answers.responder()}, ops);
  app.join();
  if (auto all = answers.all(); !all.empty()) out.answer = all.front().second;
  return out;
}

// Operations that answer with the arguments they were given, so decoding can be seen.
CommandOperations echo_operations() {
  // Starting from the defaults keeps the real behaviour of immediate commands and of
  // open_main_from_splash, since the loop replaces only the other commands.
  CommandOperations ops = default_command_operations();
  for (const auto& spec : command_table()) {
    if (spec.mode == RunMode::immediate || spec.name == "open_main_from_splash") continue;
    ops[std::string(spec.name)] = [](AppHandle&, const DecodedArgs& args) -> CallResult {
      json seen = json::object();
      for (const auto& [k, v] : args.texts) seen[k] = v;
      for (const auto& [k, v] : args.credential_maps) seen[k] = v;
      for (const auto& [k, v] : args.values) seen[k] = v;
      // A flag is an optional boolean; an absent or null value shows as "not given" so it can be
      // told apart from false.
      for (const auto& [k, v] : args.flags) seen[k] = v ? json(*v) : json("not given");
      for (const auto& [k, v] : args.user_maps) {
        seen[k] = json::array();
        // Each user map is reduced to an array of its fields plus whether credentials were
        // present, in this fixed order.
        for (const auto& u : v) seen[k].push_back({u.id, u.source, u.destination, u.type, u.status, u.credentials.has_value()});
      }
      return seen;
    };
  }
  return ops;
}

json valid_start_migration() {
  // A minimal body that decodes; the credential port is text because credential maps accept only
  // strings.
  return {{"migrationId", "mig_1"},
          {"source", "imap"},
          {"destination", "m365"},
          {"sourceCreds", {{"host", "imap.example.org"}, {"port", "993"}}},
          {"destCreds", json::object()},
          {"workloads", {{"email", {{"enabled", true}}}}},
          {"advancedOptions", json::object()},
          {"mappedUsers", json::array({{{"id", "1"}, {"source", "a@x"}, {"destination", ""}, {"type", "user"}, {"status", "ready"}, {"selected", true}}})},
          {"auditMode", false}};
}

TEST(DispatchCommand, NamesMatchWholeAndExactly) {
  FakeApp app;
  // Case, a trailing space, a prefix, an empty name and a plugin-style name are all unrecognised:
  // the call is not handled and gets no answer.
  for (const std::string name : {"Start_migration", "start_migration ", "start_migratio", "", "plugin:window|show"}) {
    const auto result = dispatch(app, name, json::object(), echo_operations());
    EXPECT_FALSE(result.handled) << name;
    EXPECT_FALSE(result.answer) << name;
  }
  // The name is quoted unchanged, so its trailing space produces the double space.
  EXPECT_EQ(command_not_found("start_migration "), "Command start_migration  not found");
}

TEST(DispatchCommand, DecodingRejectsWithTheExactText) {
  struct Case {
    std::string what;
    std::string command;
    json body;
    std::string error;  // empty: decodes
  };
  // Both helpers take the body by value and return an edited copy, leaving valid_start_migration's
  // result untouched.
  auto without = [](json body, const std::string& key) {
    body.erase(key);
    return body;
  };
  auto with = [](json body, const std::string& key, json value) {
    body[key] = std::move(value);
    return body;
  };
  const json creds_port_number = {{"platform", "imap"}, {"credentials", {{"host", "h"}, {"port", 993}}}};
  // Each case gives the full expected error; an empty error means decoding must succeed. With two
  // bad arguments the first in the command's own argument order is reported, and a body that is
  // not an object is read as having no keys.
  const std::vector<Case> cases = {
      {"port as text passes", "validate_credentials", {{"platform", "imap"}, {"credentials", {{"port", "993"}}}}, ""},
      {"port as number", "validate_credentials", creds_port_number,
       "invalid args `credentials` for command `validate_credentials`: invalid type: integer `993`, expected a string"},
      {"checkbox true in a map", "validate_credentials", {{"platform", "imap"}, {"credentials", {{"use_ssl", true}}}},
       "invalid args `credentials` for command `validate_credentials`: invalid type: boolean `true`, expected a string"},
      {"null in a map", "validate_credentials", {{"platform", "imap"}, {"credentials", {{"password", nullptr}}}},
       "invalid args `credentials` for command `validate_credentials`: invalid type: null, expected a string"},
      {"map not an object", "validate_credentials", {{"platform", "imap"}, {"credentials", json::array()}},
       "invalid args `credentials` for command `validate_credentials`: invalid type: sequence, expected a map"},
      {"text given null", "check_token_validity", {{"platform", nullptr}, {"sessionToken", "t"}},
       "invalid args `platform` for command `check_token_validity`: invalid type: null, expected a string"},
      {"text given float", "export_audit_report", {{"migrationId", 1.5}},
       "invalid args `migrationId` for command `export_audit_report`: invalid type: floating point `1.5`, expected a string"},
      {"text given object", "export_audit_report", {{"migrationId", json::object()}},
       "invalid args `migrationId` for command `export_audit_report`: invalid type: map, expected a string"},
      {"missing text", "save_report_to_path", {{"content", "x"}},
       "invalid args `path` for command `save_report_to_path`: command save_report_to_path missing required key path"},
      {"first bad argument in table order", "fetch_source_users", {{"credentials", 5}, {"platform", 7}},
       "invalid args `platform` for command `fetch_source_users`: invalid type: integer `7`, expected a string"},
      {"body not an object holds no keys", "check_token_validity", json::array({"imap", "t"}),
       "invalid args `platform` for command `check_token_validity`: command check_token_validity missing required key platform"},
      {"full start_migration", "start_migration", valid_start_migration(), ""},
      {"auditMode absent", "start_migration", without(valid_start_migration(), "auditMode"), ""},
      {"auditMode null", "start_migration", with(valid_start_migration(), "auditMode", nullptr), ""},
      {"auditMode as text", "start_migration", with(valid_start_migration(), "auditMode", "true"),
       "invalid args `auditMode` for command `start_migration`: invalid type: string \"true\", expected a boolean"},
      {"workloads null passes", "start_migration", with(valid_start_migration(), "workloads", nullptr), ""},
      {"workloads absent", "start_migration", without(valid_start_migration(), "workloads"),
       "invalid args `workloads` for command `start_migration`: command start_migration missing required key workloads"},
      {"mappedUsers not a list", "start_migration", with(valid_start_migration(), "mappedUsers", json::object()),
       "invalid args `mappedUsers` for command `start_migration`: invalid type: map, expected a sequence"},
      {"mappedUsers element a number", "start_migration", with(valid_start_migration(), "mappedUsers", json::array({3})),
       "invalid args `mappedUsers` for command `start_migration`: invalid type: integer `3`, expected struct UserMap"},
      {"mappedUsers element without status", "start_migration",
       with(valid_start_migration(), "mappedUsers", json::array({{{"id", "1"}, {"source", "a"}, {"destination", ""}, {"type", "user"}}})),
       "invalid args `mappedUsers` for command `start_migration`: missing field `status`"},
      {"greet", "greet", {{"name", "Ada"}}, ""},
      {"greet without name", "greet", json::object(), "invalid args `name` for command `greet`: command greet missing required key name"},
  };
  // One app serves every case; dispatch joins after each call, so no case's work overlaps the
  // next.
  FakeApp app;
  for (const auto& c : cases) {
    const auto result = dispatch(app, c.command, c.body, echo_operations());
    ASSERT_TRUE(result.handled) << c.what;
    ASSERT_TRUE(result.answer) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(result.answer->has_value()) << c.what << ": " << result.answer->error();
    } else {
      ASSERT_FALSE(result.answer->has_value()) << c.what;
      EXPECT_EQ(result.answer->error(), c.error) << c.what;
    }
  }
}

TEST(DispatchCommand, DecodedValuesReachTheOperationUnchanged) {
  FakeApp app;
  auto body = valid_start_migration();
  body.erase("auditMode");
  // An unknown key is dropped, and the absent auditMode reaches the operation as "not given".
  body["extra"] = "ignored";
  const auto result = dispatch(app, "start_migration", body, echo_operations());
  ASSERT_TRUE(result.answer && result.answer->has_value());
  const json& seen = **result.answer;
  EXPECT_EQ(seen["auditMode"], "not given");
  EXPECT_EQ(seen["sourceCreds"], body["sourceCreds"]);
  EXPECT_EQ(seen["workloads"], body["workloads"]);
  EXPECT_FALSE(seen.contains("extra"));
  // The element's "selected" key is not echoed, and the trailing false shows that no credentials
  // were given.
  EXPECT_EQ(seen["mappedUsers"], json::parse(R"([["1","a@x","","user","ready",false]])"));
}

TEST(DispatchCommand, BytesBodyIsRefusedForCommandsWithArguments) {
  FakeApp app;
  // A bytes payload cannot supply named arguments, so the first argument the command needs is
  // reported as missing from it.
  const auto result = dispatch(app, "check_token_validity", std::vector<std::uint8_t>{1, 2}, echo_operations());
  ASSERT_TRUE(result.answer && !result.answer->has_value());
  EXPECT_EQ(result.answer->error(),
            "invalid args `platform` for command `check_token_validity`: command check_token_validity expected a value for "
            "key platform but the IPC call used a bytes payload");
  // A command without arguments reads nothing from the body.
  const auto pause = dispatch(app, "pause_migration", std::vector<std::uint8_t>{1}, echo_operations());
  // pause_migration takes no arguments, so a bytes body is accepted.
  EXPECT_TRUE(pause.answer && pause.answer->has_value());
}

TEST(DispatchCommand, ImmediateCommandsAnswerBeforeReturning) {
  FakeApp app;
  Answers answers;
  for (const std::string name : {"hide_dock_icon", "show_dock_icon"}) {
    // Immediate commands answer on the calling thread before dispatch_command returns, with null,
    // spawning no task and sending no window request.
    ASSERT_TRUE(dispatch_command(app, Call{name, json::object(), "main", answers.responder(name)}));
  }
  EXPECT_EQ(app.spawned(), 0u);
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& [name, result] : all) EXPECT_EQ(result, CallResult(json(nullptr))) << name;
  EXPECT_TRUE(app.requests.empty());

  ASSERT_TRUE(dispatch_command(app, Call{"greet", json{{"name", "Ada"}}, "main", answers.responder("greet")}));
  // greet is answered by the time dispatch_command returns, with no join in between.
  ASSERT_EQ(answers.all().size(), 3u);
  EXPECT_NE(answers.all().back().second->get<std::string>().find("Ada"), std::string::npos);
}

TEST(DispatchCommand, ExitAppEndsTheProcessAtOnceWithCodeZero) {
  // In the product exit_now does not return, so the call is never answered; the fake records it.
  FakeApp app;
  Answers answers;
  // Registers a running migration so the test can see that exit_app stops it from taking further
  // items.
  auto running = app.context().state->runs->enter("m1");
  ASSERT_TRUE(dispatch_command(app, Call{"exit_app", json::object(), "main", answers.responder()}));
  EXPECT_EQ(app.exits_now, std::vector<int>{0});
  EXPECT_FALSE(running->control()->admit_item());  // the running migration takes no further item
  // The exit is immediate, with code 0, not a request for an orderly exit, and no task is spawned.
  EXPECT_TRUE(app.exit_requests.empty());
  EXPECT_EQ(app.spawned(), 0u);
}

TEST(DispatchCommand, TaskCommandsRunOnTheirOwnAndAnswerInTheOrderTheyFinish) {
  FakeApp app;
  Answers answers;
  std::latch second_done(1);
  CommandOperations ops = default_command_operations();
  ops["check_token_validity"] = [&](AppHandle&, const DecodedArgs& args) -> CallResult {
    // The "slow" call blocks until the latch is released, which happens only after one answer has
    // arrived.
    if (args.text("platform") == "slow") second_done.wait();
    return json(true);
  };
  const json slow = {{"platform", "slow"}, {"sessionToken", "t"}};
  const json fast = {{"platform", "fast"}, {"sessionToken", "t"}};
  ASSERT_TRUE(dispatch_command(app, Call{"check_token_validity", slow, "main", answers.responder("slow")}, ops));
  ASSERT_TRUE(dispatch_command(app, Call{"check_token_validity", fast, "main", answers.responder("fast")}, ops));
  // This can succeed only if the fast call finishes while the slow one is still blocked, proving
  // the two run at the same time.
  ASSERT_TRUE(answers.wait_for(1));
  second_done.count_down();
  ASSERT_TRUE(answers.wait_for(2));
  app.join();
  const auto all = answers.all();
  EXPECT_EQ(all[0].first, "fast");
  EXPECT_EQ(all[1].first, "slow");
}

TEST(DispatchCommand, UnwiredOperationsSayTheyAreNotAvailable) {
  FakeApp app;
  // With no operations wired, a known command is still handled and answers with an error naming
  // it.
  CommandOperations ops;  // nothing wired
  const auto result = dispatch(app, "pause_migration", json::object(), ops);
  ASSERT_TRUE(result.answer && !result.answer->has_value());
  EXPECT_EQ(result.answer->error(), "pause_migration is not available in this build");
}

TEST(DispatchCommand, EngineCommandsAreWired) {
  FakeApp app;
  TempDir dir;
  // Points the app's paths at a temporary folder so the report file and the audit lookup stay
  // inside it.
  app.context().paths = Paths::under(dir.path());
  const auto& ops = default_command_operations();

  auto running = app.context().state->runs->enter("m1");
  // Both commands act on the registered run's control, which then reports paused and cancelled,
  // and each answers null.
  EXPECT_EQ(dispatch(app, "pause_migration", json::object(), ops).answer, CallResult(json(nullptr)));
  EXPECT_EQ(dispatch(app, "cancel_migration", json::object(), ops).answer, CallResult(json(nullptr)));
  EXPECT_TRUE(running->control()->paused());
  EXPECT_TRUE(running->control()->cancelled());

  const auto report = (dir.path() / "saved.csv").string();
  EXPECT_EQ(dispatch(app, "save_report_to_path", json{{"path", report}, {"content", "a,b\n"}}, ops).answer, CallResult(json(true)));
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n");
  // An unknown run id gives an error starting with the fixed prefix; the rest of the text is not
  // checked.
  const auto missing = dispatch(app, "export_audit_report", json{{"migrationId", "no_such_run"}}, ops);
  ASSERT_TRUE(missing.answer && !missing.answer->has_value());
  EXPECT_TRUE(missing.answer->error().starts_with("Audit report not found or could not be read: ")) << missing.answer->error();
}

TEST(DispatchCommand, AuthCommandsAnswerTheirRecordsInFieldOrder) {
  FakeApp app;
  const auto& ops = default_command_operations();

  // Nothing leaves the machine here: a sign-in address is made locally, a platform without a
  // network check is accepted structurally, and an IMAP session label is checked by its form.
  const auto start = dispatch(app, "start_oauth_flow",
                              json{{"platform", "onedrive"}, {"clientId", "id"}, {"tenantId", "common"},
                                   {"redirectUri", "https://example.invalid/cb"}},
                              ops);
  ASSERT_TRUE(start.answer && start.answer->has_value());
  const auto text = (*start.answer)->dump();
  // "success" must come first although "auth_url" and "message" sort before it alphabetically, so
  // the record keeps its field order in the output.
  EXPECT_TRUE(text.starts_with(R"({"success":true,"auth_url":")")) << text;
  EXPECT_NE(text.find(R"(","message":"Open browser to authenticate onedrive"})"), std::string::npos) << text;
  // Starting the flow leaves a pending entry keyed by platform.
  EXPECT_TRUE(app.context().state->pending_oauth_flows.contains("onedrive"));

  const auto validation = dispatch(app, "validate_credentials",
                                   json{{"platform", "no_such_platform"}, {"credentials", json::object()}}, ops);
  ASSERT_TRUE(validation.answer && validation.answer->has_value());
  const auto validated = (*validation.answer)->dump();
  EXPECT_TRUE(validated.starts_with(R"({"success":true,"message":")")) << validated;
  EXPECT_TRUE(validated.ends_with(R"(","session_token":"generic_verified"})")) << validated;

  const auto check = dispatch(app, "check_token_validity",
                              json{{"platform", "imap"}, {"sessionToken", "imap_handshake_verified"}}, ops);
  // The IMAP session label passes its check with no network access.
  EXPECT_EQ(check.answer, CallResult(true));
}

TEST(OpenMainFromSplash, ClosesTheSplashThenShowsAndFocusesMain) {
  FakeApp app;
  const auto first = dispatch(app, "open_main_from_splash", json::object(), default_command_operations());
  EXPECT_EQ(first.answer, CallResult(json(nullptr)));
  using P = std::pair<std::string, WindowOp>;
  // The first call closes the splash, then shows and focuses main, in that order.
  EXPECT_EQ(app.requests, (std::vector<P>{{"splashscreen", WindowOp::close}, {"main", WindowOp::show}, {"main", WindowOp::focus}}));

  app.requests.clear();
  const auto second = dispatch(app, "open_main_from_splash", json::object(), default_command_operations());
  EXPECT_EQ(second.answer, CallResult(json(nullptr)));
  // Once the splash is closed, a second call only shows and focuses main.
  EXPECT_EQ(app.requests, (std::vector<P>{{"main", WindowOp::show}, {"main", WindowOp::focus}}));

  app.windows.clear();  // no window at all: still null
  // With no windows at all, the call still answers null.
  EXPECT_EQ(dispatch(app, "open_main_from_splash", json::object(), default_command_operations()).answer, CallResult(json(nullptr)));
}

TEST(OpenMainFromSplash, AShellThatTakesNoRequestsLeavesTheCallUnanswered) {
  FakeApp app;
  // Once the event loop has ended, the shell takes no window requests, so the command is handled
  // but never answered.
  app.loop_ended_error = "event loop closed";
  const auto result = dispatch(app, "open_main_from_splash", json::object(), default_command_operations());
  EXPECT_TRUE(result.handled);
  EXPECT_FALSE(result.answer);
}

}  // namespace
}  // namespace plumeroute
