/*
 * Answers each status query of the dashboard with a constant, so a test can compare what the
 * server shows with values known beforehand. The one piece of state is the pause flag: SetPaused
 * stores it and IsPaused loads it, and nothing else here reacts to it, so Label and Worker still
 * report a ready worker while paused.
 */
#pragma once
// A dashboard status that never changes: a worker connected and ready, with
// only the pause flag kept (set by the dashboard, read back by the test).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "server/server.h"

namespace morvalin::testing {

class FixedStatus : public server::StatusProvider {
public:
    std::string Connection() const override { return "Connected"; }
    std::string Fingerprint() const override { return "fp-1"; }
    std::pair<std::string, std::string> GPUDriverInfo() const override { return {"", ""}; }
    int64_t GPUSentAvg() const override { return 0; }
    gpu::State GPUState() const override { return gpu::State::Available; }
    // Empty braces value-initialise the result; likewise Uptime gives zero nanoseconds and Reason
    // a pair of empty strings.
    gpu::GPUStats GPUStats() const override { return {}; }
    std::pair<bool, std::string> GPUSupported() const override { return {true, ""}; }
    int64_t GPUUtilization() const override { return 0; }
    bool IsConnected() const override { return true; }
    bool IsPaused() const override { return paused.load(); }
    bool IsProcessing() const override { return false; }
    std::pair<bool, std::string> LLMReachable() const override { return {true, ""}; }
    std::string Label() const override { return "Connected — Ready"; }
    std::string Model() const override { return ""; }
    std::string Quantisation() const override { return ""; }
    void SetPaused(bool p) override { paused = p; }
    int64_t UnitsProcessed() const override { return 0; }
    std::map<std::string, int64_t> UnitsProcessedByRole() const override { return {}; }
    std::chrono::nanoseconds Uptime() const override { return {}; }
    std::string Worker() const override { return "ready"; }
    std::pair<std::string, std::string> Reason() const override { return {}; }

    // Atomic, so one thread may set it while another reads it without a lock; public, so a test
    // can preset or check it directly.
    std::atomic<bool> paused{false};
};

}  // namespace morvalin::testing
