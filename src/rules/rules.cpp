/*
 * Turns the stored settings into holds on the shared Pause and words the result for the owner.
 * Check copies the settings, asks one method per rule for an optional Hold, passes each answer to
 * SetRule and then calls Settle. Update saves merged settings and posts an extra Check if the
 * periodic ones are running. mu_ guards the settings, startMu_ the running context, and checkMu_
 * the temperature state carried from one check to the next. Explain and ReasonsJSON work only from
 * a Reasons value and the clock readings passed in.
 */
#include "rules/rules.h"

#include <cstdio>

#include "base/files.h"
#include "base/pool.h"
#include "base/timer.h"
#include "base/timefmt.h"
#include "log/logger.h"

namespace morvalin::rules {

namespace {

constexpr const char* kFileName = "rules.json";
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Division truncates toward zero, so a negative remainder takes one day off: second -1 gives 0 - 1
// = -1, the day before the epoch, not day 0.
int64_t dayOf(int64_t local) { return local / 86400 - (local % 86400 < 0); }

}  // namespace

std::string UntilText(int64_t utc, int64_t nowUTC, const Zone& zone) {
    const int64_t local = utc + zone.OffsetSeconds(utc);
    const int64_t day = dayOf(local);
    const int64_t secs = local - day * 86400;
    char buf[24];
    // Each instant uses its own offset, so a daylight-saving change between them does not upset
    // the comparison. For the weekday, day 0 was a Thursday: (0 + 3) % 7 = 3, "Thu". The added 7
    // keeps the index from going negative before the epoch: day -4 gives -1 + 7 = 6, "Sun".
    if (day == dayOf(nowUTC + zone.OffsetSeconds(nowUTC)))
        std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%s %02d:%02d", kDays[((day + 3) % 7 + 7) % 7], static_cast<int>(secs / 3600),
                      static_cast<int>(secs % 3600 / 60));
    return buf;
}

namespace {

using Wall = std::chrono::system_clock::time_point;

// wallAt is the wall-clock instant of a steady-clock one, to the second.
int64_t wallAt(Pause::Clock::time_point at, Pause::Clock::time_point now, Wall wallNow) {
    // A steady-clock time has no date, so its distance from now is added to the wall clock read at
    // the same moment.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wallNow.time_since_epoch() + (at - now));
    // Rounds to the nearest second, so small differences between the two clock readings do not
    // show as a second too few: 1999 ms gives 2499 / 1000 = 2.
    return (ms.count() + 500) / 1000;
}

std::string rfc3339(int64_t utc) { return base::FormatRFC3339(base::TimePoint(std::chrono::seconds(utc)), true); }

std::string clockText(int64_t utc, const Zone& zone) {
    const int64_t local = utc + zone.OffsetSeconds(utc);
    const int64_t secs = local - dayOf(local) * 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs % 3600 / 60),
                  static_cast<int>(secs % 60));
    return buf;
}

}  // namespace

std::string Explain(const Reasons& r, Pause::Clock::time_point now, Wall wallNow, const Zone& zone) {
    if (!r.paused || (r.rules.empty() && !r.holdDownUntil)) return "";
    std::string why;
    for (const auto& [rule, hold] : r.rules) why += (why.empty() ? "" : "; ") + hold.reason;
    // During a hold-down no rule text is left, so the owner's pause is then named alone.
    if (r.owner)
        return "Paused by you" + (why.empty() ? std::string() : " and by your rules (" + why + ")") +
               " — no work is taken until you resume (dashboard or tray menu).";
    if (!why.empty()) return "Paused by your rules: " + why + " — work resumes by itself when they end.";
    // Relies on every Hold having a non-empty reason: with no text collected, the check at the top
    // leaves only the hold-down case, and holdDownUntil is set.
    return "Your rules no longer hold — work resumes at " + clockText(wallAt(*r.holdDownUntil, now, wallNow), zone) +
           " unless one holds again.";
}

nlohmann::ordered_json ReasonsJSON(const Reasons& r, Pause::Clock::time_point now, Wall wallNow) {
    auto list = nlohmann::ordered_json::array();
    if (r.owner) list.push_back({{"kind", "owner"}, {"text", "paused by you"}});
    for (const auto& [rule, hold] : r.rules) {
        nlohmann::ordered_json j = {{"kind", RuleName(rule)}, {"text", hold.reason}};
        if (hold.until) j["until"] = rfc3339(*hold.until);
        list.push_back(std::move(j));
    }
    if (r.holdDownUntil)
        list.push_back({{"kind", "hold_down"},
                        {"text", "no rule holds any more; waiting before resuming"},
                        {"until", rfc3339(wallAt(*r.holdDownUntil, now, wallNow))}});
    return list;
}

