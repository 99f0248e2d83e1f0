#pragma once
// The tray icon's menu and handlers, `show_primary_window`, and `setup_app`, the set-up hook the
// shell runs once on its main thread when the windows of the configuration exist.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace plumeroute {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// "show" ("Show Plumeroute"), then "quit" ("Quit Tessaline").
[[nodiscard]] std::vector<TrayMenuItem> tray_menu_items();

enum class MouseButton { left, right, middle };
enum class TrayIconEventKind { click, double_click, enter, move, leave };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  MouseButton button = MouseButton::left;
  bool button_down = false;
};

void on_tray_menu_event(AppHandle& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

// Unminimizes, shows and focuses "main" when it exists; ignores every failure.
void show_primary_window(AppHandle& app);

// What `setup_app` needs the shell to do on its behalf.
struct SetupHooks {
  // Builds the tray icon with the menu (the default window icon as its image); an error ends
  // the set-up.
  std::function<std::expected<void, std::string>(const std::vector<TrayMenuItem>&)> build_tray;
  // The stored-schedule resumption, started as a background task and never awaited.
  std::function<void(AppHandle&)> auto_resume_schedule;
};

// The stored-schedule resumption of the migration engine, with the real connectors.
void resume_stored_schedule(AppHandle& app);

// In order: the menu items, the menu, the tray icon; the "deep-link://new-url" listener; the
// resume task. The first error ends the set-up before the later steps.
std::expected<void, std::string> setup_app(AppHandle& app, const SetupHooks& hooks);

}  // namespace plumeroute
