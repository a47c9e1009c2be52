#pragma once
// RateLimiter keeps one message from flooding the logs: per key, the first
// burst events of a window pass; later ones are counted, and once the window
// has ended the count is handed out for one summary line. A key that keeps
// repeating stays limited (one summary per window); a key that was quiet for
// a whole window starts afresh.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvalin::log {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kDefaultBurst = 5;
    static constexpr std::chrono::seconds kDefaultWindow{60};
    static constexpr size_t kMaxKeys = 4096;

    explicit RateLimiter(size_t burst = kDefaultBurst, Clock::duration window = kDefaultWindow)
        : burst_(burst), window_(window) {}

    // Allow says whether an event of key at now may be written.
    bool Allow(const std::string& key, Clock::time_point now);
    // TakeDue returns the keys whose window has ended with events suppressed,
    // with their counts, and starts their next window.
    std::vector<std::pair<std::string, uint64_t>> TakeDue(Clock::time_point now);

private:
    struct Slot {
        Clock::time_point start;
        size_t count = 0;
        uint64_t suppressed = 0;
    };
    const size_t burst_;
    const Clock::duration window_;
    std::map<std::string, Slot> slots_;
    Clock::time_point nextDue_ = Clock::time_point::max();
};

// LimitRepeats turns the limiter on for the process logger: warnings and
// errors repeated under the same message are limited on every output, and
// the summary is a warning "repeated log message suppressed" with the keys
// suppressed_message and suppressed. now replaces the clock (tests); a null
// limiter turns limiting off.
void LimitRepeats(std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>(),
                  std::function<RateLimiter::Clock::time_point()> now = RateLimiter::Clock::now);

}  // namespace morvalin::log
