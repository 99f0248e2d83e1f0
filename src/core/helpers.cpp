/*
 * Implements the small helpers: percent-encoding, ASCII case folding and trimming, a PKCE verifier
 * from OpenSSL's random source, and the fallbacks and parsers for credential and setting texts.
 * Apart from generate_code_verifier, each function depends only on its arguments.
 */
#include "core/helpers.h"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

namespace plumeroute {

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    // The `b != 0` test keeps NUL encoded even when `keep` contains a NUL byte.
    if (alnum || (b != 0 && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      // High nibble first: a space (0x20) becomes "%20", byte 0xC3 becomes "%C3".
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::string url_encode(std::string_view text) { return percent_encode(text, "-._~"); }

bool iequals(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; bytes of 0x80 and above must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab \n" the first kept index is 2 and the last 3, giving "ab"; an all-space text gives
  // the empty view.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::expected<std::string, std::string> generate_code_verifier(size_t length) {
  static constexpr std::string_view kCharset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // Bytes at or above the largest multiple of 66 are dropped so that every index is equally
  // likely (a plain modulo would favour the first 256 % 66 characters).
  constexpr unsigned kLimit = 256 - 256 % kCharset.size();
  std::string out;
  out.reserve(length);
  // Random bytes are drawn 64 at a time; any bytes left in the pool when the verifier is full are
  // discarded.
  std::array<unsigned char, 64> pool{};
  while (out.size() < length) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      return std::unexpected(std::string("Random source failed"));
    }
    for (const unsigned char b : pool) {
      if (out.size() == length) break;
      if (b < kLimit) out += kCharset[b % kCharset.size()];
    }
  }
  return out;
}

std::string default_notes_database(std::optional<std::string_view> database) {
  return database ? std::string(*database) : std::string("mail.nsf");
}

std::string password_or_credential(std::optional<std::string_view> user_password, const CredentialMap& side) {
  if (user_password) return std::string(*user_password);
  if (const auto it = side.find("password"); it != side.end()) return it->second;
  return {};
}

std::string default_google_customer(std::optional<std::string_view> domain) {
  return domain ? std::string(*domain) : std::string("my_customer");
}

std::optional<uint16_t> parse_port(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // One leading "+" is allowed; a lone "+" leaves no digits and gives none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so "65536" gives none and a long digit run cannot overflow; "007"
    // gives 7.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<bool> parse_bool_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Only the exact lower-case words are recognised; "True" or "1" gives none.
  if (*text == "true") return true;
  if (*text == "false") return false;
  return std::nullopt;
}

std::optional<std::string> credential_password(const std::optional<CredentialMap>& credentials) {
  if (!credentials) return std::nullopt;
  if (const auto it = credentials->find("password"); it != credentials->end()) return it->second;
  return std::nullopt;
}

}  // namespace plumeroute
