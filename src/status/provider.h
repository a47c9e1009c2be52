#pragma once
// Provider turns the shared runtime State into one status code ("ready",
// "gpu_busy", ...) and a label ("Connected — Ready"), so the dashboard, the
// tray and the manager reports never disagree. Its poll notices changes and
// calls the registered handlers in registration order.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "state/state.h"

namespace morvalin::status {

using ChangeHandler = std::function<void(const std::string& from, const std::string& to)>;

// WorkerLabel is the display text of a status code; unknown codes show unchanged.
std::string WorkerLabel(const std::string& code);

class Provider {
public:
    explicit Provider(state::State& st, std::chrono::nanoseconds pollInterval = std::chrono::seconds(1));

    void AddHandler(ChangeHandler h);

    // Connection is "Connected" or "Offline".
    std::string Connection() const;
    // Worker is the status code, whatever the connection.
    std::string Worker() const;
    // Compute is "disconnected" while offline, else Worker().
    std::string Compute() const;
    // Label is Connection(), " — " and the display text of Worker().
    std::string Label() const;

    // Run notifies the initial status (from the empty code), then calls Poll
    // once per interval until ctx ends.
    void Run(const base::Context& ctx);
    // Poll notifies when Compute() differs from the last notified status.
    void Poll();

    bool IsConnected() const { return st_.Connected(); }
    bool IsAvailable() const;
    void SetPaused(bool b) { st_.SetPaused(b); }

    bool IsPaused() const { return st_.IsPaused(); }
    bool IsProcessing() const { return st_.IsProcessing(); }
    gpu::State GPUState() const { return st_.GPUState(); }
    int64_t GPUUtilization() const { return st_.GPUUtilization(); }
    int64_t GPUSentAvg() const { return st_.GPUSentAvg(); }
    gpu::GPUStats GPUStats() const { return st_.GPUStats(); }
    std::pair<bool, std::string> GPUSupported() const { return st_.GPUSupported(); }
    std::pair<std::string, std::string> GPUDriverInfo() const { return st_.GPUDriverInfo(); }
    std::pair<bool, std::string> LLMReachable() const { return st_.LLMReachable(); }
    std::pair<bool, std::string> Errored() const { return st_.Errored(); }
    const std::string& Fingerprint() const { return st_.Fingerprint(); }
    const std::string& Model() const { return st_.Model(); }
    const std::string& Quantisation() const { return st_.Quantisation(); }
    int64_t UnitsProcessed() const { return st_.UnitsProcessed(); }
    std::map<std::string, int64_t> UnitsProcessedByRole() const { return st_.UnitsProcessedByRole(); }
    std::chrono::nanoseconds Uptime() const { return st_.Uptime(); }

private:
    void notify(const std::string& from, const std::string& to, bool initial);

    state::State& st_;
    const std::chrono::nanoseconds pollInterval_;
    mutable std::shared_mutex mu_;
    std::vector<ChangeHandler> handlers_;
    // Only the poll task touches the last notified code.
    std::mutex lastMu_;
    std::string last_;
};

}  // namespace morvalin::status
