// The manager's model update for one role: a different model file or the
// same file with other launch parameters. The file is downloaded and checked
// on a task of the role's own, so that a newer update of the same role
// supersedes it while other roles' updates go on side by side.
#include <optional>
#include <source_location>

#include "base/files.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "worker/helpers.h"
#include "worker/provisioning.h"

namespace morvalin::worker {

namespace {

// restartEvent is the log line that announces an engine restart with the
// update's launch parameters.
log::Event restartEvent(const protocol::ModelUpdate& u, std::source_location loc = std::source_location::current()) {
    // The default argument is evaluated where restartEvent is called, so the log line carries the
    // caller's source position rather than this one. The event is returned unsent, and the caller
    // finishes it with Msg.
    auto e = log::Info(loc);
    e.Str("model", u.Filename)
        .Str("endpoint_type", u.EndpointType)
        .Int("ctx_size", u.ContextSize)
        .Int("parallel_slots", u.ParallelSlots)
        .Int("gpu_layers", u.GPULayers)
        .Bool("flash_attention", u.FlashAttention)
        .Int("ubatch_size", u.UBatchSize);
    return e;
}

}  // namespace

void Provisioning::handleModelUpdate(const protocol::ModelUpdate& u) {
    if (!protocol::VerifyPushSig(protocol::CanonicalModelUpdate(u), u.Signature, "model_update",
                                 s_.d.conn->ManagerPublicKey()))
        return;
    log::Info()
        .Str("role", u.Role)
        .Str("model", u.Model)
        .Str("quantisation", u.Quantisation)
        .Str("filename", u.Filename)
        .Str("expected_hash", u.LLMHash)
        .Str("endpoint_type", u.EndpointType)
        .Int("context_size", u.ContextSize)
        .Int("parallel_slots", u.ParallelSlots)
        .Int("gpu_layers", u.GPULayers)
        .Bool("flash_attention", u.FlashAttention)
        .Msg("received model update — downloading and hashing model file");
    s_.setUpdating(true);
    if (auto st = s_.d.conn->SendStatus("updating"); !st) log::Warn().Err(st.error()).Msg("failed to send updating status");
    auto ctx = s_.startModelDownload(u.Role);
    s_.tasks.Start([this, ctx, u] { applyModelUpdate(ctx, u); });
}

void Provisioning::applyModelUpdate(const base::Context& ctx, const protocol::ModelUpdate& u) {
    UpdatingGuard guard{s_};
    auto* conn = s_.d.conn;
    if (!modelUpdateUsable(u)) {
        (void)conn->SendStatus("available");
        return;
    }
    const std::string path = base::Join(s_.d.modelsDir, u.Filename);
    const bool devCache = s_.devHashCache.load();
    if (modelUpdateFileKnown(u, path, devCache)) {
        applyVerifiedModel(u, path, u.ModelFileHash);
        return;
    }

    if (auto* mgr = s_.engines.load()) {
        log::Info().Str("role", u.Role).Msg("backend: stopping llama-server before model update");
        mgr->StopRole(u.Role);
    }
    log::Info().Str("filename", u.Filename).Str("dest", s_.d.modelsDir).Msg("backend: downloading model file from manager");
    auto st = files_.downloadModelWithRetry(ctx, "model download", u.Filename, u.DownloadURL);
    if (!st) {
        if (ctx.Done()) {
            log::Info().Str("filename", u.Filename).Msg("model download cancelled (superseded or shutdown)");
            return;
        }
        log::Error().Err(st.error()).Str("filename", u.Filename).Msg("model download failed — not retrying");
        s_.report(st.error());
        (void)conn->SendStatus("available");
        return;
    }
    auto hash = verifyUpdatedFile(u, path);
    if (!hash) {
        (void)conn->SendStatus("available");
        return;
    }
    if (devCache) files_.writeHashCache(path, *hash);
    startUpdatedModel(u, path, *hash);
}

// modelUpdateUsable: the update names a plain file name and the worker knows
// where to fetch it and where to keep it. Without a file to fetch, the
// expected hash is reported as it stands.
bool Provisioning::modelUpdateUsable(const protocol::ModelUpdate& u) {
    auto* conn = s_.d.conn;
    if (u.Filename.empty() || s_.d.managerHTTPURL.empty() || s_.d.modelsDir.empty()) {
        log::Warn().Msg("model update: missing filename or download config, reporting expected hash");
        conn->SetLLMHash(u.LLMHash);
        if (auto s = conn->SendLLMHashReport(u.LLMHash); !s)
            log::Error().Err(s.error()).Msg("failed to send LLM hash report");
        return false;
    }
    if (!base::IsPlainComponent(u.Filename)) {
        // Nothing outside the models directory is ever written or started.
        log::Error().Str("role", u.Role).Str("filename", u.Filename).Msg(
            "model update: refusing model file name that is not a plain name");
        return false;
    }
    return true;
}

// modelUpdateFileKnown: the file on disk is the update's, vouched for by the
// state's record (a record whose file fails its check deletes the file) or by
// the development hash cache, which vouches only for a file that is there.
bool Provisioning::modelUpdateFileKnown(const protocol::ModelUpdate& u, const std::string& path, bool devCache) {
    if (!u.ModelFileHash.empty() && base::Exists(path) && s_.d.stateStore) {
        auto rec = s_.d.stateStore->GetModel(u.Role);
        if (rec && rec->FileHash == u.ModelFileHash) {
            if (files_.modelMatchesHash(u.Role, path, u.ModelFileHash)) {
                log::Info().Str("filename", u.Filename).Msg("model file already verified — skipping download and re-hash");
                return true;
            }
            files_.discardModelFile(path);
        }
    }
    if (!devCache || u.ModelFileHash.empty() || !base::Exists(path)) return false;
    auto cached = base::ReadFile(path + ".sha256");
    if (!cached || base::TrimSpace(*cached) != u.ModelFileHash) return false;
    log::Info().Str("filename", u.Filename).Msg(
        "model file already verified via dev-hash-cache — skipping download and re-hash");
    return true;
}

// verifyUpdatedFile answers the hash of the downloaded file once it matches
// the expected one; a file that does not is deleted.
std::optional<std::string> Provisioning::verifyUpdatedFile(const protocol::ModelUpdate& u, const std::string& path) {
    log::Info().Str("path", path).Msg("backend: model file downloaded — verifying hash");
    auto hash = files_.modelFileHash(path);
    if (!hash) {
        log::Error().Err(hash.error()).Str("path", path).Msg("failed to hash downloaded model file");
        s_.report(hash.error());
        return std::nullopt;
    }
    if (!u.ModelFileHash.empty() && u.ModelFileHash != *hash) {
        log::Error().Str("expected", HashPrefix(u.ModelFileHash)).Str("got", HashPrefix(*hash)).Msg(
            "model file hash mismatch — possible tampering or corruption");
        if (s_.d.reporter)
            s_.d.reporter->ReportMessage("model file hash mismatch: expected " + HashPrefix(u.ModelFileHash) + ", got " +
                                       HashPrefix(*hash));
        files_.discardModelFile(path);
        return std::nullopt;
    }
    return *hash;
}

// startUpdatedModel reports the new LLM hash and starts the role's engine on
// the verified file with the update's launch parameters.
void Provisioning::startUpdatedModel(const protocol::ModelUpdate& u, const std::string& path,
                                     const std::string& fileHash) {
    auto* conn = s_.d.conn;
    std::string llmHash = protocol::ComputeLLMHash(u.Role, fileHash);
    conn->SetLLMHash(llmHash);
    log::Info().Str("file_hash", log::ShortHash(fileHash)).Str("llm_hash", log::ShortHash(llmHash)).Msg(
        "model file verified, reporting new LLM hash");
    if (auto s = conn->SendLLMHashReport(llmHash); !s)
        log::Error().Err(s.error()).Msg("failed to send LLM hash report after model update");

    const auto params = u.Params();
    auto restart = s_.RecordLaunch(path, params);
    if (s_.d.stateStore) s_.d.stateStore->SetModel(u.Role, path, fileHash, params);
    if (restart) {
        restartEvent(u).Msg("backend: restarting llama-server with new model config");
        if (auto s = restart(u.Role, path, params); !s)
            log::Warn().Err(s.error()).Msg("backend: failed to restart llama-server after model update");
    } else {
        log::Info().Str("model", u.Filename).Msg("backend: model update applied but no llama restarter configured");
    }
    (void)conn->SendStatus("available");
}

void Provisioning::applyVerifiedModel(const protocol::ModelUpdate& u, const std::string& path, const std::string& fileHash) {
    auto* conn = s_.d.conn;
    std::string llmHash = protocol::ComputeLLMHash(u.Role, fileHash);
    conn->SetLLMHash(llmHash);
    const auto params = u.Params();
    bool unchanged = false;
    if (s_.d.stateStore) {
        auto rec = s_.d.stateStore->GetModel(u.Role);
        unchanged = rec && rec->Path == path && sameLaunchParams(rec->Params, params);
    }
    if (auto s = conn->SendLLMHashReport(llmHash); !s) log::Error().Err(s.error()).Msg("failed to send LLM hash report");
    if (unchanged) {
        log::Info().Str("filename", u.Filename).Msg("model and params unchanged — no restart needed");
        (void)conn->SendStatus("available");
        return;
    }
    log::Info().Str("filename", u.Filename).Msg("params changed — restarting llama-server with new config");
    auto restart = s_.RecordLaunch(path, params);
    if (s_.d.stateStore) s_.d.stateStore->SetModel(u.Role, path, fileHash, params);
    if (restart) {
        restartEvent(u).Msg("backend: restarting llama-server with updated params");
        if (auto s = restart(u.Role, path, params); !s)
            log::Warn().Err(s.error()).Msg("backend: failed to restart llama-server after param update");
    }
    (void)conn->SendStatus("available");
}

}  // namespace morvalin::worker
