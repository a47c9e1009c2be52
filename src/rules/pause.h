#pragma once
// Pause is the worker's one pause with many reasons: the owner's own pause
// and the rules that hold. The worker is paused while either holds. The
// owner's pause always wins: a rule ending never resumes what the owner
// paused, and the owner's resume leaves a rule that still holds in force.
// Once the last rule ends the worker stays paused for the hold-down, so that
// a program that starts and exits every few seconds does not start and stop
// the engines each time; the owner's resume ends a hold-down at once.
//
// Changes reach the shared paused flag at once (setFlag: a store, cheap);
// the work that follows, stopping or starting the engines and telling the
// manager (apply), happens in Settle, one call at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "base/thread_annotations.h"

namespace morvalin::rules {

enum class Rule { Programs, Hours, Battery, Temperature };
constexpr Rule kAllRules[] = {Rule::Programs, Rule::Hours, Rule::Battery, Rule::Temperature};

// RuleName is "programs", "hours", "battery" or "temperature".
const char* RuleName(Rule r);

// Hold is why a rule holds the worker now: a text for the owner and, for the
// hours, when it ends (UTC seconds).
struct Hold {
    std::string reason;
    std::optional<int64_t> until;
    bool operator==(const Hold&) const = default;
};

struct Reasons {
    bool owner = false;
    std::vector<std::pair<Rule, Hold>> rules;  // in the order of kAllRules
    // After the last rule ended: the hold-down runs until then.
    std::optional<std::chrono::steady_clock::time_point> holdDownUntil;
    bool paused = false;
};

class Pause {
public:
    using Clock = std::chrono::steady_clock;

    Pause(std::function<void(bool)> setFlag, std::function<void(bool)> apply,
          std::chrono::nanoseconds holdDown = std::chrono::seconds(60));

    void SetHoldDown(std::chrono::nanoseconds d);
    // SetOwner is the owner's pause (true) or resume (false).
    void SetOwner(bool paused, Clock::time_point now = Clock::now());
    // SetRule records whether a rule holds (a hold) or not (nothing); each
    // start and end is logged once.
    void SetRule(Rule r, std::optional<Hold> hold, Clock::time_point now = Clock::now());
    // Settle ends a hold-down that has run out and applies the paused state
    // when it differs from the last one applied.
    void Settle(Clock::time_point now = Clock::now());
    // Reassert stores the paused state in the shared flag again (after a
    // resume task that cleared it has run).
    void Reassert();

    bool Paused() const;
    Reasons Current() const;

private:
    bool pausedLocked() const REQUIRES(mu_) { return owner_ || rulePaused_; }
    void expireLocked(Clock::time_point now) REQUIRES(mu_);
    void publishLocked() REQUIRES(mu_);

    std::function<void(bool)> setFlag_;
    std::function<void(bool)> apply_;

    mutable std::mutex mu_;
    std::chrono::nanoseconds holdDown_ GUARDED_BY(mu_);
    bool owner_ GUARDED_BY(mu_) = false;
    std::optional<Hold> holds_[4] GUARDED_BY(mu_);
    // rulePaused_ stays set from a rule's start until the hold-down after
    // the last rule's end has run out.
    bool rulePaused_ GUARDED_BY(mu_) = false;
    std::optional<Clock::time_point> lastRuleEnd_ GUARDED_BY(mu_);
    bool published_ GUARDED_BY(mu_) = false;

    std::mutex applyMu_;
    bool applied_ GUARDED_BY(applyMu_) = false;
};

}  // namespace morvalin::rules
