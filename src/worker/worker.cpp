// The worker loop, its cancellation slots, routing, readiness waits, the
// owner's pause and resume, and GPU state changes.
#include "worker/worker.h"

#include "base/threadname.h"
#include "build_info.h"
#include "log/logger.h"
#include "worker/helpers.h"

namespace morvalin::worker {

Worker::Worker(Deps deps, Options opts) : d_(std::move(deps)), opts_(std::move(opts)), backendMgr_(d_.backendMgr) {
    if (opts_.binaryVersion.empty()) opts_.binaryVersion = MORVALIN_VERSION;
    devHashCache_.store(d_.devHashCache);
    roleAssignmentPath_ = d_.roleAssignmentPath;
}

Worker::~Worker() { reapTasks(true); }

void Worker::SetAssignedRoleCallback(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(wiringMu_);
    onAssignedRole_ = std::move(fn);
}

void Worker::SetRoleAssignmentPath(std::string path) {
    std::lock_guard lk(wiringMu_);
    roleAssignmentPath_ = std::move(path);
}

void Worker::SetBackendRestart(std::function<base::Status()> fn) {
    std::lock_guard lk(wiringMu_);
    backendRestart_ = std::move(fn);
}

void Worker::SetRestartLLM(
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> fn) {
    std::lock_guard lk(wiringMu_);
    restartLLM_ = std::move(fn);
}

void Worker::SetRestartFn(std::function<void()> fn) {
    std::lock_guard lk(wiringMu_);
    d_.restartFn = std::move(fn);
}

base::Context Worker::runCtx() const {
    std::lock_guard lk(wiringMu_);
    return runCtx_ ? *runCtx_ : base::Context::Background();
}

std::string Worker::CurrentStatus() const {
    std::lock_guard lk(statusMu_);
    return currentStatus_;
}

// ---- the loop ---------------------------------------------------------------------

void Worker::Run(const base::Context& ctx) {
    {
        std::lock_guard lk(wiringMu_);
        runCtx_ = ctx;
    }
    base::NameThread("worker-loop");
    {
        std::lock_guard lk(statusMu_);
        currentStatus_ = "starting";
    }
    d_.conn->SetWorkerStateGetter([this] { return std::optional<protocol::WorkerState>(buildWorkerState()); });
    log::Info().Msg("worker processing loop started");
    // The reconciler keeps the running engines in line with the desired ones.
    startTask([this, ctx] { reconcileEngines(ctx); });

    // Without a monitor no state change ever arrives.
    base::Chan<gpu::StateChange> noMonitor(1);
    auto& gpuCh = d_.monitor ? d_.monitor->StateChangeCh : noMonitor;
    auto& c = *d_.conn;

    // Sources are taken in no particular order; units and reports run on this
    // task, so nothing else is served while one runs. Transcriptions run on
    // tasks of their own.
    for (;;) {
        int taken = base::Select(
            ctx, base::Case(c.WorkUnitCh, [&](protocol::WorkUnit u) { processWorkUnit(ctx, u); }),
            base::Case(c.EmbeddingRequestCh, [&](protocol::EmbeddingRequest r) { processEmbedding(ctx, r); }),
            base::Case(c.TranscriptionRequestCh,
                       [&](protocol::TranscriptionRequest r) {
                           startTask([this, ctx, r = std::move(r)] { processTranscription(ctx, r); });
                       }),
            base::Case(c.RequestEngineReportCh, [&](connection::Notice) { sendEngineReport(); }),
            base::Case(c.RequestWorkerStateCh, [&](connection::Notice) { sendWorkerState(""); }),
            base::Case(c.BinaryUpdateCh,
                       [&](protocol::BinaryUpdate u) {
                           holdOrRun("binary_update", [this, u = std::move(u)] { handleBinaryUpdate(u); });
                       }),
            base::Case(c.BackendUpdateCh,
                       [&](protocol::BackendUpdate u) {
                           holdOrRun("backend_update", [this, u = std::move(u)] { handleBackendUpdate(u); });
                       }),
            base::Case(c.EngineUpdateCh,
                       [&](protocol::EngineUpdate u) {
                           holdOrRun("engine_update", [this, u = std::move(u)] {
                               auto cmdCtx = startDownload(Slot::BackendDL);
                               startTask([this, cmdCtx, u] { handleEngineUpdate(cmdCtx, u); });
                           });
                       }),
            base::Case(c.SyncResponseCh,
                       [&](protocol::SyncResponse r) {
                           holdOrRun("sync_response", [this, r = std::move(r)] {
                               auto cmdCtx = startDownload(Slot::SyncResp);
                               startTask([this, cmdCtx, r] { handleSyncResponse(cmdCtx, r); });
                           });
                       }),
            base::Case(c.ModelUpdateCh,
                       [&](protocol::ModelUpdate u) {
                           holdOrRun("model_update", [this, u = std::move(u)] { handleModelUpdate(u); });
                       }),
            base::Case(c.StartEnginesCh,
                       [&](protocol::StartEngines cmd) {
                           holdOrRun("start_engines", [this, cmd = std::move(cmd)] {
                               auto cmdCtx = startDownload(Slot::SyncResp);
                               startTask([this, cmdCtx, cmd] { handleStartEngines(cmdCtx, cmd); });
                           });
                       }),
            base::Case(c.StopRoleCh,
                       [&](protocol::StopRole cmd) { startTask([this, cmd = std::move(cmd)] { handleStopRole(cmd); }); }),
            base::Case(c.RoleModelUpdateCh,
                       [&](protocol::RoleModelUpdate upd) {
                           holdOrRun("role_model_update", [this, upd = std::move(upd)] {
                               auto cmdCtx = startDownload(Slot::SyncResp);
                               startTask([this, cmdCtx, upd] { handleRoleModelUpdate(cmdCtx, upd); });
                           });
                       }),
            base::Case(consentGiven_, [&](bool) { runHeldForConsent(); }),
            base::Case(gpuCh, [&](gpu::StateChange ch) { handleGPUStateChange(ch); }));
        if (taken < 0) {
            log::Info().Msg("worker processing loop stopped");
            return;
        }
        reapTasks(false);
    }
}

// ---- consent ------------------------------------------------------------------------

void Worker::ConsentGiven() { (void)consentGiven_.TrySend(true); }

void Worker::holdOrRun(const std::string& kind, std::function<void()> act) {
    if (!consentRevoked()) return act();
    log::Info().Str("command", kind).Msg("command held until the owner consents");
    heldForConsent_[kind] = std::move(act);
}

void Worker::runHeldForConsent() {
    if (consentRevoked() || heldForConsent_.empty()) return;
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

// ---- tasks ------------------------------------------------------------------------

void Worker::startTask(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
        fn();
        done->store(true);
    });
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(Task{done, std::move(t)});
}

