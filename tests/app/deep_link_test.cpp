/*
 * Tests how deep links reach the page: on_deep_link reads a payload of URLs and emits an
 * oauth-callback event for each one starting with the exact lower-case program scheme, and
 * on_second_instance handles a relaunch by either forwarding a single link argument or bringing
 * main forward. Events and window requests are read from a FakeApp and log lines from a
 * LogCapture, both made fresh per case. deep_link_payload_for_args and redact_url are also checked
 * on their own; redaction is what keeps authorization codes out of the log.
 */
#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "core/log.h"
#include "fake_app.h"

namespace plumeroute {
namespace {

using nlohmann::json;

// Keeps only oauth-callback payloads, in emission order; each must be a JSON string.
std::vector<std::string> callbacks(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : app.events) {
    if (event == "oauth-callback") out.push_back(payload.get<std::string>());
  }
  return out;
}

TEST(OnDeepLink, PayloadTable) {
  struct Case {
    std::string what;
    std::string payload;
    std::vector<std::string> emitted;
    std::size_t info_lines;
  };
  const std::string link = "tessaline-plumeroute://auth?code=abc&state=onedrive:plumeroute";
  // An array is read entry by entry with one info line per matching link; a bare link as plain
  // text is emitted without an info line, a JSON-encoded string is dropped, and an array holding
  // any non-string yields nothing at all.
  const std::vector<Case> cases = {
      {"one link", json::array({link}).dump(), {link}, 1},
      {"capital scheme and single slash dropped", json::array({"TESSALINE-PLUMEROUTE://x", "tessaline-plumeroute:/x"}).dump(), {}, 0},
      {"prefix alone counts", json::array({"tessaline-plumeroute://"}).dump(), {"tessaline-plumeroute://"}, 1},
      {"non-link then two links", json::array({"https://x", "tessaline-plumeroute://a", "tessaline-plumeroute://b"}).dump(),
       {"tessaline-plumeroute://a", "tessaline-plumeroute://b"}, 2},
      {"empty array", "[]", {}, 0},
      {"plain text link", link, {link}, 0},
      {"link as a JSON string is dropped", json(link).dump(), {}, 0},
      {"array with a number does not read", "[\"tessaline-plumeroute://a\", 3]", {}, 0},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // A fresh capture per case, so info lines are counted for this payload alone.
    LogCapture capture;
    on_deep_link(app, c.payload);
    EXPECT_EQ(callbacks(app), c.emitted) << c.what;
    std::size_t infos = 0;
    for (const auto& r : capture.records()) infos += r.level == LogLevel::info && r.message.starts_with("🔗 Deep link URL: ");
    EXPECT_EQ(infos, c.info_lines) << c.what;
  }
}

TEST(OnSecondInstance, RedirectLaunchEmitsTwiceAndLeavesMainAlone) {
  FakeApp app;
  // Routes the deep-link event back into on_deep_link, so the relaunch path can be observed from
  // start to finish.
  app.listen(kDeepLinkEvent, [&app](const std::string& payload) { on_deep_link(app, payload); });
  LogCapture capture;
  const std::string link = "tessaline-plumeroute://auth?code=SECRET-CODE&state=onedrive:plumeroute";
  on_second_instance(app, {"/usr/bin/plumeroute", link}, "/home/u");
  // Twice: once through the listener above, which logs the Deep link URL line, and once from
  // on_second_instance, which logs the single-instance line.
  EXPECT_EQ(callbacks(app), (std::vector<std::string>{link, link}));
  // No window requests, so a redirect launch leaves main where it is.
  EXPECT_TRUE(app.requests.empty());
  // Both info lines are there, and neither carries the authorization code.
  EXPECT_TRUE(capture.contains("🔗 Deep link URL: tessaline-plumeroute://auth?code&state"));
  EXPECT_TRUE(capture.contains("🔗 Deep link received via single-instance: tessaline-plumeroute://auth?code&state"));
  EXPECT_FALSE(capture.contains("SECRET-CODE"));
}

TEST(OnSecondInstance, LinkWithFurtherArgumentsEmitsOnceDirectly) {
  FakeApp app;
  app.listen(kDeepLinkEvent, [&app](const std::string& payload) { on_deep_link(app, payload); });
  // A third argument makes deep_link_payload_for_args yield nothing, so the listener never fires
  // and only the direct emit remains.
  on_second_instance(app, {"/usr/bin/plumeroute", "tessaline-plumeroute://a", "--more"}, "/");
  EXPECT_EQ(callbacks(app), std::vector<std::string>{"tessaline-plumeroute://a"});
}

TEST(OnSecondInstance, OrdinaryLaunchBringsMainForward) {
  // Without a link argument, even when a file path is given, nothing is emitted and main is
  // unminimized, shown and focused, in that order.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/usr/bin/plumeroute"},
                                               std::vector<std::string>{"/usr/bin/plumeroute", "/home/u/report.csv"}}) {
    FakeApp app;
    on_second_instance(app, args, "/");
    EXPECT_TRUE(app.events.empty());
    using P = std::pair<std::string, WindowOp>;
    EXPECT_EQ(app.requests, (std::vector<P>{{"main", WindowOp::unminimize}, {"main", WindowOp::show}, {"main", WindowOp::focus}}));
  }
}

TEST(DeepLinkPayloadForArgs, OnlyProgramPathAndOneUrlOfTheScheme) {
  EXPECT_EQ(deep_link_payload_for_args({"p", "tessaline-plumeroute://a?b=c"}), R"(["tessaline-plumeroute://a?b=c"])");
  // The scheme matches regardless of case and is lower-cased in the payload, unlike on_deep_link,
  // which drops a capitalised scheme.
  EXPECT_EQ(deep_link_payload_for_args({"p", "Tessaline-Plumeroute://a"}), R"(["tessaline-plumeroute://a"])");
  EXPECT_FALSE(deep_link_payload_for_args({"p"}));
  EXPECT_FALSE(deep_link_payload_for_args({"p", "tessaline-plumeroute://a", "x"}));
  EXPECT_FALSE(deep_link_payload_for_args({"p", "https://a"}));
  // A space makes the argument no readable URL, so it is rejected.
  EXPECT_FALSE(deep_link_payload_for_args({"p", "tessaline-plumeroute://a b"}));
}

TEST(RedactUrl, KeepsSchemeHostPathAndParameterNames) {
  // Values and the fragment go, parameter names stay, so a log shows which parameters came but
  // never their contents.
  EXPECT_EQ(redact_url("tessaline-plumeroute://auth/cb?code=x&state=y#frag"), "tessaline-plumeroute://auth/cb?code&state");
  EXPECT_EQ(redact_url("tessaline-plumeroute://auth"), "tessaline-plumeroute://auth");
  EXPECT_EQ(redact_url("tessaline-plumeroute://a?flag"), "tessaline-plumeroute://a?flag");
}

}  // namespace
}  // namespace plumeroute
