#pragma once
// Reading one side's settings from its CredentialMap: an absent key is the empty text, unless
// the caller needs to tell absent from empty.

#include <optional>
#include <string>
#include <string_view>

#include "core/credential_map.h"

namespace plumeroute {

// The value of `key`, or the empty text when the key is absent.
[[nodiscard]] inline std::string value_or_empty(const CredentialMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// The value of `key`, or none when the key is absent.
[[nodiscard]] inline std::optional<std::string_view> value_of(const CredentialMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace plumeroute
