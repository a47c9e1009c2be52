#pragma once
// Small pieces shared by the worker's command handlers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "worker/shared.h"

namespace morvalin::worker {

// PortNumber reads an engine port text; 0 when it is not a plain decimal.
inline int64_t PortNumber(std::string_view text) {
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
    return v;
}

// HashPrefix is a hash's first 16 characters, or all of a shorter one.
inline std::string HashPrefix(const std::string& h) { return h.substr(0, 16); }

// ShownName is a name from the manager as a log line or an answer shows it:
// whole up to 64 bytes, else its first 64 and "…", so that a unit naming a
// role of megabytes writes megabytes nowhere.
inline std::string ShownName(std::string_view name) {
    constexpr size_t kMax = 64;
    if (name.size() <= kMax) return std::string(name);
    return std::string(name.substr(0, kMax)) + "…";
}

// UpdatingGuard clears the dashboard's updating mark on every way out of a
// command that set it.
struct UpdatingGuard {
    Shared& s;
    ~UpdatingGuard() { s.setUpdating(false); }
};

}  // namespace morvalin::worker
