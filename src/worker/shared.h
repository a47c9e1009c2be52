#pragma once
// The state the worker's components share: the collaborators and tunables,
// the engine manager, the flags that gate units, the status the manager is
// told, the wiring done by start-up, the tasks and the cancellation slots.
// Each component holds it by reference; none holds the others' internals.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/llama_params.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/messages.h"
#include "worker/deps.h"

namespace morvalin::worker {

// EngineStarter starts (or restarts) the role's engine on a model file.
using EngineStarter =
    std::function<base::Status(const std::string& role, const std::string& modelPath, const backend::LlamaParams&)>;

// TaskRunner runs functions on threads of their own; Reap joins those that
// ended (all of them, waiting, when asked).
class TaskRunner {
public:
    void Start(std::function<void()> fn);
    void Reap(bool all);

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex mu_;  // guards tasks_
    std::vector<Task> tasks_;
};

// Cancellation slots: a newer command cancels the one in the same slot.
enum class Slot { SyncResp, EngineBuild };

// FetchEngineSlots is (busy, total) from the /slots of the engine on port;
// (0, 0) on any failure.
std::pair<int64_t, int64_t> FetchEngineSlots(int64_t port, std::chrono::milliseconds timeout);

struct Shared {
    Shared(Deps deps, Options opts);
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    Deps d;  // d.role and d.restartFn under wiringMu
    Options opts;
    std::atomic<EngineManager*> engines;
    // The start-engines and stop-role commands under way; the reconciler
    // stands still while it is above 0.
    std::atomic<int32_t> engineActuating{0};
    std::atomic<int64_t> availableVRAMMB{0};
    std::atomic<bool> devHashCache{false};
    // An engine call of a unit is under way.
    std::atomic<bool> inFlight{false};
    // Set while a resume waits for the engines it brought back: units that
    // arrive meanwhile are turned away as a resume's, not failed on an
    // engine that is still loading.
    std::atomic<bool> resuming{false};
    // The user left the role to the manager: secondary engines may start.
    std::atomic<bool> allowSecondaries{false};
    TaskRunner tasks;

    // ---- the status ----
    mutable std::mutex statusMu;  // guards currentStatus, routedRole, pauseReported
    std::string currentStatus;
    // The role whose engine the last routed chat unit went to.
    std::string routedRole;
    // The last status a pause or a resume reported, so that each change is
    // told once.
    std::string pauseReported;
    std::string CurrentStatus() const;
    void SetStatus(const std::string& status);

    // Reports (reports.cpp). buildWorkerState is also the connection's
    // worker-state source; sendWorkerState with an empty status sends the
    // current one.
    protocol::WorkerState buildWorkerState();
    void sendWorkerState(const std::string& status);
    void sendEngineReport();
    void report(const base::Error& err);
    // setUpdating drives the dashboard's updating mark.
    void setUpdating(bool on);

    // ---- gates ----
    bool paused() const;
    bool consentRevoked() const;
    bool gpuBusy() const;
    // enginesHeld: the owner's pause or the contention gate holds engine starts.
    bool enginesHeld() const;
    // canStartEngines: start-up has wired the engine starter.
    bool canStartEngines() const;

    // ---- the wiring done by start-up ----
    mutable std::mutex wiringMu;  // guards the fields below, d.role and d.restartFn
    std::function<void(const std::string&)> onAssignedRole;
    std::function<base::Status()> restartAllEngines;
    EngineStarter restartEngine;
    std::string roleAssignmentPath;
    // The model and launch parameters the assigned role last started with.
    std::string lastModelPath;
    backend::LlamaParams lastParams;
    std::optional<base::Context> runCtx;
    base::Context RunCtx() const;
    EngineStarter RestartEngine() const;
    std::function<void(const std::string&)> OnAssignedRole() const;
    std::string Role() const;
    // RecordLaunch keeps the model and parameters of the assigned role's
    // latest start, and answers the engine starter.
    EngineStarter RecordLaunch(const std::string& path, const backend::LlamaParams& params);

    // ---- cancellation slots ----
    base::Context startDownload(Slot slot);
    base::Context startModelDownload(const std::string& role);

    // replayed tells whether push (its whole text) repeats the last push of
    // its kind acted on while that one's result still stands; otherwise it
    // becomes the last one. The signed texts carry no nonce, so a push sent
    // again is acted on only where acting changes something.
    bool replayed(const std::string& kind, const std::string& push, bool resultStands);

private:
    std::mutex dlMu_;  // guards the cancel functions below
    std::map<std::string, base::CancelFunc> cancelModelDL_;
    base::CancelFunc cancelEngineBuild_;
    base::CancelFunc cancelSyncResp_;

    std::mutex replayMu_;  // guards lastActed_
    std::map<std::string, std::string> lastActed_;
};

}  // namespace morvalin::worker
