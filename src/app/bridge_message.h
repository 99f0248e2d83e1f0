#pragma once
// One message a page posts to the IPC bridge, as the shell reads it: the JSON text
// {"cmd": text, "args": value} (or "bytes": an array of byte values for a binary body).
//
// The text comes from a page, so it is checked before anything recursive touches it: nesting
// deeper than kMaxBridgeNesting arrays and objects is refused from a flat scan of the raw text,
// because copying, comparing or writing a JSON value recurses once per level and a message a
// hundred thousand levels deep would exhaust the stack of the thread that handles it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace plumeroute {

// Deeper than any call of the program needs (a start request nests about five levels).
inline constexpr std::size_t kMaxBridgeNesting = 128;

struct BridgeMessage {
  std::string command;
  // The arguments ("args", an empty object when absent) or the bytes of a binary body.
  CallBody body = nlohmann::json::object();
};

// The answer to a message that is not a JSON object with a text "cmd", or nests too deeply:
// "malformed IPC message".
[[nodiscard]] std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// Whether no array or object in `text` opens more than `limit` levels deep. A flat scan that
// skips strings (escapes included); it does not check the syntax otherwise.
[[nodiscard]] bool json_nesting_within(std::string_view text, std::size_t limit);

}  // namespace plumeroute
