/*
 * Splits a schedule string at every colon, reads the hour and minute with parse_schedule_number,
 * compares them with the local clock's hour and minute, then checks the day against the frequency.
 */
#include "engine/schedule.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace plumeroute {

std::uint32_t parse_schedule_number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit so the 64-bit accumulator cannot overflow: "4294967296" exceeds the
    // limit at its last digit and reads as 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

bool schedule_matches(std::string_view schedule_time, std::string_view frequency, Clock::LocalTime local) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const auto colon = schedule_time.find(':', pos);
    parts.push_back(schedule_time.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // A time with seconds such as "7:30:00" yields three parts and never matches.
  if (parts.size() != 2) return false;
  const auto hour = parse_schedule_number(parts[0]);
  const auto minute = parse_schedule_number(parts[1]);

  using namespace std::chrono;
  const auto day = floor<days>(local);
  // The time of day comes from subtracting local midnight, so 14:05:59 gives hours 14 and minutes
  // 5.
  const hh_mm_ss time_of_day{floor<seconds>(local - day)};
  if (static_cast<std::uint32_t>(time_of_day.hours().count()) != hour ||
      static_cast<std::uint32_t>(time_of_day.minutes().count()) != minute) {
    return false;
  }
  const year_month_day date{day};
  if (frequency == "weekly") return weekday{day} == Monday;
  if (frequency == "monthly") return date.day() == std::chrono::day{1};
  return true;
}

}  // namespace plumeroute
