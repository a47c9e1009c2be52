// The manager's announcements of new builds: the engine (engine_update and
// its older form backend_update) and the worker program itself
// (binary_update). Each is checked against the pinned manager key first.
#include "base/url.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "worker/helpers.h"
#include "worker/updates.h"

namespace morvalin::worker {

void Updates::recordEngineVersion(const std::string& version) {
    if (version.empty() || s_.d.conn->GetBackendVersion() == version) return;
    s_.d.conn->SetBackendVersion(version);
    if (s_.d.stateStore) s_.d.stateStore->SetBackendVersion(version);
}

void Updates::handleEngineUpdate(const base::Context& /*ctx: the install is not cut by a newer update*/,
                                const protocol::EngineUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("engine_update", u.Version, u.SHA256), u.Signature,
                                 "engine_update", s_.d.conn->ManagerPublicKey()))
        return;
    auto* mgr = s_.engines.load();
    if (!mgr) {
        log::Warn().Msg("received engine_update but no backend manager configured");
        return;
    }
    log::Info().Str("version", u.Version).Str("download_url", base::RedactURL(u.DownloadURL)).Msg(
        "engine_update: downloading llama-server binary");
    s_.sendWorkerState("updating");

    auto installed = mgr->Apply(backend::BuildUpdate{u.Version, u.DownloadURL, u.SHA256});
    if (!installed) {
        log::Error().Err(installed.error()).Msg("engine_update: binary download/install failed");
        s_.report(installed.error());
        s_.sendWorkerState("errored");
        return;
    }
    if (*installed) {
        s_.d.conn->SetBackendHash(mgr->CurrentHash());
        // Running engines take the new build at their next start.
        log::Info().Str("version", u.Version).Msg("engine_update: binary installed");
    }
    // The build in place is the one pushed, installed now or before (a kill
    // may have come between its install and the state's save).
    recordEngineVersion(u.Version);
    s_.sendWorkerState("available");
}

void Updates::handleBackendUpdate(const protocol::BackendUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("backend_update", u.Version, u.SHA256), u.Signature,
                                 "backend_update", s_.d.conn->ManagerPublicKey()))
        return;
    auto* mgr = s_.engines.load();
    if (!mgr) {
        log::Warn().Msg("received backend update but no backend manager configured");
        return;
    }
    log::Info().Str("version", u.Version).Str("download_url", base::RedactURL(u.DownloadURL)).Msg(
        "backend: manager pushed binary update — downloading");
    s_.setUpdating(true);
    UpdatingGuard guard{s_};
    if (auto st = s_.d.conn->SendStatus("updating"); !st) log::Warn().Err(st.error()).Msg("failed to send updating status");

    auto installed = mgr->Apply(backend::BuildUpdate{u.Version, u.DownloadURL, u.SHA256});
    if (!installed) {
        log::Error().Err(installed.error()).Msg("backend: binary download/install failed");
        s_.report(installed.error());
        (void)s_.d.conn->SendStatus("available");
        return;
    }
    recordEngineVersion(u.Version);
    if (*installed) {
        std::string hash = mgr->CurrentHash();
        s_.d.conn->SetBackendHash(hash);
        log::Info().Str("version", u.Version).Str("hash", HashPrefix(hash) + "...").Msg(
            "backend: binary installed — restarting llama-server");
        restartAfterBuild();
    }
    (void)s_.d.conn->SendStatus("available");
}

void Updates::restartAfterBuild() {
    std::function<base::Status()> restartAll;
    EngineStarter restartEngine;
    std::string role, modelPath;
    backend::LlamaParams params;
    {
        std::lock_guard lk(s_.wiringMu);
        restartAll = s_.restartAllEngines;
        restartEngine = s_.restartEngine;
        role = s_.d.role;
        modelPath = s_.lastModelPath;
        params = s_.lastParams;
    }
    if (!restartAll) return;
    if (auto st = restartAll(); st) {
        log::Info().Msg("backend: llama-server restarted with new binary");
    } else if (!modelPath.empty() && restartEngine) {
        log::Info().Str("model", modelPath).Msg(
            "backend: binary installed — starting llama-server with cached model params");
        if (auto started = restartEngine(role, modelPath, params); !started)
            log::Warn().Err(started.error()).Msg("backend: failed to start llama-server after binary install");
    } else {
        log::Info().Err(st.error()).Msg("backend: binary installed — llama-server will start after first model update");
    }
}

void Updates::handleBinaryUpdate(const protocol::BinaryUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("binary_update", u.Version, u.SHA256), u.Signature,
                                 "binary_update", s_.d.conn->ManagerPublicKey()))
        return;
    if (!s_.d.updater) {
        log::Warn().Msg("received binary update but no updater configured");
        return;
    }
    log::Info().Str("version", u.Version).Msg("received binary update notification");
    s_.setUpdating(true);
    UpdatingGuard guard{s_};
    if (auto st = s_.d.conn->SendStatus("updating"); !st) log::Warn().Err(st.error()).Msg("failed to send updating status");

    auto replaced = s_.d.updater->Apply(u);
    if (!replaced) {
        log::Error().Err(replaced.error()).Msg("binary update failed");
        s_.report(replaced.error());
        (void)s_.d.conn->SendStatus("available");
        return;
    }
    std::function<void()> restart;
    {
        std::lock_guard lk(s_.wiringMu);
        restart = s_.d.restartFn;
    }
    if (*replaced && restart) {
        log::Info().Msg("binary replaced — triggering restart");
        restart();  // ends the process; returns only in tests
        return;
    }
    (void)s_.d.conn->SendStatus("available");
}

}  // namespace morvalin::worker
