#pragma once
// Rules holds the owner's rules, keeps them in "rules.json" in the data
// directory, checks them every few seconds and tells the one Pause which of
// them hold. A change from the dashboard is checked, saved and applied at
// once, without a restart.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "rules/hours.h"
#include "rules/pause.h"
#include "rules/settings.h"
#include "rules/sources.h"
#include "base/thread_annotations.h"

namespace morvalin::rules {

struct Options {
    std::chrono::nanoseconds interval = std::chrono::seconds(5);
    std::string procRoot = "/proc";
    std::string sysfsRoot = "/sys";
    // The GPU temperature in degrees Celsius, 0 when unknown.
    std::function<int64_t()> temperatureC;
    // The time (UTC seconds) and zone the hours are read in.
    std::function<int64_t()> nowUTC;
    const Zone* zone = nullptr;
};

class Rules {
public:
    // The settings are read from dataDir; a file that cannot be read leaves
    // every rule off (and is said in the log).
    Rules(std::string dataDir, Pause& pause, Options opts = {});

    Settings Get() const;
    // Update merges the JSON text over the settings, checks and saves them,
    // and has the running checks look again at once; a refused text changes
    // nothing.
    std::expected<Settings, FieldError> Update(const std::string& text);

    // Start checks the rules now, then once per interval and after every
    // update, until ctx ends, and returns at once. The checks run on the
    // process's pool, timed by the process's timer: a check may read many
    // process files or wait on a GPU tool, and holds up nothing else.
    void Start(const base::Context& ctx);
    // Check looks at every rule that is on and tells the pause.
    void Check();

private:
    std::optional<Hold> programs(const Settings& s);
    std::optional<Hold> hours(const Settings& s) const;
    std::optional<Hold> battery(const Settings& s) const;
    std::optional<Hold> temperature(const Settings& s) REQUIRES(checkMu_);

    const std::string path_;
    Pause& pause_;
    Options opts_;
    LocalZone localZone_;
    ProcessScanner scanner_;

    mutable std::mutex mu_;
    Settings settings_ GUARDED_BY(mu_);

    // The context of the running checks, once started (for the checks an
    // update asks for).
    std::mutex startMu_;
    std::optional<base::Context> running_ GUARDED_BY(startMu_);

    std::mutex checkMu_;
    bool hot_ GUARDED_BY(checkMu_) = false;  // the temperature rule's hysteresis
    int64_t lastC_ GUARDED_BY(checkMu_) = 0;
};

// Explain is the status line of a pause that rules have a part in; empty
// when the owner alone paused, or nothing did. wallNow is the wall clock at
// now, zone the owner's.
std::string Explain(const Reasons& r, Pause::Clock::time_point now, std::chrono::system_clock::time_point wallNow,
                    const Zone& zone);

// ReasonsJSON lists every reason of the pause for the status payload:
// {"kind": "owner" | "programs" | "hours" | "battery" | "temperature" |
// "hold_down", "text", and "until" (RFC 3339) where the reason has an end}.
nlohmann::ordered_json ReasonsJSON(const Reasons& r, Pause::Clock::time_point now,
                                   std::chrono::system_clock::time_point wallNow);

// UntilText is the local time of day of an instant, "18:00", with the
// weekday in front when it is not today: "Mon 08:00".
std::string UntilText(int64_t utc, int64_t nowUTC, const Zone& zone);

}  // namespace morvalin::rules