// scanner_ is built from opts_, not from the moved-from argument, so opts_ must stay declared
// before scanner_ in the class.
Rules::Rules(std::string dataDir, Pause& pause, Options opts)
    : path_(base::Join(dataDir, kFileName)), pause_(pause), opts_(std::move(opts)), scanner_(opts_.procRoot) {
    if (!opts_.nowUTC) opts_.nowUTC = systemNow;
    if (!opts_.zone) opts_.zone = &localZone_;
    // No file means nothing has been saved yet: the default settings stay, without a warning, and
    // the Pause keeps the hold-down it was built with.
    if (!base::Exists(path_)) return;
    auto text = base::ReadFile(path_);
    std::expected<Settings, FieldError> loaded = std::unexpected(FieldError{kFileName, ""});
    if (text)
        loaded = Merge(Settings{}, *text);
    else
        loaded = std::unexpected(FieldError{kFileName, text.error().message});
    if (!loaded) {
        log::Warn().Str("path", path_).Str("error", loaded.error().Message()).Msg(
            "rules: settings file unreadable — every rule stays off");
        return;
    }
    settings_ = std::move(*loaded);
    pause_.SetHoldDown(std::chrono::seconds(settings_.holdDownS));
}

Settings Rules::Get() const {
    std::lock_guard lk(mu_);
    return settings_;
}

std::expected<Settings, FieldError> Rules::Update(const std::string& text) {
    Settings next;
    {
        // Held from the merge to the assignment, so that two updates at once cannot both start
        // from the same settings and lose one of the changes.
        std::lock_guard lk(mu_);
        auto merged = Merge(settings_, text);
        if (!merged) return merged;
        // Saved before settings_ changes, so a failed write leaves the old settings in force.
        if (auto st = base::WriteFileAtomic(path_, ToJSON(*merged).dump(2) + "\n", 0600); !st)
            return std::unexpected(FieldError{kFileName, "could not be saved: " + st.error().message});
        settings_ = *merged;
        next = std::move(*merged);
    }
    pause_.SetHoldDown(std::chrono::seconds(next.holdDownS));
    log::Info().Msg("rules: settings saved");
    {
        std::lock_guard lk(startMu_);
        // Before Start, or once its context is done, no check is posted. The task holds a bare
        // this, so the object must outlive it.
        if (running_ && !running_->Done() && !base::Pool::Default().Post([this] { Check(); }))
            log::Warn().Msg("rules: no task for the check after the update — the next periodic one applies it");
    }
    return next;
}

void Rules::Start(const base::Context& ctx) {
    log::Info().Dur("interval", opts_.interval).Msg("rules: checking started");
    {
        std::lock_guard lk(startMu_);
        running_ = ctx;
    }
    base::Timer::Default().Every(ctx, base::Timer::Clock::now(), opts_.interval, base::Timer::Run::OnPool,
                                 [this] { Check(); });
}

void Rules::Check() {
    const Settings s = Get();
    // The timer's check and one posted by an update may overlap; this lock keeps them from using
    // hot_ and lastC_ together.
    std::lock_guard lk(checkMu_);
    pause_.SetRule(Rule::Programs, programs(s));
    pause_.SetRule(Rule::Hours, hours(s));
    pause_.SetRule(Rule::Battery, battery(s));
    pause_.SetRule(Rule::Temperature, temperature(s));
    // Comes after all four rules, so this check applies only their combined outcome, even if one
    // rule ended and another began.
    pause_.Settle();
}

std::optional<Hold> Rules::programs(const Settings& s) {
    // A rule that is off returns no hold, so turning it off also ends a hold it had.
    if (!s.programsOn) return std::nullopt;
    auto name = scanner_.FirstRunning(s.programs);
    if (!name) return std::nullopt;
    return Hold{*name + " is running", std::nullopt};
}

std::optional<Hold> Rules::hours(const Settings& s) const {
    if (!s.hoursOn) return std::nullopt;
    const int64_t now = opts_.nowUTC();
    const Verdict v = Evaluate(s.windows, now, *opts_.zone);
    if (v.inside) return std::nullopt;
    if (!v.until) return Hold{"outside the hours you chose", std::nullopt};
    // The same now goes to Evaluate and UntilText, so "today" means the same day in both.
    return Hold{"outside the hours you chose, until " + UntilText(*v.until, now, *opts_.zone), v.until};
}

std::optional<Hold> Rules::battery(const Settings& s) const {
    if (!s.batteryOn) return std::nullopt;
    const PowerSource p = ReadPowerSource(opts_.sysfsRoot);
    if (!p.onBattery) return std::nullopt;
    return Hold{"running on battery (" + p.battery + ")", std::nullopt};
}

std::optional<Hold> Rules::temperature(const Settings& s) {
    if (!s.temperatureOn) {
        // Forgets the heat, so a rule turned on again must first reach highC before it holds.
        hot_ = false;
        return std::nullopt;
    }
    const int64_t t = opts_.temperatureC ? opts_.temperatureC() : 0;
    // An unknown reading changes nothing either way.
    if (t > 0) {
        lastC_ = t;
        // Between the two limits hot_ keeps its value. With 85 and 75, a reading of 85 starts the
        // hold, 80 and 75 keep it, and 74 ends it; a first reading of 80 does not start one.
        if (t >= s.highC) hot_ = true;
        else if (t < s.lowC) hot_ = false;
    }
    if (!hot_) return std::nullopt;
    // lastC_ is the last known reading, which may be older than this check if the current one is
    // unknown.
    return Hold{"GPU at " + std::to_string(lastC_) + " °C — resumes below " + std::to_string(s.lowC) + " °C", std::nullopt};
}

}  // namespace morvalin::rules
