/*
 * Builds log events, filters them by the process-wide minimum level and hands each finished one to
 * the hooks and then to the outputs. An event settles at construction whether it is enabled,
 * gathers fields through chained calls and is written only by Msg. Msg takes warnings and errors
 * through the repeat limiter, if one is set, and writeUnlimited then renders and delivers the
 * entry. Outputs, hooks and the exit function share one lock and the limiter has another; both are
 * released before a hook, an output or the exit function runs.
 */
#include "log/logger.h"
#include "log/ratelimit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/timefmt.h"
#include "base/thread_annotations.h"

namespace morvalin::log {

namespace {

// Other tasks may still be running: leave without static destructors, which
// could pull objects from under them and turn the status into a crash.
void defaultExit(int code) {
    // quick_exit does not flush the stdio streams, so buffered text would be lost without this.
    std::fflush(nullptr);
    std::quick_exit(code);
}

// Atomic and outside State, so that building an event can check the level without taking a lock.
std::atomic<int8_t> gLevel{static_cast<int8_t>(Level::Info)};

// Writers take the lock exclusively; logging takes it shared, just long enough to copy what it
// needs.
struct State {
    std::shared_mutex mu;
    std::vector<std::shared_ptr<Output>> outputs GUARDED_BY(mu);
    std::vector<Hook> hooks GUARDED_BY(mu);
    std::function<void(int)> exitFn GUARDED_BY(mu) = defaultExit;
};

// The repeat limiter has its own lock: it is consulted for every warning and
// error, and never while an output runs.
struct Repeats {
    std::mutex mu;
    std::shared_ptr<RateLimiter> limiter GUARDED_BY(mu);
    // Set together with the limiter in LimitRepeats and never empty while a limiter is set.
    std::function<RateLimiter::Clock::time_point()> now GUARDED_BY(mu);
};

Repeats& repeats() {
    static Repeats* r = new Repeats();  // never destroyed, like the state
    return *r;
}

State& state() {
    static State* s = new State();  // never destroyed: tasks may log during exit
    return *s;
}

std::string baseName(const char* file) {
    std::string_view f = file;
    auto pos = f.find_last_of('/');
    return std::string(pos == std::string_view::npos ? f : f.substr(pos + 1));
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view text) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
        {"error", Level::Error}, {"fatal", Level::Fatal}, {"panic", Level::Panic}, {"disabled", Level::Disabled},
        {"", Level::NoLevel},
    };
    for (auto& [n, l] : names)
        if (t == n) return l;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be a number that fits the level's int8_t: "42" gives raw level 42, while
    // "42x" and "300" fail.
    if (ec == std::errc() && p == t.data() + t.size() && v >= -128 && v <= 127) return static_cast<Level>(v);
    return base::Fail("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel");
}

std::string LevelName(Level l) {
    switch (l) {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
        case Level::Panic: return "panic";
        case Level::NoLevel: return "";
        case Level::Disabled: return "disabled";
    }
    // Raw levels without a name print as their number, which ParseLevel reads back to the same
    // level.
    return std::to_string(static_cast<int>(l));
}

void SetGlobalLevel(Level l) { gLevel.store(static_cast<int8_t>(l)); }
Level GlobalLevel() { return static_cast<Level>(gLevel.load()); }

void SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
    auto& s = state();
    std::unique_lock lk(s.mu);
    s.outputs = std::move(outputs);
}

void AddHook(Hook h) {
    auto& s = state();
    std::unique_lock lk(s.mu);
    s.hooks.push_back(std::move(h));
}

void ClearHooks() {
    auto& s = state();
    std::unique_lock lk(s.mu);
    s.hooks.clear();
}

void SetExitFunc(std::function<void(int)> fn) {
    auto& s = state();
    std::unique_lock lk(s.mu);
    s.exitFn = fn ? std::move(fn) : defaultExit;
}

std::string JsonLine(const Entry& e) {
    Json j = Json::object();
    j["level"] = LevelName(e.level);
    // Fields are assigned by key, so one named "level" replaces the value set above, and one named
    // "time", "caller" or "message" is overwritten below but keeps its earlier position.
    for (auto& [k, v] : e.fields.items()) j[k] = v;
    j["time"] = e.time;
    j["caller"] = e.caller;
    j["message"] = e.message;
    // Indent -1 keeps the JSON on one line, as line-based readers need. The replace handler
    // substitutes invalid UTF-8 instead of throwing, so odd bytes in a message cannot lose the
    // entry.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ShortHash(std::string_view h) {
    if (h.size() <= 16) return std::string(h);
    std::string out;
    // Sixteen characters plus the three dots.
    out.reserve(19);
    out.append(h.substr(0, 16)).append("...");
    return out;
}

bool LevelEnabled(Level l) {
    const Level min = GlobalLevel();
    // As the minimum, "no level" and "disabled" let nothing through.
    if (min == Level::NoLevel || min == Level::Disabled) return false;
    // The order of the enum values decides: with Info (1) as minimum, Warn (2) passes and Debug
    // (0) does not.
    return static_cast<int8_t>(l) >= static_cast<int8_t>(min);
}

// The level is checked once, here; changing the minimum later does not affect an event already
// begun.
Event::Event(Level l, std::source_location loc)
    : enabled_(LevelEnabled(l)),
      level_(l),
      loc_(loc),
      fields_(Json::object()) {}

