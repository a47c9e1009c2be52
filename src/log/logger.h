#pragma once
// The process-wide structured logger. Every event becomes one JSON line with
// the keys level, the event's own keys, time, caller and message, and goes to
// every output in turn:
//
//   log::Info().Str("path", p).Err(e).Msg("log file opened");
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvalin::log {

using Json = nlohmann::ordered_json;

// Levels, lowest first. Any value from -128 to 127 is a valid raw level.
enum class Level : int8_t {
    Trace = -1,
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
    Fatal = 4,
    Panic = 5,
    NoLevel = 6,
    Disabled = 7,
};

// ParseLevel accepts a name in any letter case, a decimal number from -128 to
// 127, or the empty text (no level).
base::Result<Level> ParseLevel(std::string_view text);
// LevelName is the canonical name: lower case, "" for no level, or the number.
std::string LevelName(Level l);

// The process-wide minimum level; events below it are dropped everywhere.
void SetGlobalLevel(Level l);
Level GlobalLevel();
// LevelEnabled reports whether an event at l passes the minimum level.
bool LevelEnabled(Level l);

// Entry is a finished event as outputs see it.
struct Entry {
    Level level;
    Json fields;          // the event's own keys, in order
    std::string time;     // RFC 3339, seconds
    std::string caller;   // file.cpp:line
    std::string message;
};

class Output {
public:
    virtual ~Output() = default;
    // line is the JSON text followed by a line feed.
    virtual void WriteEntry(const Entry& e, const std::string& line) = 0;
};

// Adapts anything with Write(bytes) (the ring, the log file) to an Output.
class LineOutput : public Output {
public:
    explicit LineOutput(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    void WriteEntry(const Entry&, const std::string& line) override { write_(line); }

private:
    std::function<void(std::string_view)> write_;
};

// A hook runs for every event after its caller is set and before it is written.
using Hook = std::function<void(const Entry&)>;

// SetOutputs replaces the process logger's outputs (in the order given).
void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
void AddHook(Hook h);
// ClearHooks removes every hook (tests use it to undo AddHook).
void ClearHooks();
// ExitFunc is what a fatal event calls after it is written (tests replace it);
// an empty function restores the default, which ends the process.
void SetExitFunc(std::function<void(int)> fn);

// Console writes human-readable lines to standard output: colours only when
// standard output is a character device; pretty indents JSON values.
std::shared_ptr<Output> NewConsole(bool pretty);
// FormatConsoleLine renders an entry as the console does (colour off).
std::string FormatConsoleLine(const Entry& e, bool colour, bool pretty);

// JsonLine renders an entry as its JSON line (with the final line feed).
std::string JsonLine(const Entry& e);

class Event {
public:
    Event(Level l, std::source_location loc);
    Event(Event&&) = default;
    Event(const Event&) = delete;
    ~Event() = default;

    Event& Str(std::string_view key, std::string_view v);
    Event& Int(std::string_view key, int64_t v);
    Event& Uint(std::string_view key, uint64_t v);
    Event& Float(std::string_view key, double v);
    Event& Bool(std::string_view key, bool v);
    // Err adds the key "error" with the error's message.
    Event& Err(const base::Error& e);
    Event& Err(std::string_view msg);
    // Dur adds a duration in milliseconds.
    Event& Dur(std::string_view key, std::chrono::nanoseconds d);
    Event& Any(std::string_view key, Json v);
    Event& Strs(std::string_view key, const std::vector<std::string>& v);

    // Msg finishes the event and writes it. A fatal event ends the process
    // with status 1 once written; a panic event throws PanicError.
    void Msg(std::string_view message);
    void Send() { Msg(""); }

    bool Enabled() const { return enabled_; }

private:
    // writeUnlimited writes the event past the repeat limiter.
    void writeUnlimited(std::string_view message);
    bool enabled_;
    Level level_;
    std::source_location loc_;
    Json fields_;
};

struct PanicError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Event Trace(std::source_location loc = std::source_location::current());
Event Debug(std::source_location loc = std::source_location::current());
Event Info(std::source_location loc = std::source_location::current());
Event Warn(std::source_location loc = std::source_location::current());
Event Error(std::source_location loc = std::source_location::current());
Event Fatal(std::source_location loc = std::source_location::current());
Event Panic(std::source_location loc = std::source_location::current());
Event WithLevel(Level l, std::source_location loc = std::source_location::current());

// ShortHash shortens a hash for log lines: its first 16 characters and "...".
std::string ShortHash(std::string_view h);

}  // namespace morvalin::log
