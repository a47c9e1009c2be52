#pragma once
// State is the worker's momentary condition, shared by the probes, the worker
// loop and the settings sync, and read by the status provider. The flags and
// unit counters are lock-free because the worker touches them on every unit;
// the rest shares one reader-writer lock held only for each copy.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "gpu/gpu.h"
#include "state/roles.h"
#include "base/thread_annotations.h"

namespace morvalin::state {

// ManagerLink is what the connection knows of its way to the manager: the
// URL it dials and, after a failed dial, the error and when it tries again.
// A connection that works clears the failure.
struct ManagerLink {
    std::string url;
    std::string lastError;  // empty: no failure since the last working connection
    std::chrono::system_clock::time_point nextTry{};
};

// Transfer is the engine build or model file on its way; what is empty when none is.
struct Transfer {
    std::string what;
    int64_t bytes = 0;
    bool installing = false;
};

class State : public ProcessingTracker,
              public UpdatingTracker,
              public UnitCounter,
              public PauseChecker,
              public TransferTracker {
public:
    using Clock = std::chrono::steady_clock;

    // New: started now, with the identity's fingerprint and the configured
    // model and quantisation; the engine is "not yet probed" and everything
    // else is false or zero.
    State(std::string fingerprint, std::string model, std::string quantisation);

    void SetConnected(bool connected, int64_t gpuSentAvg);
    void SetLLM(bool reachable, std::string errorText);
    void SetGPU(gpu::State state, int64_t utilization, gpu::GPUStats stats, bool supported, std::string supportReason,
                std::string driver, std::string driverVersion);
    void SetErrored(std::string message);
    void ClearErrored();
    void SetManagerLink(ManagerLink link);
    ManagerLink Link() const;
    void SetTransfer(std::string what, int64_t bytes, bool installing) override;
    Transfer CurrentTransfer() const;
    std::pair<bool, std::string> Errored() const;

    void SetProcessing(bool b) override { processing_.store(b); }
    void SetPaused(bool b) override { paused_.store(b); }
    void SetUpdating(bool b) override { updating_.store(b); }
    bool Processing() const { return processing_.load(); }
    bool IsProcessing() const { return Processing(); }
    bool Paused() const { return paused_.load(); }
    bool IsPaused() const override { return Paused(); }
    bool Updating() const { return updating_.load(); }

    void IncrementUnits() override { units_.fetch_add(1); }
    void IncrementUnitsForRole(const std::string& role) override;
    int64_t UnitsProcessed() const { return units_.load(); }
    // UnitsProcessedByRole is a copy the caller owns.
    std::map<std::string, int64_t> UnitsProcessedByRole() const;

    bool Connected() const;
    std::pair<bool, std::string> LLMReachable() const;
    gpu::State GPUState() const;
    int64_t GPUUtilization() const;
    gpu::GPUStats GPUStats() const;
    int64_t GPUSentAvg() const;
    std::pair<bool, std::string> GPUSupported() const;
    std::pair<std::string, std::string> GPUDriverInfo() const;

    std::chrono::nanoseconds Uptime() const { return Clock::now() - startedAt_; }
    const std::string& Fingerprint() const { return fingerprint_; }
    const std::string& Model() const { return model_; }
    const std::string& Quantisation() const { return quantisation_; }

private:
    mutable std::shared_mutex mu_;
    bool connected_ GUARDED_BY(mu_) = false;
    int64_t gpuSentAvg_ GUARDED_BY(mu_) = 0;
    bool llmReachable_ GUARDED_BY(mu_) = false;
    std::string llmError_ GUARDED_BY(mu_) = "not yet probed";
    gpu::State gpuState_ GUARDED_BY(mu_) = gpu::State::Available;
    int64_t gpuUtil_ GUARDED_BY(mu_) = 0;
    gpu::GPUStats gpuStats_ GUARDED_BY(mu_);
    bool gpuSupported_ GUARDED_BY(mu_) = false;
    std::string gpuSupportReason_ GUARDED_BY(mu_);
    std::string gpuDriver_ GUARDED_BY(mu_);
    std::string gpuDriverVersion_ GUARDED_BY(mu_);
    bool errored_ GUARDED_BY(mu_) = false;
    std::string erroredMsg_ GUARDED_BY(mu_);
    ManagerLink link_ GUARDED_BY(mu_);
    Transfer transfer_ GUARDED_BY(mu_);

    std::atomic<bool> processing_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> updating_{false};
    std::atomic<int64_t> units_{0};

    // Counters are created once and never removed, so a found counter can be
    // raised after the table's lock is dropped.
    mutable std::shared_mutex rolesMu_;
    std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> unitsByRole_ GUARDED_BY(rolesMu_);

    const Clock::time_point startedAt_;
    const std::string fingerprint_;
    const std::string model_;
    const std::string quantisation_;
};

}  // namespace morvalin::state
