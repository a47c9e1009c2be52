// The worker's shared state: its tasks, status, gates, wiring, cancellation
// slots and the record of pushes acted on.
#include "worker/shared.h"

#include "build_info.h"
#include "log/logger.h"

namespace morvalin::worker {

Shared::Shared(Deps deps, Options o) : d(std::move(deps)), opts(std::move(o)), engines(d.engines) {
    if (opts.binaryVersion.empty()) opts.binaryVersion = MORVALIN_VERSION;
    devHashCache.store(d.devHashCache);
    roleAssignmentPath = d.roleAssignmentPath;
}

// ---- status and gates ---------------------------------------------------------------

std::string Shared::CurrentStatus() const {
    std::lock_guard lk(statusMu);
    return currentStatus;
}

void Shared::SetStatus(const std::string& status) {
    std::lock_guard lk(statusMu);
    currentStatus = status;
}

void Shared::report(const base::Error& err) {
    if (d.reporter) d.reporter->Report(err);
}

void Shared::setUpdating(bool on) {
    if (d.updatingState) d.updatingState->SetUpdating(on);
}

bool Shared::paused() const { return d.pause && d.pause->IsPaused(); }
bool Shared::consentRevoked() const { return d.consent && !d.consent->IsAccepted(); }
bool Shared::gpuBusy() const { return d.monitor && d.monitor->GetState() == gpu::State::Busy; }

bool Shared::enginesHeld() const {
    auto* mgr = engines.load();
    return mgr && !mgr->HoldReasons().empty();
}

bool Shared::canStartEngines() const {
    std::lock_guard lk(wiringMu);
    return bool(restartEngine);
}

// ---- wiring ---------------------------------------------------------------------------

base::Context Shared::RunCtx() const {
    std::lock_guard lk(wiringMu);
    return runCtx ? *runCtx : base::Context::Background();
}

EngineStarter Shared::RestartEngine() const {
    std::lock_guard lk(wiringMu);
    return restartEngine;
}

std::function<void(const std::string&)> Shared::OnAssignedRole() const {
    std::lock_guard lk(wiringMu);
    return onAssignedRole;
}

std::string Shared::Role() const {
    std::lock_guard lk(wiringMu);
    return d.role;
}

EngineStarter Shared::RecordLaunch(const std::string& path, const backend::LlamaParams& params) {
    std::lock_guard lk(wiringMu);
    lastModelPath = path;
    lastParams = params;
    return restartEngine;
}

// ---- cancellation slots -------------------------------------------------------------

base::Context Shared::startDownload(Slot slot) {
    auto parent = RunCtx();
    std::lock_guard lk(dlMu_);
    auto& cancel = slot == Slot::SyncResp ? cancelSyncResp_ : cancelEngineBuild_;
    if (cancel) cancel();
    auto [ctx, fn] = base::WithCancel(parent);
    cancel = fn;
    return ctx;
}

base::Context Shared::startModelDownload(const std::string& role) {
    auto parent = RunCtx();
    std::lock_guard lk(dlMu_);
    auto& cancel = cancelModelDL_[role];
    if (cancel) cancel();
    auto [ctx, fn] = base::WithCancel(parent);
    cancel = fn;
    return ctx;
}

// ---- replays --------------------------------------------------------------------------

bool Shared::replayed(const std::string& kind, const std::string& push, bool resultStands) {
    std::lock_guard lk(replayMu_);
    auto& last = lastActed_[kind];
    if (resultStands && last == push) {
        log::Info().Str("type", kind).Msg(kind + ": identical to the last one acted on, and its result still stands — "
                                               "nothing changed");
        return true;
    }
    last = push;
    return false;
}

}  // namespace morvalin::worker
