/*
 * Lookups into the build-time configuration: assets by binary search over their sorted paths,
 * windows by a linear scan for the label.
 */
#include "app/context.h"

#include <algorithm>

namespace plumeroute {

// Relies on `files` being sorted by path; null when the nearest entry's path is not an exact
// match.
const AssetFile* EmbeddedAssets::find(std::string_view path) const {
  const auto it = std::ranges::lower_bound(files, path, {}, &AssetFile::path);
  return it != files.end() && it->path == path ? &*it : nullptr;
}

const WindowConfig* Context::window(std::string_view label) const {
  const auto it = std::ranges::find(windows, label, &WindowConfig::label);
  return it == windows.end() ? nullptr : &*it;
}

}  // namespace plumeroute