void Worker::reapTasks(bool all) {
    std::vector<Task> finished;
    {
        std::lock_guard lk(tasksMu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished) t.thread.join();
}

// ---- cancellation slots -------------------------------------------------------------

base::Context Worker::startDownload(Slot slot) {
    auto parent = runCtx();
    std::lock_guard lk(dlMu_);
    auto& cancel = slot == Slot::SyncResp ? cancelSyncResp_ : cancelBackendDL_;
    if (cancel) cancel();
    auto [ctx, fn] = base::WithCancel(parent);
    cancel = fn;
    return ctx;
}

base::Context Worker::startModelDownload(const std::string& role) {
    auto parent = runCtx();
    std::lock_guard lk(dlMu_);
    auto& cancel = cancelModelDL_[role];
    if (cancel) cancel();
    auto [ctx, fn] = base::WithCancel(parent);
    cancel = fn;
    return ctx;
}

// ---- routing and readiness -----------------------------------------------------------

base::Status Worker::routeToRole(const std::string& role) {
    auto* mgr = backendMgr_.load();
    if (role.empty() || !mgr) return base::Ok();
    auto url = mgr->URLForRole(role);
    if (!url) return base::Fail("no running instance for role " + base::Quote(ShownName(role)));
    d_.llm->SetBaseURL(*url);
    std::lock_guard lk(statusMu_);
    routedRole_ = role;
    return base::Ok();
}

bool Worker::waitForLLMReady(const base::Context& ctx, const std::string& role) {
    log::Info().Msg("sync: waiting for llama-server to finish loading model");
    auto* mgr = role.empty() ? nullptr : backendMgr_.load();
    // The engine being waited for is the one running now; should it exit (or
    // be replaced) meanwhile, nothing is loading any more.
    auto currentPID = [&]() -> std::optional<int> {
        for (const auto& inst : mgr->RunningInstances())
            if (inst.Role == role) return inst.PID;
        return std::nullopt;
    };
    std::optional<int> pid = mgr ? currentPID() : std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + opts_.readyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ctx.Done()) return false;
        if (mgr && (!pid || currentPID() != pid)) {
            log::Warn().Str("role", role).Msg("sync: llama-server exited before it was ready");
            return false;
        }
        if (mgr ? probeRoleHealth(ctx, role) : bool(d_.llm->Health(ctx))) {
            log::Info().Msg("sync: llama-server ready");
            return true;
        }
        if (!ctx.SleepFor(opts_.readyPoll)) return false;
    }
    log::Warn().Dur("waited", opts_.readyLimit).Msg("sync: llama-server did not become ready in time — reporting available anyway");
    return true;
}

// ---- pause and resume ------------------------------------------------------------------

void Worker::reportPauseStatus(const std::string& status) {
    {
        std::lock_guard lk(statusMu_);
        // Told already, and nothing else was reported since.
        if (pauseReported_ == status && currentStatus_ == status) return;
        pauseReported_ = status;
    }
    sendWorkerState(status);
}

void Worker::SetPaused(bool paused) {
    d_.pause->SetPaused(paused);
    reportPauseStatus(paused ? "paused" : "available");
}

void Worker::ResumeEngines() {
    auto* mgr = backendMgr_.load();
    // The engines the pause stopped start again once it is lifted, which
    // may take a moment to begin: a unit arriving before they answer is
    // turned away as the resume's, so the flag goes up before the pause
    // comes down.
    const bool restarting = mgr && d_.llm && (mgr->HasDeferredStarts() || !mgr->RunningInstances().empty());
    if (restarting) resuming_.store(true);
    d_.pause->SetPaused(false);
    if (restarting) {
        reportPauseStatus("starting");
        waitForLLMReady(runCtx());
        resuming_.store(false);
    }
    if (!d_.pause->IsPaused()) reportPauseStatus("available");
}

// ---- GPU state changes ------------------------------------------------------------------

void Worker::handleGPUStateChange(gpu::StateChange change) {
    log::Info().Str("from", gpu::StateString(change.From)).Str("to", gpu::StateString(change.To)).Msg("GPU state change");
    // While the owner's own load has the GPU, no engine starts; what was
    // asked for meanwhile starts once the GPU is free again.
    if (auto* mgr = backendMgr_.load()) mgr->SetHold("gpu_busy", change.To == gpu::State::Busy);
    sendWorkerState(gpu::StateString(change.To));
}

}  // namespace morvalin::worker
