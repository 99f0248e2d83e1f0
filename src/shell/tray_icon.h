#pragma once
// The tray icon on AppIndicator. AppIndicator has no left-click callback: its menu opens on a
// click, and the secondary activation (a middle click) stands in for the left click by choosing
// the "show" item.

#include <expected>
#include <string>
#include <vector>

#include "app/tray.h"
#include "shell/gtk_shell.h"

namespace plumeroute::shell {

// Builds the icon from the default window icon and the menu; lives until the process ends.
std::expected<void, std::string> build_tray_icon(GtkShell& shell, const std::vector<TrayMenuItem>& items);

}  // namespace plumeroute::shell
