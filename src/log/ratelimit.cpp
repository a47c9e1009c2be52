#include "log/ratelimit.h"

#include <algorithm>

namespace morvalin::log {

bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
    // Messages are mostly fixed texts, but the table must stay small whatever
    // is logged: past the bound, keys with nothing to report are forgotten.
    if (slots_.size() >= kMaxKeys) std::erase_if(slots_, [](const auto& kv) { return kv.second.suppressed == 0; });
    auto [it, fresh] = slots_.try_emplace(key);
    Slot& s = it->second;
    if (fresh || (now - s.start >= window_ && s.suppressed == 0)) {
        s.start = now;
        s.count = 0;
    }
    if (++s.count <= burst_) return true;
    if (s.suppressed++ == 0) nextDue_ = std::min(nextDue_, s.start + window_);
    return false;
}

std::vector<std::pair<std::string, uint64_t>> RateLimiter::TakeDue(Clock::time_point now) {
    std::vector<std::pair<std::string, uint64_t>> due;
    if (now < nextDue_) return due;
    nextDue_ = Clock::time_point::max();
    for (auto it = slots_.begin(); it != slots_.end();) {
        Slot& s = it->second;
        const bool ended = now - s.start >= window_;
        if (ended && s.suppressed > 0) {
            due.emplace_back(it->first, s.suppressed);
            // Still repeating: the next window begins limited.
            s.start = now;
            s.count = burst_;
            s.suppressed = 0;
        } else if (ended) {
            it = slots_.erase(it);
            continue;
        } else if (s.suppressed > 0) {
            nextDue_ = std::min(nextDue_, s.start + window_);
        }
        ++it;
    }
    return due;
}

}  // namespace morvalin::log
