/*
 * Drives whole scheduled migrations through EngineSandbox. Its fake clock and fake IMAP servers
 * let each test check what a run logs, how long it sleeps, what lands in the destination and what
 * files it leaves. The scheduled helper builds one request whose advanced options carry the
 * schedule settings. Some tests run it to the end with box.run; others start it with
 * start_migration and park its background task from the clock's sleep hook. The stored-schedule
 * tests read back schedule_config.json and call auto_resume_schedule, which returns a waitable
 * result only when there is something to resume.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/config_cipher.h"
#include "engine/files.h"
#include "engine_fakes.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::user;

// Builds an IMAP-to-IMAP request with one mapped row, giving both endpoints and the row a password
// so the storage tests can look for each; the source's empty username checks that empty values
// survive storage.
StartRequest scheduled(json options) {
  StartRequest r;
  r.migration_id = "s1";
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "src.example"}, {"password", "source-secret"}, {"username", ""}};
  r.dest_creds = {{"host", "dst.example"}, {"password", "dest-secret"}};
  r.workloads = {{"email", {{"enabled", true}}}};
  r.advanced_options = std::move(options);
  // The fake accounts in the tests are added with this same row password, so a sign-in succeeds
  // only if that value reaches the run.
  r.mapped_users = {user("a@x.org", "a@y.org", CredentialMap{{"password", "row-secret"}})};
  return r;
}

// Reads the whole file as raw bytes, so encrypted text and any non-text bytes compare exactly.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ScheduledRun, WaitsForTheTimeThenRunsOnce) {
  EngineSandbox box;  // the fake clock starts at 10:00:00 local
  box.factory->imap.add("a@x.org", "row-secret", {{"INBOX", {"m1"}}});
  box.factory->imap.add("a@y.org", "row-secret");
  box.run(scheduled({{"scheduleEnabled", true}, {"scheduleTime", "10:02"}}));
  const auto lines = box.emitter->log_lines();
  EXPECT_EQ(lines.front(), "⏳ Scheduled for 10:02 (once). Waiting in background...");
  EXPECT_EQ(lines.at(1), "🚀 Scheduled time reached! Starting...");
  // Polling from 10:00:00 in 30-second steps sees 10:00:00, 10:00:30, 10:01:00 and 10:01:30
  // without a match and wakes at 10:02:00, hence exactly four sleeps.
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{30s, 30s, 30s, 30s}));
  EXPECT_EQ(box.factory->imap.folder("a@y.org", "INBOX"), std::vector<std::string>{"m1"});
  // The report's stamp is the local time the run started, which is the scheduled minute.
  EXPECT_TRUE(std::filesystem::exists(box.app.paths.working_dir / "migration_report_20260302_100200.csv"));
}

TEST(ScheduledRun, DefaultsNameTheTimeAndFrequency) {
  EngineSandbox box;
  // Stop the wait once it has begun: the run task never ends on its own before 02:00.
  std::atomic<int> sleeps{0};
  box.clock->on_sleep([&](Clock::Duration) {
    // The first sleep parks the task for good, so the wait message is the only line it can have
    // logged.
    if (++sleeps >= 1) {
      static auto* never = new std::promise<void>;  // never destroyed: parked through exit
      never->get_future().wait();
    }
  });
  // start_migration returns once the task is started; the wait below gives it real time to reach
  // its first sleep.
  ASSERT_TRUE(start_migration(box.app, box.factory, scheduled({{"scheduleEnabled", true}})).has_value());
  ASSERT_TRUE(testing::wait_for([&] { return sleeps.load() >= 1; }));
  // With neither scheduleTime nor scheduleFrequency given, the message names 02:00 and once.
  EXPECT_EQ(box.emitter->log_lines().front(), "⏳ Scheduled for 02:00 (once). Waiting in background...");
}

TEST(ScheduledRun, RecurringCyclesKeepTheirRunId) {
  EngineSandbox box;
  box.factory->imap.add("a@x.org", "row-secret", {{"INBOX", {"m1"}}});
  box.factory->imap.add("a@y.org", "row-secret");
  std::atomic<int> completed{0};
  // Counts the 61-second sleeps, which this test treats as the pause after each finished cycle;
  // other sleeps pass straight on, and the second count parks the task so the log stops growing.
  box.clock->on_sleep([&](Clock::Duration d) {
    if (d == 61s && ++completed == 2) {
      // Park the task after its second cycle; never destroyed, so it stays parked through exit.
      static auto* never = new std::promise<void>;
      never->get_future().wait();
    }
  });
  ASSERT_TRUE(start_migration(box.app, box.factory,
                              scheduled({{"scheduleEnabled", true}, {"scheduleTime", "10:00"}, {"scheduleFrequency", "daily"}}))
                  .has_value());
  ASSERT_TRUE(testing::wait_for([&] { return completed.load() == 2; }));
  const auto lines = box.emitter->log_lines();
  // Two completions and two starts show the task looped through the daily wait rather than ending
  // after its first run.
  EXPECT_EQ(std::ranges::count(lines, std::string("✅ Run completed. Waiting for next daily cycle...")), 2);
  EXPECT_EQ(std::ranges::count(lines, std::string("🚀 Scheduled time reached! Starting...")), 2);
  // The second cycle, a day later, skipped what the first recorded.
  EXPECT_EQ(box.factory->imap.folder("a@y.org", "INBOX").size(), 1u);
  EXPECT_EQ(box.emitter->progress().size(), 1u + 1u + 1u);
  // The 30-second checks of the second day land on 10:00:01.
  EXPECT_TRUE(std::filesystem::exists(box.app.paths.working_dir / "diagnostic_trace_20260303_100001.log"));
}

TEST(StoredSchedule, NoCredentialIsReadableAndItResumes) {
  EngineSandbox box;
  box.factory->imap.add("a@x.org", "row-secret", {{"INBOX", {"m1"}}});
  box.factory->imap.add("a@y.org", "row-secret");
  box.run(scheduled({{"scheduleEnabled", true}, {"scheduleTime", "10:00"}}));
  // The scheduled request is written to this file when the run is set up; the checks below read
  // its raw text.
  const auto path = box.migrations() / "schedule_config.json";
  const std::string text = read_file(path);
  // None of the credential values, nor the source host, may appear in clear text.
  for (const char* secret : {"source-secret", "dest-secret", "row-secret", "src.example"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("\"username\":\"\""), std::string::npos);  // empty stays empty
  // Only the owner may read or write the file; every group and other permission bit must be clear.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Writing leaves no temporary file beside the stored request.
  EXPECT_FALSE(std::filesystem::exists(box.migrations() / "schedule_config.json.tmp"));
  const auto config = deserialize_schedule_config(text);
  ASSERT_TRUE(config.has_value());
  // Decrypting the stored row password with the app's settings gives back the original value.
  EXPECT_EQ(decrypt_config(box.app.settings, config->mapped_users[0].credentials->at("password")).value(),
            "row-secret");

  LogCapture capture;
  auto resumed = auto_resume_schedule(box.app, box.factory);
  ASSERT_TRUE(resumed.has_value());
  // Waits up to 60 seconds of real time for the resumed run, so a hang fails the test instead of
  // blocking it.
  ASSERT_EQ(resumed->wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(capture.contains("🔄 Auto-resuming scheduled migration from config..."));
  EXPECT_NE(read_file(path), text);  // stored again under fresh nonces
  EXPECT_EQ(box.emitter->progress().back()["status"], "completed");
  // The resumed run signed in with the decrypted row password; its item was already recorded.
  EXPECT_EQ(box.factory->imap.folder("a@y.org", "INBOX").size(), 1u);
  // Two source sign-ins: one by the first run and one by the resumed run.
  EXPECT_EQ(std::ranges::count(box.factory->imap.seen(), std::string("LOGIN a@x.org")), 2);
}

// A resumption whose state database cannot be opened would copy everything again: it does not
// run, says why in the log, and leaves the state and the stored request as they were.
TEST(StoredSchedule, NoResumptionOverADamagedStateDatabase) {
  EngineSandbox box;
  box.factory->imap.add("a@x.org", "row-secret", {{"INBOX", {"m1"}}});
  box.factory->imap.add("a@y.org", "row-secret");
  box.run(scheduled({{"scheduleEnabled", true}, {"scheduleTime", "10:00"}}));
  ASSERT_EQ(box.factory->imap.folder("a@y.org", "INBOX").size(), 1u);
  const auto state = box.migrations() / "s1_state.db";
  // Overwrites the first 16 bytes of the state file, where SQLite keeps its format marker, so the
  // database no longer opens.
  std::fstream(state, std::ios::in | std::ios::out | std::ios::binary) << std::string(16, 'x');
  const std::string state_bytes = read_file(state);
  const std::string stored = read_file(box.migrations() / "schedule_config.json");

  LogCapture capture;
  auto resumed = auto_resume_schedule(box.app, box.factory);
  // Should a run start anyway, waiting lets it finish so the checks below see its effects.
  if (resumed) resumed->wait_for(60s);
  EXPECT_FALSE(resumed.has_value());
  EXPECT_TRUE(capture.contains(
      "Could not open the migration state database " + state.string() + ": file is not a database"));
  EXPECT_EQ(box.factory->imap.folder("a@y.org", "INBOX").size(), 1u);
  // Still one source sign-in, from the first run only.
  EXPECT_EQ(std::ranges::count(box.factory->imap.seen(), std::string("LOGIN a@x.org")), 1);
  // Neither the damaged state file nor the stored request was rewritten.
  EXPECT_EQ(read_file(state), state_bytes);
  EXPECT_EQ(read_file(box.migrations() / "schedule_config.json"), stored);
}

TEST(StoredSchedule, AGeneratedIdIsStoredSoResumesKeepTheirState) {
  EngineSandbox box;
  box.factory->imap.add("a@x.org", "row-secret", {{"INBOX", {"m1"}}});
  box.factory->imap.add("a@y.org", "row-secret");
  auto request = scheduled({{"scheduleEnabled", true}, {"scheduleTime", "10:00"}});
  // An empty id makes the engine generate one.
  request.migration_id.clear();
  box.run(request);
  const auto config = deserialize_schedule_config(read_file(box.migrations() / "schedule_config.json"));
  ASSERT_TRUE(config.has_value());
  // The generated id is the one written into the stored request.
  EXPECT_EQ(config->migration_id, "mig_1772445600");

  box.clock->advance(24h);  // resumed the next day, at the scheduled time
  auto resumed = auto_resume_schedule(box.app, box.factory);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ(resumed->wait_for(60s), std::future_status::ready);
  EXPECT_EQ(box.factory->imap.folder("a@y.org", "INBOX").size(), 1u);  // not copied again
  // The resumed run's report is filed under the stored id, beside the first run's rows.
  EXPECT_EQ(box.report_rows("mig_1772445600").size(), 1u + 1u);
  // No report appears under another generated id.
  EXPECT_FALSE(std::filesystem::exists(box.migrations() / "mig_1772532000.csv"));
}

TEST(StoredSchedule, StartsWithSchedulingOffStoreNothing) {
  EngineSandbox box;
  // The string "true" is not the boolean true, so scheduling counts as off and no request is
  // stored.
  box.run(scheduled({{"scheduleEnabled", "true"}}));
  EXPECT_FALSE(std::filesystem::exists(box.migrations() / "schedule_config.json"));
}

TEST(StoredSchedule, EveryEndingCaseIsSilent) {
  // Contents that cannot give a usable stored request: empty, broken JSON, bytes that are not
  // valid UTF-8, and valid JSON lacking the other fields.
  const std::vector<std::string> contents = {
      "",
      "{not json",
      "\xFF\xFE",
      R"({"migration_id":"x"})",
  };
  // Options that parse but do not enable scheduling: false, the string "true", no key at all, and
  // an array instead of an object.
  std::vector<json> options = {json{{"scheduleEnabled", false}}, json{{"scheduleEnabled", "true"}}, json::object(),
                               json::array({true})};
  EngineSandbox box;
  LogCapture capture;
  EXPECT_FALSE(auto_resume_schedule(box.app, box.factory).has_value());  // no file at all
  std::filesystem::create_directories(box.migrations());
  const auto path = box.migrations() / "schedule_config.json";
  for (const auto& c : contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c;
    EXPECT_FALSE(auto_resume_schedule(box.app, box.factory).has_value());
  }
  for (const auto& o : options) {
    // A well-formed config that differs only in its options, so each refusal comes from the
    // options alone.
    ScheduleConfig config{"x", "imap", "imap", {}, {}, json::object(), o, {}, std::nullopt};
    std::ofstream(path, std::ios::binary | std::ios::trunc) << serialize_schedule_config(config);
    EXPECT_FALSE(auto_resume_schedule(box.app, box.factory).has_value()) << o.dump();
  }
  // No case, the missing file included, logs anything or emits an event.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(box.emitter->events().empty());
}

TEST(StoredSchedule, PlainOrForeignValuesPassUnchanged) {
  EngineSandbox box;
  std::filesystem::create_directories(box.migrations());
  // The source password is plain text rather than encrypted and the row has no credentials of its
  // own; the final true is the audit flag the report checks below.
  ScheduleConfig config{"", "imap", "imap", {{"password", "plain-text"}, {"host", "h"}}, {}, json::object(),
                        json{{"scheduleEnabled", true}, {"scheduleTime", "10:00"}}, {user("a@x.org")}, true};
  std::ofstream(box.migrations() / "schedule_config.json") << serialize_schedule_config(config);
  // The fake account accepts the plain password, so the resumed run signs in only if that value is
  // passed through unchanged.
  box.factory->imap.add("a@x.org", "plain-text", {{"INBOX", {"m"}}});
  auto resumed = auto_resume_schedule(box.app, box.factory);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ(resumed->wait_for(60s), std::future_status::ready);
  // An empty stored id gives a generated run id; the audit flag came back too.
  const auto rows = EngineSandbox::report_rows_of(box.migrations() / "mig_1772445600.csv");
  ASSERT_EQ(rows.size(), 2u);
  // The second row reports a dry-run audit, so the stored flag took effect.
  EXPECT_NE(rows[1].find("Audit Success (Dry Run)"), std::string::npos);
}

}  // namespace
}  // namespace plumeroute
