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
#include "base/taskgroup.h"
#include "base/thread_annotations.h"
#include "protocol/messages.h"
#include "worker/deps.h"

namespace morvalin::worker {

// EngineStarter starts (or restarts) the role's engine on a model file.
using EngineStarter =
    std::function<base::Status(const std::string& role, const std::string& modelPath, const backend::LlamaParams&)>;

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
    base::TaskGroup tasks;

    // ---- the status ----
    mutable std::mutex statusMu;
    std::string currentStatus GUARDED_BY(statusMu);
    // The role whose engine the last routed chat unit went to.
    std::string routedRole GUARDED_BY(statusMu);
    // The last status a pause or a resume reported, so that each change is
    // told once.
    std::string pauseReported GUARDED_BY(statusMu);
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
    // The fields below, and d.role and d.restartFn (members of a plain
    // struct the annotations cannot reach).
    mutable std::mutex wiringMu;
    std::function<void(const std::string&)> onAssignedRole GUARDED_BY(wiringMu);
    std::function<base::Status()> restartAllEngines GUARDED_BY(wiringMu);
    EngineStarter restartEngine GUARDED_BY(wiringMu);
    std::string roleAssignmentPath GUARDED_BY(wiringMu);
    // The model and launch parameters the assigned role last started with.
    std::string lastModelPath GUARDED_BY(wiringMu);
    backend::LlamaParams lastParams GUARDED_BY(wiringMu);
    std::optional<base::Context> runCtx GUARDED_BY(wiringMu);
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
    std::mutex dlMu_;
    std::map<std::string, base::CancelFunc> cancelModelDL_ GUARDED_BY(dlMu_);
    base::CancelFunc cancelEngineBuild_ GUARDED_BY(dlMu_);
    base::CancelFunc cancelSyncResp_ GUARDED_BY(dlMu_);

    std::mutex replayMu_;
    std::map<std::string, std::string> lastActed_ GUARDED_BY(replayMu_);
};

}  // namespace morvalin::worker
