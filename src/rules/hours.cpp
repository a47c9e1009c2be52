/*
 * Reads weekly time windows from text and tells whether an instant lies inside one and when that
 * next changes. ParseWindows splits the text at commas and stops at the first bad item. Evaluate
 * lays the windows on nine local days, turns both ends of each into UTC instants through the Zone,
 * and from then on compares instants only, so days of 23 or 25 hours need no case of their own.
 */
#include "rules/hours.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvalin::rules {

namespace {

constexpr int64_t kDay = 86400;
// The index is the bit number in Window::days and must agree with weekday, so Monday stays first.
constexpr std::array<const char*, 7> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::optional<int> dayIndex(const std::string& name) {
    if (name.size() != 3) return std::nullopt;
    std::string lower;
    // tolower is undefined for a negative char, hence the cast.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < kDayNames.size(); ++i)
        if (lower == kDayNames[i]) return static_cast<int>(i);
    return std::nullopt;
}

// parseClock reads "HH:MM"; 24:00 only where allow24.
std::optional<int> parseClock(const std::string& t, bool allow24) {
    if (t.size() != 5 || t[2] != ':') return std::nullopt;
    for (size_t i : {0, 1, 3, 4})
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (m > 59 || h > 24) return std::nullopt;
    if (h == 24 && (m != 0 || !allow24)) return std::nullopt;
    // Minutes since midnight: 18:30 gives 1110 and 24:00 gives 1440.
    return h * 60 + m;
}

base::Result<Window> parseWindow(const std::string& item) {
    // The first blank ends the days, so "Mon - Fri 18:00-08:00" fails: its times begin with the
    // dash and the start is empty.
    const size_t blank = item.find_first_of(" \t");
    if (blank == std::string::npos) return base::Fail("expected days and a time range, like \"Mon-Fri 18:00-08:00\"");
    const std::string days = item.substr(0, blank);
    const std::string times = trim(item.substr(blank));
    Window w;
    const size_t dash = days.find('-');
    const std::string firstName = days.substr(0, dash);
    const auto first = dayIndex(firstName);
    if (!first) return base::Fail("unknown day " + base::Quote(firstName));
    int last = *first;
    if (dash != std::string::npos) {
        const std::string lastName = days.substr(dash + 1);
        const auto l = dayIndex(lastName);
        if (!l) return base::Fail("unknown day " + base::Quote(lastName));
        last = *l;
    }
    // A range may wrap around the week ("Fri-Mon").
    for (int d = *first;; d = (d + 1) % 7) {
        // Set before the end test, so a single day gets its bit; Fri-Mon sets bits 4, 5, 6 and 0.
        w.days |= static_cast<uint8_t>(1u << d);
        if (d == last) break;
    }
    const size_t tdash = times.find('-');
    if (tdash == std::string::npos) return base::Fail("expected a time range like \"18:00-08:00\"");
    const auto start = parseClock(times.substr(0, tdash), false);
    if (!start) return base::Fail("bad start time " + base::Quote(times.substr(0, tdash)) + " (HH:MM, 00:00 to 23:59)");
    const auto end = parseClock(times.substr(tdash + 1), true);
    if (!end) return base::Fail("bad end time " + base::Quote(times.substr(tdash + 1)) + " (HH:MM, 00:00 to 24:00)");
    // Evaluate would take equal times as a full 24 hours. A whole day is written 00:00-24:00.
    if (*start == *end) return base::Fail("start and end are the same time");
    w.startMinute = *start;
    w.endMinute = *end;
    return w;
}

// Plain division rounds toward zero, which would put second -1 on day 0 instead of day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// weekday of a day number counted from 1970-01-01 (a Thursday); Monday is 0.
int weekday(int64_t day) { return static_cast<int>(((day + 3) % 7 + 7) % 7); }

// resolve turns a local wall-clock time (seconds as if local time were UTC)
// into an instant: the first one at which the clock shows it, or, in a gap
// that a change to summer time skips, the instant as far past the change.
int64_t resolve(int64_t local, const Zone& zone) {
    // The local time is not an instant yet, so the offsets a day to either side are taken as the
    // candidates around a change.
    const int64_t before = zone.OffsetSeconds(local - kDay);
    const int64_t after = zone.OffsetSeconds(local + kDay);
    std::optional<int64_t> best;
    for (int64_t off : {before, after}) {
        const int64_t c = local - off;
        // An offset counts only if it holds at the instant it yields. When 02:30 occurs twice, at
        // +2h and then +1h, both 00:30 and 01:30 UTC pass and the earlier wins.
        if (zone.OffsetSeconds(c) == off && (!best || c < *best)) best = c;
    }
    // In a gap from +1h to +2h, 02:30 becomes 01:30 UTC, when the clock shows 03:30.
    return best ? *best : local - before;
}

// Half open: start belongs to the span, end does not.
struct Span {
    int64_t start, end;
};

}  // namespace

int64_t LocalZone::OffsetSeconds(int64_t utc) const {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

base::Result<std::vector<Window>> ParseWindows(const std::string& text) {
    std::vector<Window> out;
    if (trim(text).empty()) return out;
    size_t pos = 0;
    for (int n = 1;; ++n) {
        const size_t comma = text.find(',', pos);
        const std::string item = trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // An empty item fails here, so a trailing comma is an error.
        auto w = parseWindow(item);
        if (!w) return base::FailWrap("window " + std::to_string(n) + " " + base::Quote(item), w.error());
        out.push_back(*w);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

Verdict Evaluate(const std::vector<Window>& windows, int64_t nowUTC, const Zone& zone) {
    const int64_t today = floorDiv(nowUTC + zone.OffsetSeconds(nowUTC), kDay);
    // The windows that began yesterday (they may still run) up to a week ahead.
    std::vector<Span> spans;
    // Day today + 7 is needed when this weekday's window has already begun: its next start is a
    // week away.
    for (int64_t day = today - 1; day <= today + 7; ++day) {
        const int wd = weekday(day);
        for (const auto& w : windows) {
            if (!(w.days & (1u << wd))) continue;
            // 18:00-08:00 ends on the next day, while 24:00 is minute 1440 and stays on this one.
            const int64_t endDay = w.endMinute <= w.startMinute ? day + 1 : day;
            Span s{resolve(day * kDay + w.startMinute * 60, zone), resolve(endDay * kDay + w.endMinute * 60, zone)};
            // A clock change can leave nothing of a window: 02:00-03:00 in a skipped hour has
            // equal ends.
            if (s.start < s.end) spans.push_back(s);
        }
    }
    Verdict v;
    std::optional<int64_t> end;
    for (const auto& s : spans)
        if (s.start <= nowUTC && nowUTC < s.end) end = std::max(end.value_or(s.end), s.end);
    if (end) {
        // Windows that touch or overlap run on as one.
        for (bool grew = true; grew;) {
            // Spans are not sorted by end, so passes repeat until none extends it. If the windows
            // cover the whole week, until is the end of the last span built.
            grew = false;
            for (const auto& s : spans)
                if (s.start <= *end && *end < s.end) end = s.end, grew = true;
        }
        v.inside = true;
        v.until = end;
        return v;
    }
    // Outside, until is the nearest later start; without windows it is left alone.
    for (const auto& s : spans)
        if (s.start > nowUTC && (!v.until || s.start < *v.until)) v.until = s.start;
    return v;
}

}  // namespace morvalin::rules
