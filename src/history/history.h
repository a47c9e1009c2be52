#pragma once
// History is what the machine did for the network, kept across restarts: per
// hour the units and tokens by role and kind, the time the machine was lent
// and the time the worker stepped aside for its owner; beside them the last
// units one by one and the GPU's load over the last hour (in memory only).
// Hours and units are written to one small file in the data directory,
// atomically, and the file is bounded: old hours go first.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace morvalin::history {

using Clock = std::chrono::system_clock;

inline constexpr const char* kFileName = "history.json";

// Unit is one finished unit as the history keeps it.
struct Unit {
    Clock::time_point at;  // when it ended
    std::string kind;      // chat, chat_stream, embedding, transcription
    std::string role;
    std::string outcome;   // ok, error, rejected
    std::string error;     // what the manager was told, for a unit that did not succeed
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    double engineSeconds = 0;
    double ownSeconds = 0;
};

// Activity is what the worker did over a stretch of time: lent to the network
// (connected and ready or working), stepped aside for the owner (the owner's
// GPU load, a pause by the owner or one of their rules), or neither (offline,
// no consent, no engine yet).
enum class Activity { Neither, Lent, Aside };

struct Options {
    // Hours kept: 35 days, so that a month always has every one of its days.
    size_t maxHours = 24 * 35;
    // Role and kind pairs kept apart per hour; more fold into "other".
    size_t maxSeriesPerHour = 16;
    size_t maxRecent = 50;
    // The file never grows past this; the oldest hours are dropped first.
    size_t maxFileBytes = 1 << 20;
    // Load samples kept (an hour at the sampler's 5 s).
    size_t maxLoadSamples = 720;
    // A gap between two ticks longer than this (a suspended machine, a clock
    // set forward) counts for no activity.
    std::chrono::seconds maxTickGap{60};
    // The start of the local day that holds a moment (the machine's zone when absent).
    std::function<int64_t(int64_t unixSeconds)> dayStart;
};

// Counts are the units and tokens of one role and kind.
struct Counts {
    int64_t ok = 0, failed = 0, rejected = 0;
    int64_t promptTokens = 0, completionTokens = 0;
    double engineSeconds = 0;
};

// Hour is one hour's aggregate; start is a multiple of 3600 (Unix seconds).
struct Hour {
    int64_t start = 0;
    double lentSeconds = 0, asideSeconds = 0, observedSeconds = 0;
    std::map<std::pair<std::string, std::string>, Counts> series;  // (role, kind)
};

class History {
public:
    // The file at path is read when it exists; one that cannot be read is
    // kept aside as path + ".bad" and the history starts empty.
    explicit History(std::string path, Options opts = {});

    void Record(const Unit& u);
    // Tick tells what the worker does now; the time since the last tick counts
    // for the activity that last tick told. util is the GPU load when known.
    void Tick(Clock::time_point now, Activity a, std::optional<int> util, bool processing);

    // JSON is the whole history as "/api/history" serves it, as seen at now.
    nlohmann::ordered_json JSON(Clock::time_point now) const;
    // Recent is the last units, newest first.
    nlohmann::ordered_json Recent() const;
    std::vector<Hour> Hours() const;
    Hour Total() const;

    // Save writes the file when something changed since the last save.
    base::Status Save();
    // Serialised is the file's text, within the size bound (old hours dropped).
    std::string Serialised();

private:
    // hourLocked is the hour that starts at start, made when missing; none
    // when it is older than the hours kept.
    Hour* hourLocked(int64_t start) REQUIRES(mu_);
    void addTimeLocked(int64_t fromMs, int64_t toMs, Activity a) REQUIRES(mu_);
    nlohmann::ordered_json fileJSONLocked() const REQUIRES(mu_);
    void load();

    const std::string path_;
    Options opts_;
    mutable std::mutex mu_;
    std::deque<Hour> hours_ GUARDED_BY(mu_);  // oldest first
    Hour total_ GUARDED_BY(mu_);
    std::deque<Unit> recent_ GUARDED_BY(mu_);  // newest first
    struct Load {
        int64_t ms;
        int util;
        bool processing, aside;
    };
    std::deque<Load> load_ GUARDED_BY(mu_);
    std::optional<std::pair<int64_t, Activity>> lastTick_ GUARDED_BY(mu_);  // milliseconds
    bool dirty_ GUARDED_BY(mu_) = false;
};

// Summary is the text of "morvalin-client status" for a history JSON: today,
// the last 7 days and everything kept, with the share of time lent.
std::string Summary(const nlohmann::json& history);

}  // namespace morvalin::history
