/*
 * Encodes bytes to base64 with the standard or URL-safe alphabet, and decodes through
 * Base64Decoder, which the one-shot decode functions feed the whole text to at once. Two 256-entry
 * lookup tables, built at compile time from the alphabets, map each byte back to its 6-bit value.
 * The decoder decodes every complete group as soon as a later symbol shows it is not the last. It
 * keeps only the trailing 1 to 4 symbols in `last_` for finish(), which alone handles padding,
 * length and spare-bit rules.
 */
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
  // Every byte not in the alphabet keeps kInvalid; "=" is in neither alphabet, so finish() tests
  // for it before looking it up.
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves the padded length: 4 symbols for every started group of 3 bytes.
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
  // One leftover byte gives 2 symbols plus "==", two give 3 symbols plus "="; the URL-safe form
  // omits the padding.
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

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  Base64Decoder decoder;
  decoder.feed(text);
  return decoder.finish();
}
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  Base64Decoder decoder(Base64Decoder::Alphabet::url_safe);
  decoder.feed(text);
  return decoder.finish();
}

// Every group but the last is decoded as it completes; the last group (1 to 4 symbols, possibly
// padded) is left to finish(), the only place where "=" may appear. Errors name the first
// offending byte in input order, except that a lone trailing byte outside the alphabet (a stray
// newline, say) is reported as such rather than as a length error.
void Base64Decoder::feed(std::string_view text) {
  // After an error `out_` is emptied and never grows again, so nothing is reserved.
  if (!error_) out_.reserve(out_.size() + text.size() / 4 * 3 + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    if (last_size_ == 4) {
      // A symbol follows the group: it is not the last.
      decode_group(last_.data(), decoded_);
      decoded_ += 4;
      last_size_ = 0;
      // The groups wholly inside this piece with a symbol after them, straight from the piece.
      for (; text.size() - i > 4; i += 4) {
        decode_group(text.data() + i, decoded_);
        decoded_ += 4;
      }
    }
    // A full `last_` is decoded only once another byte arrives, so a group at the very end always
    // reaches finish() undecoded.
    last_[last_size_++] = text[i++];
  }
}

void Base64Decoder::decode_group(const char* group, std::size_t offset) {
  if (error_) return;
  const Table& table = url_safe_ ? kUrlSafeTable : kStandardTable;
  uint32_t n = 0;
  for (size_t k = 0; k < 4; ++k) {
    const auto b = static_cast<uint8_t>(group[k]);
    const uint8_t v = table[b];
    if (v == kInvalid) {
      error_ = invalid_symbol(offset + k, b);
      // Later groups are skipped, but `decoded_` still advances, so offsets that finish() reports
      // stay positions in the whole input.
      out_ = {};
      return;
    }
    n = (n << 6) | v;
  }
  out_ += static_cast<char>(n >> 16);
  out_ += static_cast<char>((n >> 8) & 0xff);
  out_ += static_cast<char>(n & 0xff);
}

std::expected<std::string, std::string> Base64Decoder::finish() {
  // Input that was empty in total decodes to no bytes, without any length or padding error.
  if (decoded_ + last_size_ == 0) return std::move(out_);
  const Table& table = url_safe_ ? kUrlSafeTable : kStandardTable;
  if (last_size_ == 1) {
    const auto byte = static_cast<uint8_t>(last_[0]);
    if (byte != kPad && table[byte] == kInvalid) return std::unexpected(invalid_symbol(decoded_, byte));
  }
  if (error_) return std::unexpected(std::move(*error_));

  std::array<uint8_t, 4> morsels{};
  size_t count = 0, pads = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; k < last_size_; ++k) {
    const auto b = static_cast<uint8_t>(last_[k]);
    const size_t at = decoded_ + k;
    if (b == kPad) {
      // "=" can only follow two or three symbols of the group.
      if (k < 2) return std::unexpected(invalid_symbol(at, b));
      if (pads == 0) first_pad = at;
      ++pads;
      continue;
    }
    // A symbol after "=" is reported at the first "=", e.g. "QQ=Q" names offset 2.
    if (pads > 0) return std::unexpected(invalid_symbol(first_pad, kPad));
    const uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(at, b));
    last_symbol = b;
    morsels[count++] = v;
  }
  // One lone symbol cannot carry a byte; for "QUJDR" the length reported is 5.
  if (count < 2) return std::unexpected(fmt::format("Invalid input length: {}", decoded_ + count));
  // Standard: symbols plus pads must make 4, so "QQ" and "QQ=" fail and "QQ==" passes. URL-safe:
  // any "=" fails.
  if (!url_safe_ ? (count + pads) % 4 != 0 : pads > 0) return std::unexpected(std::string("Invalid padding"));

  // 2 symbols give 1 byte, 3 give 2, 4 give 3.
  const size_t bytes = count * 6 / 8;
  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  // For one byte, spare is 0x00FFFFFF and must find nothing set. "QQ==" (16, 16) gives n =
  // 0x41000000, decoding to 0x41. "QR==" sets bit 20 and fails, naming byte 82 at offset 1.
  const uint32_t spare = ~uint32_t{0} >> (bytes * 8);
  if ((n & spare) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, decoded_ + count - 1));
  }
  for (size_t k = 0; k < bytes; ++k) out_ += static_cast<char>((n >> (24 - 8 * k)) & 0xff);
  return std::move(out_);
}

}  // namespace plumeroute
