#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/addr.h"
#include "app/crash.h"
#include "app/signals.h"
#include "autostart/autostart.h"
#include "app/logstream.h"
#include "app/restart.h"
#include "app/setup.h"
#include "backend/manager.h"
#include "branding/branding.h"
#include "browser/browser.h"
#include "consent/consent.h"
#include "base/durations.h"
#include "base/files.h"
#include "build_commit.h"
#include "build_info.h"
#include "config/config.h"
#include "errorreporter/errorreporter.h"
#include "gpu/monitor.h"
#include "llm/client.h"
#include "probe/probe.h"
#include "connection/connection.h"
#include "httpc/httpc.h"
#include "hw/hwinfo.h"
#include "hw/report.h"
#include "identity/identity.h"
#include "log/buffer.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "proc/proc.h"
#include "protocol/canonical.h"
#include "server/server.h"
#include "server/status_adapter.h"
#include "state/state.h"
#include "status/provider.h"
#include "tray/tray.h"
#include "updater/updater.h"
#include "wakelock/wakelock.h"
#include "worker/worker.h"
#include "workerconfig/workerconfig.h"
#include "workerstate/workerstate.h"

namespace morvalin::app {

namespace {

bool isVersionRequest(int argc, char** argv) {
    if (argc < 2) return false;
    std::string_view a = argv[1];
    return a == "version" || a == "-version" || a == "--version";
}

// installCustomTrust makes every HTTP client trust the system roots plus the
// certificates of the CA file; a file that cannot be used is fatal.
void installCustomTrust(const std::string& caFile) {
    auto trust = httpc::BuildCustomTrust(caFile, [](const base::Error& e) {
        log::Warn().Err(e).Msg("system cert pool unavailable, starting from empty pool — GitHub HTTPS may fail");
    });
    if (!trust) {
        auto ev = log::Fatal();
        if (!trust.error().cause.empty()) ev.Err(trust.error().cause);
        ev.Str("path", caFile).Msg(trust.error().message);
    }
    httpc::SetDefaultTrust(*trust);
}

// modelHash hashes the configured model file (or trusts its cache file in
// development) and returns the LLM hash, or "" when there is no file hash.
std::string modelHash(const config::Config& cfg) {
    std::string fileHash;
    const std::string cacheFile = cfg.ModelFile + ".sha256";
    if (cfg.DevHashCache) {
        if (auto cached = base::ReadFile(cacheFile); cached) {
            fileHash = base::TrimSpace(*cached);
            if (!fileHash.empty())
                log::Info()
                    .Str("cache_file", cacheFile)
                    .Str("file_hash", log::ShortHash(fileHash))
                    .Msg("model file hash loaded from cache (--dev-hash-cache)");
        }
    }
    if (fileHash.empty()) {
        auto h = protocol::HashFile(cfg.ModelFile);
        if (!h) {
            log::Warn().Err(h.error()).Str("path", cfg.ModelFile).Msg("failed to hash model file — will re-sync from manager");
            return "";
        }
        fileHash = *h;
        if (cfg.DevHashCache) {
            if (auto w = base::WriteFile(cacheFile, fileHash + "\n", 0600); w)
                log::Info().Str("cache_file", cacheFile).Msg("dev-hash-cache: hash written to cache");
            else
                log::Warn().Err(w.error()).Str("cache_file", cacheFile).Msg("dev-hash-cache: failed to write hash cache");
        }
    }
    std::string llmHash = protocol::ComputeLLMHash(cfg.Role, fileHash);
    log::Info()
        .Str("model_file", cfg.ModelFile)
        .Str("file_hash", log::ShortHash(fileHash))
        .Str("llm_hash", log::ShortHash(llmHash))
        .Msg("model file hash computed");
    return llmHash;
}

// The worker sees the consent manager and the error reporter through its own
// narrow roles.
class ConsentRole : public worker::ConsentChecker {
public:
    explicit ConsentRole(const consent::Manager& m) : m_(m) {}
    bool IsAccepted() const override { return m_.IsAccepted(); }

private:
    const consent::Manager& m_;
};

class ReporterRole : public worker::ErrorReporter {
public:
    explicit ReporterRole(errorreporter::Reporter& r) : r_(r) {}
    void Report(const base::Error& err) override { r_.Report(err); }
    void ReportMessage(const std::string& text) override { r_.ReportMessage(text); }
    void ReportWithStack(const base::Error& err, const std::string& stack) override { r_.ReportWithStack(err, stack); }

private:
    errorreporter::Reporter& r_;
};

// The worker sees the self-updater as a BinaryUpdater.
class UpdaterRole : public worker::BinaryUpdater {
public:
    explicit UpdaterRole(updater::Updater& u) : u_(u) {}
    base::Result<bool> Apply(const protocol::BinaryUpdate& update) override { return u_.Apply(update); }

private:
    updater::Updater& u_;
};

// The primary role the manager last assigned; the worker writes it and the
// engine manager's role-started callback reads it, on different tasks.
class RoleCell {
public:
    void Set(const std::string& r) {
        std::lock_guard lk(mu_);
        role_ = r;
    }
    std::string Get() const {
        std::lock_guard lk(mu_);
        return role_;
    }

private:
    mutable std::mutex mu_;
    std::string role_;
};

}  // namespace

int Run(int argc, char** argv) {
    // 1. Version request: nothing else happens.
    if (isVersionRequest(argc, argv)) {
        std::printf("morvalin-client %s (commit: %s)\n", MORVALIN_VERSION, MORVALIN_COMMIT);
        return 0;
    }
    // Only the signal watch receives SIGINT and SIGTERM.
    BlockTermSignals();

    // 2. Logging to the console and the ring.
    auto logBuffer = std::make_shared<log::Buffer>(500);
    log::initLogger(logBuffer);

    // 3. Crash handler of the main task.
    InstallCrashHandler();

    // 4. Configuration.
    auto loaded = config::Load(argc, argv);
    if (!loaded) log::Fatal().Err(loaded.error()).Msg("configuration error");
    config::Config cfg = *loaded;

    // 5. Log file in the data directory.
    log::LogFile logFile = log::openLogFile(cfg.DataDir);
    if (logFile.writer) {
        log::initLogger(logBuffer, {logFile.writer});
        SetCrashLogPath(logFile.logPath);
        log::Info().Str("path", logFile.logPath).Msg("log file opened");
    }
    auto closeLog = [&] {
        if (logFile.writer) (void)logFile.writer->Close();
    };

    // 6. Without a manager URL there is nothing to connect to: the owner has
    // to give one (setup mode serves the dashboard for that).
    if (cfg.Unconfigured) {
        runUnconfigured(cfg, logBuffer, logFile.logPath, std::vector<std::string>(argv + 1, argv + argc));
        closeLog();
        return 0;
    }

    // 7. Custom trust anchor for every HTTP client. (8: the redirect policy
    // lives in the HTTP client itself.)
    if (!cfg.TLSCACert.empty()) installCustomTrust(cfg.TLSCACert);

    // 9. Identity.
    auto id = identity::LoadOrCreate(cfg.DataDir);
    if (!id) log::Fatal().Err(id.error()).Msg("identity error");
    identity::Identity ident = *id;

    // 10. Hardware inventory and fingerprint.
    hw::Info inventory = hw::Collect();
    ident.SetHardwareFingerprint(inventory.GPUUUID, inventory.GPUFamilyCode);
    const int64_t schedVRAM = hw::SchedulableVRAMMB(inventory.VRAMMB, inventory.RAMMB);
    log::Info()
        .Str("gpu_uuid", inventory.GPUUUID)
        .Str("gpu_family", inventory.GPUFamilyCode)
        .Int("vram_mb", inventory.VRAMMB)
        .Int("ram_mb", inventory.RAMMB)
        .Bool("unified_memory", hw::IsUnifiedMemory(inventory.VRAMMB, inventory.RAMMB))
        .Int("schedulable_vram_mb", schedVRAM)
        .Str("fingerprint", ident.Fingerprint)
        .Msg("hardware fingerprint derived");

    // 11. Persisted worker state, verified with the worker's key.
    std::unique_ptr<workerstate::Store> store;
    if (auto s = workerstate::Store::Load(cfg.DataDir, ident.PrivateKey); s) {
        store = std::move(*s);
    } else {
        log::Warn().Err(s.error()).Msg("could not load persisted worker state — starting fresh");
        if (auto again = workerstate::Store::Load(cfg.DataDir, ident.PrivateKey); again)
            store = std::move(*again);
        else
            store = workerstate::Store::Empty(cfg.DataDir, ident.PrivateKey);
    }

    // 12. Restore from the persisted state.
    workerstate::Persisted persisted = store->Get();
    const char* envLevel = std::getenv("LOG_LEVEL");
    if ((!envLevel || !*envLevel) && !persisted.LogLevel.empty()) {
        if (auto lvl = log::ParseLevel(persisted.LogLevel); lvl) {
            log::SetGlobalLevel(*lvl);
            log::Info().Str("level", persisted.LogLevel).Msg("restored log level from persisted state");
        }
    }
    if (cfg.ManagerURL.empty() && !persisted.ManagerURL.empty()) {
        cfg.ManagerURL = persisted.ManagerURL;
        log::Info().Str("manager_url", cfg.ManagerURL).Msg("restored manager URL from persisted state");
    }
    if (cfg.ModelFile.empty()) {
        if (auto m = store->GetModel(cfg.Role); m && !m->Path.empty() && base::Exists(m->Path)) {
            cfg.ModelFile = m->Path;
            log::Info().Str("model_file", cfg.ModelFile).Msg("restored model file path from persisted state");
        }
    }

    // 13. The manager's HTTP base URL.
    const std::string managerHTTPURL = wsToHTTP(cfg.ManagerURL);

    // 14. Local inference client of the primary role's engine.
    llm::Client inference(cfg.LLMURL);

    // 15. Manager connection. MORVALIN_MAX_MESSAGE_BYTES raises or lowers the
    // largest message the manager may send (64 MiB by default).
    connection::Options connOpts;
    if (const char* v = std::getenv("MORVALIN_MAX_MESSAGE_BYTES")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (end && *end == '\0' && n >= 1024)
            connOpts.maxMessageBytes = static_cast<size_t>(n);
        else
            log::Warn().Str("value", v).Msg("MORVALIN_MAX_MESSAGE_BYTES is not a byte count of at least 1024 — ignored");
    }
    connection::Connection conn(cfg.ManagerURL, cfg.WorkerKey, ident, cfg.Model, cfg.Quantisation, cfg.Nickname,
                                cfg.TLSCACert, connOpts);

    // 16. Model hash of the configured model file.
    std::string llmHash;
    if (!cfg.ModelFile.empty()) llmHash = modelHash(cfg);
    conn.SetLLMHash(llmHash);

    // 17. GPU monitor.
    auto monitor = gpu::NewMonitor(cfg.GPUMonitorInterval, cfg.GPUContentionThresh, cfg.GPUResumeDelay);

    // 18. Consent manager; it owns the process's shared hardware report.
    consent::Manager consentMgr(cfg.DataDir, managerHTTPURL, cfg.WorkerKey, ident.Fingerprint, cfg.AutoApprove,
                                inventory);
    hw::Hardware& hardware = consentMgr.Hardware();
    {
        auto driver = monitor->GPUDriverInfo();
        hardware.SetGPUDriver(driver.name, driver.version);
    }

    // 19. Worker preferences: the VRAM budget bounds what engines may use.
    workerconfig::Manager prefs(cfg.DataDir, managerHTTPURL, cfg.WorkerKey, ident.Fingerprint);
    hardware.SetSchedulableVRAMMB(effectiveSchedVRAMMB(prefs.Get().VRAMBudgetMB, inventory));
    conn.SetHardware([&hardware] {
        auto s = hardware.Snapshot();
        return connection::HardwareSnapshot{s.GPUUUID, s.GPUFamilyCode, s.VRAMMB};
    });

    // 20. Branding stylesheet.
    branding::Manager brandingMgr(cfg.DataDir, managerHTTPURL, cfg.WorkerKey);

    // 21. Autostart manager with the program's arguments.
    auto autostartMgr = autostart::New(std::vector<std::string>(argv + 1, argv + argc));

    // 22. Error reporter; the crash handler reports through it from now on.
    errorreporter::Reporter reporter(managerHTTPURL, cfg.WorkerKey, ident.Fingerprint, MORVALIN_VERSION);
    SetCrashReport([&reporter](const std::string& panic, const std::string& stack) { reporter.ReportCrash(panic, stack); });

    // 23. An unclean end of the run before is reported once connected.
    if (!logFile.prevLogPath.empty())
        log::Warn()
            .Str("prev_log", logFile.prevLogPath)
            .Msg("previous run did not exit cleanly — will report to manager on connect");

    // 24. Fatal events reach the manager before the process ends.
    InstallFatalHook(reporter);

    // 25. Runtime state and the status provider over it.
    state::State runtime(ident.Fingerprint, cfg.Model, cfg.Quantisation);
    status::Provider statusProvider(runtime);
    statusProvider.SetConsentCheck([&consentMgr] { return consentMgr.IsAccepted(); });

    // 26. Worker.
    std::string modelsDir = base::Dir(cfg.ModelFile);
    if (cfg.ModelFile.empty() || modelsDir == ".") {
        modelsDir = base::Join(cfg.DataDir, "models");
        if (!base::MkdirAll(modelsDir, 0755)) log::Warn().Str("dir", modelsDir).Msg("failed to create models directory");
    }
    const std::string exePath = execPath(argc > 0 ? argv[0] : "morvalin-client");
    const std::vector<std::string> allArgs(argv, argv + argc);
    ConsentRole consentRole(consentMgr);
    ReporterRole reporterRole(reporter);
    updater::Updater selfUpdater(cfg.WorkerKey, managerHTTPURL);
    UpdaterRole updaterRole(selfUpdater);
    worker::Deps wd;
    wd.conn = &conn;
    wd.llm = &inference;
    wd.id = &ident;
    wd.monitor = monitor.get();
    wd.counter = &runtime;
    wd.processing = &runtime;
    wd.pause = &runtime;
    wd.updatingState = &runtime;
    wd.transfers = &runtime;
    wd.reporter = &reporterRole;
    wd.consent = &consentRole;
    wd.hw = &hardware;
    wd.stateStore = store.get();
    wd.role = cfg.Role;
    wd.modelsDir = modelsDir;
    wd.managerHTTPURL = managerHTTPURL;
    wd.workerKey = cfg.WorkerKey;
    wd.roleAssignmentPath = base::Join(cfg.DataDir, "role-assignment.json");
    wd.downloadManifestPath = base::Join(cfg.DataDir, "downloaded-models.json");
    wd.devHashCache = cfg.DevHashCache;
    wd.updater = &updaterRole;
    wd.restartFn = [&] {
        log::Info().Msg("restarting after binary update");
        store->Close();
        log::markCleanExit(cfg.DataDir);
        restartForUpdate(exePath, allArgs);
    };
    worker::Worker work(wd);

    // 27. Engine process manager.
    backend::Manager engines(cfg.WorkerKey, managerHTTPURL, cfg.DataDir);
    engines.SetReporter(&reporter);
    engines.SetOnTransfer([&](const std::string& what, int64_t bytes, bool installing) {
        runtime.SetTransfer(what, bytes, installing);
    });
    conn.SetBackendHash(engines.CurrentHash());
    RoleCell assignedRole;
    work.SetAssignedRoleCallback([&](const std::string& role) { assignedRole.Set(role); });
    engines.SetOnRoleStarted([&](const std::string& role, const std::string& port) {
        if (role == assignedRole.Get()) inference.SetBaseURL("http://localhost:" + port);
    });
    // An engine that keeps failing at start is given up until the next sync
    // or engine build; the manager hears "errored", the owner the reason
    // (the crash report carries the engine's own error line to the dashboard).
    engines.SetOnRoleGaveUp([&](const std::string& role, const std::string&) {
        if (role == assignedRole.Get()) work.sendWorkerState("errored");
    });
    engines.SetOnRoleCrashAborted([&](const std::string& role) {
        log::Warn().Str("role", role).Msg("model file missing — dropping connection to trigger re-sync");
        (void)conn.Close();
    });
    worker::BackendEngines engineRole(engines);
    work.SetBackendManager(&engineRole);
    work.SetBackendRestart([&] { return engines.RestartAll(); });
    work.SetRestartLLM([&](const std::string& role, const std::string& path, const backend::LlamaParams& params) -> base::Status {
        auto started = engines.StartRole(role, portForRole(role, llamaPortFrom(cfg.LLMURL)), path, params);
        if (!started) return base::Fail(started.error());
        return base::Ok();
    });

    // 28. The pinned manager key.
    if (!persisted.ManagerPublicKey.empty()) conn.SetManagerPublicKey(persisted.ManagerPublicKey);

    // 30. Dashboard server on the chosen address.
    const std::string dashboardAddr = selectDashboardAddr(cfg.DashboardAddr);
    server::StatusAdapter dashboardStatus(statusProvider);
    server::Server dashboard(dashboardAddr, dashboardStatus, consentMgr, prefs, &brandingMgr, autostartMgr.get(),
                             logBuffer, logFile.logPath, cfg.DataDir);
    dashboard.SetManagerURL(cfg.ManagerURL);
    dashboard.SetLLMInstancesFn([&] {
        std::vector<server::InstanceInfo> out;
        for (const auto& inst : engines.RunningInstances()) {
            server::InstanceInfo info;
            info.Role = inst.Role;
            info.Port = inst.Port;
            info.Model = inst.Model;
            info.PID = inst.PID;
            if (inst.PID > 0) info.UsedVRAMMB = monitor->VRAMMBForPID(inst.PID);
            int64_t port = 0;
            try {
                port = std::stoll(inst.Port);
            } catch (const std::exception&) {
            }
            if (port > 0) std::tie(info.SlotsBusy, info.SlotsTotal) = work.fetchLlamaCPPSlotsStats(port);
            // Without a per-process figure from the GPU tools, resident memory is the best estimate.
            if (info.UsedVRAMMB == 0 && inst.PID > 0) info.UsedVRAMMB = proc::ProcRSSMB(inst.PID);
            out.push_back(std::move(info));
        }
        return out;
    });
    dashboard.SetEnginesHeldFn([&] { return engines.HoldReasons(); });
    dashboard.SetEnginesFn([&] { return std::vector<server::EngineInfo>{{"llama.cpp", conn.GetBackendVersion()}}; });
    dashboard.SetLogLevelSaveCallback([&](const std::string& level) { store->SetLogLevel(level); });
    dashboard.SetLogStreamingNotifier([&](bool enabled) { (void)conn.SendLogStreamingEnabled(enabled); });
    dashboard.SetUserGPUBaselineNotifier([&](int64_t percent) {
        monitor->SetUserBaseline(percent);
        store->SetUserGPUBaseline(percent);
    });
    reporter.SetOnReport([&](const std::string& message) { dashboard.AddRecentError(message); });
    // Pause control: engines first, then the worker, which reports its state.
    auto pauseControl = [&](bool paused) {
        if (paused) {
            engines.PauseAll();
            work.SetPaused(true);
        } else {
            engines.ResumeAll();
            // ResumeEngines waits for the engines to become ready.
            std::thread([&] { work.ResumeEngines(); }).detach();
        }
    };
    dashboard.SetPauseNotifier([&, pauseControl](const std::string& state) {
        log::Info().Str("state", state).Msg("pause toggled via dashboard — sending status to manager");
        pauseControl(state == "paused");
    });

    // 31. Wake lock and the prevent-sleep rule: the machine stays awake while
    // the owner asks for it and the worker is ready or processing.
    wakelock::Lock wakeLock;
    struct {
        std::mutex mu;
        bool preventSleep = false;
        bool active = false;
    } preventSleep;
    preventSleep.preventSleep = persisted.PreventSleep;
    auto preventSleepRule = [&] {
        bool hold;
        {
            std::lock_guard lk(preventSleep.mu);
            hold = preventSleep.preventSleep && preventSleep.active;
        }
        if (hold)
            wakeLock.Acquire();
        else
            wakeLock.Release();
    };
    statusProvider.AddHandler([&](const std::string&, const std::string& to) {
        {
            std::lock_guard lk(preventSleep.mu);
            preventSleep.active = to == "ready" || to == "processing";
        }
        preventSleepRule();
    });
    dashboard.SetPreventSleep(persisted.PreventSleep);
    dashboard.SetPreventSleepNotifier([&](bool on) {
        {
            std::lock_guard lk(preventSleep.mu);
            preventSleep.preventSleep = on;
        }
        store->SetPreventSleep(on);
        preventSleepRule();
    });
    // A new budget changes the VRAM the next handshake reports: reconnect.
    dashboard.SetVRAMBudgetNotifier([&](int64_t budgetMB) {
        const int64_t sched = effectiveSchedVRAMMB(prefs.Get().VRAMBudgetMB, inventory);
        hardware.SetSchedulableVRAMMB(sched);
        conn.Reconnect();
        log::Info()
            .Int("budget_mb", budgetMB)
            .Int("schedulable_vram_mb", sched)
            .Msg("vram budget changed — re-reporting to manager");
    });

    // 32. Tray icon: the dashboard page and, for a manager on this machine,
    // its admin page; its menu requests arrive on four queues (rows 19, 20).
    tray::ProviderAdapter trayStatus(statusProvider);
    auto trayIcon = tray::New(trayStatus, "http://" + dashboardAddr + "/static/index.html",
                              localAdminURL(cfg.ManagerURL, cfg.WorkerKey));

    // 33. The goodbye to the manager when the owner uninstalls. An unanswered
    // request must not hold up the uninstall for good.
    const std::string goodbyeURL = managerHTTPURL + "/v1/workers/goodbye";
    dashboard.SetGoodbyeCallback([&, goodbyeURL] {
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
        if (!cfg.WorkerKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + cfg.WorkerKey);
        req.body = std::move(*body);
        req.timeout = std::chrono::seconds(10);
        if (auto resp = httpc::Do(req); !resp) {
            log::Warn().Err(resp.error()).Msg("uninstall: failed to notify manager");
            return;
        }
        log::Info().Msg("uninstall: manager notified");
    });

    // 34. Status handler 2: the dashboard's open status streams hear of every change.
    statusProvider.AddHandler([&](const std::string& from, const std::string& to) { dashboard.BroadcastStatus(from, to); });

    // 34. Status handler 3: the tray's icon and tooltip.
    statusProvider.AddHandler([&](const std::string& from, const std::string& to) { trayIcon->UpdateStatus(from, to); });
    // The reason line can change under the same code (the next try, the load):
    // the dashboard and the tooltip follow it.
    statusProvider.AddReasonHandler([&] {
        dashboard.BroadcastStatus("", "");
        trayIcon->UpdateReason();
    });

    // 34. Status handler 4: the manager hears when the worker errs and recovers.
    statusProvider.AddHandler([&](const std::string& from, const std::string& to) {
        if (to == "errored")
            (void)conn.SendStatus("errored");
        else if (from == "errored" && to == "ready")
            (void)conn.SendStatus("available");
    });

    // 29. After every handshake the worker tells the manager what it holds.
    conn.SetOnConnect([&] {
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
            auto own = store->GetModel(cfg.Role);
            sync.Roles.push_back(entry(cfg.Role, own ? &*own : nullptr));
            for (const auto& [role, model] : store->AllModels())
                if (role != cfg.Role && !model.FileHash.empty()) sync.Roles.push_back(entry(role, &model));
        }
        if (cfg.RoleExplicit) sync.PinnedRole = cfg.Role;
        const auto saved = store->Get();
        sync.BackendVersion = saved.BackendVersion;
        if (int64_t free = monitor->GetFreeVRAMMB(); free > 0) {
            sync.AvailableVRAMMB = free;
            work.SetAvailableVRAMMB(free);
        }
        (void)conn.SendInitialSync(sync);
        (void)conn.SendLogStreamingEnabled(consentMgr.GetState().LogStreaming);
        // Persist what the connection learned, off the connection's task.
        std::thread([&] {
            const auto now = store->Get();
            if (!cfg.ManagerURL.empty() && cfg.ManagerURL != now.ManagerURL) store->SetManagerURL(cfg.ManagerURL);
            std::string key = conn.NewManagerPublicKeyB64();
            if (!key.empty() && key != now.ManagerPublicKey) store->SetManagerPublicKey(key);
        }).detach();
    });

