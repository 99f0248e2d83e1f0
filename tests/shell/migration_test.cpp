// A user's whole path through the real window, clicked and typed through WebKitWebDriver: a
// migration from IMAP mailboxes of the Dovecot rig to other mailboxes of the same server, with the
// users mapped from a CSV file. The destination must then hold the source messages byte for byte.
// A screenshot of every screen goes into the test's artifact folder.

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "imap/dovecot_rig.h"
#include "rigs/desktop_rig.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Accounts of this test on the rig (tests/shell/CMakeLists.txt adds them): each user's password is
// the same on both sides, as the CSV file gives one password per user.
struct User {
  std::string source;
  std::string destination;
  std::string password;
};
const User kUsers[] = {{"una@ui-src.test", "una@ui-dst.test", "una-pw"}, {"vic@ui-src.test", "vic@ui-dst.test", "vic-pw"}};

std::string message(const User& user, const std::string& folder, int n) {
  return "From: " + user.source + "\r\nTo: " + user.destination + "\r\nSubject: " + folder + " " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "." + folder + "." + user.source + ">\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         "Line one of " + folder + " " + std::to_string(n) + ", caf\xC3\xA9.\r\n.leading dot\r\n";
}

class RealMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading the rig trusts its CA (SSL_CERT_FILE) for this process and so for the program the
    // driver starts.
    auto loaded = testing::DovecotRig::load();
    if (!loaded) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
    dovecot_ = *loaded;
    rig_ = std::make_unique<rigs::DesktopRig>(dir_.path());
    if (auto failed = rig_->start()) GTEST_FAIL() << *failed;
    session_ = std::make_unique<rigs::AppSession>(*rig_, PLUMEROUTE_APP_BINARY);
    ASSERT_TRUE(session_->ok()) << "no WebDriver session: " << session_->error();
  }
  void TearDown() override {
    session_.reset();
    rig_.reset();
  }

  ImapAccount account(const std::string& login, const std::string& password) const {
    return {"127.0.0.1", dovecot_.imap_port, login, password, false};
  }

  std::vector<std::string> read_back(const std::string& login, const std::string& password, const std::string& folder) const {
    std::vector<std::string> out;
    auto client = imap::ImapClient::connect({"127.0.0.1", dovecot_.imap_port, false});
    EXPECT_TRUE(client);
    if (!client) return out;
    EXPECT_TRUE((*client)->login(login, password));
    if (auto count = (*client)->select(folder); count && *count > 0) {
      EXPECT_TRUE((*client)->fetch_rfc822("1:*", [&](std::uint32_t, std::string m) { out.push_back(std::move(m)); }));
    }
    (void)(*client)->logout();
    return out;
  }

  void shot(const std::string& name) {
    session_->save_screenshot(std::string(PLUMEROUTE_ARTIFACT_DIR) + "/whole-migration/" + name + ".png");
  }

  // Switches to the main window once the splash has handed over to it.
  bool main_shown() {
    return rigs::wait_until(
        [&] {
          for (const auto& handle : session_->handles()) {
            if (!session_->switch_to(handle)) continue;
            const auto url = session_->command("GET", "/url");
            if (url.is_string() && url.get<std::string>().ends_with("/index.html") &&
                session_->run("done(document.visibilityState);") == "visible") {
              return true;
            }
          }
          return false;
        },
        60s);
  }

  std::string button(const std::string& text) { return session_->wait_for("//button[normalize-space()='" + text + "']", true); }
  bool click_button(const std::string& text) { return session_->click(button(text)); }
  // The page's text as written (textContent: CSS may show it in capitals).
  bool has_text(const std::string& text) {
    return session_->run("done(document.body.textContent.includes(" + json(text).dump() + "));") == true;
  }
  bool wait_text(const std::string& text, std::chrono::seconds deadline = 30s) {
    return rigs::wait_until([&] { return has_text(text); }, deadline);
  }

  // Fills one side of the credentials step as a user would: the custom server, its address, the
  // login and the password, then the side's validate button.
  void sign_in_side(const std::string& side, const User& user) {
    const std::string panel = "[data-testid='" + side + "-panel'] ";
    ASSERT_TRUE(session_->click(session_->wait_for(panel + "[data-testid='field-imap_provider']")));
    ASSERT_TRUE(session_->click(session_->wait_for(panel + "[data-testid='field-imap_provider'] option[value='custom']")));
    ASSERT_TRUE(session_->type(session_->wait_for(panel + "[data-testid='field-host']"), "127.0.0.1"));
    ASSERT_TRUE(session_->type(session_->find(panel + "[data-testid='field-port']"), std::to_string(dovecot_.imaps_port)));
    ASSERT_TRUE(session_->type(session_->find(panel + "[data-testid='field-username']"), side == "source" ? user.source : user.destination));
    ASSERT_TRUE(session_->type(session_->find(panel + "[data-testid='field-password']"), user.password));
    ASSERT_TRUE(session_->click(session_->find(panel + "[data-testid='" + side + "-validate']")));
    ASSERT_FALSE(session_->wait_for(panel + "[data-testid='" + side + "-connected']").empty())
        << session_->run("done(document.querySelector(\"" + panel + "\").innerText);").dump();
  }

  TempDir dir_;
  testing::DovecotRig dovecot_;
  std::unique_ptr<rigs::DesktopRig> rig_;
  std::unique_ptr<rigs::AppSession> session_;
};

