#include "app/startup.h"

#include "app/lock.h"
#include "app/phases.h"
#include "base/url.h"

#include <malloc.h>
#include <sys/prctl.h>

#include <future>

namespace morvalin::app {

using namespace phases;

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
        auto h = base::HashFile(cfg.ModelFile);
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



// ---- The first phases of the start-up (the others are in wiring.cpp) ------------------------


// holdDataDir takes the data directory's lock. Held by another worker, the
// owner is told where that one is (its dashboard brought up on a desktop, as
// a second click on a desktop program brings up its window) and this start
// ends with status 1.
void holdDataDir(const std::string& dataDir) {
    auto lock = lockDataDir(dataDir);
    if (lock.held) return;
    if (!lock.error.empty()) {
        log::Warn().Str("error", lock.error).Msg("could not lock the data directory — going on without the lock");
        return;
    }
    const std::string url = runningDashboardURL(dataDir);
    std::fprintf(stderr, "%s\n", alreadyRunningText(lock.holderPID, url).c_str());
    std::fflush(stderr);
    if (!url.empty() && browser::HasDisplay()) (void)browser::Open(url);
    std::fflush(stdout);
    std::quick_exit(1);
}

// handOverFromSetup goes on from setup mode into the normal run: the same
// program image again, with the same arguments, which now finds the stored
// manager URL. The dashboard stays on the address the set-up page was
// served from, where that page reloads. It never returns.
[[noreturn]] void handOverFromSetup(const config::Config& cfg, const SetupEnd& end, const Basics& basics, int argc,
                                    char** argv) {
    if (!end.dashboardAddr.empty() && end.dashboardAddr != cfg.DashboardAddr)
        ::setenv("CLUSTER_DASHBOARD_ADDR", end.dashboardAddr.c_str(), 1);
    log::Info().Msg("manager URL stored — starting the worker");
    basics.CloseLog();
    restartForUpdate(execPath(argv[0]), std::vector<std::string>(argv, argv + argc));
}

// openBasics sets up logging, the crash handler and the configuration, and
// opens the log file in the data directory (created owner-only first, so that
// a first start keeps its log too). A configuration error is fatal.
Basics openBasics(int argc, char** argv) {
    Basics b;
    // Logging to the console and the ring.
    // The level and the console's form come from the configuration, which is
    // read next: until then the logger uses its defaults (info, plain lines),
    // so that a configuration error can be told at all.
    b.logBuffer = std::make_shared<log::Buffer>(500);
    log::initLogger({}, b.logBuffer);
    // A message repeated in a flood is limited on every output.
    log::LimitRepeats();

    // Crash handler of the main task.
    InstallCrashHandler();

    // Configuration.
    auto loaded = config::Load(argc, argv);
    if (!loaded) log::Fatal().Err(loaded.error()).Msg("configuration error");
    b.cfg = *loaded;
    const log::Settings logSettings{b.cfg.LogLevel, b.cfg.PrettyPrint};
    log::initLogger(logSettings, b.logBuffer);

    // Log file in the data directory, which a first start creates here
    // (owner-only) so that its log, the one a newcomer reads, is kept too.
    if (auto st = base::MkdirAll(b.cfg.DataDir, 0700); !st)
        log::Warn().Err(st.error()).Str("dir", b.cfg.DataDir).Msg("failed to create data directory");
    // One worker per data directory, before anything is written there.
    holdDataDir(b.cfg.DataDir);
    b.logFile = log::openLogFile(b.cfg.DataDir);
    if (b.logFile.writer) {
        log::initLogger(logSettings, b.logBuffer, {b.logFile.writer});
        SetCrashLogPath(b.logFile.logPath);
        log::Info().Str("path", b.logFile.logPath).Msg("log file opened");
    }
    for (const auto& ignored : b.cfg.IgnoredVariables) log::Warn().Str("value", ignored.value).Msg(ignored.message);
    return b;
}


// loadLocalState installs the custom trust anchor and the download bound,
// loads the identity, takes the hardware inventory and the persisted state,
// and fills the gaps of cfg from that state (log level, manager URL, model
// file).
LocalState loadLocalState(config::Config& cfg) {
    // Custom trust anchor for every HTTP client (the redirect policy lives
    // in the HTTP client itself).
    if (!cfg.TLSCACert.empty()) installCustomTrust(cfg.TLSCACert);
    // The most one model, engine or client download may write.
    if (cfg.MaxDownloadBytes) httpc::SetDownloadCap(*cfg.MaxDownloadBytes);

    // The hardware inventory begins beside the identity: its tools mostly
    // wait on their processes while the key derivation of the identity keeps
    // the cores busy.
    auto collecting = std::async(std::launch::async | std::launch::deferred, [] { return hw::Collect(); });

    // Identity.
    auto id = identity::LoadOrCreate(cfg.DataDir);
    if (!id) log::Fatal().Err(id.error()).Msg("identity error");
    LocalState local{*id, {}, nullptr, {}};

    // Hardware inventory and fingerprint.
    local.inventory = collecting.get();
    const hw::Info& inventory = local.inventory;
    local.ident.SetHardwareFingerprint(inventory.GPUUUID, inventory.GPUFamilyCode);
    const int64_t schedVRAM = hw::SchedulableVRAMMB(inventory.VRAMMB, inventory.RAMMB, cfg.UnifiedVRAMReservePct);
    log::Info()
        .Str("gpu_uuid", inventory.GPUUUID)
        .Str("gpu_family", inventory.GPUFamilyCode)
        .Int("vram_mb", inventory.VRAMMB)
        .Int("ram_mb", inventory.RAMMB)
        .Bool("unified_memory", hw::IsUnifiedMemory(inventory.VRAMMB, inventory.RAMMB))
        .Int("schedulable_vram_mb", schedVRAM)
        .Str("fingerprint", local.ident.Fingerprint)
        .Msg("hardware fingerprint derived");

    // Persisted worker state, verified with the worker's key.
    if (auto s = workerstate::Store::Load(cfg.DataDir, local.ident.PrivateKey); s) {
        local.store = std::move(*s);
    } else {
        log::Warn().Err(s.error()).Msg("could not load persisted worker state — starting fresh");
        if (auto again = workerstate::Store::Load(cfg.DataDir, local.ident.PrivateKey); again)
            local.store = std::move(*again);
        else
            local.store = workerstate::Store::Empty(cfg.DataDir, local.ident.PrivateKey);
    }

    // Restore from the persisted state.
    local.persisted = local.store->Get();
    const workerstate::Persisted& persisted = local.persisted;
    if (!cfg.LogLevelFromEnv && !persisted.LogLevel.empty()) {
        if (auto lvl = log::ParseLevel(persisted.LogLevel); lvl) {
            log::SetGlobalLevel(*lvl);
            log::Info().Str("level", persisted.LogLevel).Msg("restored log level from persisted state");
        }
    }
    if (cfg.ManagerURL.empty() && !persisted.ManagerURL.empty()) {
        cfg.ManagerURL = persisted.ManagerURL;
        log::Info().Str("manager_url", base::RedactURL(cfg.ManagerURL)).Msg("restored manager URL from persisted state");
    }
    if (cfg.ModelFile.empty()) {
        if (auto m = local.store->GetModel(cfg.Role); m && !m->Path.empty() && base::Exists(m->Path)) {
            cfg.ModelFile = m->Path;
            log::Info().Str("model_file", cfg.ModelFile).Msg("restored model file path from persisted state");
        }
    }
    return local;
}


// connectionOptions raises or lowers the largest message the manager may
// send (64 MiB by default) as the configuration says.
connection::Options connectionOptions(const config::Config& cfg) {
    connection::Options connOpts;
    if (cfg.MaxMessageBytes) connOpts.maxMessageBytes = *cfg.MaxMessageBytes;
    return connOpts;
}

// monitorOptions are the GPU monitor's tunables from the configuration.
gpu::Monitor::Options monitorOptions(const config::Config& cfg) {
    gpu::Monitor::Options o;
    o.interval = cfg.GPUMonitorInterval;
    o.contentionThresh = cfg.GPUContentionThresh;
    o.resumeDelay = cfg.GPUResumeDelay;
    // The tests shorten the wait for the GPU's baseline after each unit, so
    // that they can push many units through.
    if (cfg.BaselinePoll) o.baselinePoll = *cfg.BaselinePoll;
    return o;
}

// buildServices builds the connection, the model hash it announces, the GPU
// monitor, consent, preferences, branding, autostart, the error reporter
// (which the crash handler and fatal events use from now on) and the runtime
// state with its status provider. args are the program's arguments after its
// name (for the autostart unit).
std::unique_ptr<Services> buildServices(const config::Config& cfg, LocalState& local, const log::LogFile& logFile,
                                        std::vector<std::string> args) {
    auto s = std::make_unique<Services>();
    // The manager's HTTP base URL.
    s->managerHTTPURL = wsToHTTP(cfg.ManagerURL);

    // Local inference client of the primary role's engine.
    s->inference = std::make_unique<llm::Client>(cfg.LLMURL);

    // Manager connection.
    s->conn = std::make_unique<connection::Connection>(cfg.ManagerURL, cfg.WorkerKey, local.ident, cfg.Model,
                                                       cfg.Quantisation, cfg.Nickname, cfg.TLSCACert,
                                                       connectionOptions(cfg));

    // Model hash of the configured model file.
    std::string llmHash;
    if (!cfg.ModelFile.empty()) llmHash = modelHash(cfg);
    s->conn->SetLLMHash(llmHash);

    // GPU monitor.
    s->monitor = gpu::NewMonitor(monitorOptions(cfg));
    s->lending = std::make_unique<gpus::Lending>(local.inventory.GPUs, cfg.DataDir);
    s->monitor->SetLentGPUs(s->lending->LentIndices(), s->lending->UUIDs());

    // Consent manager; it owns the process's shared hardware report.
    s->consentMgr = std::make_unique<consent::Manager>(cfg.DataDir, s->managerHTTPURL, cfg.WorkerKey,
                                                       local.ident.Fingerprint, cfg.AutoApprove, local.inventory);
    hw::Hardware& hardware = s->Hardware();
    {
        auto driver = s->monitor->GPUDriverInfo();
        hardware.SetGPUDriver(driver.name, driver.version);
    }

    // Worker preferences: the VRAM budget bounds what engines may use.
    s->prefs = std::make_unique<workerconfig::Manager>(cfg.DataDir, s->managerHTTPURL, cfg.WorkerKey,
                                                       local.ident.Fingerprint);
    hardware.SetSchedulableVRAMMB(
        effectiveSchedVRAMMB(s->prefs->Get().VRAMBudgetMB, lentInventory(local.inventory, *s->lending),
                             cfg.UnifiedVRAMReservePct));
    s->conn->SetHardware([&hardware] {
        auto snap = hardware.Snapshot();
        return connection::HardwareSnapshot{snap.GPUUUID, snap.GPUFamilyCode, snap.VRAMMB};
    });

    // Branding stylesheet.
    s->brandingMgr = std::make_unique<branding::Manager>(cfg.DataDir, s->managerHTTPURL, cfg.WorkerKey);

    // Autostart manager with the program's arguments.
    s->autostartMgr = autostart::New(std::move(args));
    s->autostartMgr->SetEnvironment(base::Join(cfg.DataDir, autostart::kEnvFileName), autostart::ConfiguringEnvironment());
    if (auto st = s->autostartMgr->RefreshEnvironment(); !st)
        log::Warn().Err(st.error()).Msg("start on login: could not update its environment file");

    // Error reporter; the crash handler reports through it from now on.
    s->reporter = std::make_unique<errorreporter::Reporter>(s->managerHTTPURL, cfg.WorkerKey,
                                                            local.ident.Fingerprint, MORVALIN_VERSION);
    errorreporter::Reporter& reporter = *s->reporter;
    SetCrashReport([&reporter](const std::string& panic, const std::string& stack) { reporter.ReportCrash(panic, stack); });

    // An unclean end of the run before is reported once connected.
    if (!logFile.prevLogPath.empty())
        log::Warn()
            .Str("prev_log", logFile.prevLogPath)
            .Msg("previous run did not exit cleanly — will report to manager on connect");

    // Fatal events reach the manager before the process ends.
    InstallFatalHook(reporter);

    // Runtime state and the status provider over it.
    s->runtime = std::make_unique<state::State>(local.ident.Fingerprint, cfg.Model, cfg.Quantisation);
    s->statusProvider = std::make_unique<status::Provider>(*s->runtime);
    s->statusProvider->SetConsentCheck([&consentMgr = *s->consentMgr] { return consentMgr.IsAccepted(); });
    return s;
}


}  // namespace

