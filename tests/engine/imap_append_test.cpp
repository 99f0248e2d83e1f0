// The engine's own append to an IMAP destination, on the fake server: one session per user task,
// replaced without a retry when the server closed it, logged out at the end or at a cancel; and
// items left marked by an interrupted run looked for before they are appended again.

#include <gtest/gtest.h>

#include "engine/files.h"
#include "engine/imap_destination.h"
#include "engine_fakes.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::FakeImapServer;
using testing::fields;
using testing::user;

std::string message(const std::string& who, const std::string& folder, int n) {
  return "From: " + who + "\r\nMessage-ID: <" + who + "." + folder + "." + std::to_string(n) +
         "@src.org>\r\nSubject: " + folder + " " + std::to_string(n) + "\r\n\r\nBody\r\n";
}

StartRequest imap_to_imap(std::vector<UserMap> users, std::string id = "a1") {
  StartRequest r;
  r.migration_id = std::move(id);
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "src.example"}, {"password", "src-pw"}};
  r.dest_creds = {{"host", "dst.example"}, {"port", "143"}, {"use_ssl", "false"}, {"password", "dst-pw"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = std::move(users);
  return r;
}

struct ImapAppend : ::testing::Test {
  EngineSandbox box;
  FakeImapServer& imap = box.factory->imap;

  void SetUp() override {
    for (const char* who : {"ann", "bob"}) {
      std::vector<std::string> inbox, sent;
      for (int i = 1; i <= 4; ++i) inbox.push_back(message(who, "INBOX", i));
      for (int i = 1; i <= 2; ++i) sent.push_back(message(who, "Sent", i));
      imap.add(std::string(who) + "@src.org", "src-pw", {{"INBOX", inbox}, {"Sent", sent}});
      imap.add(std::string(who) + "@dst.org", "dst-pw");
    }
  }
  std::vector<UserMap> users() const { return {user("ann@src.org", "ann@dst.org"), user("bob@src.org", "bob@dst.org")}; }
  std::size_t destination_opens() const { return std::ranges::count(box.factory->opened, std::string("dst.example:143:plain")); }

  // Each message of the source once at the destination, in the source's order.
  void expect_copied_once(const std::string& who) {
    EXPECT_EQ(imap.folder(who + "@dst.org", "INBOX"), imap.folder(who + "@src.org", "INBOX")) << who;
    EXPECT_EQ(imap.folder(who + "@dst.org", "Sent"), imap.folder(who + "@src.org", "Sent")) << who;
  }
  std::vector<std::vector<std::string>> rows() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : box.report_rows("a1")) out.push_back(fields(row));
    out.erase(out.begin());
    return out;
  }
  std::filesystem::path state_path() const { return box.migrations() / "a1_state.db"; }
};

TEST_F(ImapAppend, OneSessionPerUserTaskEachFolderCreatedOnceLoggedOutAtTheEnd) {
  box.run(imap_to_imap(users()));
  for (const char* who : {"ann", "bob"}) expect_copied_once(who);
  EXPECT_EQ(destination_opens(), 2u);
  EXPECT_EQ(imap.count("LOGIN ann@dst.org"), 1u);
  EXPECT_EQ(imap.count("LOGIN bob@dst.org"), 1u);
  EXPECT_EQ(imap.count("CREATE INBOX"), 2u);
  EXPECT_EQ(imap.count("CREATE Sent"), 2u);
  EXPECT_EQ(imap.count("APPEND INBOX"), 8u);
  EXPECT_EQ(imap.count("LOGOUT"), 4u);  // each user's source reader and destination session
  // The IMAP destination connector, for connector items, is held for the task as well.
  ASSERT_FALSE(box.factory->destinations.empty());
  EXPECT_TRUE(std::get<ImapSettings>(box.factory->destinations.front()).keep_session);
  for (const auto& f : rows()) EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Success,0,");
}

TEST_F(ImapAppend, SessionClosedByTheServerIsReplacedWithoutARetry) {
  // The server drops every open session after the 3rd and the 5th stored message, as an idle
  // time-out would; the next item finds its session closed.
  imap.after_append = [](FakeImapServer& server) {
    if (server.appended == 3 || server.appended == 5) ++server.epoch;
    return false;
  };
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  expect_copied_once("ann");
  for (const auto& f : rows()) EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Success,0,");
  EXPECT_TRUE(box.clock->sleeps().empty());
  EXPECT_EQ(imap.count("LOGIN ann@dst.org"), 3u);
  EXPECT_EQ(destination_opens(), 3u);
}