    // 35. The run context: ends on SIGINT or SIGTERM.
    SignalWatch run(base::Context::Background());

    if (cfg.Insecure) log::Warn().Msg("TLS disabled — running in insecure mode (traffic is unencrypted)");
    log::Info()
        .Str("fingerprint", ident.Fingerprint)
        .Str("manager", cfg.ManagerURL)
        .Str("llm", cfg.LLMURL)
        .Str("model", cfg.Model)
        .Str("quantisation", cfg.Quantisation)
        .Str("version", MORVALIN_VERSION)
        .Str("dashboard", "http://" + dashboardAddr)
        .Bool("consent_accepted", consentMgr.IsAccepted())
        .Msg("cluster client starting");

    // 38. Tasks.
    engines.SetContext(run.Context());
    // Row 1: the connection loop.
    std::jthread connectionTask([&] { conn.Run(run.Context()); });
    // Row 2: the fleet GPU baseline and the cluster topology pushed by the manager.
    std::jthread fleetTask([&] {
        const auto& ctx = run.Context();
        auto threshold = base::Case(conn.GPUBaselineThresholdCh, [&](int64_t t) {
            monitor->SetFleetBaseline(t);
            dashboard.SetFleetGPUBaseline(t);
            store->SetFleetGPUBaseline(t);
            log::Info().Int("threshold", t).Msg("fleet GPU baseline threshold updated by manager");
        });
        auto topology = base::Case(conn.ClusterTopologyCh, [&](protocol::ClusterTopology t) {
            dashboard.SetTopology(t.APIURL, t.GatewayURL, t.ConsoleURL);
            log::Info()
                .Str("api", t.APIURL)
                .Str("gateway", t.GatewayURL)
                .Str("console", t.ConsoleURL)
                .Msg("cluster topology received from manager");
        });
        while (base::Select(ctx, threshold, topology) >= 0) {
        }
    });
    // Row 3: log level changes from the manager.
    std::jthread logLevelTask([&] {
        const auto& ctx = run.Context();
        while (auto level = conn.LogLevelChangeCh.Recv(ctx)) {
            auto parsed = log::ParseLevel(*level);
            if (!parsed) {
                log::Warn().Str("level", *level).Msg("remote log-level change: unknown level — ignoring");
                continue;
            }
            log::SetGlobalLevel(*parsed);
            store->SetLogLevel(log::LevelName(*parsed));
            log::Info().Str("level", log::LevelName(*parsed)).Msg("log level changed remotely by administrator");
        }
    });
    // Row 4: log streaming to the manager.
    std::jthread logStreamTask([&] { RunLogStreaming(run.Context(), conn, *logBuffer); });
    // Row 5: an unclean end of the run before reaches the manager once connected.
    std::jthread prevRunTask;
    if (!logFile.prevLogPath.empty())
        prevRunTask = std::jthread([&] {
            if (!conn.Connected().Wait(run.Context())) return;
            std::string tail = log::readPrevLogTail(logFile.prevLogPath, 60);
            if (!tail.empty()) reporter.ReportMessage("previous run did not exit cleanly:\n" + tail);
        });
    // Row 6: the dashboard server; without its address the worker runs on.
    std::jthread dashboardTask([&] { dashboard.Run(run.Context()); });
    // Row 7: the branding refresh stops at exit (below).
    // Row 8: the worker loop.
    std::jthread workerTask([&] { work.Run(run.Context()); });
    // Row 9: the status provider.
    std::jthread statusTask([&] { statusProvider.Run(run.Context()); });
    // Row 10: consent, preferences and branding follow the manager once connected.
    std::jthread settingsTask([&] {
        ManagerSync deps{
            [&] { return consentMgr.IsAccepted(); },
            [&] { return consentMgr.SyncWithManager(); },
            [&] { return prefs.SyncWithManager(); },
            [&] { brandingMgr.FetchFromManager(); },
            [&] { brandingMgr.StartPeriodicRefresh(); },
            [&](const base::Error& e) { reporter.Report(e); },
        };
        syncWithManager(run.Context(), conn.Connected(), deps, runtime);
    });
    // Row 11: on a first start the owner is shown the dashboard, where consent is given.
    std::jthread openDashboardTask;
    if (!consentMgr.IsAccepted() && !cfg.AutoApprove)
        openDashboardTask = std::jthread([&] {
            if (!run.Context().SleepFor(std::chrono::milliseconds(500))) return;
            if (auto st = browser::Open("http://" + dashboardAddr + "/static/index.html"); !st)
                log::Warn().Err(st.error()).Msg("failed to open browser");
        });
    // Row 12: persisted GPU baselines.
    if (persisted.FleetGPUBaseline > 0) {
        monitor->SetFleetBaseline(persisted.FleetGPUBaseline);
        dashboard.SetFleetGPUBaseline(persisted.FleetGPUBaseline);
    }
    if (persisted.UserGPUBaseline > 0) {
        monitor->SetUserBaseline(persisted.UserGPUBaseline);
        dashboard.SetUserGPUBaseline(persisted.UserGPUBaseline);
    }
    // Row 13: the GPU monitor.
    std::jthread monitorTask([&] { monitor->Run(run.Context()); });
    // Row 14: connectivity, GPU and engine probes.
    probe::Tasks probes = probe::RunAll(run.Context(), runtime, conn, *monitor, inference);
    // Row 15: a freshly swapped-in executable must reach the manager in time
    // or the previous one is put back. MORVALIN_ROLLBACK_TIMEOUT (a duration
    // text) shortens the wait for the end-to-end tests.
    updater::RollbackConfig rollbackCfg;
    rollbackCfg.ExecPath = exePath;
    rollbackCfg.Connected = &conn.Connected();
    if (const char* t = std::getenv("MORVALIN_ROLLBACK_TIMEOUT"))
        if (auto d = base::ParseDuration(t)) rollbackCfg.Timeout = *d;
    std::jthread rollbackTask = updater::ScheduleRollback(run.Context(), std::move(rollbackCfg));
    // Row 16: the GPU average the connection reports, every 60 s after the
    // first connection. MORVALIN_GPU_AVG_INTERVAL (a duration text) shortens
    // the period for the end-to-end tests.
    std::chrono::nanoseconds gpuAvgEvery = std::chrono::seconds(60);
    if (const char* t = std::getenv("MORVALIN_GPU_AVG_INTERVAL"))
        if (auto d = base::ParseDuration(t); d && d->count() > 0) gpuAvgEvery = *d;
    std::jthread gpuAvgTask([&, gpuAvgEvery] {
        const auto& ctx = run.Context();
        if (!conn.Connected().Wait(ctx)) return;
        while (ctx.SleepFor(gpuAvgEvery)) conn.SetGPUAvg(monitor->Stats().BaselineMean);
    });

