#pragma once
// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without
// padding (JSON Web Tokens, the PKCE challenge).
//
// The standard decoder is strict: padding is required and must be canonical, and the spare low
// bits of the last symbol must be zero. Its error texts are part of what the stored-configuration
// cipher reports to its callers, so they are fixed:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or misplaced "="
//   "Invalid input length: {length}"                 one lone symbol in the last group
//   "Invalid last symbol {byte}, offset {offset}."   spare bits set in the last symbol
//   "Invalid padding"                                "=" missing or in excess
// {byte} is the byte's value in decimal, {offset} its position in the input.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plumeroute {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding on output; the decoder refuses "=" and spare bits.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64url_decode(std::string_view text);

// The decoder fed its text in pieces: the same bytes or the same error as decoding the whole text
// at once, without ever holding the text. Only the last group of four symbols is kept undecoded,
// since only the end tells whether it is the last.
class Base64Decoder {
 public:
  enum class Alphabet { standard, url_safe };  // url_safe: unpadded, as base64url_decode

  explicit Base64Decoder(Alphabet alphabet = Alphabet::standard) : url_safe_(alphabet == Alphabet::url_safe) {}

  void feed(std::string_view text);
  // The bytes (handed over: call once, after the last piece), or the error.
  [[nodiscard]] std::expected<std::string, std::string> finish();

 private:
  void decode_group(const char* group, std::size_t offset);

  bool url_safe_;
  std::string out_;
  std::optional<std::string> error_;  // the first symbol outside the alphabet before the last group
  std::array<char, 4> last_{};        // the last group so far
  std::size_t last_size_ = 0;
  std::size_t decoded_ = 0;  // symbols decoded (or read over after an error): all before last_
};

}  // namespace plumeroute
