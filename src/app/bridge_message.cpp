/*
 * Parses one bridge message. A flat depth scan runs first, so the JSON parser never sees text
 * nested beyond kMaxBridgeNesting. The object's "cmd" then becomes the command, and "bytes" or
 * else "args" becomes the body.
 */
#include "app/bridge_message.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace plumeroute {

bool json_nesting_within(std::string_view text, std::size_t limit) {
  // A closer at depth 0 is ignored, so stray brackets never underflow the count.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With the limit 128, the 129th open bracket refuses the text.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  const auto malformed = [] { return std::unexpected(std::string("malformed IPC message")); };
  if (!json_nesting_within(text, kMaxBridgeNesting)) return malformed();
  // The parse does not throw; invalid text yields a discarded value, which is not an object.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return malformed();
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return malformed();

  BridgeMessage out;
  out.command = cmd->get<std::string>();
  // "bytes" wins when both members are present. A "bytes" that is not an array falls through to
  // "args".
  if (const auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
    std::vector<std::uint8_t> raw;
    raw.reserve(bytes->size());
    // A member that is not an unsigned number counts as 0.
    for (const auto& b : *bytes) raw.push_back(b.is_number_unsigned() ? static_cast<std::uint8_t>(b.get<unsigned>()) : 0);
    out.body = std::move(raw);
  } else if (const auto args = message.find("args"); args != message.end()) {
    out.body = std::move(*args);
  }
  return out;
}

}  // namespace plumeroute
