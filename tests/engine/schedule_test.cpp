/*
 * Unit-tests schedule_matches against fixed local times, covering how loosely the time text is
 * read and which days each frequency allows, together with the two time formatters.
 */
#include <gtest/gtest.h>

#include "engine/schedule.h"
#include "engine/time_text.h"

namespace plumeroute {
namespace {

using namespace std::chrono;

// Builds a local time from a calendar day plus hours, minutes and seconds, with no time zone
// involved.
Clock::LocalTime local(year_month_day d, int h, int m, int s = 0) {
  return Clock::LocalTime{local_days{d}.time_since_epoch() + hours{h} + minutes{m} + seconds{s}};
}

TEST(Schedule, TimeTexts) {
  // Every case is checked at 17 seconds past the minute, so matching must ignore seconds.
  const auto at = [](int h, int m) { return local(2026y / 3 / 3, h, m, 17); };  // a Tuesday
  struct Case {
    const char* time;
    int h, m;
    bool matches;
  };
  // Loose forms such as "2:5" or "+7:+30" match; unreadable parts such as "ab" or ":" count as
  // zero; a leading blank zeroes the hour; and a seconds field, four digits without a colon, or
  // hour 24 never match.
  const Case cases[] = {
      {"2:5", 2, 5, true},        {"02:05", 2, 5, true},   {"02:00:00", 2, 0, false},
      {"0200", 2, 0, false},      {"", 0, 0, false},       {"24:00", 0, 0, false},
      {"ab:cd", 0, 0, true},      {":", 0, 0, true},       {"+7:+30", 7, 30, true},
      {" 7:30", 7, 30, false},    {" 7:30", 0, 30, true},  {"-1:5", 0, 5, true},
      {"4294967296:0", 0, 0, true}, {"4294967295:0", 23, 0, false}, {"23:59", 23, 59, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(schedule_matches(c.time, "once", at(c.h, c.m)), c.matches);
  }
}

TEST(Schedule, Frequencies) {
  const auto monday = local(2026y / 3 / 2, 2, 0);
  const auto tuesday = local(2026y / 3 / 3, 2, 0);
  const auto first = local(2026y / 4 / 1, 2, 0);  // a Wednesday
  EXPECT_TRUE(schedule_matches("02:00", "weekly", monday));
  EXPECT_FALSE(schedule_matches("02:00", "weekly", tuesday));
  // Only lowercase "weekly" is held to Mondays; the capitalised spelling matches on a Tuesday.
  EXPECT_TRUE(schedule_matches("02:00", "Weekly", tuesday));
  EXPECT_TRUE(schedule_matches("02:00", "daily", tuesday));
  // Monthly matches on the first day of a month, and only at the given time.
  EXPECT_TRUE(schedule_matches("02:00", "monthly", first));
  EXPECT_FALSE(schedule_matches("02:00", "monthly", monday));
  EXPECT_FALSE(schedule_matches("02:01", "monthly", first));
}

TEST(TimeText, FileStampAndRfc3339) {
  EXPECT_EQ(file_time_stamp(local(2025y / 1 / 5, 14, 25, 30)), "20250105_142530");
  const sys_days day{2026y / 3 / 2};
  EXPECT_EQ(rfc3339_utc(day + 10h), "2026-03-02T10:00:00+00:00");
  // Fractions get as many digits as their unit needs: three for milliseconds, six for
  // microseconds, nine for nanoseconds, and none for whole seconds.
  EXPECT_EQ(rfc3339_utc(day + 10h + 120ms), "2026-03-02T10:00:00.120+00:00");
  EXPECT_EQ(rfc3339_utc(day + 10h + 1200us), "2026-03-02T10:00:00.001200+00:00");
  EXPECT_EQ(rfc3339_utc(day + 10h + 5ns), "2026-03-02T10:00:00.000000005+00:00");
}

}  // namespace
}  // namespace plumeroute
