// The wiring phases of the start-up: the worker and its engines, the owner's
// side (dashboard, prevent-sleep, tray), the status handlers and initial
// sync, the tasks of the run, and the shutdown. See phases.h.
#include "app/phases.h"
#include "base/url.h"

extern char** environ;

namespace morvalin::app::phases {

namespace {

// engineOptions carries the owner's engine settings to the engine manager.
backend::ManagerOptions engineOptions(const config::Config& cfg) {
    backend::ManagerOptions o;
    o.requireConfinement = cfg.RequireEngineConfinement;
    o.allowedOrigins = cfg.AllowedDownloadOrigins;
    o.extractRaised = static_cast<uint64_t>(cfg.EngineExtractLimitGiB) << 30;
    std::vector<std::string> refused;
    o.engineEnv = backend::PassedVariables(cfg.EngineEnv, environ, &refused);
    for (const auto& name : refused)
        log::Warn().Str("variable", name).Msg("--engine-env: the worker's own settings never reach the engines");
    o.engineSharedDir = cfg.EngineSharedDir;
    return o;
}

// dashboardInstances lists the running engines for the dashboard, with their
// memory and slot occupancy.
std::vector<server::InstanceInfo> dashboardInstances(backend::Manager& engines, gpu::Monitor& monitor,
                                                     worker::Worker& work) {
    std::vector<server::InstanceInfo> out;
    for (const auto& inst : engines.RunningInstances()) {
        server::InstanceInfo info;
        info.Role = inst.Role;
        info.Port = inst.Port;
        info.Model = inst.Model;
        info.PID = inst.PID;
        if (inst.PID > 0) info.UsedVRAMMB = monitor.VRAMMBForPID(inst.PID);
        int64_t port = 0;
        try {
            port = std::stoll(inst.Port);
        } catch (const std::exception&) {
        }
        if (port > 0) std::tie(info.SlotsBusy, info.SlotsTotal) = work.fetchEngineSlots(port);
        // Without a per-process figure from the GPU tools, resident memory is the best estimate.
        if (info.UsedVRAMMB == 0 && inst.PID > 0) info.UsedVRAMMB = proc::ProcRSSMB(inst.PID);
        out.push_back(std::move(info));
    }
    return out;
}

// wireMetrics makes each scrape read the worker's condition (connection,
// pause reasons, engines, GPU) and serves the text at the dashboard's
// "/metrics".
void wireMetrics(Services& s, WorkerPart& w, OwnerPart& o) {
    o.gpuReading = std::make_unique<metrics::CachedGPU>([] {
        base::SystemToolRunner tools;
        return metrics::ReadGPU(tools);
    });
    metrics::Default().SetSnapshotFn([&runtime = *s.runtime, &engines = *w.engines, &gpuReading = *o.gpuReading,
                                      &pause = *o.pause] {
        metrics::Snapshot snap;
        snap.connected = runtime.Connected();
        // Each reason of the one pause is a label value of its own: the
        // owner's pause is not what the rules hold.
        const rules::Reasons reasons = pause.Current();
        snap.paused[std::string(metrics::kPauseOwner)] = reasons.owner;
        for (rules::Rule r : rules::kAllRules) snap.paused[rules::RuleName(r)] = false;
        for (const auto& [r, hold] : reasons.rules) snap.paused[rules::RuleName(r)] = true;
        snap.paused["hold_down"] = reasons.holdDownUntil.has_value();
        snap.paused[std::string(metrics::kPauseGPUBusy)] = runtime.GPUState() == gpu::State::Busy;
        // Any other reason the engines are held for is a pause reason of its own.
        for (const auto& reason : engines.HoldReasons())
            if (reason != "paused" && reason != "gpu_busy") snap.paused[reason] = true;
        for (const auto& inst : engines.RunningInstances()) snap.enginesUp.push_back(inst.Role);
        if (runtime.GPUSupported().first) snap.gpuUtilizationRatio = static_cast<double>(runtime.GPUUtilization()) / 100.0;
        snap.gpu = gpuReading.Get();
        snap.uptimeSeconds = std::chrono::duration<double>(runtime.Uptime()).count();
        return snap;
    });
    o.dashboard->SetMetricsFn([] { return metrics::Default().Render(); });
}

// sendGoodbye tells the manager that the owner uninstalls the worker. An
// unanswered request must not hold up the uninstall for good.
void sendGoodbye(const identity::Identity& ident, const std::string& goodbyeURL, const std::string& workerKey) {
    auto body = server::BuildGoodbyeBody(
        ident.Fingerprint, [&](std::string_view payload) { return ident.Sign(payload); }, base::Now());
    if (!body) {
        log::Warn().Err(body.error()).Msg("uninstall: failed to build goodbye body");
        return;
    }
    httpc::Request req;
    req.method = "POST";
    req.url = goodbyeURL;
    req.headers = {{"Content-Type", "application/json"}};
    // Like every other request to the manager, the goodbye carries the worker key.
    if (!workerKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + workerKey);
    req.body = std::move(*body);
    req.timeout = std::chrono::seconds(10);
    if (auto resp = httpc::Do(req); !resp) {
        log::Warn().Err(resp.error()).Msg("uninstall: failed to notify manager");
        return;
    }
    log::Info().Msg("uninstall: manager notified");
}

}  // namespace

// buildWorker builds the worker with its dependencies (including the restart
// after a binary update) and the engine process manager, and joins them: the
// primary role's engine becomes the inference client's target, an engine
// given up marks the worker errored, a missing model forces a re-sync.
// wireConsentGate: until the owner consents no engine starts (the starts
// asked for meanwhile are kept by the engine manager) and the worker holds
// the commands that download or install; consent releases both, and the
// preferences the owner set before (the set-up page's nickname) reach the
// manager.
void wireConsentGate(Services& s, worker::Worker& work, backend::Manager& engines) {
    engines.SetHold("consent_needed", !s.consentMgr->IsAccepted());
    s.consentMgr->SetOnChange([&work, &engines, &prefs = *s.prefs](bool accepted) {
        engines.SetHold("consent_needed", !accepted);
        if (!accepted) return;
        work.ConsentGiven();
        if (auto st = prefs.SyncWithManager(); !st) log::Warn().Err(st.error()).Msg("config sync failed");
    });
}

namespace {

// workerDeps is what the worker is given: the components it drives and
// the roles that stand for the others.
worker::Deps workerDeps(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w,
                        const std::string& modelsDir) {
    worker::Deps wd;
    wd.conn = s.conn.get();
    wd.llm = s.inference.get();
    wd.id = &local.ident;
    wd.monitor = s.monitor.get();
    wd.counter = s.runtime.get();
    wd.processing = s.runtime.get();
    wd.pause = s.runtime.get();
    wd.updatingState = s.runtime.get();
    wd.transfers = s.runtime.get();
    wd.reporter = w.reporterRole.get();
    wd.consent = w.consentRole.get();
    wd.hw = &s.Hardware();
    wd.stateStore = local.store.get();
    wd.role = cfg.Role;
    wd.modelsDir = modelsDir;
    wd.managerHTTPURL = s.managerHTTPURL;
    wd.workerKey = cfg.WorkerKey;
    wd.roleAssignmentPath = base::Join(cfg.DataDir, "role-assignment.json");
    wd.downloadManifestPath = base::Join(cfg.DataDir, "downloaded-models.json");
    wd.devHashCache = cfg.DevHashCache;
    wd.updater = w.updaterRole.get();
    wd.restartFn = [&cfg, &local, &w] {
        log::Info().Msg("restarting after binary update");
        local.store->Close();
        log::markCleanExit(cfg.DataDir);
        restartForUpdate(w.exePath, w.allArgs);
    };
    return wd;
}

}  // namespace

std::unique_ptr<WorkerPart> buildWorker(const config::Config& cfg, LocalState& local, Services& s, int argc,
                                        char** argv) {
    auto w = std::make_unique<WorkerPart>();
    // Worker.
    std::string modelsDir = base::Dir(cfg.ModelFile);
    if (cfg.ModelFile.empty() || modelsDir == ".") {
        modelsDir = base::Join(cfg.DataDir, "models");
        if (!base::MkdirAll(modelsDir, 0755)) log::Warn().Str("dir", modelsDir).Msg("failed to create models directory");
    }
    w->exePath = execPath(argc > 0 ? argv[0] : "morvalin-client");
    w->allArgs = std::vector<std::string>(argv, argv + argc);
    w->consentRole = std::make_unique<ConsentRole>(*s.consentMgr);
    w->reporterRole = std::make_unique<ReporterRole>(*s.reporter);
    updater::Options updates;
    updates.allowedOrigins = cfg.AllowedDownloadOrigins;
    w->selfUpdater = std::make_unique<updater::Updater>(cfg.WorkerKey, s.managerHTTPURL, updates);
    w->updaterRole = std::make_unique<UpdaterRole>(*w->selfUpdater);
    worker::Options wopts;
    wopts.reconcileInterval = cfg.ReconcileInterval;
    wopts.engineSecondaryPause = cfg.SecondaryEnginePause;
    w->work = std::make_unique<worker::Worker>(workerDeps(cfg, local, s, *w, modelsDir), wopts);
    worker::Worker& work = *w->work;

    // Engine process manager.
    w->engines = std::make_unique<backend::Manager>(cfg.WorkerKey, s.managerHTTPURL, cfg.DataDir, engineOptions(cfg));
    backend::Manager& engines = *w->engines;
    engines.SetReporter(s.reporter.get());
    engines.SetDeviceEnv(gpus::DeviceEnv(s.lending->List()));
    engines.SetOnTransfer([&runtime = *s.runtime](const std::string& what, int64_t bytes, bool installing) {
        runtime.SetTransfer(what, bytes, installing);
    });
    s.conn->SetBackendHash(engines.CurrentHash());
    // The installed build carries the version it was pushed as: a kill between
    // its install and the state's save must not leave the other one reported.
    if (auto v = engines.InstalledVersion(); !v.empty() && v != local.store->Get().BackendVersion) {
        log::Info().Str("version", v).Str("recorded", local.store->Get().BackendVersion).Msg(
            "engine build version taken from the installed build");
        local.store->SetBackendVersion(v);
    }
    s.conn->SetBackendVersion(local.store->Get().BackendVersion);
    RoleCell& assignedRole = w->assignedRole;
    llm::Client& inference = *s.inference;
    connection::Connection& conn = *s.conn;
    work.SetAssignedRoleCallback([&assignedRole](const std::string& role) { assignedRole.Set(role); });
    // The client follows the engine it points at (the last routed unit's,
    // else the assigned role's) to the port it starts on again.
    engines.SetOnRoleStarted([&assignedRole, &inference, &work](const std::string& role, const std::string& port) {
        const std::string routed = work.RoutedRole();
        if (role == (routed.empty() ? assignedRole.Get() : routed)) inference.SetBaseURL("http://localhost:" + port);
    });
    // An engine that keeps failing at start is given up until the next sync
    // or engine build; the manager hears "errored", the owner the reason
    // (the crash report carries the engine's own error line to the dashboard).
    engines.SetOnRoleGaveUp([&assignedRole, &work](const std::string& role, const std::string&) {
        if (role == assignedRole.Get()) work.sendWorkerState("errored");
    });
    engines.SetOnRoleCrashAborted([&conn](const std::string& role) {
        log::Warn().Str("role", role).Msg("model file missing — dropping connection to trigger re-sync");
        (void)conn.Close();
    });
    w->engineRole = std::make_unique<worker::BackendEngines>(engines);
    work.SetEngineManager(w->engineRole.get());
    wireConsentGate(s, work, engines);
    work.SetRestartAllEngines([&engines] { return engines.RestartAll(); });
    work.SetRestartEngine([&engines, &cfg](const std::string& role, const std::string& path,
                                        const backend::LlamaParams& params) -> base::Status {
        auto started = engines.StartRole(role, portForRole(role, llamaPortFrom(cfg.LLMURL)), path, params);
        if (!started) return base::Fail(started.error());
        return base::Ok();
    });
    return w;
}

// pinManagerKey gives the connection the manager key pinned on an earlier
// first contact.
void pinManagerKey(const LocalState& local, Services& s) {
    if (!local.persisted.ManagerPublicKey.empty()) s.conn->SetManagerPublicKey(local.persisted.ManagerPublicKey);
}




// buildDashboard builds the dashboard server on the chosen address with its
// callbacks: engines, settings, pause.
std::unique_ptr<OwnerPart> buildDashboard(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w,
                                          const Basics& basics) {
    auto o = std::make_unique<OwnerPart>();
    connection::Connection& conn = *s.conn;
    gpu::Monitor& monitor = *s.monitor;
    backend::Manager& engines = *w.engines;
    worker::Worker& work = *w.work;
    workerstate::Store& store = *local.store;

    // Pause control: engines first, then the worker, which reports its state.
    OwnerPart* op = o.get();
    o->pauseControl = [&engines, &work, op](bool paused) {
        if (paused) {
            engines.PauseAll();
            work.SetPaused(true);
        } else {
            engines.ResumeAll();
            // ResumeEngines waits for the engines to become ready; it clears
            // the paused flag, which a pause meanwhile must find set again.
            if (!base::Pool::Default().Post([&work, op] {
                    if (!op->pause->Paused()) work.ResumeEngines();
                    op->pause->Reassert();
                }))
                log::Warn().Msg("resume: no task available to wait for the engines");
        }
    };
    // The owner's pause and the rules' share one pause: the engines follow it.
    o->pause = std::make_unique<rules::Pause>([&runtime = *s.runtime](bool paused) { runtime.SetPaused(paused); },
                                              o->pauseControl);
    o->ownerPause = [op](bool paused) {
        op->pause->SetOwner(paused);
        op->pause->Settle();
    };

    // Dashboard server on the chosen address.
    o->dashboardAddr = selectDashboardAddr(cfg.DashboardAddr);
    o->dashboardStatus = std::make_unique<OwnerPauseStatus>(*s.statusProvider, *o->pause);
    // The dashboard shows the inventory taken at start-up: taking
    // another runs every hardware tool again.
    server::Options dashOpts;
    dashOpts.hwInfo = local.inventory;
    dashOpts.unifiedReservePct = cfg.UnifiedVRAMReservePct;
    o->dashboard = std::make_unique<server::Server>(o->dashboardAddr, *o->dashboardStatus, *s.consentMgr, *s.prefs,
                                                    s.brandingMgr.get(), s.autostartMgr.get(), basics.logBuffer,
                                                    basics.logFile.logPath, cfg.DataDir, std::move(dashOpts));
    server::Server& dashboard = *o->dashboard;
    dashboard.SetManagerURL(cfg.ManagerURL);
    dashboard.SetLLMInstancesFn([&engines, &monitor, &work] { return dashboardInstances(engines, monitor, work); });
    dashboard.SetEnginesHeldFn([&engines] { return engines.HoldReasons(); });
    dashboard.SetEngineConfinementFn([&engines, required = cfg.RequireEngineConfinement] {
        const auto c = engines.EngineConfinement();
        return nlohmann::ordered_json{{"text", c.Text()}, {"full", c.Full()}, {"active", c.active},
                                      {"missing", c.missing}, {"required", required}};
    });
    dashboard.SetEnginesFn([&conn] { return std::vector<server::EngineInfo>{{"llama.cpp", conn.GetBackendVersion()}}; });
    dashboard.SetLogLevelSaveCallback([&store](const std::string& level) { store.SetLogLevel(level); });
    dashboard.SetLogStreamingNotifier([&conn](bool enabled) { (void)conn.SendLogStreamingEnabled(enabled); });
    dashboard.SetUserGPUBaselineNotifier([&monitor, &store](int64_t percent) {
        monitor.SetUserBaseline(percent);
        store.SetUserGPUBaseline(percent);
    });
    s.reporter->SetOnReport([&dashboard](const std::string& message) { dashboard.AddRecentError(message); });
    dashboard.SetPauseNotifier([ownerPause = o->ownerPause](const std::string& state) {
        log::Info().Str("state", state).Msg("pause toggled via dashboard — sending status to manager");
        ownerPause(state == "paused");
    });
    wireMetrics(s, w, *o);
    // The command-line control finds the dashboard here when it had to take a fallback port.
    cli::RecordDashboardAddr(cfg.DataDir, o->dashboardAddr);

    return o;
}

// wirePreventSleep makes the wake lock follow the prevent-sleep rule: the
// machine stays awake while the owner asks for it and the worker is ready or
// processing; a new VRAM budget is reported with a reconnect.
void wirePreventSleep(const config::Config& cfg, LocalState& local, Services& s, OwnerPart& owner) {
    server::Server& dashboard = *owner.dashboard;
    workerstate::Store& store = *local.store;
    connection::Connection& conn = *s.conn;
    // Wake lock and the prevent-sleep rule: the machine stays awake while
    // the owner asks for it and the worker is ready or processing.
    owner.wakeLock = std::make_unique<wakelock::Lock>();
    OwnerPart* op = &owner;
    {
        std::lock_guard lk(op->preventSleep.mu);
        op->preventSleep.preventSleep = local.persisted.PreventSleep;
    }
    op->preventSleepRule = [op] {
        bool hold;
        {
            std::lock_guard lk(op->preventSleep.mu);
            hold = op->preventSleep.preventSleep && op->preventSleep.active;
        }
        if (hold)
            op->wakeLock->Acquire();
        else
            op->wakeLock->Release();
    };
    s.statusProvider->AddHandler([op](const std::string&, const std::string& to) {
        {
            std::lock_guard lk(op->preventSleep.mu);
            op->preventSleep.active = to == "ready" || to == "processing";
        }
        op->preventSleepRule();
    });
    dashboard.SetPreventSleep(local.persisted.PreventSleep);
    dashboard.SetPreventSleepNotifier([op, &store](bool on) {
        {
            std::lock_guard lk(op->preventSleep.mu);
            op->preventSleep.preventSleep = on;
        }
        store.SetPreventSleep(on);
        op->preventSleepRule();
    });
    // A new budget changes the VRAM the next handshake reports: reconnect.
    dashboard.SetVRAMBudgetNotifier([&s, &local, &conn, reservePct = cfg.UnifiedVRAMReservePct](int64_t budgetMB) {
        const int64_t sched =
            effectiveSchedVRAMMB(s.prefs->Get().VRAMBudgetMB, lentInventory(local.inventory, *s.lending), reservePct);
        s.Hardware().SetSchedulableVRAMMB(sched);
        conn.Reconnect();
        log::Info()
            .Int("budget_mb", budgetMB)
            .Int("schedulable_vram_mb", sched)
            .Msg("vram budget changed — re-reporting to manager");
    });

}

// buildTray builds the tray icon (the dashboard page and, for a manager on
// this machine, its admin page) and the goodbye to the manager when the owner
// uninstalls.
void buildTray(const config::Config& cfg, LocalState& local, Services& s, OwnerPart& owner) {
    OwnerPart* o = &owner;
    // Tray icon: the dashboard page and, for a manager on this machine,
    // its admin page; its menu requests arrive on four queues.
    o->trayStatus = std::make_unique<tray::ProviderAdapter>(*s.statusProvider);
    o->trayIcon = tray::New(*o->trayStatus, "http://" + o->dashboardAddr + "/static/index.html",
                            localAdminURL(cfg.ManagerURL, cfg.WorkerKey));

    // The goodbye to the manager when the owner uninstalls.
    const std::string goodbyeURL = s.managerHTTPURL + "/v1/workers/goodbye";
    o->dashboard->SetGoodbyeCallback(
        [&local, &cfg, goodbyeURL] { sendGoodbye(local.ident, goodbyeURL, cfg.WorkerKey); });
}

// wireStatusHandlers makes every status change reach the dashboard's open
// status streams, the tray icon and, for errors and recoveries, the manager.
void wireStatusHandlers(Services& s, OwnerPart& o) {
    server::Server& dashboard = *o.dashboard;
    tray::Tray& trayIcon = *o.trayIcon;
    connection::Connection& conn = *s.conn;
    // The dashboard's open status streams hear of every change.
    s.statusProvider->AddHandler(
        [&dashboard](const std::string& from, const std::string& to) { dashboard.BroadcastStatus(from, to); });

    // The tray's icon and tooltip follow every change.
    s.statusProvider->AddHandler(
        [&trayIcon](const std::string& from, const std::string& to) { trayIcon.UpdateStatus(from, to); });
    // The reason line can change under the same code (the next try, the load):
    // the dashboard and the tooltip follow it.
    s.statusProvider->AddReasonHandler([&dashboard, &trayIcon] {
        dashboard.BroadcastStatus("", "");
        trayIcon.UpdateReason();
    });

    // The manager hears when the worker errs and recovers.
    s.statusProvider->AddHandler([&conn](const std::string& from, const std::string& to) {
        if (to == "errored")
            (void)conn.SendStatus("errored");
        else if (from == "errored" && to == "ready")
            (void)conn.SendStatus("available");
    });
}

// wireInitialSync makes every handshake end with the worker telling the
// manager what it holds (roles, models, engine version, free VRAM, log
// streaming), and persists what the connection learned.
void wireInitialSync(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w) {
    connection::Connection& conn = *s.conn;
    workerstate::Store& store = *local.store;
    gpu::Monitor& monitor = *s.monitor;
    worker::Worker& work = *w.work;
    consent::Manager& consentMgr = *s.consentMgr;
    conn.SetOnConnect([&cfg, &conn, &store, &monitor, &work, &consentMgr] {
        // A newly pinned manager key is saved before anything else happens
        // on the link: a kill right after the pinning must not lose it.
        if (std::string key = conn.NewManagerPublicKeyB64(); !key.empty() && key != store.Get().ManagerPublicKey)
            store.SetManagerPublicKey(key);
        protocol::InitialSync sync;
        if (!cfg.Role.empty()) {
            auto entry = [](const std::string& role, const workerstate::RoleModel* m) {
                protocol::InitialSyncRoleState rs;
                rs.Role = role;
                if (m && !m->FileHash.empty()) {
                    rs.ModelFileHash = m->FileHash;
                    if (!m->Params.IsZero()) rs.LlamaParams = protocol::InitialSyncLlamaParams::From(m->Params);
                }
                return rs;
            };
            auto own = store.GetModel(cfg.Role);
            sync.Roles.push_back(entry(cfg.Role, own ? &*own : nullptr));
            for (const auto& [role, model] : store.AllModels())
                if (role != cfg.Role && !model.FileHash.empty()) sync.Roles.push_back(entry(role, &model));
        }
        if (cfg.RoleExplicit) sync.PinnedRole = cfg.Role;
        const auto saved = store.Get();
        sync.BackendVersion = saved.BackendVersion;
        if (int64_t free = monitor.GetFreeVRAMMB(); free > 0) {
            sync.AvailableVRAMMB = free;
            work.SetAvailableVRAMMB(free);
        }
        (void)conn.SendInitialSync(sync);
        (void)conn.SendLogStreamingEnabled(consentMgr.GetState().LogStreaming);
        // Persist the manager URL, off the connection's task.
        (void)base::Pool::Default().Post([&cfg, &store] {
            if (!cfg.ManagerURL.empty() && cfg.ManagerURL != store.Get().ManagerURL) store.SetManagerURL(cfg.ManagerURL);
        });
    });
}

// logStarting says that the client starts, with what and where.
void logStarting(const config::Config& cfg, const LocalState& local, const Services& s, const OwnerPart& o) {
    if (cfg.Insecure) log::Warn().Msg("TLS disabled — running in insecure mode (traffic is unencrypted)");
    log::Info()
        .Str("fingerprint", local.ident.Fingerprint)
        .Str("manager", base::RedactURL(cfg.ManagerURL))
        .Str("llm", cfg.LLMURL)
        .Str("model", cfg.Model)
        .Str("quantisation", cfg.Quantisation)
        .Str("version", MORVALIN_VERSION)
        .Str("dashboard", "http://" + o.dashboardAddr)
        .Bool("consent_accepted", s.consentMgr->IsAccepted())
        .Msg("cluster client starting");
}



// startManagerTasks starts the tasks that follow the manager: the
// connection, its pushes (GPU baseline, topology, log level), log streaming
// and the report of an unclean end of the run before.
void startManagerTasks(Tasks& t, SignalWatch& run, LocalState& local, Services& s, WorkerPart& w, OwnerPart& o,
                       const Basics& basics) {
    connection::Connection& conn = *s.conn;
    server::Server& dashboard = *o.dashboard;
    gpu::Monitor& monitor = *s.monitor;
    workerstate::Store& store = *local.store;
    const base::Context& ctx = run.Context();

    w.engines->SetContext(ctx);
    // The connection loop.
    t.connection = std::jthread([&conn, &ctx] { conn.Run(ctx); });
    // The manager's pushes: the fleet GPU baseline, the cluster topology and
    // log level changes. They keep no task of their own: what arrives is
    // handled in order on the pool.
    base::Listen(
        ctx, t.pushes,
        base::Case(conn.GPUBaselineThresholdCh,
                   [&monitor, &dashboard, &store](int64_t th) {
                       monitor.SetFleetBaseline(th);
                       dashboard.SetFleetGPUBaseline(th);
                       store.SetFleetGPUBaseline(th);
                       log::Info().Int("threshold", th).Msg("fleet GPU baseline threshold updated by manager");
                   }),
        base::Case(conn.ClusterTopologyCh,
                   [&dashboard](protocol::ClusterTopology top) {
                       dashboard.SetTopology(top.APIURL, top.GatewayURL, top.ConsoleURL);
                       log::Info()
                           .Str("api", top.APIURL)
                           .Str("gateway", top.GatewayURL)
                           .Str("console", top.ConsoleURL)
                           .Msg("cluster topology received from manager");
                   }),
        base::Case(conn.LogLevelChangeCh, [&store](std::string level) {
            auto parsed = log::ParseLevel(level);
            if (!parsed) {
                log::Warn().Str("level", level).Msg("remote log-level change: unknown level — ignoring");
                return;
            }
            log::SetGlobalLevel(*parsed);
            store.SetLogLevel(log::LevelName(*parsed));
            log::Info().Str("level", log::LevelName(*parsed)).Msg("log level changed remotely by administrator");
        }));
    // Log streaming to the manager.
    t.logStream = std::jthread([&conn, &ctx, buf = basics.logBuffer] { RunLogStreaming(ctx, conn, *buf); });
    // An unclean end of the run before reaches the manager once connected.
    if (!basics.logFile.prevLogPath.empty())
        t.prevRun = std::jthread([&conn, &ctx, &reporter = *s.reporter, prev = basics.logFile.prevLogPath] {
            if (!conn.Connected().Wait(ctx)) return;
            std::string tail = log::readPrevLogTail(prev, 60);
            if (!tail.empty()) reporter.ReportMessage("previous run did not exit cleanly:\n" + tail);
        });
}

// GCC 12 takes the stop_source that std::jthread's constructor builds in
// place for uninitialised once the constructors are inlined here (a false
// positive inside <stop_token>); this one function is exempted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// startLocalTasks starts the local tasks: dashboard, worker, status,
// settings sync, the first-start dashboard, GPU baselines and monitor,
// probes, rollback watch and GPU average.
void startLocalTasks(Tasks& t, SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                     WorkerPart& w, OwnerPart& o) {
    connection::Connection& conn = *s.conn;
    server::Server& dashboard = *o.dashboard;
    gpu::Monitor& monitor = *s.monitor;
    const base::Context& ctx = run.Context();
    // The dashboard server; without its address the worker runs on.
    t.dashboard = std::jthread([&dashboard, &ctx] { dashboard.Run(ctx); });
    // The metrics listener for scrapers on other machines, only when asked for.
    if (!cfg.MetricsAddr.empty())
        t.metricsListener = std::jthread([&ctx, addr = cfg.MetricsAddr] {
            (void)server::ServeMetrics(ctx, addr, [] { return metrics::Default().Render(); });
        });
    // The branding refresh stops at exit (shutdown).
    // The worker loop.
    t.worker = std::jthread([&work = *w.work, &ctx] { work.Run(ctx); });
    // The status provider's poll, on the process's timer.
    s.statusProvider->Start(ctx);
    // Consent, preferences and branding follow the manager once connected.
    t.settings = std::jthread([&s, &conn, &ctx] {
        ManagerSync deps{
            [&] { return s.consentMgr->IsAccepted(); },
            [&] { return s.consentMgr->SyncWithManager(); },
            [&] { return s.prefs->SyncWithManager(); },
            [&] { s.brandingMgr->FetchFromManager(); },
            [&] { s.brandingMgr->StartPeriodicRefresh(); },
            [&](const base::Error& e) { s.reporter->Report(e); },
        };
        syncWithManager(ctx, conn.Connected(), deps, *s.runtime);
    });
    // On a first start the owner is shown the dashboard, where consent is given.
    if (!s.consentMgr->IsAccepted() && !cfg.AutoApprove)
        t.openDashboard = std::jthread([&ctx, page = "http://" + o.dashboardAddr + "/static/index.html"] {
            if (!ctx.SleepFor(std::chrono::milliseconds(500))) return;
            if (auto st = browser::Open(page); !st) log::Warn().Err(st.error()).Msg("failed to open browser");
        });
    // Persisted GPU baselines.
    const workerstate::Persisted& persisted = local.persisted;
    if (persisted.FleetGPUBaseline > 0) {
        monitor.SetFleetBaseline(persisted.FleetGPUBaseline);
        dashboard.SetFleetGPUBaseline(persisted.FleetGPUBaseline);
    }
    if (persisted.UserGPUBaseline > 0) {
        monitor.SetUserBaseline(persisted.UserGPUBaseline);
        dashboard.SetUserGPUBaseline(persisted.UserGPUBaseline);
    }
    // The GPU monitor, on the process's timer (its samples on the pool).
    monitor.Start(ctx);
    // Connectivity, GPU and engine probes.
    t.probes = probe::RunAll(ctx, *s.runtime, conn, monitor, *s.inference);
    // A freshly swapped-in executable must reach the manager in time
    // or the previous one is put back (the end-to-end tests shorten the wait).
    updater::RollbackConfig rollbackCfg;
    rollbackCfg.ExecPath = w.exePath;
    rollbackCfg.Connected = &conn.Connected();
    if (cfg.RollbackTimeout) rollbackCfg.Timeout = *cfg.RollbackTimeout;
    t.rollback = updater::ScheduleRollback(ctx, std::move(rollbackCfg));
    // The GPU average the connection reports, every 60 s after the
    // first connection (the end-to-end tests shorten the period).
    const std::chrono::nanoseconds gpuAvgEvery = cfg.GPUAvgInterval;
    // The first connection is looked for on the timer's one-second tick, which
    // the status poll wakes it for anyway.
    base::Timer& timer = base::Timer::Default();
    auto waitJob = std::make_shared<base::Timer::Id>(0);
    *waitJob = timer.Every(ctx, base::Timer::Clock::now() + std::chrono::seconds(1), std::chrono::seconds(1),
                           base::Timer::Run::Quick,
                           [&conn, &ctx, &monitor, &timer, waitJob, gpuAvgEvery] {
                               if (!conn.Connected().Fired()) return;
                               timer.Cancel(*waitJob);
                               timer.Every(ctx, base::Timer::Clock::now() + gpuAvgEvery, gpuAvgEvery,
                                           base::Timer::Run::Quick,
                                           [&conn, &monitor] { conn.SetGPUAvg(monitor.Stats().BaselineMean); });
                           });
}
#pragma GCC diagnostic pop

// logEngineState says where the engine stands: not installed, ready with a
// model, or ready without one.
void logEngineState(const config::Config& cfg, const WorkerPart& w) {
    const backend::Manager& engines = *w.engines;
    if (!base::Exists(engines.BinaryPath())) {
        log::Info()
            .Str("path", engines.BinaryPath())
            .Msg("backend: llama-server binary not installed — waiting for download from manager");
    } else if (!cfg.ModelFile.empty()) {
        log::Info()
            .Str("binary", engines.BinaryPath())
            .Str("model", cfg.ModelFile)
            .Msg("backend: binary and model present — waiting for SyncResponse from manager");
    } else {
        log::Info()
            .Str("binary", engines.BinaryPath())
            .Msg("backend: binary ready but no model configured — waiting for SyncResponse from manager");
    }
}

// startHousekeeping starts the housekeeping tasks: daily log rotation,
// the nightly restart, and the tray's quit, pause and resume requests.
void startHousekeeping(Tasks& t, SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                       OwnerPart& o, const Basics& basics) {
    const base::Context& ctx = run.Context();
    tray::Tray& trayIcon = *o.trayIcon;
    // Daily log rotation.
    if (basics.logFile.writer) t.rotation = log::rotateLogsDaily(ctx, basics.logFile.writer);

    // Nightly restart when idle.
    if (cfg.NightlyRestart)
        t.nightly = std::jthread([&ctx, &cfg, &local, &runtime = *s.runtime] {
            NightlyRestartOptions nightly;
            nightly.exit = [&local](int code) {
                local.store->Close();
                std::quick_exit(code);
            };
            scheduledRestart(ctx, cfg.DataDir, [&runtime] { return runtime.IsProcessing(); }, nightly);
        });

    // The tray's quit, pause and resume requests keep no task of their own:
    // they are handled in order on the pool. The tray's Quit ends the run; the
    // end of the run (a signal) asks the tray loop to quit so that the main
    // task goes on to shut down. Pause and resume come from the tray menu.
    base::Listen(ctx, t.trayRequests,
                 base::Case(trayIcon.QuitCh(), [&run](tray::Signal) { run.Cancel(); }),
                 base::Case(trayIcon.PauseCh(),
                            [ownerPause = o.ownerPause](tray::Signal) {
                                log::Info().Msg("worker paused by user");
                                ownerPause(true);
                            }),
                 base::Case(trayIcon.ResumeCh(), [ownerPause = o.ownerPause](tray::Signal) {
                     log::Info().Msg("worker resumed by user");
                     ownerPause(false);
                 }));
    ctx.OnDone([&trayIcon] { trayIcon.Quit(); });
}

// restartIfAsked: a Restart from the tray starts the new process first and
// leaves at once; engines keep running for the new process to find.
void restartIfAsked(const config::Config& cfg, LocalState& local, const WorkerPart& w, OwnerPart& o, int argc,
                    char** argv) {
    if (!o.trayIcon->RestartCh().TryRecv()) return;
    local.store->Close();
    log::markCleanExit(cfg.DataDir);
    if (auto st = relaunch(w.exePath, std::vector<std::string>(argv + 1, argv + argc)); !st)
        log::Error().Err(st.error()).Msg("restart: failed to relaunch — exiting without restart");
    std::quick_exit(0);
}

// shutdown ends the run in order: branding refresh, signal watch, run
// context, wake lock, engines, state store, clean-exit marker, log rotation,
// log file; the tasks are not awaited: the process ends with them running.
[[noreturn]] void shutdown(SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                           WorkerPart& w, OwnerPart& o, Tasks& t, const Basics& basics) {
    s.brandingMgr->Stop();
    run.Stop();
    run.Cancel();
    o.wakeLock->Release();
    w.engines->StopAll();
    // A save in progress finishes; none starts after this.
    local.store->Close();
    if (o.history)
        if (auto saved = o.history->Save(); !saved) log::Warn().Err(saved.error()).Msg("history: could not save");
    log::markCleanExit(cfg.DataDir);
    // Nothing answers at the recorded address any more.
    cli::ForgetDashboardAddr(cfg.DataDir);
    // No rotation is under way once its job is gone.
    base::Timer::Default().Cancel(t.rotation);
    basics.CloseLog();
    t.connection.detach();
    for (auto* task : {&t.logStream, &t.settings, &t.nightly, &t.prevRun, &t.worker, &t.openDashboard, &t.dashboard,
                       &t.metricsListener})
        if (task->joinable()) task->detach();
    std::quick_exit(0);
}

}  // namespace morvalin::app::phases
