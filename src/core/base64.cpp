#include "core/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace plumeroute {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(size_t offset, uint8_t byte) { return fmt::format("Invalid symbol {}, offset {}.", byte, offset); }

// Decodes every group but the last; the last group (1 to 4 symbols, possibly padded) is left to
// decode_last_group, which is the only place where "=" may appear. Errors name the first
// offending byte in input order.
std::expected<std::string, std::string> decode(std::string_view text, const Table& table, bool padded) {
  std::string out;
  if (text.empty()) return out;
  const size_t rem = text.size() % 4;
  // A lone trailing byte outside the alphabet (a stray newline, say) is reported as such rather
  // than as a length error.
  if (rem == 1) {
    const auto last = static_cast<uint8_t>(text.back());
    if (last != kPad && table[last] == kInvalid) return std::unexpected(invalid_symbol(text.size() - 1, last));
  }
  const size_t body = text.size() - rem - (rem == 0 ? 4 : 0);
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      const uint8_t v = table[b];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, b));
      n = (n << 6) | v;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }

  // The last group.
  std::array<uint8_t, 4> morsels{};
  size_t count = 0, pads = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < text.size(); ++k) {
    const auto b = static_cast<uint8_t>(text[k]);
    const size_t in_group = k - body;
    if (b == kPad) {
      // "=" can only follow two or three symbols of the group.
      if (in_group < 2) return std::unexpected(invalid_symbol(k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    const uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(k, b));
    last_symbol = b;
    morsels[count++] = v;
  }
  if (count < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  if (padded ? (count + pads) % 4 != 0 : pads > 0) return std::unexpected(std::string("Invalid padding"));

  const size_t bytes = count * 6 / 8;
  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  const uint32_t spare = ~uint32_t{0} >> (bytes * 8);
  if ((n & spare) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  }
  for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xff);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::expected<std::string, std::string> base64_decode(std::string_view text) { return decode(text, kStandardTable, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace plumeroute
