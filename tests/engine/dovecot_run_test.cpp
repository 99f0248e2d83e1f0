// One migration end to end between mailboxes of a real IMAP server (the Dovecot rig), through
// the real IMAP client: the source over implicit TLS, the destination over plain IMAP.

#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "engine/imap_destination.h"
#include "engine_fakes.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;

const char* const kUsers[] = {"ann", "bob", "cy"};

std::string message(const std::string& who, const std::string& folder, int n) {
  return "From: " + who + "@src.test\r\nTo: " + who + "@dst.test\r\nSubject: " + folder + " " + std::to_string(n) +
         "\r\nMessage-ID: <" + who + "." + folder + "." + std::to_string(n) + "@src.test>\r\n\r\nBody of " + folder +
         " " + std::to_string(n) + ", caf\xE9.\r\n";
}

class DovecotRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = testing::DovecotRig::load();
    if (!loaded) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
    rig_ = *loaded;
  }

  ImapAccount account(const std::string& login, bool tls = false) const {
    return {"127.0.0.1", tls ? rig_.imaps_port : rig_.imap_port, login, login.substr(0, login.find('@')) + "-pw", tls};
  }

  std::vector<std::string> read_back(const std::string& login, const std::string& folder) const {
    std::vector<std::string> out;
    const auto a = account(login);
    auto client = imap::ImapClient::connect({a.host, a.port, false});
    EXPECT_TRUE(client);
    if (!client) return out;
    EXPECT_TRUE((*client)->login(a.login, a.password));
    auto count = (*client)->select(folder);
    if (count && *count > 0) {
      EXPECT_TRUE((*client)->fetch_rfc822("1:*", [&](std::uint32_t, std::string m) { out.push_back(std::move(m)); }));
    }
    (void)(*client)->logout();
    return out;
  }

  StartRequest request(std::string id) const {
    StartRequest r;
    r.migration_id = std::move(id);
    r.source = "imap";
    r.destination = "imap";
    r.source_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(rig_.imaps_port)}, {"username", "unused"}};
    r.dest_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(rig_.imap_port)}, {"use_ssl", "false"}};
    r.workloads = json{{"email", {{"enabled", true}}}};
    r.advanced_options = json{{"performanceMode", "standard"}, {"skipFolders", "Trash, Junk, Deleted Items"}};
    for (const char* who : kUsers) {
      const std::string w(who);
      r.mapped_users.push_back(
          UserMap{w, w + "@src.test", w + "@dst.test", "user", "ready", CredentialMap{{"password", w + "-pw"}}});
    }
    return r;
  }

  // One run of the real connectors, to its end.
  static void run(EngineSandbox& box, StartRequest r) {
    auto launched = launch_engine(box.app, make_connector_factory(box.app), std::move(r));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(120s), std::future_status::ready);
  }

  // "{file name},{status},{retry count},{error}" of each row of the run's report.
  static std::vector<std::string> outcomes(const EngineSandbox& box, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& row : box.report_rows(id)) {
      const auto f = fields(row);
      if (f[3] != "FileName") out.push_back(f[3] + "," + f[4] + "," + f[5] + "," + f[6]);
    }
    return out;
  }

  testing::DovecotRig rig_;
};

