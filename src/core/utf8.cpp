#include "core/utf8.h"

#include <cstdint>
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

}  // namespace

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const int width = lead_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    // The number of bytes (from the lead on) that form the invalid prefix; none for a text that
    // ends before the character does.
    std::optional<int> bad;
    bool incomplete = false;
    if (width == 0) {
      bad = 1;
    } else {
      for (int k = 1; k < width; ++k) {
        if (i + k >= size) {
          incomplete = true;
          break;
        }
        const auto b = static_cast<uint8_t>(bytes[i + k]);
        if (k == 1 ? !second_ok(lead, b) : !is_continuation(b)) {
          bad = k;
          break;
        }
      }
    }
    if (bad) return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad, i));
    if (incomplete) return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
    i += static_cast<size_t>(width);
  }
  return {};
}

}  // namespace plumeroute
