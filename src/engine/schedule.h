#pragma once
// The scheduler's rule for when a cycle may start.

#include <cstdint>
#include <string_view>

#include "core/clock.h"

namespace plumeroute {

// One part of "{hour}:{minute}" read as an unsigned 32-bit decimal: an optional "+" and one or
// more digits. Anything else (empty, blanks, "-", other characters, a value above 4294967295)
// reads as 0.
[[nodiscard]] std::uint32_t parse_schedule_number(std::string_view part);

// Whether a cycle may start at this local time: `schedule_time` splits at every ":" into
// exactly two parts whose numbers equal the local hour and minute, and the day qualifies
// ("weekly": Mondays, "monthly": the first of the month, any other frequency: every day).
[[nodiscard]] bool schedule_matches(std::string_view schedule_time, std::string_view frequency,
                                    Clock::LocalTime local);

}  // namespace plumeroute