TEST_F(ImapAppend, AnAppendWhoseAnswerWasLostIsLookedForBeforeTheNextAttempt) {
  // The connection breaks after the 2nd message was stored and before its answer: the attempt
  // fails, and the next one finds the message instead of storing it twice.
  imap.after_append = [](FakeImapServer& server) { return server.appended == 2; };
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  expect_copied_once("ann");
  const auto r = rows();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1][4] + "," + r[1][5] + "," + r[1][6], "Skipped (already at destination),1,IMAP Append Failed");
  EXPECT_EQ(imap.count("SEARCH HEADER Message-ID <ann.INBOX.2@src.org>"), 1u);
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{2s}));
  // Skipped counts as done: the second run copies nothing and adds no row.
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  expect_copied_once("ann");
  EXPECT_EQ(rows().size(), 6u);
}

TEST_F(ImapAppend, ARefusedSignInIsNotAskedAgainALostOneIsRetried) {
  struct Case {
    const char* name;
    std::string password;    // the destination side's
    std::size_t lost_logins;  // of ann@dst.org, before the server answers
    std::size_t logins;       // of ann@dst.org
    std::string first, others;  // "{status},{retry count},{error}" of the first item and the rest
    std::size_t waits;        // of 2 s between attempts
  };
  const Case cases[] = {
      {"refused: one sign-in for the task, each item fails at once", "wrong", 0, 1, "Failed,1,IMAP Login Failed",
       "Failed,1,IMAP Login Failed", 0},
      {"lost twice, then signed in", "dst-pw", 2, 3, "Success,2,IMAP Login Failed", "Success,0,", 2},
      {"always lost: every attempt of every item", "dst-pw", 100, 18, "Failed,3,IMAP Login Failed",
       "Failed,3,IMAP Login Failed", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox fresh;
    FakeImapServer& server = fresh.factory->imap;
    server.add("ann@src.org", "src-pw", imap.accounts["ann@src.org"].folders);
    server.add("ann@dst.org", "dst-pw");
    server.lost_logins["ann@dst.org"] = c.lost_logins;
    auto r = imap_to_imap({user("ann@src.org", "ann@dst.org")});
    r.dest_creds["password"] = c.password;
    fresh.run(r);
    EXPECT_EQ(server.count("LOGIN ann@dst.org"), c.logins);
    const auto rows = fresh.report_rows("a1");
    ASSERT_EQ(rows.size(), 1u + 6u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto f = fields(rows[i]);
      EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], i == 1 ? c.first : c.others) << f[3];
    }
    EXPECT_EQ(std::ranges::count(fresh.clock->sleeps(), Clock::Duration{2s}), c.waits);
  }
}

// Only an incremental run that skips conflicts looks for each message at the destination
// first; one found there is reported, not appended again.
TEST_F(ImapAppend, OnlyAnIncrementalSkipLooksForEveryMessageFirst) {
  struct Case {
    const char* name;
    bool incremental;
    std::string conflict;
    bool skips;
  };
  const Case cases[] = {
      {"incremental, skip", true, "skip", true},
      {"incremental, overwrite", true, "overwrite", false},
      {"incremental, \"Skip\" is not \"skip\"", true, "Skip", false},
      {"not incremental", false, "skip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox fresh;
    FakeImapServer& server = fresh.factory->imap;
    server.add("ann@src.org", "src-pw", imap.accounts["ann@src.org"].folders);
    server.add("ann@dst.org", "dst-pw", {{"INBOX", {message("ann", "INBOX", 1), message("ann", "INBOX", 3)}}});
    auto r = imap_to_imap({user("ann@src.org", "ann@dst.org")});
    r.advanced_options = json{{"incrementalMode", c.incremental}, {"conflictResolution", c.conflict}};
    fresh.run(r);

    const std::string held = c.skips ? "Skipped (Duplicate),0," : "Success,0,";
    std::map<std::string, std::string> status;
    for (const auto& row : fresh.report_rows("a1")) {
      const auto f = fields(row);
      if (f[3] != "FileName") status[f[3]] = f[4] + "," + f[5] + "," + f[6];
    }
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"INBOX_Email_1.eml", held},
                                                          {"INBOX_Email_2.eml", "Success,0,"},
                                                          {"INBOX_Email_3.eml", held},
                                                          {"INBOX_Email_4.eml", "Success,0,"},
                                                          {"Sent_Email_1.eml", "Success,0,"},
                                                          {"Sent_Email_2.eml", "Success,0,"}}));
    EXPECT_EQ(server.count("APPEND INBOX"), c.skips ? 2u : 4u);
    EXPECT_EQ(server.folder("ann@dst.org", "INBOX").size(), c.skips ? 4u : 6u);
  }
}

TEST_F(ImapAppend, CancelLogsTheSessionOut) {
  imap.after_append = [this](FakeImapServer& server) {
    if (server.appended == 2) cancel_migration(*box.app.state);
    return false;
  };
  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  EXPECT_EQ(rows().size(), 2u);
  const auto seen = imap.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "LOGOUT");
  EXPECT_EQ(imap.count("LOGOUT"), 2u);
}

