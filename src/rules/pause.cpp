/*
 * Combines the owner's pause and the rules' holds into one state under mu_ and delivers it by two
 * routes. Changes go through publishLocked to setFlag_ at once, while Settle hands the state to
 * apply_ separately, under applyMu_. No timer runs here: a hold-down runs out only when SetOwner,
 * SetRule or Settle is called with a late enough time.
 */
#include "rules/pause.h"

#include "log/logger.h"

namespace morvalin::rules {

const char* RuleName(Rule r) {
    switch (r) {
        case Rule::Programs: return "programs";
        case Rule::Hours: return "hours";
        case Rule::Battery: return "battery";
        case Rule::Temperature: return "temperature";
    }
    return "unknown";
}

Pause::Pause(std::function<void(bool)> setFlag, std::function<void(bool)> apply, std::chrono::nanoseconds holdDown)
    : setFlag_(std::move(setFlag)), apply_(std::move(apply)), holdDown_(holdDown) {}

void Pause::SetHoldDown(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    holdDown_ = d;
}

void Pause::SetOwner(bool paused, Clock::time_point now) {
    std::lock_guard lk(mu_);
    owner_ = paused;
    // The owner's resume is a decision, not a flap: a hold-down ends with it.
    if (!paused && rulePaused_ && lastRuleEnd_) {
        rulePaused_ = false;
        lastRuleEnd_.reset();
    }
    expireLocked(now);
    publishLocked();
}

void Pause::SetRule(Rule r, std::optional<Hold> hold, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto& slot = holds_[static_cast<int>(r)];
    if (hold && !slot) {
        log::Info().Str("rule", RuleName(r)).Str("reason", hold->reason).Msg("rule holds — pausing the worker");
    } else if (!hold && slot) {
        log::Info().Str("rule", RuleName(r)).Str("reason", slot->reason).Msg("rule ended");
    }
    slot = std::move(hold);
    bool any = false;
    for (const auto& h : holds_) any = any || h.has_value();
    if (any) {
        rulePaused_ = true;
        lastRuleEnd_.reset();
    } else if (rulePaused_ && !lastRuleEnd_) {
        // Set once per end, so repeated calls without a hold do not push the resume back: an end
        // at 100 s with a 60 s hold-down still runs out at 160 s after calls at 105 s and 110 s.
        lastRuleEnd_ = now;
    }
    expireLocked(now);
    publishLocked();
}

void Pause::expireLocked(Clock::time_point now) {
    // A hold-down of 0 runs out in the same SetRule call that recorded the end, since 0 < 0 is
    // false.
    if (!rulePaused_ || !lastRuleEnd_ || now - *lastRuleEnd_ < holdDown_) return;
    rulePaused_ = false;
    lastRuleEnd_.reset();
    log::Info().Bool("owner_paused", owner_).Msg("rules' hold-down over — no rule holds the worker");
}

void Pause::publishLocked() {
    const bool p = pausedLocked();
    if (p == published_) return;
    published_ = p;
    // Called with mu_ held, so setFlag_ must not call back into this object.
    if (setFlag_) setFlag_(p);
}

void Pause::Settle(Clock::time_point now) {
    // Taken before mu_ and kept through apply_, while mu_ is released first, so slow work in
    // apply_ does not block SetOwner or Paused.
    std::lock_guard apply(applyMu_);
    bool want;
    {
        std::lock_guard lk(mu_);
        expireLocked(now);
        publishLocked();
        want = pausedLocked();
    }
    if (want == applied_) return;
    applied_ = want;
    if (apply_) apply_(want);
}

void Pause::Reassert() {
    std::lock_guard lk(mu_);
    // Skips the comparison with published_, which does not notice when other code has changed the
    // flag.
    if (setFlag_) setFlag_(pausedLocked());
}

bool Pause::Paused() const {
    std::lock_guard lk(mu_);
    return pausedLocked();
}

Reasons Pause::Current() const {
    std::lock_guard lk(mu_);
    Reasons r;
    r.owner = owner_;
    for (Rule rule : kAllRules)
        if (const auto& h = holds_[static_cast<int>(rule)]) r.rules.emplace_back(rule, *h);
    if (rulePaused_ && lastRuleEnd_) r.holdDownUntil = *lastRuleEnd_ + holdDown_;
    r.paused = pausedLocked();
    return r;
}

}  // namespace morvalin::rules
