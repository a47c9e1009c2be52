// The manager's answer to the initial sync: the role assignment, the models
// the worker should hold and optional builds of the client and the engine.
// The assigned role's model is provisioned and started first; the other
// roles' models follow on a background task, one at a time, while VRAM allows.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/files.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/provisioning.h"

namespace morvalin::worker {

namespace {

// The VRAM a model is charged for. Zero acts as "unknown" in the budget checks: it neither blocks
// the primary role nor makes secondaryFits refuse.
int64_t costOf(const protocol::SyncModel& m) { return m.MinVRAMMB + m.KVCacheReserveMB; }

// An empty role and "auto" both mean that nobody has pinned a choice at that level.
bool isAuto(const std::string& role) { return role.empty() || role == "auto"; }

}  // namespace

// Lets applyVerifiedSyncModel leave a running engine alone. A launch parameter has to be compared
// here for its change alone to cause a restart.
bool sameLaunchParams(const backend::LlamaParams& a, const backend::LlamaParams& b) {
    return a.ContextSize == b.ContextSize && a.ParallelSlots == b.ParallelSlots && a.GPULayers == b.GPULayers &&
           a.EndpointType == b.EndpointType && a.FlashAttention == b.FlashAttention && a.UBatchSize == b.UBatchSize &&
           a.BatchSize == b.BatchSize;
}

// ---- pure parts ---------------------------------------------------------------------

std::string PrimaryRole(const protocol::SyncResponse& resp) {
    if (!resp.AssignedRole.empty() || !resp.RoleAssignment) return resp.AssignedRole;
    const auto& a = *resp.RoleAssignment;
    if (!isAuto(a.RoleByUser)) return a.RoleByUser;
    if (!isAuto(a.RoleByAdmin)) return a.RoleByAdmin;
    return a.RoleByManager;
}

std::vector<protocol::SyncModel> LoadingOrder(const std::vector<protocol::SyncModel>& models) {
    std::vector<protocol::SyncModel> embedding, others;
    for (const auto& m : models) {
        if (m.Role == "tester") continue;
        (m.Role == "embedding" ? embedding : others).push_back(m);
    }
    std::stable_sort(others.begin(), others.end(),
                     [](const auto& a, const auto& b) { return costOf(a) > costOf(b); });
    std::vector<protocol::SyncModel> out;
    if (!others.empty()) out.push_back(others.front());
    out.insert(out.end(), embedding.begin(), embedding.end());
    if (others.size() > 1) out.insert(out.end(), others.begin() + 1, others.end());
    return out;
}

// ---- files --------------------------------------------------------------------------

void Provisioning::persistRoleAssignment(const protocol::RoleAssignment& a) {
    std::string path;
    {
        std::lock_guard lk(s_.wiringMu);
        path = s_.roleAssignmentPath;
    }
    if (path.empty()) return;
    std::string text;
    try {
        nlohmann::ordered_json j;
        j["role_by_manager"] = a.RoleByManager;
        j["role_by_admin"] = a.RoleByAdmin;
        j["role_by_user"] = a.RoleByUser;
        text = j.dump(2);
    } catch (const std::exception& e) {
        log::Warn().Err(e.what()).Msg("sync: failed to marshal role assignment");
        return;
    }
    if (auto st = base::WriteFileAtomic(path, text, 0600); !st)
        log::Warn().Err(st.error()).Str("path", path).Msg("sync: failed to write role-assignment.json");
}

// ---- the sync response ------------------------------------------------------------------

void Provisioning::handleSyncResponse(const base::Context& ctx, const protocol::SyncResponse& resp) {
    auto* conn = s_.d.conn;
    if (!protocol::VerifyPushSig(protocol::CanonicalSyncResponse(resp.AssignedRole, resp.Models), resp.Signature,
                                 "sync_response", conn->ManagerPublicKey()))
        return;
    metrics::Default().AddRole(resp.AssignedRole);
    for (const auto& m : resp.Models) metrics::Default().AddRole(m.Role);
    if (syncReplayed(resp)) return;

    if (resp.RoleAssignment) {
        persistRoleAssignment(*resp.RoleAssignment);
        s_.allowSecondaries.store(isAuto(resp.RoleAssignment->RoleByUser));
    }

    s_.setUpdating(true);
    UpdatingGuard guard{s_};
    if (auto st = conn->SendStatus("updating"); !st)
        log::Warn().Err(st.error()).Msg("sync: failed to send updating status");

    if (applyClientBuild(resp)) return;
    const bool engineUpdated = applyEngineBuild(ctx, resp);
    cleanupForSync(resp);

    const std::string primary = PrimaryRole(resp);
    auto order = LoadingOrder(resp.Models);
    if (auto onAssigned = s_.OnAssignedRole()) onAssigned(primary);

    size_t primaryPos = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].Role == primary) {
            primaryPos = i;
            break;
        }
    }
    int64_t committed = 0;
    std::string primaryFault;
    if (primaryPos < order.size() && !ctx.Done())
        primaryFault = provisionPrimary(ctx, order[primaryPos], engineUpdated, committed);
    reportSyncOutcome(primary, primaryFault);

    bool allow = s_.allowSecondaries.load();
    s_.tasks.Start([this, ctx, order = std::move(order), primaryPos, committed, allow, engineUpdated] {
        runSecondaries(ctx, order, primaryPos, committed, allow, engineUpdated);
    });
}