TEST_F(RealMigration, ImapToImapFromPlatformsToTheOutcome) {
  for (const auto& user : kUsers) {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append_message(account(user.source, user.password), "INBOX", message(user, "INBOX", i)));
    ASSERT_TRUE(append_message(account(user.source, user.password), "Sent", message(user, "Sent", 1)));
    ASSERT_TRUE(append_message(account(user.source, user.password), "Drafts", message(user, "Drafts", 1)));
  }
  const auto csv = dir_.path() / "identity_map.csv";
  std::ofstream(csv) << "Source,Destination,Password,Host,Port\n"
                     << kUsers[0].source << "," << kUsers[0].destination << "," << kUsers[0].password << ",,\n"
                     << kUsers[1].source << "," << kUsers[1].destination << "," << kUsers[1].password << ",,\n";

  ASSERT_TRUE(main_shown()) << "the main window was never shown";
  ASSERT_TRUE(wait_text("New Migration"));
  shot("01-recent");
  ASSERT_TRUE(click_button("New Migration"));

  // Platforms: the IMAP source is the one offered; IMAP as the destination too.
  ASSERT_TRUE(session_->click(session_->wait_for("[data-testid='destination-section'] [data-platform='imap']")));
  shot("02-platforms");
  ASSERT_TRUE(click_button("Next"));

  // Workloads: mail is on for IMAP to IMAP.
  ASSERT_FALSE(session_->wait_for("[data-testid='workloads-step']").empty());
  shot("03-workloads");
  ASSERT_TRUE(click_button("Next"));

  // Credentials, checked against the server.
  ASSERT_FALSE(session_->wait_for("[data-testid='credentials-step']").empty());
  sign_in_side("source", kUsers[0]);
  sign_in_side("dest", kUsers[0]);
  shot("04-credentials");
  ASSERT_TRUE(click_button("Next"));

  // Identity map from the CSV file, chosen as a user chooses a file.
  ASSERT_TRUE(click_button("Import CSV"));
  ASSERT_TRUE(wait_text("CSV Import Guide"));
  shot("05-csv-guide");
  ASSERT_TRUE(click_button("Upload CSV"));
  ASSERT_TRUE(session_->type(session_->wait_for("input[type='file']"), csv.string()));
  ASSERT_TRUE(wait_text(kUsers[1].source)) << "the CSV rows never appeared";
  shot("06-identity-map");
  ASSERT_TRUE(click_button("Next"));

  // The run: health check, start, and the outcome.
  ASSERT_TRUE(click_button("Run Health Check"));
  ASSERT_TRUE(wait_text("Nodes Verified"));
  shot("07-ready");
  ASSERT_TRUE(session_->click(session_->wait_for("//button[contains(normalize-space(), 'Start Migration')]", true)));
  shot("08-started");
  const bool ended = rigs::wait_until([&] { return has_text("Migration Success") || has_text("Migration Finished"); }, 120s);
  shot("09-outcome");
  ASSERT_TRUE(ended) << session_->run("done(document.body.innerText);").dump();
  EXPECT_TRUE(has_text("Migration Success")) << session_->run("done(document.body.innerText);").dump();

  for (const auto& user : kUsers) {
    std::vector<std::string> inbox;
    for (int i = 1; i <= 3; ++i) inbox.push_back(message(user, "INBOX", i));
    EXPECT_EQ(read_back(user.destination, user.password, "INBOX"), inbox) << user.destination;
    for (const char* folder : {"Sent", "Drafts"}) {
      EXPECT_EQ(read_back(user.destination, user.password, folder), std::vector<std::string>{message(user, folder, 1)}) << user.destination;
    }
  }
}

}  // namespace
}  // namespace plumeroute
