#pragma once
// The application configuration: identity, the two windows, the content-security policy, the
// plugin settings, the default window icon, the embedded web assets and the access list. Every
// value is fixed at build time: the build turns config/ and the built web UI into
// `generated_context()`, and nothing of it is read from a file at run time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plumeroute {

struct WindowConfig {
  std::string label;
  std::string url;  // page among the embedded assets
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool center = false;
  bool create = true;  // created at start-up
  bool visible = true;
  bool decorations = true;  // system title bar and frame
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes the focus when shown
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;  // no persistent web storage
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Four bytes a pixel, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AssetFile {
  std::string_view path;  // "/index.html": leading "/", components joined by "/"
  const std::uint8_t* brotli = nullptr;
  std::size_t size = 0;
};

struct EmbeddedAssets {
  std::vector<AssetFile> files;  // sorted by path, exact and case-sensitive
  // "sha256-<base64>" of every script file's uncompressed bytes, in path order.
  std::vector<std::string> script_hashes;
  // The hashes of each page's inline script elements, keyed by page path.
  std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes;

  [[nodiscard]] const AssetFile* find(std::string_view path) const;
};

// Which window may call which command. A command is allowed when the calling page came from
// the program's own asset scheme and the window's label is listed for it.
struct AccessList {
  std::map<std::string, std::vector<std::string>, std::less<>> allowed;  // command -> window labels
  // The opener's address patterns ("https://*"); "*" stands for any text.
  std::vector<std::string> opener_allow;
  std::vector<std::string> opener_deny;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string deep_link_scheme;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // in configuration order
  std::string content_security_policy;
  nlohmann::json plugins;  // settings per plugin name
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  AccessList access;

  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

// Built from the embedded assets; the build step generates both.
[[nodiscard]] EmbeddedAssets generated_assets();
[[nodiscard]] Context generated_context(EmbeddedAssets assets);

}  // namespace plumeroute