// syncReplayed: the same response again (a reconnect, or a replay) while
// every engine it lists runs on its model and its engine build is the one
// installed.
bool Provisioning::syncReplayed(const protocol::SyncResponse& resp) {
    auto* mgr = s_.engines.load();
    if (!mgr) return false;
    std::map<std::string, backend::LLMInstance> running;
    for (auto& i : mgr->RunningInstances()) running.emplace(i.Role, i);
    bool stands = !resp.Models.empty();
    for (const auto& m : resp.Models) {
        auto it = running.find(m.Role);
        stands = stands && it != running.end() && it->second.Model == m.Filename;
    }
    if (resp.EngineUpdate) stands = stands && mgr->CurrentHash() == resp.EngineUpdate->SHA256;
    auto text = protocol::Encode(resp);
    return text && s_.replayed("sync_response", *text, stands);
}

// applyClientBuild installs the client build the response carries; true
// when the program was replaced and restarted (which returns only in tests).
bool Provisioning::applyClientBuild(const protocol::SyncResponse& resp) {
    if (!resp.BinaryUpdate || !s_.d.updater) return false;
    const auto& bu = *resp.BinaryUpdate;
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("binary_update", bu.Version, bu.SHA256), bu.Signature,
                                 "binary_update", s_.d.conn->ManagerPublicKey()))
        return false;
    auto replaced = s_.d.updater->Apply(bu);
    if (!replaced) {
        log::Error().Err(replaced.error()).Msg("sync: binary update failed");
        s_.report(replaced.error());
        return false;
    }
    if (!*replaced) return false;
    std::function<void()> restart;
    {
        std::lock_guard lk(s_.wiringMu);
        restart = s_.d.restartFn;
    }
    if (!restart) return false;
    log::Info().Msg("sync: binary replaced — triggering restart");
    restart();  // ends the process; returns only in tests
    return true;
}

// applyEngineBuild installs the engine build the response carries; true
// when a new build went in.
bool Provisioning::applyEngineBuild(const base::Context& ctx, const protocol::SyncResponse& resp) {
    auto* mgr = s_.engines.load();
    if (!resp.EngineUpdate || !mgr) return false;
    const auto& eu = *resp.EngineUpdate;
    auto* conn = s_.d.conn;
    if (!protocol::VerifyPushSig(protocol::CanonicalUpdate("backend_update", eu.Version, eu.SHA256), eu.Signature,
                                 "backend_update", conn->ManagerPublicKey()))
        return false;
    auto installed = mgr->Apply(backend::BuildUpdate{eu.Version, eu.DownloadURL, eu.SHA256});
    if (!installed) {
        log::Error().Err(installed.error()).Msg("sync: engine update failed");
        s_.report(installed.error());
        return false;
    }
    updates_.recordEngineVersion(eu.Version);
    if (!*installed) return false;
    std::string hash = mgr->CurrentHash();
    conn->SetBackendHash(hash);
    log::Info().Str("version", eu.Version).Str("hash", HashPrefix(hash) + "...").Msg("sync: engine binary installed");
    // A newer command took over while the build was installed: the engine
    // still has to come up on the new build.
    if (ctx.Done()) restartAssignedAfterEngineUpdate(resp);
    return true;
}