    // 39. Where the engine stands.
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

    // Row 17: daily log rotation.
    std::jthread rotation;
    if (logFile.writer)
        rotation = std::jthread([&] { log::rotateLogsDaily(run.Context(), *logFile.writer); });

    // Row 18: nightly restart when idle.
    std::jthread nightlyTask;
    if (cfg.NightlyRestart)
        nightlyTask = std::jthread([&] {
            NightlyRestartOptions nightly;
            nightly.exit = [&](int code) {
                store->Close();
                std::quick_exit(code);
            };
            scheduledRestart(run.Context(), cfg.DataDir, [&] { return runtime.IsProcessing(); }, nightly);
        });

    // Row 19: the tray's Quit ends the run; the end of the run (a signal)
    // asks the tray loop to quit so that the main task goes on to shut down.
    std::jthread trayQuitTask([&] {
        if (trayIcon->QuitCh().Recv(run.Context())) {
            run.Cancel();
            return;
        }
        trayIcon->Quit();
    });
    // Row 20: pause and resume from the tray menu.
    std::jthread trayPauseTask([&] {
        const auto& ctx = run.Context();
        auto paused = base::Case(trayIcon->PauseCh(), [&](tray::Signal) {
            log::Info().Msg("worker paused by user");
            pauseControl(true);
        });
        auto resumed = base::Case(trayIcon->ResumeCh(), [&](tray::Signal) {
            log::Info().Msg("worker resumed by user");
            pauseControl(false);
        });
        while (base::Select(ctx, paused, resumed) >= 0) {
        }
    });