TEST_F(DovecotRun, CopiesThreeUsersThenSkipsWhatItCopied) {
  for (const char* who : kUsers) {
    for (int i = 1; i <= 12; ++i) {
      ASSERT_TRUE(append_message(account(std::string(who) + "@src.test"), "INBOX", message(who, "INBOX", i)));
    }
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(append_message(account(std::string(who) + "@src.test"), "Sent", message(who, "Sent", i)));
    }
  }

  EngineSandbox box;
  run(box, request("e2e"));
  for (const char* who : kUsers) {
    std::vector<std::string> inbox;
    for (int i = 1; i <= 10; ++i) inbox.push_back(message(who, "INBOX", i));
    std::vector<std::string> sent;
    for (int i = 1; i <= 3; ++i) sent.push_back(message(who, "Sent", i));
    EXPECT_EQ(read_back(std::string(who) + "@dst.test", "INBOX"), inbox) << who;
    EXPECT_EQ(read_back(std::string(who) + "@dst.test", "Sent"), sent) << who;
    EXPECT_TRUE(box.emitter->has_log("IMAP Select Drafts failed for " + std::string(who) + "@src.test"));
  }

  const auto rows = box.report_rows("e2e");
  ASSERT_EQ(rows.size(), 1u + 39u);
  EXPECT_EQ(rows[0], "Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_TRUE(f[0].starts_with("2026-03-02T10:00:00") && f[0].ends_with("+00:00")) << f[0];
    EXPECT_TRUE(f[2].starts_with("From: " + f[1].substr(0, f[1].find('@')))) << f[2];
    EXPECT_EQ(f[2].find('\r'), std::string::npos);
    EXPECT_TRUE(f[3].starts_with("INBOX_Email_") || f[3].starts_with("Sent_Email_")) << f[3];
    EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Success,0,");
  }

  const auto progress = box.emitter->progress();
  ASSERT_EQ(progress.size(), 40u);
  double last = 0;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["status"], "running");
    last = progress[i]["progress"].get<double>();
  }
  EXPECT_LE(last, 100.0);
  EXPECT_EQ(progress.back(), json::parse(R"({"progress":100.0,"status":"completed","user":"All","user_progress":100.0})"));
  EXPECT_TRUE(std::filesystem::exists(box.app.paths.working_dir / "migration_report_20260302_100000.csv"));
  EXPECT_TRUE(std::filesystem::exists(box.app.paths.working_dir / "diagnostic_trace_20260302_100000.log"));

  // The same id again: everything is recorded, nothing is copied, no row is added.
  run(box, request("e2e"));
  EXPECT_EQ(read_back("ann@dst.test", "INBOX").size(), 10u);
  EXPECT_EQ(box.report_rows("e2e").size(), 1u + 39u);

  // A dry run under a new id copies nothing and records nothing.
  auto dry = request("e2e-dry");
  dry.audit_mode = true;
  run(box, dry);
  run(box, dry);
  EXPECT_EQ(box.report_rows("e2e-dry").size(), 1u + 39u + 39u);
  EXPECT_EQ(read_back("bob@dst.test", "INBOX").size(), 10u);

  // A wrong destination password: the server refuses the first sign-in, which is not asked
  // again; every item fails at once, none is copied.
  auto wrong = request("e2e-wrong");
  wrong.mapped_users = {UserMap{"1", "ann@src.test", "ann@dst.test", "user", "ready", std::nullopt}};
  wrong.source_creds["password"] = "ann-pw";
  wrong.dest_creds["password"] = "not-the-password";
  const std::size_t refused_before = rig_.refused_logins_of("ann@dst.test");
  LogCapture log;
  run(box, wrong);
  const auto failed = box.report_rows("e2e-wrong");
  ASSERT_EQ(failed.size(), 1u + 13u);
  for (std::size_t i = 1; i < failed.size(); ++i) {
    const auto f = fields(failed[i]);
    EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Failed,1,IMAP Login Failed");
  }
  EXPECT_EQ(read_back("ann@dst.test", "INBOX").size(), 10u);
  // Dovecot writes its log through a process of its own, so the last lines may trail a little.
  EXPECT_TRUE(testing::wait_for([&] { return rig_.refused_logins_of("ann@dst.test") > refused_before; }));
  EXPECT_EQ(rig_.refused_logins_of("ann@dst.test") - refused_before, 1u);
  // The log says what the server answered, once, and holds no password.
  std::vector<std::string> refusals;
  for (const auto& record : log.records()) {
    for (const char* password : {"not-the-password", "ann-pw"})
      EXPECT_EQ(record.message.find(password), std::string::npos) << record.message;
    if (record.message.find("ann@dst.test") != std::string::npos &&
        record.message.find("AUTHENTICATIONFAILED") != std::string::npos) {
      EXPECT_EQ(record.level, LogLevel::error);
      refusals.push_back(record.message);
    }
  }
  EXPECT_EQ(refusals, std::vector<std::string>{"IMAP server 127.0.0.1:" + std::to_string(rig_.imap_port) +
                                               " answered LOGIN for ann@dst.test: NO [AUTHENTICATIONFAILED] "
                                               "Authentication failed."});
}

