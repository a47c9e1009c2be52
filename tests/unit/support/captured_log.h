#pragma once
// A log output that keeps every entry and its written line, for tests that
// check what was logged; LogCapture points the process log at one for its
// life.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace morvalin::testing {

class CapturedLog : public log::Output {
public:
    void WriteEntry(const log::Entry& e, const std::string& line) override {
        std::lock_guard lk(mu_);
        entries_.push_back(e);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // Find returns the first entry with the message, if any.
    std::optional<log::Entry> Find(const std::string& message) {
        std::lock_guard lk(mu_);
        for (const auto& e : entries_)
            if (e.message == message) return e;
        return std::nullopt;
    }
    // With returns every entry with the message, in order.
    std::vector<log::Entry> With(const std::string& message) {
        std::lock_guard lk(mu_);
        std::vector<log::Entry> out;
        for (const auto& e : entries_)
            if (e.message == message) out.push_back(e);
        return out;
    }
    bool Has(const std::string& message) { return Find(message).has_value(); }
    size_t Count(const std::string& message) { return With(message).size(); }
    std::vector<log::Entry> Entries() {
        std::lock_guard lk(mu_);
        return entries_;
    }
    // WaitFor waits until the message was logged n times; false when the
    // timeout ran out first.
    [[nodiscard]] bool WaitFor(const std::string& message, size_t n = 1,
                               std::chrono::nanoseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] {
            size_t seen = 0;
            for (const auto& e : entries_) seen += e.message == message;
            return seen >= n;
        });
    }

    // The lines as written, parsed back: what an output writes, keys and all.
    std::vector<log::Json> Lines() {
        std::lock_guard lk(mu_);
        std::vector<log::Json> out;
        for (const auto& l : lines_) out.push_back(log::Json::parse(l));
        return out;
    }
    std::vector<log::Json> LinesWith(const std::string& message) {
        std::vector<log::Json> out;
        for (auto& l : Lines())
            if (l.value("message", "") == message) out.push_back(std::move(l));
        return out;
    }
    // LineContains tells whether some written line holds text as it stands
    // (escapes included).
    bool LineContains(const std::string& text) {
        std::lock_guard lk(mu_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void Clear() {
        std::lock_guard lk(mu_);
        entries_.clear();
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<log::Entry> entries_;
    std::vector<std::string> lines_;
};

// LogCapture sends the process log only to cap, from level up, while it
// lives; then the log has no outputs and the info level again.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug) {
        log::SetOutputs({cap});
        log::SetGlobalLevel(level);
    }
    ~LogCapture() {
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::shared_ptr<CapturedLog> cap = std::make_shared<CapturedLog>();
};

}  // namespace morvalin::testing
