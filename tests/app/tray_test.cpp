/*
 * Tests the tray layer: the two-item menu, how menu and icon events turn into window requests or
 * an exit request on a fake application, and the order setup_app follows. Setup builds the tray
 * through a hook, then installs the deep-link listener, then schedules auto-resume. A tray failure
 * ends setup before the other two steps.
 */
#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "app/tray.h"
#include "fake_app.h"

namespace plumeroute {
namespace {

using P = std::pair<std::string, WindowOp>;
// Showing the main window always takes these three requests in this order, so tests compare
// against the whole sequence.
const std::vector<P> kShowMain = {{"main", WindowOp::unminimize}, {"main", WindowOp::show}, {"main", WindowOp::focus}};

TEST(TrayMenu, ShowThenQuit) {
  const auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].text, "Show Plumeroute");
  EXPECT_EQ(items[1].id, "quit");
  EXPECT_EQ(items[1].text, "Quit Tessaline");
  EXPECT_TRUE(items[0].enabled && items[1].enabled);
}

// Quit asks for exit with code 0 and closes the running migration to new items. Show adds the
// three main-window requests. An unknown id adds nothing, so the count stays at 3.
TEST(TrayMenu, EventsByItem) {
  FakeApp app;
  auto running = app.context().state->runs->enter("m1");
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  EXPECT_FALSE(running->control()->admit_item());  // the running migration takes no further item
  on_tray_menu_event(app, "show");
  EXPECT_EQ(app.requests, kShowMain);
  on_tray_menu_event(app, "other");
  EXPECT_EQ(app.requests.size(), 3u);

  // With no "main" window among the fake's windows, show finds nothing to act on and records no
  // request.
  FakeApp without_main;
  without_main.windows = {"splashscreen"};
  on_tray_menu_event(without_main, "show");  // nothing, nothing reported
  EXPECT_TRUE(without_main.requests.empty());
}

// Both the left press and the left release show the main window, giving 2 × 3 = 6 requests. Other
// buttons, double clicks and hover events add none.
TEST(TrayIcon, LeftPressAndReleaseEachShowMainOtherEventsDoNothing) {
  FakeApp app;
  on_tray_icon_event(app, {TrayIconEventKind::click, MouseButton::left, true});
  on_tray_icon_event(app, {TrayIconEventKind::click, MouseButton::left, false});
  EXPECT_EQ(app.requests.size(), 6u);
  app.requests.clear();
  on_tray_icon_event(app, {TrayIconEventKind::click, MouseButton::right, false});
  on_tray_icon_event(app, {TrayIconEventKind::click, MouseButton::middle, true});
  on_tray_icon_event(app, {TrayIconEventKind::double_click, MouseButton::left, false});
  on_tray_icon_event(app, {TrayIconEventKind::enter, MouseButton::left, false});
  EXPECT_TRUE(app.requests.empty());
}

// The tray hook sees the menu items, which run from "show" to "quit", before resume is scheduled.
// The order is read only after join.
TEST(SetupApp, TrayThenListenerThenResumeTask) {
  FakeApp app;
  std::vector<std::string> order;
  SetupHooks hooks;
  hooks.build_tray = [&](const std::vector<TrayMenuItem>& items) -> std::expected<void, std::string> {
    order.push_back("tray:" + items.front().id + "," + items.back().id);
    return {};
  };
  hooks.auto_resume_schedule = [&](AppHandle&) { order.push_back("resume"); };
  ASSERT_TRUE(setup_app(app, hooks));
  app.join();
  EXPECT_EQ(order, (std::vector<std::string>{"tray:show,quit", "resume"}));
  EXPECT_EQ(app.listener_count(), 1u);
  // A deep-link event reaching the single listener is emitted again as "oauth-callback".
  app.trigger(kDeepLinkEvent, R"(["tessaline-plumeroute://x"])");
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "oauth-callback");
}

// A failing tray hook makes setup_app return the hook's error text unchanged, and no listener is
// added.
TEST(SetupApp, TrayFailureStopsBeforeListenerAndResume) {
  FakeApp app;
  bool resumed = false;
  SetupHooks hooks;
  hooks.build_tray = [](const std::vector<TrayMenuItem>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no icon"));
  };
  hooks.auto_resume_schedule = [&](AppHandle&) { resumed = true; };
  const auto result = setup_app(app, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no icon");
  app.join();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(app.listener_count(), 0u);
}

}  // namespace
}  // namespace plumeroute
