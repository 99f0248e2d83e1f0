/*
 * Reads the machine-id file named by the settings in binary, refuses content that fails to read or
 * holds a NUL byte, and returns the rest trimmed of white space at both ends.
 */
#include "core/machine_id.h"

#include <fstream>
#include <iterator>

namespace plumeroute {

std::optional<std::string> read_machine_id(const Settings& settings) {
  std::ifstream in(settings.get(setting::machine_id_file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Only these six ASCII characters count as white space, whatever the locale.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace plumeroute
