#pragma once
// UTF-8 validation (RFC 3629: no surrogates, nothing above U+10FFFF, shortest forms only) with
// fixed error texts, which the stored-configuration cipher hands to its callers:
//   "invalid utf-8 sequence of {n} bytes from index {index}"   n = 1 to 3, the bytes that start
//                                                              the first invalid sequence
//   "incomplete utf-8 byte sequence from index {index}"        the text ends inside a character
// {index} is the position of the first byte of that sequence (the length of the valid prefix).

#include <expected>
#include <string_view>
#include <string>

namespace plumeroute {

[[nodiscard]] std::expected<void, std::string> check_utf8(std::string_view bytes);

}  // namespace plumeroute
