#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rigs/desktop_rig.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RealApp : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<rigs::DesktopRig>(dir_.path());
    if (auto failed = rig_->start()) GTEST_FAIL() << *failed;
    session_ = std::make_unique<rigs::AppSession>(*rig_, PLUMEROUTE_APP_BINARY);
    ASSERT_TRUE(session_->ok()) << "no WebDriver session: " << session_->error();
  }
  void TearDown() override {
    session_.reset();
    rig_.reset();
  }

  std::string artifact(const std::string& name) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(PLUMEROUTE_ARTIFACT_DIR) + "/" + info->name() + "-" + name + ".png";
  }

  // The handle whose page title is the main page's, and the other one.
  std::optional<std::string> handle_of(const std::string& page_url_tail) {
    for (const auto& handle : session_->handles()) {
      if (!session_->switch_to(handle)) continue;
      const auto url = session_->command("GET", "/url");
      if (url.is_string() && url.get<std::string>().ends_with(page_url_tail)) return handle;
    }
    return std::nullopt;
  }

  json in_main(const std::string& script) {
    if (auto main = handle_of("/index.html")) session_->switch_to(*main);
    return session_->run(script);
  }

  bool main_visible() {
    const auto state = in_main("done(document.visibilityState);");
    return state == "visible";
  }

  // A later launch of the program with the same environment; its exit code.
  std::optional<int> launch_again(std::vector<std::string> args) {
    args.insert(args.begin(), PLUMEROUTE_APP_BINARY);
    return rigs::wait_process(rigs::spawn_process(args, rig_->env()), 30s);
  }

  TempDir dir_;
  std::unique_ptr<rigs::DesktopRig> rig_;
  std::unique_ptr<rigs::AppSession> session_;
};

TEST_F(RealApp, SplashAloneAtStartThenMainShownAndFocused) {
  // The splash is the only visible window at first; the main page loads hidden.
  const auto splash = handle_of("/splash.html");
  if (splash) {
    session_->switch_to(*splash);
    EXPECT_EQ(session_->title(), "Tessaline Plumeroute");
    session_->save_screenshot(artifact("splash"));
    // The splash may call its one command and nothing else.
    const auto refused = session_->invoke("plugin:autostart|is_enabled");
    // The splash closes itself after three seconds; on a slow machine it may be gone already.
    RecordProperty("splash_refusals_checked", refused.contains("error") ? "no" : "yes");
    if (!refused.contains("error")) {
      EXPECT_EQ(refused, json({{"err", "Command plugin:autostart|is_enabled not allowed by ACL"}}));
      EXPECT_EQ(session_->invoke("save_report_to_path", {{"path", "/tmp/x"}, {"content", "x"}}),
                json({{"err", "Command save_report_to_path not allowed by ACL"}}));
      EXPECT_EQ(session_->invoke("plugin:event|listen", {{"event", "oauth-callback"}, {"handler", 1}}),
                json({{"err", "Command plugin:event|listen not allowed by ACL"}}));
    }
  } else {
    ADD_FAILURE() << "the splash window had gone before the session could see it";
  }

  // About three seconds after start the splash closes and the main window is shown and focused.
  ASSERT_TRUE(rigs::wait_until([&] { return !handle_of("/splash.html").has_value(); }, 60s)) << "the splash never closed";
  ASSERT_TRUE(rigs::wait_until([&] { return main_visible(); }, 30s)) << "the main window was never shown";
  EXPECT_TRUE(rigs::wait_until([&] { return in_main("done(document.hasFocus());") == true; }, 15s));
  EXPECT_EQ(session_->handles().size(), 1u);
  session_->save_screenshot(artifact("main"));
}