// cleanupForSync deletes the downloaded model files the response no longer
// names: the files it lists stay, and so do the sidecars its models name.
void Provisioning::cleanupForSync(const protocol::SyncResponse& resp) {
    std::vector<std::string> keep;
    for (const auto& m : resp.Models) {
        if (!m.Filename.empty()) keep.push_back(m.Filename);
        for (const auto& sc : m.Params().Sidecars)
            if (!sc.Filename.empty()) keep.push_back(sc.Filename);
    }
    files_.cleanupModels(keep);
    // A new sync gives command lines given up after failed starts a fresh try.
    if (auto* mgr = s_.engines.load()) mgr->ClearFailedStarts();
}

// provisionPrimary provisions and starts the primary role's model, and
// answers why the role cannot run ("" when it can); committed becomes the
// VRAM it holds.
std::string Provisioning::provisionPrimary(const base::Context& ctx, const protocol::SyncModel& m,
                                           bool engineUpdated, int64_t& committed) {
    int64_t cost = costOf(m);
    int64_t budget = s_.d.hw ? s_.d.hw->VRAMMB() : 0;
    if (budget != 0 && cost != 0 && budget < cost) {
        log::Info().Str("role", m.Role).Int("cost_mb", cost).Int("vram_mb", budget).Msg(
            "sync: assigned model exceeds VRAM budget — skipping");
        return "";
    }
    auto outcome = applySyncModel(ctx, true, engineUpdated, m);
    committed = cost;
    // Only an engine that was actually started is waited for, and only
    // while it runs: one that exits while loading ends the wait.
    if (outcome == ModelOutcome::Started && s_.d.llm && !ctx.Done() && !engines_.waitForEngineReady(ctx, m.Role))
        return "llama-server exited before it was ready";
    if (outcome == ModelOutcome::Failed && !ctx.Done()) return "model file could not be provisioned";
    if (outcome == ModelOutcome::Verified && s_.canStartEngines() && !s_.enginesHeld())
        return "llama-server could not be started";
    return "";
}

// reportSyncOutcome tells the manager whether this worker can serve its
// role: at once, not after a long wait and not as "available" when it cannot.
void Provisioning::reportSyncOutcome(const std::string& primary, const std::string& primaryFault) {
    auto* conn = s_.d.conn;
    if (primaryFault.empty()) {
        (void)conn->SendStatus(s_.d.pause && s_.d.pause->IsPaused() ? "paused" : "available");
    } else {
        log::Error().Str("role", primary).Str("reason", primaryFault).Msg("sync: primary role cannot run");
        if (s_.d.reporter) s_.d.reporter->ReportMessage("sync: primary role " + primary + " cannot run: " + primaryFault);
        (void)conn->SendStatus("errored");
    }
    s_.sendEngineReport();
}

void Provisioning::runSecondaries(const base::Context& ctx, const std::vector<protocol::SyncModel>& order,
                            size_t primaryPos, int64_t committedMB, bool allowSecondaries, bool engineUpdated) {
    bool pauseFirst = true;
    int applied = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == primaryPos) continue;
        const auto& m = order[i];
        // Engines load one after another, not all at once.
        if (pauseFirst && !ctx.SleepFor(s_.opts.secondaryPause)) return;
        if (ctx.Done()) return;
        int64_t cost = costOf(m);
        if (!engines_.secondaryFits(m.Role, cost, committedMB,
                           "sync: skipping secondary server — insufficient VRAM budget (live unavailable)",
                           "sync: skipping secondary server — insufficient live VRAM headroom")) {
            pauseFirst = false;
            continue;
        }
        applySyncModel(ctx, allowSecondaries, engineUpdated, m);
        committedMB += cost;
        pauseFirst = true;
        ++applied;
    }
    if (applied > 0 && allowSecondaries) s_.sendEngineReport();
}

// ---- one model ----------------------------------------------------------------------------

