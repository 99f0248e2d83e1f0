/*
 * Turns the shell's default window icon into a file-backed AppIndicator tray icon with a GTK menu
 * built from the given items. The icon is written as a PNG into a "tray" folder next to the
 * single-instance socket, because AppIndicator loads its image by name from a folder. Each menu
 * item's activation is routed back to on_tray_menu_event with that item's id. The indicator and
 * menu are never released, so they stay alive until the process ends.
 */
#include "shell/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "shell/services.h"

namespace plumeroute::shell {
namespace fs = std::filesystem;

namespace {

// Per-item closure data, heap-allocated for each menu item and owned by its "activate" connection.
struct MenuItemData {
  GtkShell* shell;
  std::string id;
};

}  // namespace

std::expected<void, std::string> build_tray_icon(GtkShell& shell, const std::vector<TrayMenuItem>& items) {
  GdkPixbuf* icon = shell.default_icon();
  // Without a default icon there is nothing to save as the tray image, so no indicator is created
  // at all.
  if (!icon) return std::unexpected(std::string("the configuration has no default window icon"));

  // AppIndicator takes its image from a file: the default window icon, written once per start
  // into a folder of the user's own.
  const fs::path folder = instance_socket_path(shell.config().identifier).parent_path() / "tray";
  std::error_code ec;
  // A failure here is not reported on its own; it shows up as the save failure just below.
  fs::create_directories(folder, ec);
  const fs::path file = folder / "plumeroute-tray.png";
  GError* error = nullptr;
  // The trailing nullptr ends gdk_pixbuf_save's list of option key/value pairs; none are passed.
  if (!gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("cannot write the tray icon: " + message);
  }

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    auto* data = new MenuItemData{&shell, item.id};
    g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                            auto* data = static_cast<MenuItemData*>(p);
                            on_tray_menu_event(*data->shell, data->id);
                          }),
                          data, [](gpointer p, GClosure*) { delete static_cast<MenuItemData*>(p); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
    // If several items carry the id "show", the last one becomes the middle-click target.
    if (item.id == "show") show_item = widget;
  }

  // Kept for the life of the process, like the shell's own tray icon.
  AppIndicator* indicator = app_indicator_new_with_path(shell.config().identifier.c_str(), "plumeroute-tray",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (show_item) app_indicator_set_secondary_activate_target(indicator, show_item);
  return {};
}

}  // namespace plumeroute::shell
