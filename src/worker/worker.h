#pragma once
// Worker is the front that start-up wires: it owns the components (the model
// files, the unit runner, the engine commands and the reconciler,
// provisioning, the build updates) and runs the one loop that takes work
// units, embedding and transcription requests, report requests, the
// manager's commands and the GPU monitor's state changes. It also holds the
// commands that wait for the owner's consent, and carries out the owner's
// pause and resume.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "backend/llama_params.h"
#include "base/context.h"
#include "base/error.h"
#include "gpu/monitor.h"
#include "protocol/messages.h"
#include "worker/deps.h"
#include "worker/engines.h"
#include "worker/modelfiles.h"
#include "worker/provisioning.h"
#include "worker/reconciler.h"
#include "worker/shared.h"
#include "worker/units.h"
#include "worker/updates.h"

namespace morvalin::worker {

class Worker {
public:
    explicit Worker(Deps deps, Options opts = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Run serves the queues until ctx ends.
    void Run(const base::Context& ctx);

    // ConsentGiven: the owner has consented. The commands that download or
    // start something (engine builds, models, engines, the client's own
    // update) wait for that; the latest of each kind received meanwhile is
    // carried out now.
    void ConsentGiven();

    // The owner's pause from the dashboard (engines are paused by the caller).
    void SetPaused(bool paused);
    // ResumeEngines clears the pause and, with engines running, reports
    // "starting" until the engine answers its health check.
    void ResumeEngines();

    // Wiring done by start-up.
    void SetAssignedRoleCallback(std::function<void(const std::string&)> fn);
    void SetAvailableVRAMMB(int64_t mb) { s_.availableVRAMMB.store(mb); }
    void SetEngineManager(EngineManager* m) { s_.engines.store(m); }
    // SetRestartAllEngines: what restarts every engine on a new build.
    void SetRestartAllEngines(std::function<base::Status()> fn);
    void SetRestartEngine(EngineStarter fn);

    // sendWorkerState reports status (the current one when empty).
    void sendWorkerState(const std::string& status) { s_.sendWorkerState(status); }
    // fetchEngineSlots is (busy, total) from the engine's /slots; (0, 0) on
    // any failure.
    std::pair<int64_t, int64_t> fetchEngineSlots(int64_t port) const {
        return FetchEngineSlots(port, s_.opts.slotsTimeout);
    }

    // RoutedRole is the role whose engine the last routed chat unit went to.
    std::string RoutedRole() const { return units_.RoutedRole(); }

    // ---- for tests only: the components and their shared state ----
    Shared& SharedForTest() { return s_; }
    void SetRestartFnForTest(std::function<void()> fn);
    ModelFiles& FilesForTest() { return files_; }
    UnitRunner& UnitsForTest() { return units_; }
    EngineCommands& EnginesForTest() { return engines_; }
    Reconciler& ReconcilerForTest() { return reconciler_; }
    Provisioning& ProvisioningForTest() { return provisioning_; }
    Updates& UpdatesForTest() { return updates_; }

private:
    // One case of the loop each.
    void onTranscription(const base::Context& ctx, protocol::TranscriptionRequest r);
    void onBinaryUpdate(protocol::BinaryUpdate u);
    void onBackendUpdate(protocol::BackendUpdate u);
    void onEngineUpdate(protocol::EngineUpdate u);
    void onSyncResponse(protocol::SyncResponse r);
    void onModelUpdate(protocol::ModelUpdate u);
    void onStartEngines(protocol::StartEngines cmd);
    void onStopRole(protocol::StopRole cmd);
    void onRoleModelUpdate(protocol::RoleModelUpdate upd);
    void handleGPUStateChange(gpu::StateChange change);

    // Consent: the commands held until then (the loop's own, by kind, the
    // latest of each).
    void holdOrRun(const std::string& kind, std::function<void()> act);
    void runHeldForConsent();
    void reportPauseStatus(const std::string& status);

    Shared s_;
    ModelFiles files_;
    Updates updates_;
    EngineCommands engines_;
    Reconciler reconciler_;
    Provisioning provisioning_;
    base::Chan<bool> consentGiven_{1};  // the loop's wake-up
    std::map<std::string, std::function<void()>> heldForConsent_;  // the loop's own
    // Last: its report task is ended first, while what it uses still exists.
    UnitRunner units_;
};

}  // namespace morvalin::worker