// Servers take logins without regard to case, so a row spelled in another case (as an import or
// an edit may give it) names the same two mailboxes: a rerun of the id copies nothing again.
TEST_F(DovecotRun, ARerunWithTheRowInAnotherCaseCopiesNothingAgain) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append_message(account("cas@src.test"), "INBOX", message("cas", "INBOX", i)));
  EngineSandbox box;
  const auto row = [&](std::string source, std::string destination) {
    auto r = request("case");
    r.mapped_users = {UserMap{"1", std::move(source), std::move(destination), "user", "ready",
                              CredentialMap{{"password", "cas-pw"}}}};
    return r;
  };
  run(box, row("cas@src.test", "cas@dst.test"));
  ASSERT_EQ(read_back("cas@dst.test", "INBOX").size(), 3u);
  run(box, row("CAS@Src.Test", "CAS@DST.test"));
  EXPECT_EQ(read_back("cas@dst.test", "INBOX").size(), 3u);
  EXPECT_EQ(outcomes(box, "case"), (std::vector<std::string>{"INBOX_Email_1.eml,Success,0,", "INBOX_Email_2.eml,Success,0,",
                                                             "INBOX_Email_3.eml,Success,0,"}));
  // The rerun did read the source, signed in as the row spells it.
  EXPECT_TRUE(box.emitter->has_log("IMAP INBOX for CAS@Src.Test: 3 items..."));
}

// "Incremental Sync" with "skip" looks for each message at the destination first, whatever run
// put it there: a new id over the same row finds the messages with a Message-ID, and appends the
// one without (nothing proves it is there). Without the switch a new id copies everything again.
TEST_F(DovecotRun, IncrementalSyncSkipsWhatTheDestinationHolds) {
  const std::string src = "inc@src.test";
  const std::string dst = "inc@dst.test";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append_message(account(src), "INBOX", message("inc", "INBOX", i)));
  const std::string without_id = "From: inc@src.test\r\nSubject: no id\r\n\r\nBody\r\n";
  ASSERT_TRUE(append_message(account(src), "Sent", without_id));

  EngineSandbox box;
  const auto run_id = [&](std::string id, bool incremental) {
    auto r = request(std::move(id));
    r.mapped_users = {UserMap{"1", src, dst, "user", "ready", CredentialMap{{"password", "inc-pw"}}}};
    r.advanced_options["incrementalMode"] = incremental;
    r.advanced_options["conflictResolution"] = "skip";
    run(box, r);
  };
  run_id("inc-a", false);
  ASSERT_EQ(read_back(dst, "INBOX").size(), 3u);

  run_id("inc-b", true);
  std::vector<std::string> inbox;
  for (int i = 1; i <= 3; ++i) inbox.push_back(message("inc", "INBOX", i));
  EXPECT_EQ(read_back(dst, "INBOX"), inbox);
  EXPECT_EQ(read_back(dst, "Sent"), (std::vector<std::string>{without_id, without_id}));
  EXPECT_EQ(outcomes(box, "inc-b"),
            (std::vector<std::string>{"INBOX_Email_1.eml,Skipped (Duplicate),0,", "INBOX_Email_2.eml,Skipped (Duplicate),0,",
                                      "INBOX_Email_3.eml,Skipped (Duplicate),0,", "Sent_Email_1.eml,Success,0,"}));
  // Skipped items are recorded like copied ones: the id's next run has nothing left to do.
  run_id("inc-b", true);
  EXPECT_EQ(outcomes(box, "inc-b").size(), 4u);

  run_id("inc-c", false);
  EXPECT_EQ(read_back(dst, "INBOX").size(), 6u);
  EXPECT_EQ(outcomes(box, "inc-c").size(), 4u);
}