TEST_F(ImapAppend, ItemsMarkedButNotRecordedAreLookedForFirst) {
  // A run stopped between appends and records: ann's INBOX 1 and 2 and Sent 1 were marked and
  // appended, INBOX 3 marked only; INBOX 4 recorded.
  {
    std::filesystem::create_directories(box.migrations());
    auto db = StateDatabase::open(state_path());
    ASSERT_TRUE(db) << db.error();
    for (const auto& [folder, n, appended] : std::vector<std::tuple<std::string, int, bool>>{
             {"INBOX", 1, true}, {"INBOX", 2, true}, {"Sent", 1, true}, {"INBOX", 3, false}}) {
      const auto text = message("ann", folder, n);
      ASSERT_TRUE((*db)->mark_pending(StateDatabase::key("ann@src.org", "ann@dst.org", text)));
      if (appended) imap.accounts["ann@dst.org"].folders[folder].push_back(text);
    }
    const auto done = message("ann", "INBOX", 4);
    ASSERT_TRUE((*db)->record(StateDatabase::key("ann@src.org", "ann@dst.org", done)));
    imap.accounts["ann@dst.org"].folders["INBOX"].push_back(done);
  }

  box.run(imap_to_imap({user("ann@src.org", "ann@dst.org")}));
  auto inbox = imap.folder("ann@dst.org", "INBOX");
  std::ranges::sort(inbox);
  auto expected = imap.folder("ann@src.org", "INBOX");
  std::ranges::sort(expected);
  EXPECT_EQ(inbox, expected);
  EXPECT_EQ(imap.folder("ann@dst.org", "Sent"), imap.folder("ann@src.org", "Sent"));

  std::map<std::string, std::string> status;
  for (const auto& f : rows()) status[f[3]] = f[4] + "," + f[5];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"INBOX_Email_1.eml", "Skipped (already at destination),0"},
                                                        {"INBOX_Email_2.eml", "Skipped (already at destination),0"},
                                                        {"INBOX_Email_3.eml", "Success,0"},
                                                        {"Sent_Email_1.eml", "Skipped (already at destination),0"},
                                                        {"Sent_Email_2.eml", "Success,0"}}));
  // Only the marked items were looked for.
  EXPECT_EQ(std::ranges::count_if(imap.seen(), [](const std::string& c) { return c.starts_with("SEARCH HEADER"); }), 4);

  // Everything is recorded and no mark is left.
  auto db = StateDatabase::open(state_path());
  ASSERT_TRUE(db) << db.error();
  for (const auto& folder : {"INBOX", "Sent"}) {
    for (const auto& text : imap.folder("ann@src.org", folder)) {
      const auto key = StateDatabase::key("ann@src.org", "ann@dst.org", text);
      EXPECT_TRUE((*db)->contains(key));
      EXPECT_FALSE((*db)->is_pending(key));
    }
  }
}

TEST_F(ImapAppend, DryRunMarksNothing) {
  auto dry = imap_to_imap(users());
  dry.audit_mode = true;
  box.run(dry);
  EXPECT_EQ(destination_opens(), 0u);
  auto db = StateDatabase::open(state_path());
  ASSERT_TRUE(db) << db.error();
  for (const auto& text : imap.folder("ann@src.org", "INBOX")) {
    EXPECT_FALSE((*db)->is_pending(StateDatabase::key("ann@src.org", "ann@dst.org", text)));
  }
}

TEST(MessageIdOf, HeaderFieldOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Message-ID: <a@b>\r\n\r\nbody", "<a@b>"},
      {"Subject: x\r\nmessage-id:\t <a@b>  \r\n\r\n", "<a@b>"},
      {"Message-Id:\r\n <folded@b>\r\nSubject: x\r\n\r\n", "<folded@b>"},
      {"Subject: x\n\nMessage-ID: <in-body@b>\n", std::nullopt},
      {"X-Message-ID: <other@b>\r\n\r\n", std::nullopt},
      {"Message-ID:   \r\n\r\n", std::nullopt},
      {"Message-ID: <no-body@b>", "<no-body@b>"},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(message_id_of(text), id) << text;
}

TEST(CrlfSize, EveryLineCountedWithCrlf) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"a\r\nb\r\n", 6},
      {"a\nb\n", 6},        // bare LF counts as CRLF
      {"a\r\nb\nc", 7},     // mixed
      {"\n\n", 4},          // a line feed first
      {"a\rb", 3},          // a bare CR stays one byte
      {"x\r\r\n", 4},      // CR before CRLF
      {"no line end", 11},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(crlf_size(text), size) << text;
}

}  // namespace
}  // namespace plumeroute