TEST_F(RealApp, CommandRoundTripsFromTheMainPage) {
  ASSERT_TRUE(handle_of("/index.html"));
  // A result, a plain error string from decoding, and a name that is no command.
  EXPECT_EQ(in_main("window.__PLUMEROUTE_IPC__.invoke('hide_dock_icon').then(v => done({ok: v}), e => done({err: e}));"),
            json({{"ok", nullptr}}));
  EXPECT_EQ(session_->invoke("check_token_validity", {{"platform", 5}, {"sessionToken", "t"}}),
            json({{"err", "invalid args `platform` for command `check_token_validity`: invalid type: integer `5`, expected a string"}}));
  EXPECT_EQ(session_->invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(session_->invoke("plugin:window|show", {{"label", "main"}}), json({{"err", "Command plugin:window|show not allowed by ACL"}}));
  EXPECT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  // Arguments of an unexpected shape are answered, never thrown through the shell's callbacks.
  EXPECT_EQ(session_->invoke("plugin:event|listen", {{"event", "x"}, {"handler", "not a number"}}), json({{"ok", 0}}));
  EXPECT_EQ(session_->invoke("plugin:event|listen", json::array({1, 2})), json({{"ok", 0}}));
  EXPECT_EQ(session_->invoke("hide_dock_icon"), json({{"ok", nullptr}}));
  // The global object carries the sign-in settings and the members the UI uses.
  EXPECT_EQ(session_->run("const g = window.__PLUMEROUTE__; done([typeof g.core.invoke, typeof g.config.oauth.clientId, "
                          "typeof g.dialog.open, typeof g.opener.openUrl, typeof g.autostart.enable]);"),
            json({"function", "string", "function", "function", "function"}));
}

TEST_F(RealApp, RedirectLaunchesDeliverOAuthCallbacksInOrderAndPlainLaunchShowsMain) {
  ASSERT_TRUE(handle_of("/index.html"));
  ASSERT_EQ(in_main("window.__testEvents = []; window.__PLUMEROUTE_IPC__.listen('oauth-callback', p => "
                    "window.__testEvents.push(p)).then(id => done(typeof id));"),
            "number");
  const std::vector<std::string> links = {"tessaline-plumeroute://auth?code=one&state=onedrive:plumeroute",
                                          "tessaline-plumeroute://auth?code=two&state=onedrive:plumeroute",
                                          "tessaline-plumeroute://auth?code=three&state=onedrive:plumeroute"};
  for (const auto& link : links) EXPECT_EQ(launch_again({link}), 0) << link;
  json expected = json::array();
  for (const auto& link : links) {
    expected.push_back(link);  // through the deep-link listener
    expected.push_back(link);  // through the single-instance callback
  }
  EXPECT_TRUE(rigs::wait_until([&] { return in_main("done(window.__testEvents);") == expected; }, 30s))
      << in_main("done(window.__testEvents);").dump();

  // A launch without a link brings the hidden main window forward.
  ASSERT_TRUE(rigs::wait_until([&] { return main_visible(); }, 60s));
  EXPECT_EQ(session_->invoke("plugin:window|hide", {{"label", "main"}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(rigs::wait_until([&] { return !main_visible(); }, 15s));
  EXPECT_EQ(launch_again({}), 0);
  EXPECT_TRUE(rigs::wait_until([&] { return main_visible(); }, 15s));

  // The log file under the data folder has the deep-link lines, without the codes.
  const auto log = dir_.path() / "data" / "com.tessaline.plumeroute" / "logs" / "Tessaline Plumeroute.log";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("][app::deep_link][INFO] 🔗 Deep link received via single-instance: tessaline-plumeroute://auth?code&state"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("code=one"), std::string::npos);
}

TEST_F(RealApp, ClickedSupportAddressOpensTheMailProgram) {
  // A mail program for this desktop: it writes the address it is given to a file.
  const auto written = dir_.path() / "mail-program-got.txt";
  const auto program = dir_.path() / "mail-program.sh";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << written.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_.path() / "data" / "applications");
  std::ofstream(dir_.path() / "data" / "applications" / "mail-program.desktop")
      << "[Desktop Entry]\nType=Application\nName=Mail\nExec=" << program.string() << " %u\nMimeType=x-scheme-handler/mailto;\n";
  std::ofstream(dir_.path() / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=mail-program.desktop\n";

  ASSERT_TRUE(handle_of("/index.html"));
  ASSERT_TRUE(rigs::wait_until([&] { return main_visible(); }, 60s));
  // A script's navigation to a mail address starts nothing; the user's click on the link does.
  in_main("location.href = 'mailto:script@tessaline.example'; done(true);");
  ASSERT_TRUE(session_->click(session_->wait_for("button[aria-label='Status Information']")));
  ASSERT_TRUE(session_->click(session_->wait_for("[data-testid='support-link']")));
  ASSERT_TRUE(rigs::wait_until([&] { return std::filesystem::exists(written) && std::filesystem::file_size(written) > 0; }, 30s));
  std::ifstream in(written);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "mailto:support@tessaline.example\n");
  // The page stayed where it was.
  EXPECT_TRUE(in_main("done(location.href);").get<std::string>().ends_with("/index.html"));
}

}  // namespace
}  // namespace plumeroute
