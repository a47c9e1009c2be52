/*
 * Converts between nanoseconds since 1970 and RFC 3339 text. Both formatters share format, which
 * splits the count into seconds and fraction and lets the C library produce the calendar fields.
 * Parsing goes the other way without the C library: digits reads the fixed-width fields,
 * daysFromCivil turns the date into a day count, and the zone offset is subtracted to reach UTC.
 * The local time zone therefore affects only formatting.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace morvalin::base {

namespace {

std::string format(TimePoint t, bool utc, bool nano) {
    auto ns = t.time_since_epoch().count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1
    // ns, which becomes -1 s and 999999999 ns, or 23:59:59.999999999 on 1969-12-31.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    time_t tt = static_cast<time_t>(secs);
    struct tm tmv {};
    if (utc) {
        gmtime_r(&tt, &tmv);
    } else {
        localtime_r(&tt, &tmv);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    std::string out = buf;
    if (nano && frac != 0) {
        char f[16];
        std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
        std::string fs = f;
        while (!fs.empty() && fs.back() == '0') fs.pop_back();
        out += "." + fs;
    }
    long off = utc ? 0 : tmv.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // An offset of -12600 seconds prints as -03:30; the sign was taken off first so that
        // neither part carries one.
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the year's end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080;
    // 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(TimePoint t, bool utc) { return format(t, utc, false); }
std::string FormatRFC3339Nano(TimePoint t, bool utc) { return format(t, utc, true); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return Fail("parsing time " + Quote(s) + ": not RFC 3339"); };
    int Y, M, D, h, m, sec;
    // digits checks its own bounds, but the direct indexing after it relies on the size test: 19
    // characters up to the seconds and at least one for the zone.
    if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return bad();
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
    size_t pos = 19;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Each digit weighs a tenth of the one before: .25 gives 200000000 + 50000000 ns.
            // After nine digits scale is 0, so further ones are accepted but dropped without
            // rounding.
            if (scale > 0) frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return bad();
    }
    if (pos >= s.size()) return bad();
    int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return bad();
        if (oh > 23 || om > 59) return bad();
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    // Local time minus its offset is UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00. The
    // sum stays in whole seconds so that the range can be checked before multiplying to
    // nanoseconds.
    int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
    // Times outside the range of the clock (about 1678 to 2262) cannot be held.
    if (secs > INT64_MAX / 1'000'000'000 - 1 || secs < INT64_MIN / 1'000'000'000 + 1)
        return Fail("parsing time " + Quote(s) + ": out of range");
    return TimePoint(std::chrono::nanoseconds(secs * 1'000'000'000 + frac));
}

}  // namespace morvalin::base
