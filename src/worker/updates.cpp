// The manager's announcements of new builds: the engine (engine_update and
// its older form backend_update) and the worker program itself
// (binary_update). Each is checked against the pinned manager key first.
#include "base/url.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "worker/helpers.h"
#include "worker/worker.h"

namespace morvalin::worker {

void Worker::setUpdating(bool on) {
    if (d_.updatingState) d_.updatingState->SetUpdating(on);
}

void Worker::recordBackendVersion(const std::string& version) {
    if (version.empty() || d_.conn->GetBackendVersion() == version) return;
    d_.conn->SetBackendVersion(version);
    if (d_.stateStore) d_.stateStore->SetBackendVersion(version);
}

void Worker::handleEngineUpdate(const base::Context& /*ctx: the install is not cut by a newer update*/,
                                const protocol::EngineUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("engine_update", u.Version, u.SHA256), u.Signature,
                                 "engine_update", d_.conn->ManagerPublicKey()))
        return;
    auto* mgr = backendMgr_.load();
    if (!mgr) {
        log::Warn().Msg("received engine_update but no backend manager configured");
        return;
    }
    log::Info().Str("version", u.Version).Str("download_url", base::RedactURL(u.DownloadURL)).Msg(
        "engine_update: downloading llama-server binary");
    sendWorkerState("updating");

    auto installed = mgr->Apply(backend::BuildUpdate{u.Version, u.DownloadURL, u.SHA256});
    if (!installed) {
        log::Error().Err(installed.error()).Msg("engine_update: binary download/install failed");
        report(installed.error());
        sendWorkerState("errored");
        return;
    }
    if (*installed) {
        d_.conn->SetBackendHash(mgr->CurrentHash());
        // Running engines take the new build at their next start.
        log::Info().Str("version", u.Version).Msg("engine_update: binary installed");
    }
    // The build in place is the one pushed, installed now or before (a kill
    // may have come between its install and the state's save).
    recordBackendVersion(u.Version);
    sendWorkerState("available");
}

void Worker::handleBackendUpdate(const protocol::BackendUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("backend_update", u.Version, u.SHA256), u.Signature,
                                 "backend_update", d_.conn->ManagerPublicKey()))
        return;
    auto* mgr = backendMgr_.load();
    if (!mgr) {
        log::Warn().Msg("received backend update but no backend manager configured");
        return;
    }
    log::Info().Str("version", u.Version).Str("download_url", base::RedactURL(u.DownloadURL)).Msg(
        "backend: manager pushed binary update — downloading");
    setUpdating(true);
    UpdatingGuard guard{*this};
    if (auto st = d_.conn->SendStatus("updating"); !st) log::Warn().Err(st.error()).Msg("failed to send updating status");

    auto installed = mgr->Apply(backend::BuildUpdate{u.Version, u.DownloadURL, u.SHA256});
    if (!installed) {
        log::Error().Err(installed.error()).Msg("backend: binary download/install failed");
        report(installed.error());
        (void)d_.conn->SendStatus("available");
        return;
    }
    recordBackendVersion(u.Version);
    if (*installed) {
        std::string hash = mgr->CurrentHash();
        d_.conn->SetBackendHash(hash);
        log::Info().Str("version", u.Version).Str("hash", HashPrefix(hash) + "...").Msg(
            "backend: binary installed — restarting llama-server");

        std::function<base::Status()> restartAll;
        std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restartLLM;
        std::string role, modelPath;
        backend::LlamaParams params;
        {
            std::lock_guard lk(wiringMu_);
            restartAll = backendRestart_;
            restartLLM = restartLLM_;
            role = d_.role;
            modelPath = lastModelPath_;
            params = lastLlamaParams_;
        }
        if (restartAll) {
            if (auto st = restartAll(); st) {
                log::Info().Msg("backend: llama-server restarted with new binary");
            } else if (!modelPath.empty() && restartLLM) {
                log::Info().Str("model", modelPath).Msg(
                    "backend: binary installed — starting llama-server with cached model params");
                if (auto started = restartLLM(role, modelPath, params); !started)
                    log::Warn().Err(started.error()).Msg("backend: failed to start llama-server after binary install");
            } else {
                log::Info().Err(st.error()).Msg("backend: binary installed — llama-server will start after first model update");
            }
        }
    }
    (void)d_.conn->SendStatus("available");
}

void Worker::handleBinaryUpdate(const protocol::BinaryUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("binary_update", u.Version, u.SHA256), u.Signature,
                                 "binary_update", d_.conn->ManagerPublicKey()))
        return;
    if (!d_.updater) {
        log::Warn().Msg("received binary update but no updater configured");
        return;
    }
    log::Info().Str("version", u.Version).Msg("received binary update notification");
    setUpdating(true);
    UpdatingGuard guard{*this};
    if (auto st = d_.conn->SendStatus("updating"); !st) log::Warn().Err(st.error()).Msg("failed to send updating status");

    auto replaced = d_.updater->Apply(u);
    if (!replaced) {
        log::Error().Err(replaced.error()).Msg("binary update failed");
        report(replaced.error());
        (void)d_.conn->SendStatus("available");
        return;
    }
    std::function<void()> restart;
    {
        std::lock_guard lk(wiringMu_);
        restart = d_.restartFn;
    }
    if (*replaced && restart) {
        log::Info().Msg("binary replaced — triggering restart");
        restart();  // ends the process; returns only in tests
        return;
    }
    (void)d_.conn->SendStatus("available");
}

}  // namespace morvalin::worker