// Like the other field methods, this does nothing on a disabled event. Using a key again replaces
// its value and keeps its first position.
Event& Event::Str(std::string_view key, std::string_view v) {
    if (enabled_) fields_[std::string(key)] = std::string(v);
    return *this;
}
Event& Event::Int(std::string_view key, int64_t v) {
    if (enabled_) fields_[std::string(key)] = v;
    return *this;
}
Event& Event::Uint(std::string_view key, uint64_t v) {
    if (enabled_) fields_[std::string(key)] = v;
    return *this;
}
Event& Event::Float(std::string_view key, double v) {
    if (enabled_) fields_[std::string(key)] = v;
    return *this;
}
Event& Event::Bool(std::string_view key, bool v) {
    if (enabled_) fields_[std::string(key)] = v;
    return *this;
}
Event& Event::Err(const base::Error& e) { return Str("error", e.message); }
Event& Event::Err(std::string_view msg) { return Str("error", msg); }
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds d) {
    if (!enabled_) return *this;
    double ms = static_cast<double>(d.count()) / 1e6;
    // Whole milliseconds are stored as an integer and others as a fraction: 2,000,000 ns gives 2
    // and 1,500,000 ns gives 1.5.
    if (d.count() % 1'000'000 == 0)
        fields_[std::string(key)] = d.count() / 1'000'000;
    else
        fields_[std::string(key)] = ms;
    return *this;
}
Event& Event::Any(std::string_view key, Json v) {
    if (enabled_) fields_[std::string(key)] = std::move(v);
    return *this;
}
Event& Event::Strs(std::string_view key, const std::vector<std::string>& v) {
    if (enabled_) fields_[std::string(key)] = v;
    return *this;
}

void Event::Msg(std::string_view message) {
    if (!enabled_) {
        // A fatal event ends the process even when its line is filtered out.
        if (level_ == Level::Fatal) {
            // Copied out so that it runs without the lock; an exit function that calls SetExitFunc
            // would otherwise deadlock.
            std::function<void(int)> exitFn;
            {
                std::shared_lock lk(state().mu);
                exitFn = state().exitFn;
            }
            exitFn(1);
        }
        // A filtered panic event ends here too, without throwing.
        return;
    }
    // Repeated warnings and errors: the first few pass, the rest are counted
    // and summed up once their window has ended.
    bool pass = true;
    // Summaries are collected under the limiter's lock but written after it is released, because
    // an output or hook that logs a warning needs that lock again.
    std::vector<std::pair<std::string, uint64_t>> due;
    if (level_ == Level::Warn || level_ == Level::Error) {
        auto& r = repeats();
        std::lock_guard lk(r.mu);
        if (r.limiter) {
            const auto now = r.now();
            // The key is level and message without the fields, so the same text at warn and at
            // error is counted separately, and differing field values do not make a message new.
            pass = r.limiter->Allow(LevelName(level_) + " " + std::string(message), now);
            due = r.limiter->TakeDue(now);
        }
    }
    // Level names hold no space, so the message starts after the first one: "warn disk full" gives
    // "disk full". The summaries skip the limiter and carry the caller of the event that triggered
    // them, even if that event is itself dropped.
    for (const auto& [key, n] : due)
        Event(Level::Warn, loc_)
            .Str("suppressed_message", key.substr(key.find(' ') + 1))
            .Uint("suppressed", n)
            .writeUnlimited("repeated log message suppressed");
    if (!pass) return;
    writeUnlimited(message);
}

// Moves the fields out of the event, so an event can be finished only once.
void Event::writeUnlimited(std::string_view message) {
    Entry e{level_, std::move(fields_), base::FormatRFC3339(base::Now()),
            baseName(loc_.file_name()) + ":" + std::to_string(loc_.line()), std::string(message)};

    auto& s = state();
    std::vector<std::shared_ptr<Output>> outputs;
    std::vector<Hook> hooks;
    std::function<void(int)> exitFn;
    {
        std::shared_lock lk(s.mu);
        // The copied shared pointers keep the outputs alive if SetOutputs replaces them meanwhile,
        // and hooks or outputs may log or change the setup without deadlock.
        outputs = s.outputs;
        hooks = s.hooks;
        exitFn = s.exitFn;
    }
    for (auto& h : hooks) h(e);
    const std::string line = JsonLine(e);
    for (auto& o : outputs) {
        try {
            o->WriteEntry(e, line);
        } catch (...) {
            // A failing output never stops the others.
        }
    }
    // Comes after the outputs so that the final line is delivered before the process ends. The
    // panic exception is thrown outside the try above and so reaches the caller of Msg.
    if (level_ == Level::Fatal) exitFn(1);
    if (level_ == Level::Panic) throw PanicError(e.message);
}

// A null limiter turns limiting off. An empty clock function falls back to the limiter's own
// clock, since Msg calls it unchecked.
void LimitRepeats(std::shared_ptr<RateLimiter> limiter, std::function<RateLimiter::Clock::time_point()> now) {
    auto& r = repeats();
    std::lock_guard lk(r.mu);
    r.limiter = std::move(limiter);
    r.now = now ? std::move(now) : RateLimiter::Clock::now;
}

// The default argument for loc is evaluated where the function is called, so the entry names the
// caller's file and line rather than this one.
Event Trace(std::source_location loc) { return Event(Level::Trace, loc); }
Event Debug(std::source_location loc) { return Event(Level::Debug, loc); }
Event Info(std::source_location loc) { return Event(Level::Info, loc); }
Event Warn(std::source_location loc) { return Event(Level::Warn, loc); }
Event Error(std::source_location loc) { return Event(Level::Error, loc); }
Event Fatal(std::source_location loc) { return Event(Level::Fatal, loc); }
Event Panic(std::source_location loc) { return Event(Level::Panic, loc); }
Event WithLevel(Level l, std::source_location loc) { return Event(l, loc); }

}  // namespace morvalin::log
