/*
 * Checks and repairs UTF-8 through one decoder, valid_at, that both public functions step through.
 * The checker stops at the first invalid sequence, and the repairer writes U+FFFD and moves past
 * the invalid subpart the decoder reports.
 */
#include "engine/utf8.h"

#include <cstdint>

namespace plumeroute {

namespace {

// Length of the valid sequence at s[i], or 0 with `skip` set to the length of the maximal
// invalid subpart to replace (the Unicode "substitution of maximal subparts" practice).
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b = static_cast<unsigned char>(s[i]);
  skip = 1;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0, 0xC1 and leads above 0xF4 fall to the else branch, since they could only start overlong
  // forms or code points beyond U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // Narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4). ED A0 80 fails at its second byte with skip 1, and each later byte then fails
    // alone, giving three U+FFFD.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end counts its valid bytes as one subpart, so a trailing E2 82
    // becomes a single U+FFFD.
    if (i + k >= s.size()) {
      skip = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      skip = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t skip = 0;
  while (i < bytes.size()) {
    const auto len = valid_at(bytes, i, skip);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t skip = 0;
  while (i < bytes.size()) {
    const auto len = valid_at(bytes, i, skip);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += skip;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace plumeroute
