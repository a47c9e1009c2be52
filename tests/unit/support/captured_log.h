#pragma once
// A log output that keeps every entry, for tests that check what was logged.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace morvalin::testing {

class CapturedLog : public log::Output {
public:
    void WriteEntry(const log::Entry& e, const std::string&) override {
        std::lock_guard lk(mu_);
        entries_.push_back(e);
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

private:
    std::mutex mu_;
    std::vector<log::Entry> entries_;
};

}  // namespace morvalin::testing
