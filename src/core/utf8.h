#pragma once
// UTF-8 validation (RFC 3629: no surrogates, nothing above U+10FFFF, shortest forms only) and
// the two ways the program reads outside bytes as text.
//
// check_utf8's error texts are handed on to callers of the stored-configuration cipher, so they
// are fixed:
//   "invalid utf-8 sequence of {n} bytes from index {index}"   n = 1 to 3, the bytes that start
//                                                              the first invalid sequence
//   "incomplete utf-8 byte sequence from index {index}"        the text ends inside a character
// {index} is the position of the first byte of that sequence (the length of the valid prefix).

#include <expected>
#include <string>
#include <string_view>

namespace plumeroute {

[[nodiscard]] std::expected<void, std::string> check_utf8(std::string_view bytes);

// The bytes as text, each invalid sequence (as check_utf8 delimits it) replaced by U+FFFD; how a
// response body is read "as text".
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The first `count` characters (code points, not bytes) of a valid UTF-8 text; all of it when it
// is shorter. Never splits a character.
[[nodiscard]] std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace plumeroute