Provisioning::ModelOutcome Provisioning::applySyncModel(const base::Context& ctx, bool start, bool engineUpdated,
                                                        const protocol::SyncModel& m) {
    if (!syncModelUsable(m, start)) return ModelOutcome::Failed;
    const std::string path = base::Join(s_.d.modelsDir, m.Filename);
    const bool devCache = s_.devHashCache.load();
    if (auto known = knownSyncFile(m, path, devCache)) {
        if (!start) return ModelOutcome::Verified;
        return applyVerifiedSyncModel(m, path, *known, engineUpdated);
    }

    auto hash = fetchSyncModel(ctx, m, path, start);
    if (!hash) return ModelOutcome::Failed;
    if (devCache) files_.writeHashCache(path, *hash);
    const auto params = m.Params();
    if (s_.d.stateStore) s_.d.stateStore->SetModel(m.Role, path, *hash, params);

    if (!start) {
        log::Info().Str("role", m.Role).Str("filename", m.Filename).Msg("sync: secondary model pre-cached");
        return ModelOutcome::Verified;
    }
    std::string llmHash = protocol::ComputeLLMHash(m.Role, *hash);
    s_.d.conn->SetLLMHash(llmHash);
    if (auto s = s_.d.conn->SendLLMHashReport(llmHash); !s)
        log::Error().Err(s.error()).Msg("sync: failed to send LLM hash report");
    auto restart = s_.RecordLaunch(path, params);
    if (!restart) return ModelOutcome::Verified;
    log::Info().Str("model", m.Filename).Str("endpoint_type", m.EndpointType).Int("ctx_size", m.ContextSize).Msg(
        "sync: starting llama-server with new model");
    if (auto s = restart(m.Role, path, params); !s) {
        log::Warn().Err(s.error()).Msg("sync: failed to start llama-server after model sync");
        return ModelOutcome::Verified;
    }
    return ModelOutcome::Started;
}

// syncModelUsable: the model names a plain file name and the worker knows
// where to fetch it and where to keep it.
bool Provisioning::syncModelUsable(const protocol::SyncModel& m, bool start) {
    if (m.Filename.empty() || s_.d.managerHTTPURL.empty() || s_.d.modelsDir.empty()) {
        if (start) log::Warn().Str("role", m.Role).Msg("sync: missing filename or download config for assigned role");
        return false;
    }
    if (!base::IsPlainComponent(m.Filename)) {
        log::Warn().Str("role", m.Role).Str("filename", m.Filename).Msg(
            "sync: refusing model file name that is not a plain name");
        return false;
    }
    return true;
}

// knownSyncFile is the hash of a model file on disk that needs neither a
// download nor a hash: vouched for by the state's record (a record whose file
// fails its check deletes the file), or by the development hash cache.
std::optional<std::string> Provisioning::knownSyncFile(const protocol::SyncModel& m, const std::string& path,
                                                       bool devCache) {
    if (!m.ModelFileHash.empty() && base::Exists(path) && s_.d.stateStore) {
        auto rec = s_.d.stateStore->GetModel(m.Role);
        // The record vouches for the file only while the file still is what
        // was hashed (size and modification time, else hashed again).
        if (rec && rec->FileHash == m.ModelFileHash) {
            if (files_.modelMatchesHash(m.Role, path, m.ModelFileHash)) {
                log::Info().Str("filename", m.Filename).Str("role", m.Role).Msg(
                    "sync: model file already verified — skipping download");
                return m.ModelFileHash;
            }
            files_.discardModelFile(path);
        }
    }
    if (!devCache || !base::Exists(path)) return std::nullopt;
    auto cached = base::ReadFile(path + ".sha256");
    if (!cached) return std::nullopt;
    std::string h = base::TrimSpace(*cached);
    if (h.empty() || (!m.ModelFileHash.empty() && m.ModelFileHash != h)) return std::nullopt;
    log::Info().Str("filename", m.Filename).Str("role", m.Role).Msg(
        "sync: model file already verified via dev-hash-cache — skipping download and re-hash");
    return h;
}

