#pragma once
// The shell services behind the pages' "plugin:" commands and the system integration: file
// dialogs, the URL opener, the start-with-session entry, the URL-scheme registration and the
// single-instance socket.

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/context.h"

namespace plumeroute::shell {

// Shows a native open or save dialog for `options` ({title, defaultPath, filters: [{name,
// extensions}], multiple, directory}); answers the chosen path (a list when `multiple`), or null
// when the user cancels. Main thread; `done` runs there.
void show_file_dialog(GtkWindow* parent, bool save, const nlohmann::json& options, std::function<void(CallResult)> done);

// Opens the address with the system's default handler after the opener's scope check.
[[nodiscard]] CallResult open_url(const AccessList& access, const std::string& url, const std::string& with_program);

// The start-with-session entry, named after the product: an XDG autostart file that starts this
// executable without arguments.
[[nodiscard]] std::filesystem::path autostart_entry_path(const std::string& product_name);
[[nodiscard]] std::expected<void, std::string> autostart_enable(const std::string& product_name);
[[nodiscard]] std::expected<void, std::string> autostart_disable(const std::string& product_name);
[[nodiscard]] bool autostart_is_enabled(const std::string& product_name);

// Registers the program as the handler of `scheme` URLs for the current user: a desktop entry
// with "x-scheme-handler/{scheme}" and the default in mimeapps.list. Rewrites nothing that is
// already as it should be.
[[nodiscard]] std::expected<void, std::string> register_url_scheme(const Context& config);

// The executable's absolute path.
[[nodiscard]] std::string executable_path();

// One running instance per user. The first process listens on a Unix socket; a later one
// hands it its argument list and working directory and ends.
class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Forwarded: another instance took the launch (the caller ends with exit code 0).
  struct Forwarded {};
  // Listens, or forwards to the running instance. `handler` runs on the main thread.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& socket_path, const std::vector<std::string>& args, Handler handler, bool* forwarded);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the single-instance socket lives: the user's runtime folder, else the data folder.
[[nodiscard]] std::filesystem::path instance_socket_path(const std::string& identifier);

}  // namespace plumeroute::shell