// A run killed between appending messages and recording them, then started again with the same
// id: the state database it left says which items were under way, and each of those already in
// the destination folder is found there by its Message-ID instead of being stored twice.
TEST_F(DovecotRun, RunAfterAnInterruptionLeavesEachMessageOnce) {
  const std::string src = "hal@src.test";
  const std::string dst = "hal@dst.test";
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(append_message(account(src), "INBOX", message("hal", "INBOX", i)));
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(append_message(account(src), "Sent", message("hal", "Sent", i)));

  EngineSandbox box;
  // What the killed run left: INBOX 1 to 3 and Sent 1 marked and appended, INBOX 4 marked only,
  // nothing recorded.
  std::filesystem::create_directories(box.migrations());
  {
    auto db = StateDatabase::open(box.migrations() / "kill_state.db");
    ASSERT_TRUE(db) << db.error();
    for (const auto& [folder, n, appended] : std::vector<std::tuple<std::string, int, bool>>{
             {"INBOX", 1, true}, {"INBOX", 2, true}, {"INBOX", 3, true}, {"Sent", 1, true}, {"INBOX", 4, false}}) {
      const std::string text = message("hal", folder, n);
      ASSERT_TRUE((*db)->mark_pending(StateDatabase::key(src, dst, text)));
      if (appended) {
        ASSERT_TRUE(append_message(account(dst), folder, text));
      }
    }
  }

  auto r = request("kill");
  r.mapped_users = {UserMap{"1", src, dst, "user", "ready", CredentialMap{{"password", "hal-pw"}}}};
  const std::size_t logins_before = rig_.logins_of(dst);
  auto launched = launch_engine(box.app, make_connector_factory(box.app), std::move(r));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  ASSERT_EQ(launched->wait_for(120s), std::future_status::ready);

  auto inbox = read_back(dst, "INBOX");
  std::ranges::sort(inbox);
  std::vector<std::string> expected;
  for (int i = 1; i <= 6; ++i) expected.push_back(message("hal", "INBOX", i));
  std::ranges::sort(expected);
  EXPECT_EQ(inbox, expected);
  EXPECT_EQ(read_back(dst, "Sent"), (std::vector<std::string>{message("hal", "Sent", 1), message("hal", "Sent", 2)}));

  std::map<std::string, std::string> status;
  for (const auto& row : box.report_rows("kill")) {
    const auto f = fields(row);
    if (f[3] != "FileName") status[f[3]] = f[4] + "," + f[5];
  }
  const std::string skipped = std::string(kAlreadyAtDestination) + ",0";
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"INBOX_Email_1.eml", skipped}, {"INBOX_Email_2.eml", skipped}, {"INBOX_Email_3.eml", skipped},
                        {"INBOX_Email_4.eml", "Success,0"}, {"INBOX_Email_5.eml", "Success,0"},
                        {"INBOX_Email_6.eml", "Success,0"}, {"Sent_Email_1.eml", skipped},
                        {"Sent_Email_2.eml", "Success,0"}}));
  // One signed-in session served the whole task (the read-backs above add one each). Dovecot
  // writes its log through a process of its own, so the last lines may trail a little.
  EXPECT_TRUE(testing::wait_for([&] { return rig_.logins_of(dst) - logins_before >= 3; }));
  EXPECT_EQ(rig_.logins_of(dst) - logins_before, 1u + 2u);
}

// The look-up after an interruption takes a message found by its Message-ID for the one to
// store only when the sizes agree as well: two drafts share a Message-ID, the first is in the
// folder, and the second's transfer was cut off before the server took it.
TEST_F(DovecotRun, LookUpAfterAnInterruptionMatchesSizeAsWellAsMessageId) {
  const std::string dst = "ida@dst.test";
  const auto draft = [](const std::string& body, const std::string& eol) {
    return "From: ida@src.test" + eol + "Subject: Plans" + eol + "Message-ID: <draft.7@src.test>" + eol + eol + body +
           eol;
  };
  const std::string first = draft("First thoughts.", "\r\n");
  const std::string second = draft("First thoughts, and second ones.", "\r\n");
  ASSERT_TRUE(append_message(account(dst), "Drafts", first));

  EngineSandbox box;
  ImapDestination destination(make_connector_factory(box.app), ImapSettings{"127.0.0.1", rig_.imap_port, dst, "ida-pw", false});
  bool look_up = true;
  auto stored = destination.transfer("Drafts", second, "Drafts_Email_2.eml", look_up);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "Success");
  EXPECT_EQ(read_back(dst, "Drafts"), (std::vector<std::string>{first, second}));

  // A message of bare line feeds is kept with CRLF and counted so (RFC822.SIZE); looked for
  // after an interruption, it is still found rather than stored twice.
  const std::string loose = draft("Written on a system of bare line feeds.", "\n");
  look_up = false;
  ASSERT_EQ(destination.transfer("Drafts", loose, "Drafts_Email_3.eml", look_up).value_or("failed"), "Success");
  look_up = true;
  EXPECT_EQ(destination.transfer("Drafts", loose, "Drafts_Email_3.eml", look_up).value_or("failed"), kAlreadyAtDestination);
  EXPECT_EQ(read_back(dst, "Drafts"),
            (std::vector<std::string>{first, second, draft("Written on a system of bare line feeds.", "\r\n")}));
}

}  // namespace
}  // namespace plumeroute