// fetchSyncModel downloads the model file and answers its hash once it
// matches the expected one; a file that does not is deleted.
std::optional<std::string> Provisioning::fetchSyncModel(const base::Context& ctx, const protocol::SyncModel& m,
                                                        const std::string& path, bool start) {
    log::Info().Str("filename", m.Filename).Str("role", m.Role).Bool("assigned", start).Msg(
        "sync: downloading model file");
    auto st = files_.downloadModelWithRetry(ctx, "sync model: " + m.Role, m.Filename, m.DownloadURL);
    if (!st) {
        if (ctx.Done()) {
            log::Info().Str("filename", m.Filename).Msg("sync: model download cancelled");
        } else {
            log::Error().Err(st.error()).Str("filename", m.Filename).Str("role", m.Role).Msg(
                "sync: model download failed — not retrying within this sync");
            s_.report(st.error());
        }
        return std::nullopt;
    }
    auto hash = files_.modelFileHash(path);
    if (!hash) {
        log::Error().Err(hash.error()).Str("path", path).Msg("sync: failed to hash downloaded model file");
        s_.report(hash.error());
        return std::nullopt;
    }
    if (!m.ModelFileHash.empty() && m.ModelFileHash != *hash) {
        log::Error().Str("expected", HashPrefix(m.ModelFileHash)).Str("got", HashPrefix(*hash)).Str("role", m.Role).Msg(
            "sync: model file hash mismatch");
        if (s_.d.reporter)
            s_.d.reporter->ReportMessage("model hash mismatch for role " + m.Role + ": expected " +
                                         HashPrefix(m.ModelFileHash) + ", got " + HashPrefix(*hash));
        // Kept, the file would pass for downloaded at the next sync and fail
        // again for ever; gone, the next sync fetches it afresh.
        files_.discardModelFile(path);
        return std::nullopt;
    }
    return *hash;
}

Provisioning::ModelOutcome Provisioning::applyVerifiedSyncModel(const protocol::SyncModel& m, const std::string& path,
                                                    const std::string& fileHash, bool engineUpdated) {
    std::string llmHash = protocol::ComputeLLMHash(m.Role, fileHash);
    s_.d.conn->SetLLMHash(llmHash);
    const auto params = m.Params();
    bool unchanged = false;
    if (s_.d.stateStore) {
        auto rec = s_.d.stateStore->GetModel(m.Role);
        unchanged = rec && rec->Path == path && sameLaunchParams(rec->Params, params);
    }
    if (auto s = s_.d.conn->SendLLMHashReport(llmHash); !s)
        log::Error().Err(s.error()).Msg("sync: failed to send LLM hash report");

    bool pathChanged = false;
    EngineStarter restart;
    {
        std::lock_guard lk(s_.wiringMu);
        pathChanged = !s_.lastModelPath.empty() && s_.lastModelPath != path;
        s_.lastModelPath = path;
        restart = s_.restartEngine;
    }
    bool running = false;
    if (auto* mgr = s_.engines.load()) {
        for (const auto& inst : mgr->RunningInstances())
            if (inst.Role == m.Role) running = true;
    }
    if (unchanged && !engineUpdated && !pathChanged && running) {
        log::Info().Str("filename", m.Filename).Msg("sync: model and params unchanged — no restart needed");
        return ModelOutcome::Started;
    }
    log::Info().Str("filename", m.Filename).Bool("engine_updated", engineUpdated).Msg(
        "sync: params changed or engine updated — restarting llama-server");
    {
        std::lock_guard lk(s_.wiringMu);
        s_.lastParams = params;
    }
    if (s_.d.stateStore) s_.d.stateStore->SetModel(m.Role, path, fileHash, params);
    if (!restart) return ModelOutcome::Verified;
    if (auto s = restart(m.Role, path, params); !s) {
        log::Warn().Err(s.error()).Msg("sync: failed to restart llama-server");
        return ModelOutcome::Verified;
    }
    return ModelOutcome::Started;
}

void Provisioning::restartAssignedAfterEngineUpdate(const protocol::SyncResponse& resp) {
    auto restart = s_.RestartEngine();
    if (!restart) return;
    for (const auto& m : resp.Models) {
        if (m.Role != resp.AssignedRole || m.Filename.empty()) continue;
        if (!base::IsPlainComponent(m.Filename) || s_.d.modelsDir.empty()) return;
        std::string path = base::Join(s_.d.modelsDir, m.Filename);
        if (!base::Exists(path)) {
            log::Warn().Str("role", m.Role).Msg(
                "sync: engine installed but model file absent — awaiting next sync to restart");
            return;
        }
        log::Info().Str("role", m.Role).Msg("sync: context preempted during engine update — restarting server directly");
        if (auto s = restart(m.Role, path, m.Params()); !s)
            log::Warn().Err(s.error()).Msg("sync: direct restart after engine update failed");
        return;
    }
}

}  // namespace morvalin::worker
