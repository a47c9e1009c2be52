#pragma once
// RFC 3339 time texts. FormatRFC3339 writes whole seconds; FormatRFC3339Nano
// writes up to nine fraction digits with trailing zeros (and a zero fraction)
// left out, the form the manager protocol uses.
#include <chrono>
#include <string>

#include "base/error.h"

namespace morvalin::base {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Local time with its zone offset ("Z" when the offset is zero), or UTC.
std::string FormatRFC3339(TimePoint t, bool utc = false);
std::string FormatRFC3339Nano(TimePoint t, bool utc = false);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
Result<TimePoint> ParseRFC3339(std::string_view text);

inline TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

}  // namespace morvalin::base
