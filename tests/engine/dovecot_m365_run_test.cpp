// IMAP mailboxes of a real server (the Dovecot rig) copied to Microsoft 365 (the fake identity
// platform and Graph) through the real connectors: with the mail workload on every message
// becomes mail; with it off every message becomes a OneDrive file.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "connectors/imap/imap_stream.h"
#include "engine/connector_factory.h"
#include "engine_fakes.h"
#include "fakes/fake_microsoft.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;

const char* const kUsers[] = {"eve", "fay"};

std::string message(const std::string& who, int n) {
  return "From: " + who + "@src.test\r\nSubject: note " + std::to_string(n) + "\r\nMessage-ID: <" + who + "." +
         std::to_string(n) + "@src.test>\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

class DovecotToM365 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = testing::DovecotRig::load();
    if (!loaded) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
    rig_ = *loaded;
    graph_.add_application({"client-1", "secret-1", {}});
    for (const char* who : kUsers) {
      const std::string w(who);
      graph_.add_user({"u-" + w, w, w + "@dst.test", w + "@dst.test"});
    }
    token_ = graph_.sign_in("client-1", "u-eve").first;
    box_.app.settings = graph_.settings(box_.app.settings);
  }

  // Two messages in each user's INBOX, once per test (each test has its own rig accounts' state
  // only through the mailbox contents, so the counts below are per test run).
  void fill_mailboxes(const std::string& tag) {
    for (const char* who : kUsers) {
      const std::string w(who);
      const ImapAccount account{"127.0.0.1", rig_.imap_port, w + "@src.test", w + "-pw", false};
      for (int i = 1; i <= 2; ++i) ASSERT_TRUE(append_message(account, "INBOX", message(w + tag, i)));
    }
  }

  StartRequest request(std::string id, bool email) const {
    StartRequest r;
    r.migration_id = std::move(id);
    r.source = "imap";
    r.destination = "onedrive";
    r.source_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(rig_.imap_port)}, {"use_ssl", "false"}};
    r.dest_creds = {{"browser_token", token_}, {"refresh_token", ""}, {"platform", "onedrive"},
                    {"client_id", "client-1"}, {"tenant_id", "common"}, {"client_secret", "secret-1"}};
    r.workloads = json{{"email", {{"enabled", email}}}, {"document", {{"enabled", !email}}}};
    r.advanced_options = json::object();
    for (const char* who : kUsers) {
      const std::string w(who);
      r.mapped_users.push_back(
          UserMap{w, w + "@src.test", w + "@dst.test", "user", "ready", CredentialMap{{"password", w + "-pw"}}});
    }
    return r;
  }

  void run(StartRequest r) {
    auto launched = launch_engine(box_.app, make_connector_factory(box_.app), std::move(r));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(std::chrono::seconds{120}), std::future_status::ready);
  }

  std::string trace() const {
    for (const auto& entry : std::filesystem::directory_iterator(box_.app.paths.working_dir)) {
      if (entry.path().filename().string().starts_with("diagnostic_trace_")) {
        std::ifstream in(entry.path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
      }
    }
    return {};
  }

  testing::DovecotRig rig_;
  fakes::FakeMicrosoft graph_;
  EngineSandbox box_;
  std::string token_;
};

// Both cases share the rig's mailboxes, so each looks only at what its own run reported and
// sent (the INBOX of a user grows by two messages per case).
TEST_F(DovecotToM365, MailWorkloadOnSendsEveryMessageAsMail) {
  fill_mailboxes("-mail");
  run(request("to_m365_mail", true));

  const auto rows = box_.report_rows("to_m365_mail");
  ASSERT_GE(rows.size(), 1u + 4u);  // header, then at least this case's four messages
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(fields(rows[i])[4], "Success") << rows[i];
  for (const char* who : kUsers) {
    const auto posted = graph_.posted(std::string("users/u-") + who + "/messages");
    std::vector<std::string> mime;
    for (const auto& p : posted) mime.push_back(p.mime);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_NE(std::ranges::find(mime, message(std::string(who) + "-mail", i)), mime.end()) << who << " " << i;
    }
  }
  EXPECT_FALSE(graph_.file("users/eve@dst.test", "Migration/INBOX_Email_1.eml").has_value());
  // One trace line per item written to Microsoft 365.
  const auto text = trace();
  std::size_t writes = 0;
  for (auto at = text.find(",INFO,M365 Destination Write,"); at != std::string::npos;
       at = text.find(",INFO,M365 Destination Write,", at + 1)) {
    ++writes;
  }
  EXPECT_EQ(writes, rows.size() - 1);
}

TEST_F(DovecotToM365, MailWorkloadOffSendsEveryMessageAsAFile) {
  fill_mailboxes("-file");
  run(request("to_m365_files", false));

  const auto rows = box_.report_rows("to_m365_files");
  ASSERT_GE(rows.size(), 1u + 4u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(fields(rows[i])[4], "Success") << rows[i];
  EXPECT_TRUE(graph_.posted().empty());
  for (const char* who : kUsers) {
    const auto first = graph_.file(std::string("users/") + who + "@dst.test", "Migration/INBOX_Email_1.eml");
    ASSERT_TRUE(first.has_value()) << who;
    EXPECT_EQ(first->name, "INBOX_Email_1.eml");
    if (!first->content.empty()) {
      EXPECT_NE(first->content.find("Subject: note 1"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace plumeroute
