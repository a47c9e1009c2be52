#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/addr.h"
#include "app/crash.h"
#include "app/signals.h"
#include "backend/manager.h"
#include "base/files.h"
#include "build_commit.h"
#include "build_info.h"
#include "config/config.h"
#include "connection/connection.h"
#include "httpc/httpc.h"
#include "hw/hwinfo.h"
#include "hw/report.h"
#include "identity/identity.h"
#include "log/buffer.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "protocol/canonical.h"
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
            if (base::WriteFile(cacheFile, fileHash + "\n", 0600))
                log::Info().Str("cache_file", cacheFile).Msg("dev-hash-cache: hash written to cache");
            else
                log::Warn().Str("cache_file", cacheFile).Msg("dev-hash-cache: failed to write hash cache");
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
        log::Info().Str("path", logFile.logPath).Msg("log file opened");
    }
    auto closeLog = [&] {
        if (logFile.writer) (void)logFile.writer->Close();
    };

    // 6. Without a manager URL there is nothing to connect to: the owner has
    // to give one (setup mode serves the dashboard for that).
    if (cfg.Unconfigured) {
        log::Warn().Msg("no manager URL configured — starting in setup mode");
        log::Info()
            .Str("dashboard", "http://" + cfg.DashboardAddr + "/static/index.html")
            .Msg("open the dashboard to configure the manager URL");
        log::Info().Msg("setup mode exiting");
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

    // 15. Manager connection.
    connection::Connection conn(cfg.ManagerURL, cfg.WorkerKey, ident, cfg.Model, cfg.Quantisation, cfg.Nickname,
                                cfg.TLSCACert);

    // 16. Model hash of the configured model file.
    std::string llmHash;
    if (!cfg.ModelFile.empty()) llmHash = modelHash(cfg);
    conn.SetLLMHash(llmHash);

    // 18-19. The process's shared hardware report, with the VRAM the worker
    // may schedule; the handshake reads it.
    hw::Hardware hardware(inventory);
    hardware.SetSchedulableVRAMMB(schedVRAM);
    conn.SetHardware([&hardware] {
        auto s = hardware.Snapshot();
        return connection::HardwareSnapshot{s.GPUUUID, s.GPUFamilyCode, s.VRAMMB};
    });

    // 27. Engine process manager.
    backend::Manager engines(cfg.WorkerKey, managerHTTPURL, cfg.DataDir);
    conn.SetBackendHash(engines.CurrentHash());

    // 28. The pinned manager key.
    if (!persisted.ManagerPublicKey.empty()) conn.SetManagerPublicKey(persisted.ManagerPublicKey);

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
        .Str("dashboard", "http://" + cfg.DashboardAddr)
        .Msg("cluster client starting");

    // 38. Tasks.
    engines.SetContext(run.Context());
    // Row 1: the connection loop.
    std::jthread connectionTask([&] { conn.Run(run.Context()); });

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

    // 40. The main task waits until the run ends.
    run.Context().Wait();
    log::Info().Msg("cluster client stopped");

    // Shutdown, in order.
    run.Stop();
    engines.StopAll();
    log::markCleanExit(cfg.DataDir);
    if (rotation.joinable()) rotation.join();
    closeLog();
    // The tasks are not awaited: the process ends with them still running.
    connectionTask.detach();
    std::quick_exit(0);
    return 0;
}

}  // namespace morvalin::app
