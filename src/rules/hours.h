#pragma once
// Weekly windows in local time ("Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00")
// during which the worker may run. A window starts on each of its days at its
// start time and ends at its end time, on the next day when the end is not
// after the start. Times are wall-clock times of the owner's zone; where a
// daylight-saving change skips a time it is read as the same distance past
// the change, and where a change repeats an hour a time means its first
// occurrence, so no window is ever skipped or entered twice.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::rules {

// Zone tells the offset of local time from UTC at an instant.
class Zone {
public:
    virtual ~Zone() = default;
    virtual int64_t OffsetSeconds(int64_t utc) const = 0;
};

// LocalZone is the process's own time zone (TZ, /etc/localtime).
class LocalZone : public Zone {
public:
    int64_t OffsetSeconds(int64_t utc) const override;
};

struct Window {
    uint8_t days = 0;        // bit 0 Monday ... bit 6 Sunday
    int startMinute = 0;     // 0..1439
    int endMinute = 0;       // 1..1440; not after start: the window ends the next day
};

// ParseWindows reads a comma-separated list of windows: a day or a day range
// ("Mon", "Mon-Fri", "Fri-Mon"), a blank, and "HH:MM-HH:MM" with 24:00 allowed
// as an end. The error names the window and what is wrong with it.
base::Result<std::vector<Window>> ParseWindows(const std::string& text);

// Verdict is where an instant stands against the windows: inside until the
// current window ends, or outside until the next one starts (absent when the
// windows never start).
struct Verdict {
    bool inside = false;
    std::optional<int64_t> until;  // UTC seconds
};

Verdict Evaluate(const std::vector<Window>& windows, int64_t nowUTC, const Zone& zone);

}  // namespace morvalin::rules