    // 40. The tray loop runs on the main task until the tray quits: from its
    // own menu, or because the run ended (row 19).
    trayIcon->Run();
    log::Info().Msg("cluster client stopped");

    // A Restart from the tray starts the new process first and leaves at
    // once: engines keep running for the new process to find.
    if (trayIcon->RestartCh().TryRecv()) {
        store->Close();
        log::markCleanExit(cfg.DataDir);
        if (auto st = relaunch(exePath, std::vector<std::string>(argv + 1, argv + argc)); !st)
            log::Error().Err(st.error()).Msg("restart: failed to relaunch — exiting without restart");
        std::quick_exit(0);
    }

    // Shutdown, in order.
    brandingMgr.Stop();
    run.Stop();
    run.Cancel();
    wakeLock.Release();
    engines.StopAll();
    // A save in progress finishes; none starts after this.
    store->Close();
    log::markCleanExit(cfg.DataDir);
    if (rotation.joinable()) rotation.join();
    closeLog();
    // The tasks are not awaited: the process ends with them still running.
    connectionTask.detach();
    for (auto* t : {&statusTask, &monitorTask, &logStreamTask, &settingsTask, &nightlyTask, &logLevelTask,
                    &prevRunTask, &workerTask, &gpuAvgTask, &trayQuitTask, &trayPauseTask, &fleetTask,
                    &openDashboardTask, &dashboardTask})
        if (t->joinable()) t->detach();
    std::quick_exit(0);
    return 0;
}

}  // namespace morvalin::app
