#pragma once
// What the worker's components are built from: the collaborators fixed at
// construction and the waits and limits (shortened by tests).
#include <chrono>
#include <functional>
#include <string>

#include "connection/connection.h"
#include "gpu/monitor.h"
#include "hw/report.h"
#include "identity/identity.h"
#include "llm/client.h"
#include "state/roles.h"
#include "worker/roles.h"
#include "workerstate/workerstate.h"

namespace morvalin::worker {

// Deps are the collaborators fixed at construction. Pointers marked optional
// may be null.
struct Deps {
    connection::Connection* conn = nullptr;
    llm::Client* llm = nullptr;
    const identity::Identity* id = nullptr;
    gpu::Monitor* monitor = nullptr;
    state::UnitCounter* counter = nullptr;
    state::ProcessingTracker* processing = nullptr;
    state::PauseChecker* pause = nullptr;
    state::UpdatingTracker* updatingState = nullptr;  // optional
    state::TransferTracker* transfers = nullptr;      // optional: model downloads as they arrive
    ErrorReporter* reporter = nullptr;                // optional
    ConsentChecker* consent = nullptr;                // optional: absent means accepted
    EngineManager* engines = nullptr;                 // optional; also SetEngineManager
    const hw::Hardware* hw = nullptr;                 // optional
    workerstate::Store* stateStore = nullptr;         // optional
    BinaryUpdater* updater = nullptr;                 // optional
    std::string role;
    std::string modelsDir;
    std::string managerHTTPURL;
    std::string workerKey;
    std::string roleAssignmentPath;
    // The list of model files this worker downloaded itself; clean-up deletes
    // nothing that is not on it (and nothing at all without it).
    std::string downloadManifestPath;
    bool devHashCache = false;
    std::function<void()> restartFn;
};

// Options are the waits and limits, shortened by tests.
struct Options {
    std::chrono::nanoseconds baselineWait = std::chrono::seconds(15);
    std::chrono::nanoseconds readyLimit = std::chrono::seconds(900);
    std::chrono::nanoseconds readyPoll = std::chrono::seconds(3);
    std::chrono::milliseconds slotsTimeout = std::chrono::seconds(3);
    std::string binaryVersion;  // the build's version when empty
    std::string procRoot = "/proc";
    // Model downloads: one attempt is cut after attemptLimit; pauses between
    // attempts start at firstPause and double up to maxPause.
    std::chrono::nanoseconds modelAttemptLimit = std::chrono::seconds(600);
    std::chrono::nanoseconds modelFirstPause = std::chrono::seconds(2);
    std::chrono::nanoseconds modelMaxPause = std::chrono::seconds(6);
    // Sync response: the pause between two secondary engines' provisioning.
    std::chrono::nanoseconds secondaryPause = std::chrono::seconds(15);
    // Engine commands and reconciliation: the reconcile tick, the pause
    // between two reconciler starts of one role, the age at which an engine
    // counts as settled, its health probe's limit, the drain limit and poll
    // of a graceful stop, the wait for VRAM after stopping engines and the
    // pause before a secondary engine that follows a started one (start-up
    // takes it from MORVALIN_SECONDARY_ENGINE_PAUSE).
    std::chrono::nanoseconds reconcileInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds reconcileStartPause = std::chrono::seconds(30);
    std::chrono::nanoseconds engineSettleAge = std::chrono::seconds(120);
    std::chrono::milliseconds healthProbeTimeout = std::chrono::seconds(2);
    std::chrono::nanoseconds drainLimit = std::chrono::seconds(300);
    std::chrono::nanoseconds drainPoll = std::chrono::seconds(2);
    std::chrono::nanoseconds vramReclaimWait = std::chrono::seconds(8);
    std::chrono::nanoseconds engineSecondaryPause = std::chrono::seconds(15);
};

}  // namespace morvalin::worker
