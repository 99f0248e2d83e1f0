#pragma once
// The time stamps a run writes into its file names, report rows and trace lines.

#include <string>

#include "core/clock.h"

namespace plumeroute {

// "%Y%m%d_%H%M%S" of a local time: the {ts} of the dated report copy and the trace file.
[[nodiscard]] std::string file_time_stamp(Clock::LocalTime local);

// RFC 3339 UTC with "+00:00": a fraction only when not zero, written with 3, 6 or 9 digits as
// the value needs.
[[nodiscard]] std::string rfc3339_utc(Clock::SystemTime time);

}  // namespace plumeroute
