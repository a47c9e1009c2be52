/*
 * Converts between duration text and signed 64-bit nanoseconds. ParseDuration reads number and
 * unit pairs from left to right and adds them up as an unsigned magnitude, applying the sign only
 * at the end. FormatDuration also works on the magnitude, and picks one small unit below a second
 * or an hour, minute and second form from there up. Both use unsigned arithmetic because the most
 * negative value has no positive counterpart in int64_t.
 */
#include "base/durations.h"

#include <cstdint>
#include <utility>

namespace morvalin::base {

namespace {

struct Unit {
    std::string_view name;
    uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000ULL},
    {"h", 3'600'000'000'000ULL},
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
    auto invalid = [&] { return Fail("invalid duration " + Quote(orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is removed, so "+0" and "-0" are valid too. Any other number needs a
    // unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();

    const uint64_t limit = uint64_t(1) << 63;  // magnitude of the most negative value
    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        // Integer part.
        uint64_t whole = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // The flag stays set once raised, because a wrapped value of whole could look small
            // again on a later digit.
            if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, uint64_t(s[i] - '0'), &whole) ||
                whole > limit)
                overflow = true;
            ++i;
        }
        if (overflow) return invalid();
        bool pre = i > 0;
        // Fraction part: kept as a numerator over a power of ten.
        uint64_t frac = 0, scale = 1;
        bool post = false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Keeps the first 17 fraction digits, so scale ends at 10^17 at most and frac fits
                // in 64 bits. Further digits are consumed but have no effect.
                if (scale < 1'000'000'000'000'000'000ULL / 10) {
                    frac = frac * 10 + uint64_t(s[i] - '0');
                    scale *= 10;
                }
                ++i;
            }
            post = i > start;
        }
        // "1.s" and ".5s" pass, while ".s" has no digit on either side and fails.
        if (!pre && !post) return invalid();
        s.remove_prefix(i);
        // Unit.
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        // The unit runs up to the next digit or dot, so "1h30m" splits after the h. In "1h-30m"
        // the unit text is "h-", which is reported as unknown.
        if (u == 0) return Fail("missing unit in duration " + Quote(orig));
        std::string_view unitText = s.substr(0, u);
        const Unit* unit = nullptr;
        for (const auto& cand : kUnits)
            if (cand.name == unitText) unit = &cand;
        if (!unit) return Fail("unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
        s.remove_prefix(u);

        // Dividing the limit avoids overflow in the product below. For hours the quotient is
        // 2562047, so "2562048h" is refused here.
        if (whole > limit / unit->ns) return invalid();
        uint64_t v = whole * unit->ns;
        // For "1.5h", whole is 1, frac 5 and scale 10: the part is 5 * 3.6e12 / 10 = 1.8e12, and v
        // becomes 5.4e12 ns. The cast drops what is below a nanosecond, so "0.5ns" adds 0.
        if (frac > 0) {
            // frac/scale * unit, computed without overflow.
            long double part = static_cast<long double>(frac) * static_cast<long double>(unit->ns) / static_cast<long double>(scale);
            v += static_cast<uint64_t>(part);
            if (v > limit) return invalid();
        }
        total += v;
        if (total > limit) return invalid();
    }
    // A magnitude of 2^63 fits only as a negative value; the largest positive one is 2^63 - 1.
    if (!neg && total > limit - 1) return invalid();
    int64_t result = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
    return std::chrono::nanoseconds(result);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Negated as unsigned, since negating the minimum int64_t would overflow.
    uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    auto fracText = [](uint64_t v, uint64_t unit) {
        std::string s = std::to_string(v / unit);
        uint64_t rem = v % unit;
        if (rem) {
            std::string f = std::to_string(rem);
            // unit is a power of ten, so its digit count less one is the number of decimals. For
            // 1050000 ns in ms, rem is 50000, padded to "050000" and trimmed to "05", giving
            // "1.05ms"; without the padding it would read "1.5ms". The trimming stops because rem
            // is not zero.
            size_t width = std::to_string(unit).size() - 1;
            f = std::string(width - f.size(), '0') + f;
            while (f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    std::string out;
    if (u < 1'000) {
        out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
        out = fracText(u, 1'000) + "\xC2\xB5s";
    } else if (u < 1'000'000'000) {
        out = fracText(u, 1'000'000) + "ms";
    } else {
        uint64_t h = u / 3'600'000'000'000ULL;
        uint64_t rest = u % 3'600'000'000'000ULL;
        uint64_t m = rest / 60'000'000'000ULL;
        rest %= 60'000'000'000ULL;
        if (h) out += std::to_string(h) + "h";
        // Zero minutes are written once there are hours, so 3605 seconds become "1h0m5s".
        if (h || m) out += std::to_string(m) + "m";
        out += fracText(rest, 1'000'000'000) + "s";
    }
    return neg ? "-" + out : out;
}

}  // namespace morvalin::base
