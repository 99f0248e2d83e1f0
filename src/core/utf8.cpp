#include "core/utf8.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace plumeroute {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xc0) == 0x80; }

// Width of the character a lead byte starts: 1 to 4, or 0 for a byte that cannot lead.
int lead_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms, surrogates and values
// above U+10FFFF.
bool second_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xe0: return b >= 0xa0 && b <= 0xbf;
    case 0xed: return b >= 0x80 && b <= 0x9f;
    case 0xf0: return b >= 0x90 && b <= 0xbf;
    case 0xf4: return b >= 0x80 && b <= 0x8f;
    default: return is_continuation(b);
  }
}

struct Utf8Error {
  size_t index;              // where the bad sequence starts
  std::optional<size_t> length;  // its length, or none when the text ends inside a character
};

// The first invalid sequence at or after `from`, or none.
std::optional<Utf8Error> first_error(std::string_view bytes, size_t from) {
  const size_t size = bytes.size();
  size_t i = from;
  while (i < size) {
    // Runs of ASCII, the bulk of most messages, eight bytes at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= size && (std::memcpy(&word, bytes.data() + i, sizeof word), (word & 0x8080808080808080u) == 0)) {
      i += sizeof word;
    }
    if (i >= size) break;
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const int width = lead_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Error{i, 1};
    for (int k = 1; k < width; ++k) {
      if (i + k >= size) return Utf8Error{i, std::nullopt};
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if (k == 1 ? !second_ok(lead, b) : !is_continuation(b)) return Utf8Error{i, static_cast<size_t>(k)};
    }
    i += static_cast<size_t>(width);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  const auto error = first_error(bytes, 0);
  if (!error) return {};
  if (error->length) {
    return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error->length, error->index));
  }
  return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", error->index));
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  size_t at = 0;
  while (const auto error = first_error(bytes, at)) {
    out.append(bytes.substr(at, error->index - at));
    out.append(kReplacement);
    if (!error->length) return out;
    at = error->index + *error->length;
  }
  out.append(bytes.substr(at));
  return out;
}

std::string utf8_prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<uint8_t>(text[i]))) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace plumeroute
