/*
 * Runs the engine end to end inside an EngineSandbox, whose fakes stand in for the mail servers
 * and whose fixed clock makes dated file names and generated ids predictable. The tests check
 * items copied, report rows and progress events, file names and modes, and de-duplication through
 * the state database across repeated starts. They also cover retries and their waits, cancel and
 * quit while an item is in flight, the limit on concurrent user tasks, and refused starts.
 * UploadGate blocks uploads so a run can be held mid-item while the test acts.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/files.h"
#include "engine_fakes.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;

// The subject carries a comma so report rows show the comma-to-semicolon cleaning.
std::string message(const std::string& who, const std::string& folder, int n) {
  return "From: " + who + "\r\nSubject: " + folder + " " + std::to_string(n) + ", with a comma\r\n\r\nBody\n";
}

// Whole file in binary, so the state database can be compared byte for byte.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the directory's own entries, not its subdirectories.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The source uses port 993 with no use_ssl entry, while the destination is plain on 143. That is
// why the fake logs "dst.example:143:plain" opens.
StartRequest imap_to_imap(std::vector<UserMap> users, std::string id = "m1") {
  StartRequest r;
  r.migration_id = std::move(id);
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "src.example"}, {"port", "993"}, {"username", "admin"}, {"password", "src-pw"}};
  r.dest_creds = {{"host", "dst.example"}, {"use_ssl", "false"}, {"port", "143"}, {"username", "dst-admin"},
                  {"password", "dst-pw"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = std::move(users);
  return r;
}

// Only ews_url is set; the fake script keys its items by that URL, and other fields keep their
// defaults.
StartRequest exchange_run(std::string id, const std::string& ews_url) {
  StartRequest r;
  r.migration_id = std::move(id);
  r.source = "exchange";
  r.destination = "exchange";
  r.source_creds = {{"ews_url", ews_url}};
  r.mapped_users = {user("u@x.org")};
  return r;
}

// Items f0..f4 with ids id0..id4. The quit test finds id0 recorded as the item in flight.
std::vector<MigrationItem> five_items() {
  std::vector<MigrationItem> items;
  for (int i = 0; i < 5; ++i) items.push_back({"f" + std::to_string(i), "id" + std::to_string(i), {}});
  return items;
}

// Holds every upload until released; counts the uploads that have begun.
struct UploadGate {
  // Guards open and begun and is the mutex cv waits on.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int begun = 0;
  void attach(testing::FakeFactory& factory) {
    // Runs on the upload's own thread: it counts the upload, wakes wait_begun, then blocks until
    // release. Every upload stops here while the gate is shut.
    factory.script.on_upload = [this] {
      std::unique_lock lock(m);
      ++begun;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    };
  }
  // Gives up after 20 s and returns false, so a test fails instead of hanging.
  bool wait_begun(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return begun >= n; });
  }
  void release() {
    // open is set under the lock so no waiting upload misses the wakeup. After release, later
    // uploads pass straight through.
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Three source users, each with 12 INBOX and 3 Sent messages, and three empty destinations with
// the destination password.
struct ImapRun : ::testing::Test {
  EngineSandbox box;
  void SetUp() override {
    for (const char* who : {"ann@src.org", "bob@src.org", "cy@src.org"}) {
      std::vector<std::string> inbox, sent;
      for (int i = 1; i <= 12; ++i) inbox.push_back(message(who, "INBOX", i));
      for (int i = 1; i <= 3; ++i) sent.push_back(message(who, "Sent", i));
      box.factory->imap.add(who, "src-pw", {{"INBOX", inbox}, {"Sent", sent}});
    }
    for (const char* who : {"ann@dst.org", "bob@dst.org", "cy@dst.org"}) box.factory->imap.add(who, "dst-pw");
  }
  std::vector<UserMap> users() {
    return {user("ann@src.org", "ann@dst.org"), user("bob@src.org", "bob@dst.org"), user("cy@src.org", "cy@dst.org")};
  }
};

TEST_F(ImapRun, CopiesEveryUserAndLeavesTheRunFiles) {
  box.run(imap_to_imap(users()));

  for (const char* who : {"ann", "bob", "cy"}) {
    const std::string src = std::string(who) + "@src.org";
    const std::string dst = std::string(who) + "@dst.org";
    auto inbox = box.factory->imap.folder(src, "INBOX");
    // Only the first ten of the twelve INBOX messages are expected at the destination. Each user
    // then gives 13 rows, and the run gives 39.
    inbox.resize(10);
    EXPECT_EQ(box.factory->imap.folder(dst, "INBOX"), inbox) << who;
    EXPECT_EQ(box.factory->imap.folder(dst, "Sent"), box.factory->imap.folder(src, "Sent")) << who;
  }
  // The fake mailboxes have no Drafts folder; its failed select is logged and the run goes on.
  EXPECT_TRUE(box.emitter->has_log("IMAP Select Drafts failed for ann@src.org"));
  EXPECT_TRUE(box.emitter->has_log("IMAP INBOX for ann@src.org: 12 items..."));
  EXPECT_TRUE(box.emitter->has_log("Connecting to IMAP src.example:993 for bob@src.org..."));
  // The destination connection is the side's plain one, signed in as the mapped user, one
  // session per user task.
  EXPECT_EQ(std::ranges::count(box.factory->opened, std::string("dst.example:143:plain")), 3);
  EXPECT_EQ(box.factory->imap.count("LOGIN ann@dst.org"), 1u);

  const auto rows = box.report_rows("m1");
  ASSERT_EQ(rows.size(), 1u + 39u);
  EXPECT_EQ(rows[0], kItemReportHeader);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 7u) << rows[i];
    EXPECT_TRUE(f[2].starts_with("From: ")) << f[2];
    // The subject comma became a semicolon, the blank line four spaces and the final newline one
    // space.
    EXPECT_NE(f[2].find("; with a comma    Body "), std::string::npos) << f[2];
    EXPECT_EQ(f[4], "Success");
    EXPECT_EQ(f[5], "0");
    EXPECT_EQ(f[6], "");
  }
  const auto progress = box.emitter->progress();
  // One progress event per item plus the final "All" event marked completed.
  ASSERT_EQ(progress.size(), 40u);
  EXPECT_EQ(progress.back(), json::parse(R"({"progress":100.0,"status":"completed","user":"All","user_progress":100.0})"));
  // Searched from the end to find ann's last event.
  const auto last_of_ann = std::ranges::find_if(progress.rbegin(), progress.rend(), [](const json& p) {
    return p["user"] == "ann@src.org";
  });
  EXPECT_EQ((*last_of_ann)["user_progress"], 100.0);

  std::vector<std::string> names;
  // The working directory holds only this run's dated report copy and trace, named from the fixed
  // clock.
  for (const auto& e : std::filesystem::directory_iterator(box.app.paths.working_dir)) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "diagnostic_trace_20260302_100000.log");
  EXPECT_EQ(names[1], "migration_report_20260302_100000.csv");
}

// The report, its dated copy, the trace and the state database hold whole messages: owner-only,
// whatever the umask, and a folder or report an earlier version left open is closed.
TEST_F(ImapRun, RunFilesAndFoldersAreOwnerOnly) {
  // With umask 022 new files would be 0644 and directories 0755; the folder and report are made
  // loose first to prove they get tightened.
  const mode_t previous = ::umask(022);
  std::filesystem::create_directories(box.migrations());
  std::filesystem::permissions(box.migrations(), std::filesystem::perms(0755));
  std::ofstream(box.migrations() / "m1.csv").close();
  std::filesystem::permissions(box.migrations() / "m1.csv", std::filesystem::perms(0644));

  box.run(imap_to_imap(users()));
  ::umask(previous);

  const auto mode = [](const std::filesystem::path& p) { return static_cast<unsigned>(std::filesystem::status(p).permissions()); };
  EXPECT_EQ(mode(box.migrations()), 0700u);
  std::vector<std::filesystem::path> files;
  for (const auto& dir : {box.migrations(), box.app.paths.working_dir}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  }
  ASSERT_GE(files.size(), 4u);  // report, state database, dated copy, trace
  for (const auto& f : files) EXPECT_EQ(mode(f), 0600u) << f;
  EXPECT_TRUE(std::filesystem::exists(box.migrations() / "m1_state.db"));
}

TEST(EngineRun, RunsEndingInTheSameSecondKeepTheirOwnDatedCopies) {
  EngineSandbox box;  // the fake clock stands still: every run ends at 10:00:00
  const auto dir = box.app.paths.working_dir;
  // A file not made by the engine holds suffix _3: it is left as it was, and the third run takes
  // _4.
  std::ofstream(dir / "migration_report_20260302_100000_3.csv") << "not ours\n";
  box.factory->script.items_by_user["http://ex/EWS"] = {{"a", "id-a", {}}};
  box.run(exchange_run("r1", "http://ex/EWS"));
  box.run(exchange_run("r2", "http://ex/EWS"));
  box.run(exchange_run("r3", "http://ex/EWS"));
  const auto rows_of = [&](const char* name) { return EngineSandbox::report_rows_of(dir / name); };
  EXPECT_EQ(rows_of("migration_report_20260302_100000.csv"), box.report_rows("r1"));
  EXPECT_EQ(rows_of("migration_report_20260302_100000_2.csv"), box.report_rows("r2"));
  EXPECT_EQ(rows_of("migration_report_20260302_100000_3.csv"), std::vector<std::string>{"not ours"});
  EXPECT_EQ(rows_of("migration_report_20260302_100000_4.csv"), box.report_rows("r3"));
  // Each run's trace carries the number of its report copy.
  for (const char* trace : {"diagnostic_trace_20260302_100000.log", "diagnostic_trace_20260302_100000_2.log",
                            "diagnostic_trace_20260302_100000_4.log"}) {
    EXPECT_EQ(rows_of(trace), std::vector<std::string>{"Starting Migration Trace..."}) << trace;
  }
  // Traces follow their report's number, so no _3 trace exists.
  EXPECT_FALSE(std::filesystem::exists(dir / "diagnostic_trace_20260302_100000_3.log"));
}

TEST_F(ImapRun, SecondStartCopiesNothingAndDryRunRecordsNothing) {
  auto dry = imap_to_imap(users());
  // A dry run writes nothing and records nothing, so the next real start copies all 39 and adds 39
  // more rows.
  dry.audit_mode = true;
  box.run(dry);
  EXPECT_TRUE(box.factory->imap.folder("ann@dst.org", "INBOX").empty());
  EXPECT_EQ(fields(box.report_rows("m1").at(1))[4], "Audit Success (Dry Run)");

  box.run(imap_to_imap(users()));
  EXPECT_EQ(box.factory->imap.folder("ann@dst.org", "INBOX").size(), 10u);
  EXPECT_EQ(box.report_rows("m1").size(), 1u + 39u + 39u);

  // Every item is now recorded, so this start copies nothing and adds no rows, yet still ends as
  // completed.
  box.run(imap_to_imap(users()));
  EXPECT_EQ(box.factory->imap.folder("ann@dst.org", "INBOX").size(), 10u);
  EXPECT_EQ(box.report_rows("m1").size(), 1u + 39u + 39u);
  EXPECT_EQ(box.emitter->progress().back()["status"], "completed");
}

// An item is known by its user's source and destination: a user whose destination was corrected
// gets every item at the new one, and only once.
TEST_F(ImapRun, ACorrectedDestinationGetsEveryItemOnce) {
  box.factory->imap.add("ann2@dst.org", "dst-pw");
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  ASSERT_EQ(box.report_rows("m1").size(), 1u + 13u);

  // The same source user with a new destination: nothing recorded for the old one is skipped, so
  // all 13 go again.
  box.run(imap_to_imap({user("ann@src.org", "ann2@dst.org")}));
  EXPECT_EQ(box.factory->imap.folder("ann2@dst.org", "INBOX"), box.factory->imap.folder("ann@dst.org", "INBOX"));
  EXPECT_EQ(box.factory->imap.folder("ann2@dst.org", "Sent"), box.factory->imap.folder("ann@src.org", "Sent"));
  EXPECT_EQ(box.report_rows("m1").size(), 1u + 13u + 13u);

  box.run(imap_to_imap({user("ann@src.org", "ann2@dst.org")}));
  EXPECT_EQ(box.factory->imap.folder("ann2@dst.org", "INBOX").size(), 10u);
  EXPECT_EQ(box.report_rows("m1").size(), 1u + 13u + 13u);
  // The old destination keeps its ten and gets nothing more.
  EXPECT_EQ(box.factory->imap.folder("ann@dst.org", "INBOX").size(), 10u);
}

TEST_F(ImapRun, WrongDestinationPasswordIsTriedOnce) {
  auto r = imap_to_imap({user("ann@src.org", "ann@dst.org")});
  // With a bad password every item fails with count 1 after a single LOGIN. No 2 s sleep happens,
  // and 2 s is the retry wait seen in RetriesAndTheirWaits.
  r.dest_creds["password"] = "wrong";
  box.run(r);
  const auto rows = box.report_rows("m1");
  ASSERT_EQ(rows.size(), 1u + 13u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Failed,1,IMAP Login Failed");
  }
  EXPECT_EQ(box.factory->imap.count("LOGIN ann@dst.org"), 1u);
  EXPECT_EQ(std::ranges::count(box.clock->sleeps(), Clock::Duration{2s}), 0);
  // A failed item is not recorded: the next start tries it again.
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  // Nothing was recorded, so with the right password all ten arrive.
  EXPECT_EQ(box.factory->imap.folder("ann@dst.org", "INBOX").size(), 10u);
}

TEST_F(ImapRun, UserCredentialsOverrideTheSidesPassword) {
  box.factory->imap.add("solo", "own-pw");
  // The third argument to user is per-user credentials. Its password replaces both sides'
  // passwords, and the source rejects it, so only the header is written.
  box.run(imap_to_imap({user("ann@src.org", "solo", CredentialMap{{"password", "own-pw"}})}));
  // The row's own password serves both sides: the source login fails, nothing is listed.
  EXPECT_TRUE(box.emitter->has_log(
      "IMAP Login failed for ann@src.org: NO [AUTHENTICATIONFAILED] Authentication failed."));
  EXPECT_EQ(box.report_rows("m1").size(), 1u);
}

TEST_F(ImapRun, MessagesTravelAsTheServersBytes) {
  // The bytes after "caf" are not valid UTF-8. The destination must receive them unchanged, while
  // the report replaces each with the three bytes shown.
  const std::string latin1 = "Subject: caf\xE9\r\n\r\n\xE9t\xE9\r\n";
  box.factory->imap.add("dee@src.org", "src-pw", {{"INBOX", {latin1}}});
  box.factory->imap.add("dee@dst.org", "dst-pw");
  box.run(imap_to_imap({user("dee@src.org", "dee@dst.org")}));
  EXPECT_EQ(box.factory->imap.folder("dee@dst.org", "INBOX"), std::vector<std::string>{latin1});
  const auto f = fields(box.report_rows("m1").at(1));
  EXPECT_EQ(f[2], "Subject: caf\xEF\xBF\xBD    \xEF\xBF\xBDt\xEF\xBF\xBD  ");
  // The de-duplication key is made of the bytes: a second run skips the message.
  box.run(imap_to_imap({user("dee@src.org", "dee@dst.org")}));
  EXPECT_EQ(box.factory->imap.folder("dee@dst.org", "INBOX").size(), 1u);
}

TEST(EngineRun, LogLinesShowControlCharactersEscaped) {
  auto emitter = std::make_shared<testing::CapturingEmitter>();
  AppContext app;
  app.emitter = emitter;
  // The length 41 keeps the trailing NUL, which a plain literal constructor would stop before.
  emit_log_line(app, std::string("Found 2 items for eve\r\n✅ Run completed\0", 41));
  // CR, LF and NUL become backslash escapes, while the non-ASCII mark passes unchanged.
  EXPECT_EQ(emitter->log_lines(), std::vector<std::string>{"Found 2 items for eve\\r\\n✅ Run completed\\0"});
}

TEST(EngineStart, RejectsUnsafeIdsAndUnopenableReports) {
  EngineSandbox box;
  // Ids with a slash, a ".." or a leading dot are refused before anything is made on disk: no
  // x.csv and not even the migrations folder.
  for (const char* id : {"../../x", ".hidden", "a/b"}) {
    auto r = imap_to_imap({}, id);
    const auto started = start_migration(box.app, box.factory, r);
    ASSERT_FALSE(started.has_value()) << id;
    EXPECT_TRUE(started.error().starts_with("Invalid migration id")) << started.error();
  }
  EXPECT_FALSE(std::filesystem::exists(box.dir.path() / "x.csv"));
  EXPECT_FALSE(std::filesystem::exists(box.migrations()));

  // A directory where the report should be makes the open fail, with the system error text in the
  // message.
  std::filesystem::create_directories(box.migrations() / "dir.csv");
  const auto started = start_migration(box.app, box.factory, imap_to_imap({}, "dir"));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Could not open the item report: Is a directory");
  // A start that did not go ahead leaves its id free.
  std::filesystem::remove(box.migrations() / "dir.csv");
  // The refused start did not keep "dir" taken, so a run with that id now succeeds.
  box.run(imap_to_imap({}, "dir"));
}

TEST(EngineStart, HeaderGeneratedIdAndEmptyUserList) {
  EngineSandbox box;
  LogCapture capture;
  // An empty id gets "mig_" plus the clock's seconds.
  auto r = imap_to_imap({}, "");
  // Only credential keys are logged, JSON-quoted so the embedded quote is escaped; the value never
  // appears.
  r.source_creds = {{"pass\"word", "secret-value"}};
  box.run(r);
  const auto lines = capture.messages("engine");
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(50, '-'));
  EXPECT_EQ(lines[1], "🏭 ENTERPRISE PRODUCTION ENGINE INITIATED");
  EXPECT_EQ(lines[2], "Mapped Users: 0");
  EXPECT_EQ(lines[3], "Source: imap, Dest: imap");
  EXPECT_EQ(lines[4], "Source Creds Keys: [\"pass\\\"word\"]");
  EXPECT_EQ(lines[6], std::string(50, '-'));
  EXPECT_FALSE(capture.contains("secret-value"));
  // 2026-03-02 10:00:00 UTC is 1772445600 seconds.
  EXPECT_TRUE(std::filesystem::exists(box.migrations() / "mig_1772445600.csv"));
  EXPECT_TRUE(std::filesystem::exists(box.migrations() / "mig_1772445600_state.db"));
  EXPECT_EQ(box.emitter->progress().size(), 1u);
  EXPECT_EQ(box.emitter->progress()[0]["status"], "completed");
}

// A run that cannot open its state database would copy everything again: the start is refused,
// with the file and the store's error named, and the file stays as it was. Whatever held it, the
// id is free again afterwards.
TEST(EngineStart, RefusedWhenTheStateDatabaseCannotBeOpened) {
  // Three ways to leave the state database unopenable, each with the store's own error text.
  enum class Fault { damaged_header, held_by_another_connection, held_by_another_run };
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
  };
  for (const auto& c : {Case{"damaged header", Fault::damaged_header, "file is not a database"},
                        Case{"held by another connection", Fault::held_by_another_connection, "database is locked"},
                        Case{"held by another run", Fault::held_by_another_run, "database is locked"}}) {
    SCOPED_TRACE(c.name);
    EngineSandbox box;
    box.factory->script.items_by_user["http://ex/EWS"] = five_items();
    // The first run records all five items, so any later run that opens the database copies
    // nothing.
    box.run(exchange_run("s1", "http://ex/EWS"));
    ASSERT_EQ(box.factory->script.uploads.size(), 5u);
    const auto path = box.migrations() / "s1_state.db";

    sqlite3* other = nullptr;
    std::optional<std::unique_ptr<StateDatabase>> run;
    if (c.fault == Fault::damaged_header) {
      // Overwrites the first 16 bytes, the SQLite header string, so the store reports "file is not
      // a database".
      std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(16, 'x');
    } else if (c.fault == Fault::held_by_another_connection) {
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      // An exclusive transaction on a second connection makes the engine's open fail with
      // "database is locked".
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      auto held = StateDatabase::open(path);
      ASSERT_TRUE(held.has_value()) << held.error();
      run = std::move(*held);
    }
    // Snapshots of bytes, file names and rows, to show the refused starts changed none of them.
    const auto bytes = read_bytes(path);
    const auto files = names_in(box.migrations());
    const auto rows = box.report_rows("s1");

    LogCapture capture;
    auto request = exchange_run("s1", "http://ex/EWS");
    // Scheduled options show the database is opened at start, so the refusal comes back from
    // launch_engine rather than later.
    request.advanced_options = {{"scheduleEnabled", true}, {"scheduleTime", "10:00"}};
    // A second attempt gets the same error and not "already running", so the first left the id
    // free.
    for (int attempt = 0; attempt < 2; ++attempt) {  // the refusal leaves the id free
      auto launched = launch_engine(box.app, box.factory, request);
      if (launched) {
        launched->wait_for(60s);
        ADD_FAILURE() << "started";
        continue;
      }
      EXPECT_EQ(launched.error(),
                fmt::format("Could not open the migration state database {}: {}", path.string(), c.error));
    }
    // Each refusal logs exactly one error record, two in all.
    EXPECT_EQ(std::ranges::count_if(capture.records(),
                                    [&](const LogRecord& r) {
                                      return r.level == LogLevel::error &&
                                             r.message == fmt::format("Failed to create state database: {}", c.error);
                                    }),
              2);
    EXPECT_EQ(box.factory->script.uploads.size(), 5u);
    EXPECT_EQ(box.report_rows("s1"), rows);
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_EQ(names_in(box.migrations()), files);  // no stored request, no side file

    if (other) sqlite3_close(other);
    run.reset();
    // The damaged file stays damaged, so only the held cases are run again; their records still
    // skip all five items.
    if (c.fault != Fault::damaged_header) {
      box.run(exchange_run("s1", "http://ex/EWS"));  // let go of, it serves again
      EXPECT_EQ(box.factory->script.uploads.size(), 5u);
    }
  }
}

TEST(EngineStart, CancelStopsTheRunsThenRunningOnly) {
  EngineSandbox box;
  box.factory->script.items_by_user["http://ex/EWS"] = five_items();
  int uploads = 0;
  // Cancelling inside the second upload lets that item finish, giving two rows, and the run still
  // ends completed.
  box.factory->script.on_upload = [&] {
    if (++uploads == 2) cancel_migration(*box.app.state);
  };
  box.run(exchange_run("c1", "http://ex/EWS"));
  EXPECT_EQ(box.report_rows("c1").size(), 1u + 2u);  // the item in flight finishes, then the loop stops
  EXPECT_EQ(box.emitter->progress().back()["status"], "completed");
  box.factory->script.on_upload = nullptr;
  // The next start of c1 skips the two recorded items and copies the other three, giving five
  // rows.
  box.run(exchange_run("c1", "http://ex/EWS"));
  EXPECT_EQ(box.report_rows("c1").size(), 1u + 5u);

  // A cancel reaches the run that was running when it was asked, not one started after it.
  UploadGate gate;
  gate.attach(*box.factory);
  // c2 is held in its first upload when cancel is asked. c3 starts afterwards and must run all
  // five, even though its uploads also wait for the gate.
  auto first = launch_engine(box.app, box.factory, exchange_run("c2", "http://ex/EWS"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(gate.wait_begun(1));
  cancel_migration(*box.app.state);
  auto second = launch_engine(box.app, box.factory, exchange_run("c3", "http://ex/EWS"));
  ASSERT_TRUE(second.has_value());
  gate.release();
  ASSERT_EQ(first->wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second->wait_for(60s), std::future_status::ready);
  EXPECT_EQ(box.report_rows("c2").size(), 1u + 1u);
  EXPECT_EQ(box.report_rows("c3").size(), 1u + 5u);
}

TEST(EngineStart, OneRunPerId) {
  EngineSandbox box;
  box.factory->script.items_by_user["http://ex/EWS"] = five_items();
  UploadGate gate;
  gate.attach(*box.factory);
  auto first = launch_engine(box.app, box.factory, exchange_run("d1", "http://ex/EWS"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(gate.wait_begun(1));

  // While d1 is held mid-upload, a second start with the same id is refused.
  const auto again = start_migration(box.app, box.factory, exchange_run("d1", "http://ex/EWS"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "A migration with the id d1 is already running");
  // Other ids run beside it, and so do generated ones, even two in the same second.
  auto other = launch_engine(box.app, box.factory, exchange_run("d2", "http://ex/EWS"));
  // Two generated ids in the same fixed second become mig_1772445600 and mig_1772445600_2.
  auto generated = launch_engine(box.app, box.factory, exchange_run("", "http://ex/EWS"));
  auto generated_too = launch_engine(box.app, box.factory, exchange_run("", "http://ex/EWS"));
  ASSERT_TRUE(other.has_value() && generated.has_value() && generated_too.has_value());
  gate.release();
  for (auto* done : {&*first, &*other, &*generated, &*generated_too}) {
    ASSERT_EQ(done->wait_for(60s), std::future_status::ready);
  }
  for (const char* id : {"d1", "d2", "mig_1772445600", "mig_1772445600_2"}) {
    EXPECT_EQ(box.report_rows(id).size(), 1u + 5u) << id;
  }
  // Once it has ended, its id starts again (and skips what it recorded).
  box.run(exchange_run("d1", "http://ex/EWS"));
  EXPECT_EQ(box.report_rows("d1").size(), 1u + 5u);
}

TEST(EngineStart, QuitWaitsForTheItemsInFlightAndTakesNoMore) {
  EngineSandbox box;
  box.factory->script.items_by_user["http://ex/EWS"] = five_items();
  UploadGate gate;
  gate.attach(*box.factory);
  auto run = launch_engine(box.app, box.factory, exchange_run("q1", "http://ex/EWS"));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(gate.wait_begun(1));

  // With 10 ms the item is still blocked in the gate, so the call returns false. The async call
  // with 60 s returns true once the gate opens.
  EXPECT_FALSE(stop_migrations_for_exit(*box.app.state, 10ms));  // the item is still under way
  auto quitting = std::async(std::launch::async, [&] { return stop_migrations_for_exit(*box.app.state, 60s); });
  gate.release();
  EXPECT_TRUE(quitting.get());
  // The item in flight got its row and its record before the wait ended; no other item began.
  EXPECT_EQ(box.report_rows("q1").size(), 1u + 1u);
  ASSERT_EQ(run->wait_for(60s), std::future_status::ready);
  EXPECT_EQ(box.report_rows("q1").size(), 1u + 1u);
  // The gate counted one upload, so no item began after quit was asked.
  EXPECT_EQ(gate.begun, 1);
  auto db = StateDatabase::open(box.migrations() / "q1_state.db");
  ASSERT_TRUE(db.has_value());
  // The key is built from source user, destination user and item id; a single-address user gives
  // the same address twice.
  EXPECT_TRUE((*db)->contains(StateDatabase::key("u@x.org", "u@x.org", "id0")));
}

TEST(EngineStart, QuitDoesNotWaitForAScheduledRunThatIsOnlyWaiting) {
  EngineSandbox box;
  std::atomic<int> sleeps{0};
  // The first sleep blocks forever, so the scheduled run stays waiting. The promise is leaked so
  // it outlives the test and the parked thread.
  box.clock->on_sleep([&](Clock::Duration) {
    if (++sleeps >= 1) {
      static auto* never = new std::promise<void>;  // never destroyed: parked through exit
      never->get_future().wait();
    }
  });
  auto r = exchange_run("w1", "http://ex/EWS");
  r.advanced_options = {{"scheduleEnabled", true}, {"scheduleTime", "23:59"}};
  ASSERT_TRUE(start_migration(box.app, box.factory, r).has_value());
  ASSERT_TRUE(testing::wait_for([&] { return sleeps.load() >= 1; }));
  // Even with no wait, quit succeeds: a run that is only waiting for its time has no item in
  // flight.
  EXPECT_TRUE(stop_migrations_for_exit(*box.app.state, 0s));
}

TEST(EngineRun, PermitsBoundTheUserTasks) {
  EngineSandbox box;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, peak = 0, entered = 0;
  // The hook counts how many user tasks list at once. With eight users, a peak of 6 matches the
  // six permits of the default performance mode.
  box.factory->script.on_list = [&] {
    std::unique_lock lock(m);
    ++inside;
    ++entered;
    peak = std::max(peak, inside);
    cv.notify_all();
    // Hold the permit until six tasks are in at once (or, for the last two, at once).
    cv.wait_for(lock, 5s, [&] { return entered >= 6; });
    --inside;
  };
  StartRequest r;
  r.migration_id = "p1";
  r.source = "zimbra";
  // The destination "none" and no scripted items leave only the final progress event.
  r.destination = "none";
  for (int i = 0; i < 8; ++i) r.mapped_users.push_back(user("u" + std::to_string(i)));
  box.run(r);
  EXPECT_EQ(peak, 6);
  EXPECT_EQ(entered, 8);
  EXPECT_EQ(box.emitter->progress().size(), 1u);
}

TEST(EngineRun, RetriesAndTheirWaits) {
  EngineSandbox box;
  box.factory->script.items_by_user["/service/soap"] = {{"a, b.txt", "z1", {}}, {"c.txt", "z2", {}}};
  // z1 fails once and z2 twice before succeeding: three retries, each after one 2 s sleep.
  box.factory->script.upload_failures = {{"z1", 1}, {"z2", 2}};
  StartRequest r;
  r.migration_id = "r1";
  r.source = "zimbra";
  r.destination = "notes";
  r.advanced_options = {{"conflictResolution", "overwrite"}};
  r.mapped_users = {user("u@x.org")};
  box.run(r);
  const auto rows = box.report_rows("r1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(fields(rows[1])[3], "a; b.txt");
  EXPECT_EQ(fields(rows[1])[4], "Success");
  EXPECT_EQ(fields(rows[1])[5], "1");
  // A row that succeeds after a retry keeps the failure count and the last error text.
  EXPECT_EQ(fields(rows[1])[6], "Upload Error: HTTP 503 Service Unavailable");
  EXPECT_EQ(fields(rows[2])[5], "2");
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{2s, 2s, 2s}));
  EXPECT_EQ(box.factory->script.conflict_modes.front(), "overwrite");
  // Both were recorded: a second run transfers nothing.
  box.run(r);
  EXPECT_EQ(box.report_rows("r1").size(), 3u);
}

TEST(EngineRun, ManyUsersManyItemsKeepOneRowPerItemInTimeOrder) {
  EngineSandbox box;
  // The real clock gives distinct timestamps, so the time-order check means something.
  box.app.clock = std::make_shared<SystemClock>();
  StartRequest r;
  r.migration_id = "n1";
  r.source = "notes";
  r.destination = "notes";
  // adaptive gives 24 permits, more than the 16 users, so all user tasks can write rows at once.
  r.advanced_options = {{"performanceMode", "adaptive"}};
  std::vector<MigrationItem> items;
  for (int i = 0; i < 25; ++i) items.push_back({"n" + std::to_string(i), "id" + std::to_string(i), {}});
  // The empty key gives every user the same 25 items.
  box.factory->script.items_by_user[""] = items;
  for (int u = 0; u < 16; ++u) r.mapped_users.push_back(user("user" + std::to_string(u)));
  box.run(r);
  const auto rows = box.report_rows("n1");
  ASSERT_EQ(rows.size(), 1u + 16u * 25u);
  // The timestamps share one fixed-width format, so string comparison orders them by time.
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_LE(fields(rows[i - 1])[0], fields(rows[i])[0]);
  const auto progress = box.emitter->progress();
  EXPECT_EQ(progress.size(), 16u * 25u + 1u);
}

TEST(EngineRun, RecordedItemsLeaveNoTraceAndMinimalTrace) {
  EngineSandbox box;
  std::vector<MigrationItem> items;
  for (int i = 0; i < 10; ++i) items.push_back({"n" + std::to_string(i), "id" + std::to_string(i), {}});
  box.factory->script.items_by_user[""] = items;
  std::filesystem::create_directories(box.migrations());
  {
    auto db = StateDatabase::open(box.migrations() / "k1_state.db");
    ASSERT_TRUE(db.has_value());
    // Four of the ten items are recorded in advance, so only six are transferred.
    for (const char* id : {"id1", "id3", "id5", "id7"}) (*db)->record(StateDatabase::key("u@x.org", "u@x.org", id));
  }
  StartRequest r;
  r.migration_id = "k1";
  r.source = "notes";
  r.destination = "notes";
  r.advanced_options = {{"fullLogging", false}};
  r.mapped_users = {user("u@x.org")};
  box.run(r);
  EXPECT_EQ(box.report_rows("k1").size(), 1u + 6u);
  const auto progress = box.emitter->progress();
  ASSERT_EQ(progress.size(), 7u);
  // The sixth and last item event shows 60: the skipped items count in the total of ten but never
  // add progress.
  EXPECT_DOUBLE_EQ(progress[5]["user_progress"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(progress[5]["progress"].get<double>(), 60.0);
  std::ifstream trace(box.app.paths.working_dir / "diagnostic_trace_20260302_100000.log", std::ios::binary);
  // With fullLogging off, the trace holds only its opening line.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(trace), {}), "Starting Minimal Trace...\n");
}

}  // namespace
}  // namespace plumeroute
