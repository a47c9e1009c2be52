#pragma once
// Monitor samples GPU utilisation at a fixed interval, compares it with a
// baseline (the load that counts as nobody else using the GPU) and switches
// between available and busy when load beyond the baseline persists. Every
// switch goes out on StateChangeCh for the worker loop.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/chan.h"
#include "base/context.h"
#include "gpu/gpu.h"
#include "base/thread_annotations.h"

namespace morvalin::gpu {

class Monitor {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunc = std::function<Clock::time_point()>;
    static constexpr size_t kWindowSize = 180;

    struct Options {
        std::chrono::nanoseconds interval = std::chrono::seconds(5);
        int64_t contentionThresh = 15;
        std::chrono::nanoseconds resumeDelay = std::chrono::seconds(30);
        // How often WaitForBaseline samples.
        std::chrono::nanoseconds baselinePoll = std::chrono::milliseconds(500);
        // The clock that judges the resume delay and the WaitForBaseline deadline.
        NowFunc now = [] { return Clock::now(); };
    };

    Monitor(std::shared_ptr<Prober> prober, Options opts);

    // Start samples once per interval until ctx ends, and returns at once;
    // the first sample comes one interval after the start. Each sample is
    // taken on the process's pool (a GPU tool may take its time limit), off
    // the process's timer; a sample still under way when the next is due
    // makes that one be skipped, like a ticker.
    void Start(const base::Context& ctx);
    // Run is Start, then waits until ctx has ended and a sample under way is done.
    void Run(const base::Context& ctx);
    // Check takes one sample and judges it. A state change is announced on
    // StateChangeCh, waiting for room there (until ctx ends) without holding
    // the monitor's lock.
    void Check(const base::Context& ctx = base::Context::Background());

    State GetState() const;
    // GetUtilization is the last sample, including those taken while processing.
    int64_t GetUtilization() const;
    GPUStats Stats() const;

    void SetProcessing(bool on) { processing_.store(on); }
    // WaitForBaseline samples every baselinePoll (at least once) until the load
    // is back within the threshold above the baseline: true then, false on
    // time-out or when ctx ends.
    bool WaitForBaseline(const base::Context& ctx, std::chrono::nanoseconds timeout);

    void SetFleetBaseline(int64_t percent);
    void SetUserBaseline(int64_t percent);

    Support GPUSupported() const { return prober_->Supported(); }
    Driver GPUDriverInfo() const { return prober_->DriverInfo(); }
    int64_t GetFreeVRAMMB() const { return prober_->FreeVRAMMB(); }
    int64_t GetTemperatureC() const { return prober_->TemperatureC(); }
    int64_t VRAMMBForPID(int64_t pid) const { return prober_->VRAMMBForPID(pid); }
    // SetLentGPUs makes the samples, free VRAM and temperature look only at
    // the lent GPUs (positions in the inventory of these UUIDs); empty lends all.
    void SetLentGPUs(std::vector<int64_t> indices, std::vector<std::string> uuids) {
        prober_->SetLentGPUs(std::move(indices), std::move(uuids));
    }
    std::vector<GPUReading> Readings() const { return prober_->Readings(); }
    Prober& GetProber() const { return *prober_; }

    base::Chan<StateChange> StateChangeCh{5};

private:
    const std::shared_ptr<Prober> prober_;
    const std::chrono::nanoseconds interval_;
    const int64_t contentionThresh_;
    const std::chrono::nanoseconds resumeDelay_;
    const std::chrono::nanoseconds baselinePoll_;
    const NowFunc now_;

    // Held for a whole check, announcement included, before the state lock.
    std::mutex sendMu_ ACQUIRED_BEFORE(mu_);

    mutable std::shared_mutex mu_;
    State state_ GUARDED_BY(mu_) = State::Available;
    int64_t lastUtilization_ GUARDED_BY(mu_) = 0;
    Clock::time_point contentionSince_ GUARDED_BY(mu_){};
    int contentionTicks_ GUARDED_BY(mu_) = 0;
    int64_t baseline_ GUARDED_BY(mu_) = 30;
    int64_t fleetBaseline_ GUARDED_BY(mu_) = 30;
    int64_t userBaseline_ GUARDED_BY(mu_) = 0;
    std::array<int64_t, kWindowSize> windowBuf_ GUARDED_BY(mu_){};
    size_t windowHead_ GUARDED_BY(mu_) = 0;
    bool windowFull_ GUARDED_BY(mu_) = false;

    std::atomic<bool> processing_{false};

    // Scheduled samples under way (Run waits for them); shared with the
    // jobs, so that one starting after the end touches nothing of the monitor.
    struct Checks {
        std::mutex mu;
        std::condition_variable cv;
        int running GUARDED_BY(mu) = 0;
    };
    const std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
};

// NewMonitor builds the monitor of the process over the Linux prober and the
// system's tools.
std::unique_ptr<Monitor> NewMonitor(Monitor::Options opts);

}  // namespace morvalin::gpu