// Run: the start-up in its phases, the run on the tray loop, and the shutdown.
int Run(int argc, char** argv) {
    // Version request: nothing else happens.
    if (isVersionRequest(argc, argv)) {
        std::printf("morvalin-client %s (commit: %s)\n", MORVALIN_VERSION, base::BuildCommit());
        return 0;
    }
    // The command-line control of a running worker ("status", "pause", ...).
    // The worker itself takes options only, so any other word is a command
    // mistyped, not a worker to start.
    if (argc >= 2 && argv[1][0] != '-') return cli::Main({argv + 1, argv + argc}, cli::ProcessEnv());
    // No other process of the owner (an engine among them) may read the
    // worker's memory or its environment, the worker key in it, through
    // /proc or a debugger; this also means no core dumps.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Only the signal watch receives SIGINT and SIGTERM.
    BlockTermSignals();
    // glibc gives every thread that allocates an arena of its own (up to
    // eight per core), each holding on to what it once used; the worker's
    // threads allocate little, so two arenas serve them and keep the idle
    // worker small.
    mallopt(M_ARENA_MAX, 2);

    Basics basics = openBasics(argc, argv);
    config::Config& cfg = basics.cfg;

    // Without a manager URL there is nothing to connect to: the owner has
    // to give one (setup mode serves the dashboard for that).
    if (cfg.Unconfigured) {
        auto end = runUnconfigured(cfg, basics.logBuffer, basics.logFile.logPath,
                                   std::vector<std::string>(argv + 1, argv + argc));
        // Setup mode ended in order, whichever way.
        log::markCleanExit(cfg.DataDir);
        if (end.managerURLStored) handOverFromSetup(cfg, end, basics, argc, argv);
        basics.CloseLog();
        return 0;
    }

    LocalState local = loadLocalState(cfg);
    auto services = buildServices(cfg, local, basics.logFile, {argv + 1, argv + argc});
    auto workerPart = buildWorker(cfg, local, *services, argc, argv);
    pinManagerKey(local, *services);
    auto owner = buildDashboard(cfg, local, *services, *workerPart, basics);
    wireRules(cfg, *services, *owner);
    wireHistory(cfg, *workerPart, *owner);
    wireGPUs(cfg, local, *services, *workerPart, *owner);
    wirePreventSleep(cfg, local, *services, *owner);
    buildTray(cfg, local, *services, *owner);
    wireStatusHandlers(*services, *owner);
    wireInitialSync(cfg, local, *services, *workerPart);

    // The run context: ends on SIGINT or SIGTERM.
    SignalWatch run(base::Context::Background());
    logStarting(cfg, local, *services, *owner);
    Tasks tasks;
    startManagerTasks(tasks, run, local, *services, *workerPart, *owner, basics);
    startLocalTasks(tasks, run, cfg, local, *services, *workerPart, *owner);
    logEngineState(cfg, *workerPart);
    startHousekeeping(tasks, run, cfg, local, *services, *owner, basics);
    startRules(run, *owner);
    startHistory(run, cfg, *services, *owner);

    // What the start-up used and freed (tool outputs, parsed files) goes back
    // to the system instead of staying in the idle worker's heap.
    malloc_trim(0);

    // The tray loop runs on the main task until the tray quits: from its
    // own menu, or because the run ended.
    owner->trayIcon->Run();
    log::Info().Msg("cluster client stopped");
    restartIfAsked(cfg, local, *workerPart, *owner, argc, argv);
    shutdown(run, cfg, local, *services, *workerPart, *owner, tasks, basics);
}

}  // namespace morvalin::app
