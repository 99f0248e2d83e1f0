#include "app/tray.h"

#include "app/deep_link.h"
#include "engine/connector_factory.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace plumeroute {

std::vector<TrayMenuItem> tray_menu_items() {
  return {{"show", "Show Plumeroute", true}, {"quit", "Quit Tessaline", true}};
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "quit") {
    (void)stop_migrations_for_exit(*app.context().state);
    app.request_exit(0);
  } else if (item_id == "show") {
    show_primary_window(app);
  }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Press and release each bring the window forward; the shell opens the menu for the right
  // button itself.
  if (event.kind == TrayIconEventKind::click && event.button == MouseButton::left) show_primary_window(app);
}

void show_primary_window(AppHandle& app) {
  // Each step runs even when the one before failed; nothing is reported.
  (void)app.window_request("main", WindowOp::unminimize);
  (void)app.window_request("main", WindowOp::show);
  (void)app.window_request("main", WindowOp::focus);
}

void resume_stored_schedule(AppHandle& app) {
  auto& context = app.context();
  // Neither the end nor the result of the resumed run is observed here.
  (void)auto_resume_schedule(context, make_connector_factory(context));
}

std::expected<void, std::string> setup_app(AppHandle& app, const SetupHooks& hooks) {
  const auto items = tray_menu_items();
  if (hooks.build_tray) {
    if (auto built = hooks.build_tray(items); !built) return std::unexpected(built.error());
  }
  app.listen(kDeepLinkEvent, [&app](const std::string& payload) { on_deep_link(app, payload); });
  if (hooks.auto_resume_schedule) {
    app.spawn([&app, resume = hooks.auto_resume_schedule] { resume(app); });
  }
  return {};
}

}  // namespace plumeroute
