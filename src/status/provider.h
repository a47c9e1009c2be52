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
#include "base/pool.h"
#include "state/state.h"
#include "base/thread_annotations.h"

namespace morvalin::status {

using ChangeHandler = std::function<void(const std::string& from, const std::string& to)>;
// ReasonHandler hears that the reason line changed (its text is read anew).
using ReasonHandler = std::function<void()>;

// StatusReason says in one line why the worker takes no work now and what the
// owner can do about it. An empty code means nothing holds it back.
struct StatusReason {
    std::string code;  // "setup", "connecting", "manager_unreachable", "consent_needed", "paused", "downloading",
                       // "installing", "updating", "gpu_unsupported", "llm_unreachable", "gpu_busy", "errored"
    std::string text;
};

// WorkerLabel is the display text of a status code; unknown codes show unchanged.
std::string WorkerLabel(const std::string& code);

class Provider {
public:
    explicit Provider(state::State& st, std::chrono::nanoseconds pollInterval = std::chrono::seconds(1));

    void AddHandler(ChangeHandler h);
    void AddReasonHandler(ReasonHandler h);
    // SetConsentCheck tells whether the owner has accepted data collection;
    // without it consent is not part of the reason.
    void SetConsentCheck(std::function<bool()> accepted);
    // SetUnconfigured marks setup mode: no manager URL to connect to yet.
    void SetUnconfigured();
    // SetPauseExplainer says why the worker is paused (the owner, a rule);
    // an empty text keeps the owner's pause line.
    void SetPauseExplainer(std::function<std::string()> explain);

    // Connection is "Connected" or "Offline".
    std::string Connection() const;
    // Worker is the status code, whatever the connection.
    std::string Worker() const;
    // Compute is "disconnected" while offline, else Worker().
    std::string Compute() const;
    // Label is Connection(), " — " and the display text of Worker().
    std::string Label() const;
    // Reason explains the status: the manager link first (nothing happens
    // without it), then the owner's consent, then the status code.
    StatusReason Reason() const;

    // Start notifies the initial status (from the empty code), then polls
    // once per interval on the process's timer until ctx ends, and returns
    // at once. The poll itself only reads; the handlers it calls run in
    // order on the process's pool, so a slow handler holds up later handlers
    // but neither the next poll nor the timer's other jobs.
    void Start(const base::Context& ctx);
    // Run is Start, then waits until ctx ends.
    void Run(const base::Context& ctx);
    // Poll notifies when Compute() differs from the last notified status, and
    // the reason handlers when the reason's text changed; the handlers run
    // before it returns.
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
    // poll finds the changes and hands their handlers to run.
    void poll(const std::function<void(std::function<void()>)>& run);
    void notify(const std::string& from, const std::string& to, bool initial);
    void notifyReason();

    state::State& st_;
    const std::chrono::nanoseconds pollInterval_;
    mutable std::shared_mutex mu_;
    std::vector<ChangeHandler> handlers_ GUARDED_BY(mu_);
    std::vector<ReasonHandler> reasonHandlers_ GUARDED_BY(mu_);
    std::function<bool()> consentAccepted_ GUARDED_BY(mu_);
    std::function<std::string()> pauseExplainer_ GUARDED_BY(mu_);
    bool unconfigured_ GUARDED_BY(mu_) = false;
    // Only the poll task touches the last notified code and reason.
    std::mutex lastMu_;
    std::string last_ GUARDED_BY(lastMu_);
    std::string lastReason_ GUARDED_BY(lastMu_);
    // The handlers of the scheduled polls, in order.
    base::Serial handlerQueue_;
};

}  // namespace morvalin::status
