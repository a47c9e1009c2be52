// The worker loop, the commands held for the owner's consent, the owner's
// pause and resume, and GPU state changes.
#include "worker/worker.h"

#include "base/threadname.h"
#include "log/logger.h"

namespace morvalin::worker {

Worker::Worker(Deps deps, Options opts)
    : s_(std::move(deps), std::move(opts)),
      files_(s_),
      updates_(s_),
      engines_(s_, files_),
      reconciler_(s_, files_, engines_),
      provisioning_(s_, files_, engines_, updates_),
      units_(s_) {}

Worker::~Worker() { s_.tasks.JoinAll(); }

void Worker::SetAssignedRoleCallback(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(s_.wiringMu);
    s_.onAssignedRole = std::move(fn);
}

void Worker::SetRestartAllEngines(std::function<base::Status()> fn) {
    std::lock_guard lk(s_.wiringMu);
    s_.restartAllEngines = std::move(fn);
}

void Worker::SetRestartEngine(EngineStarter fn) {
    std::lock_guard lk(s_.wiringMu);
    s_.restartEngine = std::move(fn);
}

void Worker::SetRestartFnForTest(std::function<void()> fn) {
    std::lock_guard lk(s_.wiringMu);
    s_.d.restartFn = std::move(fn);
}

// ---- the loop ---------------------------------------------------------------------

void Worker::Run(const base::Context& ctx) {
    {
        std::lock_guard lk(s_.wiringMu);
        s_.runCtx = ctx;
    }
    base::NameThread("worker-loop");
    s_.SetStatus("starting");
    s_.d.conn->SetWorkerStateGetter([this] { return std::optional<protocol::WorkerState>(s_.buildWorkerState()); });
    log::Info().Msg("worker processing loop started");
    // The reconciler keeps the running engines in line with the desired ones.
    s_.tasks.Start([this, ctx] { reconciler_.Run(ctx); });

    // Without a monitor no state change ever arrives.
    base::Chan<gpu::StateChange> noMonitor(1);
    auto& gpuCh = s_.d.monitor ? s_.d.monitor->StateChangeCh : noMonitor;
    auto& c = *s_.d.conn;

    // Sources are taken in no particular order; units and reports run on this
    // task, so nothing else is served while one runs. Transcriptions and the
    // commands run on tasks of their own.
    using namespace protocol;
    for (;;) {
        int taken = base::Select(
            ctx, base::Case(c.WorkUnitCh, [&](WorkUnit u) { units_.processWorkUnit(ctx, u); }),
            base::Case(c.EmbeddingRequestCh, [&](EmbeddingRequest r) { units_.processEmbedding(ctx, r); }),
            base::Case(c.TranscriptionRequestCh, [&](TranscriptionRequest r) { onTranscription(ctx, std::move(r)); }),
            base::Case(c.RequestEngineReportCh, [&](connection::Notice) { s_.sendEngineReport(); }),
            base::Case(c.RequestWorkerStateCh, [&](connection::Notice) { s_.sendWorkerState(""); }),
            base::Case(c.BinaryUpdateCh, [&](BinaryUpdate u) { onBinaryUpdate(std::move(u)); }),
            base::Case(c.BackendUpdateCh, [&](BackendUpdate u) { onBackendUpdate(std::move(u)); }),
            base::Case(c.EngineUpdateCh, [&](EngineUpdate u) { onEngineUpdate(std::move(u)); }),
            base::Case(c.SyncResponseCh, [&](SyncResponse r) { onSyncResponse(std::move(r)); }),
            base::Case(c.ModelUpdateCh, [&](ModelUpdate u) { onModelUpdate(std::move(u)); }),
            base::Case(c.StartEnginesCh, [&](StartEngines cmd) { onStartEngines(std::move(cmd)); }),
            base::Case(c.StopRoleCh, [&](StopRole cmd) { onStopRole(std::move(cmd)); }),
            base::Case(c.RoleModelUpdateCh, [&](RoleModelUpdate upd) { onRoleModelUpdate(std::move(upd)); }),
            base::Case(consentGiven_, [&](bool) { runHeldForConsent(); }),
            base::Case(gpuCh, [&](gpu::StateChange ch) { handleGPUStateChange(ch); }));
        if (taken < 0) {
            log::Info().Msg("worker processing loop stopped");
            return;
        }
        s_.tasks.Reap();
    }
}

// ---- the loop's cases -------------------------------------------------------------------

void Worker::onTranscription(const base::Context& ctx, protocol::TranscriptionRequest r) {
    s_.tasks.Start([this, ctx, r = std::move(r)] { units_.processTranscription(ctx, r); });
}

void Worker::onBinaryUpdate(protocol::BinaryUpdate u) {
    holdOrRun("binary_update", [this, u = std::move(u)] { updates_.handleBinaryUpdate(u); });
}

void Worker::onBackendUpdate(protocol::BackendUpdate u) {
    holdOrRun("backend_update", [this, u = std::move(u)] { updates_.handleBackendUpdate(u); });
}

void Worker::onEngineUpdate(protocol::EngineUpdate u) {
    holdOrRun("engine_update", [this, u = std::move(u)] {
        auto cmdCtx = s_.startDownload(Slot::EngineBuild);
        s_.tasks.Start([this, cmdCtx, u] { updates_.handleEngineUpdate(cmdCtx, u); });
    });
}

void Worker::onSyncResponse(protocol::SyncResponse r) {
    holdOrRun("sync_response", [this, r = std::move(r)] {
        auto cmdCtx = s_.startDownload(Slot::SyncResp);
        s_.tasks.Start([this, cmdCtx, r] { provisioning_.handleSyncResponse(cmdCtx, r); });
    });
}

void Worker::onModelUpdate(protocol::ModelUpdate u) {
    holdOrRun("model_update", [this, u = std::move(u)] { provisioning_.handleModelUpdate(u); });
}

void Worker::onStartEngines(protocol::StartEngines cmd) {
    holdOrRun("start_engines", [this, cmd = std::move(cmd)] {
        auto cmdCtx = s_.startDownload(Slot::SyncResp);
        s_.tasks.Start([this, cmdCtx, cmd] { engines_.handleStartEngines(cmdCtx, cmd); });
    });
}

void Worker::onStopRole(protocol::StopRole cmd) {
    s_.tasks.Start([this, cmd = std::move(cmd)] { engines_.handleStopRole(cmd); });
}

void Worker::onRoleModelUpdate(protocol::RoleModelUpdate upd) {
    holdOrRun("role_model_update", [this, upd = std::move(upd)] {
        auto cmdCtx = s_.startDownload(Slot::SyncResp);
        s_.tasks.Start([this, cmdCtx, upd] { engines_.handleRoleModelUpdate(cmdCtx, upd); });
    });
}

// ---- consent ------------------------------------------------------------------------

void Worker::ConsentGiven() { (void)consentGiven_.TrySend(true); }

void Worker::holdOrRun(const std::string& kind, std::function<void()> act) {
    if (!s_.consentRevoked()) return act();
    log::Info().Str("command", kind).Msg("command held until the owner consents");
    heldForConsent_[kind] = std::move(act);
}

void Worker::runHeldForConsent() {
    if (s_.consentRevoked() || heldForConsent_.empty()) return;
    auto held = std::move(heldForConsent_);
    heldForConsent_.clear();
    // The engine build before the models and engines that run on it; the
    // client's own update last.
    for (const char* kind : {"engine_update", "backend_update", "sync_response", "start_engines", "role_model_update",
                             "model_update", "binary_update"}) {
        auto it = held.find(kind);
        if (it == held.end()) continue;
        log::Info().Str("command", kind).Msg("consent given — carrying out the held command");
        it->second();
    }
}

// ---- pause and resume ------------------------------------------------------------------

void Worker::reportPauseStatus(const std::string& status) {
    {
        std::lock_guard lk(s_.statusMu);
        // Told already, and nothing else was reported since.
        if (s_.pauseReported == status && s_.currentStatus == status) return;
        s_.pauseReported = status;
    }
    s_.sendWorkerState(status);
}

void Worker::SetPaused(bool paused) {
    s_.d.pause->SetPaused(paused);
    reportPauseStatus(paused ? "paused" : "available");
}

void Worker::ResumeEngines() {
    auto* mgr = s_.engines.load();
    // The engines the pause stopped start again once it is lifted, which
    // may take a moment to begin: a unit arriving before they answer is
    // turned away as the resume's, so the flag goes up before the pause
    // comes down.
    const bool restarting = mgr && s_.d.llm && (mgr->HasDeferredStarts() || !mgr->RunningInstances().empty());
    if (restarting) s_.resuming.store(true);
    s_.d.pause->SetPaused(false);
    if (restarting) {
        reportPauseStatus("starting");
        engines_.waitForEngineReady(s_.RunCtx());
        s_.resuming.store(false);
    }
    if (!s_.d.pause->IsPaused()) reportPauseStatus("available");
}

// ---- GPU state changes ------------------------------------------------------------------

void Worker::handleGPUStateChange(gpu::StateChange change) {
    log::Info().Str("from", gpu::StateString(change.From)).Str("to", gpu::StateString(change.To)).Msg("GPU state change");
    // While the owner's own load has the GPU, no engine starts; what was
    // asked for meanwhile starts once the GPU is free again.
    if (auto* mgr = s_.engines.load()) mgr->SetHold("gpu_busy", change.To == gpu::State::Busy);
    s_.sendWorkerState(gpu::StateString(change.To));
}

}  // namespace morvalin::worker
