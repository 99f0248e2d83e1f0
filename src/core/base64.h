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

#include <expected>
#include <string>
#include <string_view>

namespace plumeroute {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding on output; the decoder refuses "=" and spare bits.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace plumeroute
