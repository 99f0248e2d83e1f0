#pragma once
// UTF-8 checks for texts that leave the program as text (report rows, events).

#include <string>
#include <string_view>

namespace plumeroute {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace plumeroute
