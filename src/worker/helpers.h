#pragma once
// Small pieces shared by the worker's command handlers.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "worker/worker.h"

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

// UpdatingGuard clears the dashboard's updating mark on every way out of a
// command that set it.
struct UpdatingGuard {
    Worker& w;
    ~UpdatingGuard() { w.setUpdating(false); }
};

}  // namespace morvalin::worker
