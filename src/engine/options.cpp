/*
 * Reads a start request's advanced options from a JSON object into StartOptions and UserOptions.
 * find_option yields a pointer to the value under a key, or null when the key is missing or the
 * options are not an object, and option_switch, option_full_logging and option_text build on it to
 * pick a value or a default. The skipFolders text is split at commas, and each part is trimmed by
 * decoding UTF-8 scalars from both ends and testing them against the White_Space list. No state is
 * shared, so the readers can be called in any order.
 */
#include "engine/options.h"

#include <cstdint>

namespace plumeroute {

namespace {

const nlohmann::json* find_option(const nlohmann::json& options, std::string_view key) {
  if (!options.is_object()) return nullptr;
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &*it;
}

// Decodes one UTF-8 scalar at s[i]; returns its length (1 for a byte that starts no valid
// sequence, so malformed input is simply not white space).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, for example 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE, so
  // 3; 0xF0 >> 3 is 0x1E, so 4. A continuation byte (0x80 to 0xBF) or 0xF8 and above gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Keeps only the payload bits of the lead byte; the length marker bits are masked off.
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits, for example C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the
    // no-break space, which trims as white space.
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const auto len = utf8_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk back to the start of the last scalar.
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) >> 6) == 0x2 && s.size() - i < 4) --i;
    char32_t cp = 0;
    const auto len = utf8_at(s, i, cp);
    // Stops when the decoded scalar does not end exactly at the end of the text, so a truncated or
    // malformed tail is kept rather than cut partway.
    if (i + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

bool option_switch(const nlohmann::json& options, std::string_view key) {
  const auto* value = find_option(options, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool option_full_logging(const nlohmann::json& options) {
  const auto* value = find_option(options, "fullLogging");
  // A missing or non-boolean value leaves logging on.
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::string option_text(const nlohmann::json& options, std::string_view key, std::string_view fallback) {
  const auto* value = find_option(options, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

std::ptrdiff_t permits_for_performance_mode(std::string_view mode) {
  if (mode == "high") return 12;
  if (mode == "adaptive") return 24;
  return 6;
}

std::vector<std::string> split_skip_folders(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const auto comma = text.find(',', pos);
    // The last part runs to the end of the text. For example, " a , ,b," gives "a" and "b", and
    // the empty parts between and after the commas are dropped.
    const auto part = trim_unicode(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return parts;
}

StartOptions read_start_options(const nlohmann::json& options) {
  StartOptions out;
  out.schedule_enabled = option_switch(options, "scheduleEnabled");
  out.schedule_time = option_text(options, "scheduleTime", "02:00");
  out.performance_mode = option_text(options, "performanceMode", "standard");
  out.full_logging = option_full_logging(options);
  return out;
}

UserOptions read_user_options(const nlohmann::json& options) {
  UserOptions out;
  // A missing skipFolders value becomes "", which splits into an empty list.
  out.skip_folders = split_skip_folders(option_text(options, "skipFolders", ""));
  out.incremental = option_switch(options, "incrementalMode");
  out.versions = option_switch(options, "migrateVersions");
  out.deleted = option_switch(options, "migrateDeleted");
  out.conflict_resolution = option_text(options, "conflictResolution", "skip");
  out.full_logging = option_full_logging(options);
  return out;
}

}  // namespace plumeroute
