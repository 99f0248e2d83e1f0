/*
 * Formats clock readings as text for a run: a compact local stamp for file names, and an RFC 3339
 * UTC stamp with only as many fraction digits as the value needs.
 */
#include "engine/time_text.h"

#include <chrono>

#include <fmt/format.h>

namespace plumeroute {

std::string file_time_stamp(Clock::LocalTime local) {
  using namespace std::chrono;
  // floor, not a cast, so a time before the epoch still splits into its day and a non-negative
  // time of day; 07:08:09 gives the "_070809" part.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss t{floor<seconds>(local - day)};
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count());
}

std::string rfc3339_utc(Clock::SystemTime time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const auto since_midnight = ns - day;
  const hh_mm_ss t{floor<seconds>(since_midnight)};
  // The sub-second part in nanoseconds picks the shortest exact width: 500000000 gives ".500",
  // 2000 gives ".000002", 1500 gives ".000001500".
  const auto frac = (since_midnight - floor<seconds>(since_midnight)).count();
  std::string fraction;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      fraction = fmt::format(".{:06}", frac / 1'000);
    } else {
      fraction = fmt::format(".{:09}", frac);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count(), fraction);
}

}  // namespace plumeroute
