// The manager's answer to the initial sync: the role assignment, the models
// the worker should hold and optional builds of the client and the engine.
// The assigned role's model is provisioned and started first; the other
// roles' models follow on a background task, one at a time, while VRAM allows.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/worker.h"

namespace morvalin::worker {

namespace {

int64_t costOf(const protocol::SyncModel& m) { return m.MinVRAMMB + m.KVCacheReserveMB; }

bool isAuto(const std::string& role) { return role.empty() || role == "auto"; }

}  // namespace

bool sameLaunchParams(const backend::LlamaParams& a, const backend::LlamaParams& b) {
    return a.ContextSize == b.ContextSize && a.ParallelSlots == b.ParallelSlots && a.GPULayers == b.GPULayers &&
           a.EndpointType == b.EndpointType && a.FlashAttention == b.FlashAttention && a.UBatchSize == b.UBatchSize &&
           a.BatchSize == b.BatchSize;
}

// ---- pure parts ---------------------------------------------------------------------

std::string Worker::primaryRole(const protocol::SyncResponse& resp) {
    if (!resp.AssignedRole.empty() || !resp.RoleAssignment) return resp.AssignedRole;
    const auto& a = *resp.RoleAssignment;
    if (!isAuto(a.RoleByUser)) return a.RoleByUser;
    if (!isAuto(a.RoleByAdmin)) return a.RoleByAdmin;
    return a.RoleByManager;
}

std::vector<protocol::SyncModel> Worker::loadingOrder(const std::string& /*role*/,
                                                      const std::vector<protocol::SyncModel>& models) {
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

void Worker::cleanupModels(const std::vector<std::string>& keep) {
    if (d_.modelsDir.empty()) return;
    // Only files this worker downloaded itself are ever deleted: the owner's
    // own models and whatever else lives in the directory are not ours.
    auto ours = downloadedModelFiles();
    if (ours.empty()) return;
    std::set<std::string> keepSet;
    for (const auto& name : keep) {
        // A name that is not a plain component is never downloaded, so it
        // protects no file either.
        if (base::IsPlainComponent(name)) keepSet.insert(name);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(d_.modelsDir, ec), end;
    if (ec) {
        log::Warn().Err(ec.message()).Str("dir", d_.modelsDir).Msg("sync: cannot read models dir for cleanup");
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        std::string name = it->path().filename().string();
        if (!name.ends_with(".gguf") || keepSet.count(name) || !ours.count(name)) continue;
        std::error_code rmEc;
        if (std::filesystem::remove(it->path(), rmEc)) {
            log::Info().Str("file", name).Msg("sync: deleted orphaned model file");
            recordDownloadedModel(name, false);
        } else {
            log::Warn().Err(rmEc ? rmEc.message() : "not removed").Str("file", name).Msg(
                "sync: failed to delete orphaned model file");
        }
    }
}

void Worker::persistRoleAssignment(const protocol::RoleAssignment& a) {
    std::string path;
    {
        std::lock_guard lk(wiringMu_);
        path = roleAssignmentPath_;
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

void Worker::handleSyncResponse(const base::Context& ctx, const protocol::SyncResponse& resp) {
    auto* conn = d_.conn;
    if (!protocol::VerifyPushSig(protocol::CanonicalSyncResponse(resp.AssignedRole, resp.Models), resp.Signature,
                                 "sync_response", conn->ManagerPublicKey()))
        return;
    metrics::Default().AddRole(resp.AssignedRole);
    for (const auto& m : resp.Models) metrics::Default().AddRole(m.Role);
    // The same response again (a reconnect, or a replay) while every engine it
    // lists runs on its model and its engine build is the one installed.
    if (auto* mgr = backendMgr_.load()) {
        std::map<std::string, backend::LLMInstance> running;
        for (auto& i : mgr->RunningInstances()) running.emplace(i.Role, i);
        bool stands = !resp.Models.empty();
        for (const auto& m : resp.Models) {
            auto it = running.find(m.Role);
            stands = stands && it != running.end() && it->second.Model == m.Filename;
        }
        if (resp.EngineUpdate) stands = stands && mgr->CurrentHash() == resp.EngineUpdate->SHA256;
        if (auto text = protocol::Encode(resp); text && replayed("sync_response", *text, stands)) return;
    }

    if (resp.RoleAssignment) {
        persistRoleAssignment(*resp.RoleAssignment);
        allowSecondaries_.store(isAuto(resp.RoleAssignment->RoleByUser));
    }

    setUpdating(true);
    UpdatingGuard guard{*this};
    if (auto st = conn->SendStatus("updating"); !st)
        log::Warn().Err(st.error()).Msg("sync: failed to send updating status");

    if (resp.BinaryUpdate && d_.updater) {
        const auto& bu = *resp.BinaryUpdate;
        if (protocol::VerifyPushSig(protocol::CanonicalUpdate("binary_update", bu.Version, bu.SHA256), bu.Signature,
                                    "binary_update", conn->ManagerPublicKey())) {
            auto replaced = d_.updater->Apply(bu);
            if (!replaced) {
                log::Error().Err(replaced.error()).Msg("sync: binary update failed");
                report(replaced.error());
            } else if (*replaced) {
                std::function<void()> restart;
                {
                    std::lock_guard lk(wiringMu_);
                    restart = d_.restartFn;
                }
                if (restart) {
                    log::Info().Msg("sync: binary replaced — triggering restart");
                    restart();  // ends the process; returns only in tests
                    return;
                }
            }
        }
    }

    bool engineUpdated = false;
    auto* mgr = backendMgr_.load();
    if (resp.EngineUpdate && mgr) {
        const auto& eu = *resp.EngineUpdate;
        if (protocol::VerifyPushSig(protocol::CanonicalUpdate("backend_update", eu.Version, eu.SHA256), eu.Signature,
                                    "backend_update", conn->ManagerPublicKey())) {
            auto installed = mgr->Apply(backend::BuildUpdate{eu.Version, eu.DownloadURL, eu.SHA256});
            if (!installed) {
                log::Error().Err(installed.error()).Msg("sync: engine update failed");
                report(installed.error());
            } else {
                recordBackendVersion(eu.Version);
            }
            if (installed && *installed) {
                engineUpdated = true;
                std::string hash = mgr->CurrentHash();
                conn->SetBackendHash(hash);
                log::Info().Str("version", eu.Version).Str("hash", HashPrefix(hash) + "...").Msg(
                    "sync: engine binary installed");
                // A newer command took over while the build was installed:
                // the engine still has to come up on the new build.
                if (ctx.Done()) restartAssignedAfterEngineUpdate(resp);
            }
        }
    }

    // Files the sync lists stay, and so do the sidecars its models name.
    std::vector<std::string> keep;
    for (const auto& m : resp.Models) {
        if (!m.Filename.empty()) keep.push_back(m.Filename);
        for (const auto& sc : m.Params().Sidecars)
            if (!sc.Filename.empty()) keep.push_back(sc.Filename);
    }
    cleanupModels(keep);
    // A new sync gives command lines given up after failed starts a fresh try.
    if (mgr) mgr->ClearFailedStarts();

    const std::string primary = primaryRole(resp);
    auto order = loadingOrder(primary, resp.Models);
    std::function<void(const std::string&)> onAssigned;
    {
        std::lock_guard lk(wiringMu_);
        onAssigned = onAssignedRole_;
    }
    if (onAssigned) onAssigned(primary);

    size_t primaryPos = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].Role == primary) {
            primaryPos = i;
            break;
        }
    }
    int64_t committed = 0;
    // Why the primary role cannot run, when it cannot.
    std::string primaryFault;
    if (primaryPos < order.size() && !ctx.Done()) {
        const auto& m = order[primaryPos];
        int64_t cost = costOf(m);
        int64_t budget = d_.hw ? d_.hw->VRAMMB() : 0;
        if (budget != 0 && cost != 0 && budget < cost) {
            log::Info().Str("role", m.Role).Int("cost_mb", cost).Int("vram_mb", budget).Msg(
                "sync: assigned model exceeds VRAM budget — skipping");
        } else {
            auto outcome = applySyncModel(ctx, true, engineUpdated, m);
            committed = cost;
            // Only an engine that was actually started is waited for, and
            // only while it runs: one that exits while loading ends the wait.
            if (outcome == ModelOutcome::Started && d_.llm && !ctx.Done() && !waitForLLMReady(ctx, m.Role))
                primaryFault = "llama-server exited before it was ready";
            else if (outcome == ModelOutcome::Failed && !ctx.Done())
                primaryFault = "model file could not be provisioned";
            else if (outcome == ModelOutcome::Verified && canStartEngines() && !enginesHeld())
                primaryFault = "llama-server could not be started";
        }
    }

    if (primaryFault.empty()) {
        (void)conn->SendStatus(d_.pause && d_.pause->IsPaused() ? "paused" : "available");
    } else {
        // The manager must hear at once that this worker cannot serve its
        // role, not after a long wait and not as "available".
        log::Error().Str("role", primary).Str("reason", primaryFault).Msg("sync: primary role cannot run");
        if (d_.reporter) d_.reporter->ReportMessage("sync: primary role " + primary + " cannot run: " + primaryFault);
        (void)conn->SendStatus("errored");
    }
    sendEngineReport();

    bool allow = allowSecondaries_.load();
    startTask([this, ctx, order = std::move(order), primaryPos, committed, allow, engineUpdated] {
        runSecondaries(ctx, order, primaryPos, committed, allow, engineUpdated);
    });
}

void Worker::runSecondaries(const base::Context& ctx, const std::vector<protocol::SyncModel>& order,
                            size_t primaryPos, int64_t committedMB, bool allowSecondaries, bool engineUpdated) {
    bool pauseFirst = true;
    int applied = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == primaryPos) continue;
        const auto& m = order[i];
        // Engines load one after another, not all at once.
        if (pauseFirst && !ctx.SleepFor(opts_.secondaryPause)) return;
        if (ctx.Done()) return;
        int64_t cost = costOf(m);
        if (!secondaryFits(m.Role, cost, committedMB,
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
    if (applied > 0 && allowSecondaries) sendEngineReport();
}

// secondaryFits decides whether a secondary engine of the given cost has room:
// by the live free VRAM when it can be measured, else by the budget
// (availableVRAMMB, or the card's VRAM) less what is committed already. A
// skip is logged with the caller's message.
bool Worker::secondaryFits(const std::string& role, int64_t cost, int64_t committedMB, const char* noBudgetMsg,
                           const char* noHeadroomMsg) {
    if (cost <= 0) return true;
    int64_t freeMB = d_.monitor ? d_.monitor->GetFreeVRAMMB() : 0;
    if (freeMB < 1) {
        int64_t budget = availableVRAMMB_.load();
        if (budget == 0 && d_.hw) budget = d_.hw->VRAMMB();
        if (budget != 0 && budget >= committedMB + cost) return true;
        log::Info().Str("role", role).Int("cost_mb", cost).Int("committed_mb", committedMB).Int("available_vram_mb", budget).Msg(
            noBudgetMsg);
        return false;
    }
    if (freeMB >= cost) return true;
    log::Info().Str("role", role).Int("cost_mb", cost).Int("free_vram_mb", freeMB).Msg(noHeadroomMsg);
    return false;
}

// ---- one model ----------------------------------------------------------------------------

Worker::ModelOutcome Worker::applySyncModel(const base::Context& ctx, bool start, bool engineUpdated,
                                            const protocol::SyncModel& m) {
    if (m.Filename.empty() || d_.managerHTTPURL.empty() || d_.modelsDir.empty()) {
        if (start) log::Warn().Str("role", m.Role).Msg("sync: missing filename or download config for assigned role");
        return ModelOutcome::Failed;
    }
    if (!base::IsPlainComponent(m.Filename)) {
        log::Warn().Str("role", m.Role).Str("filename", m.Filename).Msg(
            "sync: refusing model file name that is not a plain name");
        return ModelOutcome::Failed;
    }
    const std::string path = base::Join(d_.modelsDir, m.Filename);
    const bool exists = base::Exists(path);

    if (!m.ModelFileHash.empty() && exists && d_.stateStore) {
        auto rec = d_.stateStore->GetModel(m.Role);
        // The record vouches for the file only while the file still is what
        // was hashed (size and modification time, else hashed again).
        if (rec && rec->FileHash == m.ModelFileHash) {
            if (modelMatchesHash(m.Role, path, m.ModelFileHash)) {
                log::Info().Str("filename", m.Filename).Str("role", m.Role).Msg(
                    "sync: model file already verified — skipping download");
                if (!start) return ModelOutcome::Verified;
                return applyVerifiedSyncModel(m, path, m.ModelFileHash, engineUpdated);
            }
            discardModelFile(path);
        }
    }
    const bool devCache = devHashCache_.load();
    if (devCache && base::Exists(path)) {
        if (auto cached = base::ReadFile(path + ".sha256")) {
            std::string h = base::TrimSpace(*cached);
            if (!h.empty() && (m.ModelFileHash.empty() || m.ModelFileHash == h)) {
                log::Info().Str("filename", m.Filename).Str("role", m.Role).Msg(
                    "sync: model file already verified via dev-hash-cache — skipping download and re-hash");
                if (!start) return ModelOutcome::Verified;
                return applyVerifiedSyncModel(m, path, h, engineUpdated);
            }
        }
    }

    log::Info().Str("filename", m.Filename).Str("role", m.Role).Bool("assigned", start).Msg(
        "sync: downloading model file");
    auto st = downloadModelWithRetry(ctx, "sync model: " + m.Role, m.Filename, m.DownloadURL);
    if (!st) {
        if (ctx.Done()) {
            log::Info().Str("filename", m.Filename).Msg("sync: model download cancelled");
        } else {
            log::Error().Err(st.error()).Str("filename", m.Filename).Str("role", m.Role).Msg(
                "sync: model download failed — not retrying within this sync");
            report(st.error());
        }
        return ModelOutcome::Failed;
    }

    auto hash = modelFileHash(path);
    if (!hash) {
        log::Error().Err(hash.error()).Str("path", path).Msg("sync: failed to hash downloaded model file");
        report(hash.error());
        return ModelOutcome::Failed;
    }
    if (!m.ModelFileHash.empty() && m.ModelFileHash != *hash) {
        log::Error().Str("expected", HashPrefix(m.ModelFileHash)).Str("got", HashPrefix(*hash)).Str("role", m.Role).Msg(
            "sync: model file hash mismatch");
        if (d_.reporter)
            d_.reporter->ReportMessage("model hash mismatch for role " + m.Role + ": expected " +
                                       HashPrefix(m.ModelFileHash) + ", got " + HashPrefix(*hash));
        // Kept, the file would pass for downloaded at the next sync and fail
        // again for ever; gone, the next sync fetches it afresh.
        discardModelFile(path);
        return ModelOutcome::Failed;
    }
    if (devCache) writeHashCache(path, *hash);
    const auto params = m.Params();
    if (d_.stateStore) d_.stateStore->SetModel(m.Role, path, *hash, params);

    if (!start) {
        log::Info().Str("role", m.Role).Str("filename", m.Filename).Msg("sync: secondary model pre-cached");
        return ModelOutcome::Verified;
    }
    std::string llmHash = protocol::ComputeLLMHash(m.Role, *hash);
    d_.conn->SetLLMHash(llmHash);
    if (auto s = d_.conn->SendLLMHashReport(llmHash); !s)
        log::Error().Err(s.error()).Msg("sync: failed to send LLM hash report");
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restart;
    {
        std::lock_guard lk(wiringMu_);
        lastModelPath_ = path;
        lastLlamaParams_ = params;
        restart = restartLLM_;
    }
    if (!restart) return ModelOutcome::Verified;
    log::Info().Str("model", m.Filename).Str("endpoint_type", m.EndpointType).Int("ctx_size", m.ContextSize).Msg(
        "sync: starting llama-server with new model");
    if (auto s = restart(m.Role, path, params); !s) {
        log::Warn().Err(s.error()).Msg("sync: failed to start llama-server after model sync");
        return ModelOutcome::Verified;
    }
    return ModelOutcome::Started;
}

Worker::ModelOutcome Worker::applyVerifiedSyncModel(const protocol::SyncModel& m, const std::string& path,
                                                    const std::string& fileHash, bool engineUpdated) {
    std::string llmHash = protocol::ComputeLLMHash(m.Role, fileHash);
    d_.conn->SetLLMHash(llmHash);
    const auto params = m.Params();
    bool unchanged = false;
    if (d_.stateStore) {
        auto rec = d_.stateStore->GetModel(m.Role);
        unchanged = rec && rec->Path == path && sameLaunchParams(rec->Params, params);
    }
    if (auto s = d_.conn->SendLLMHashReport(llmHash); !s)
        log::Error().Err(s.error()).Msg("sync: failed to send LLM hash report");

    bool pathChanged = false;
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restart;
    {
        std::lock_guard lk(wiringMu_);
        pathChanged = !lastModelPath_.empty() && lastModelPath_ != path;
        lastModelPath_ = path;
        restart = restartLLM_;
    }
    bool running = false;
    if (auto* mgr = backendMgr_.load()) {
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
        std::lock_guard lk(wiringMu_);
        lastLlamaParams_ = params;
    }
    if (d_.stateStore) d_.stateStore->SetModel(m.Role, path, fileHash, params);
    if (!restart) return ModelOutcome::Verified;
    if (auto s = restart(m.Role, path, params); !s) {
        log::Warn().Err(s.error()).Msg("sync: failed to restart llama-server");
        return ModelOutcome::Verified;
    }
    return ModelOutcome::Started;
}

bool Worker::canStartEngines() const {
    std::lock_guard lk(wiringMu_);
    return bool(restartLLM_);
}

bool Worker::enginesHeld() const {
    auto* mgr = backendMgr_.load();
    return mgr && !mgr->HoldReasons().empty();
}

void Worker::restartAssignedAfterEngineUpdate(const protocol::SyncResponse& resp) {
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restart;
    {
        std::lock_guard lk(wiringMu_);
        restart = restartLLM_;
    }
    if (!restart) return;
    for (const auto& m : resp.Models) {
        if (m.Role != resp.AssignedRole || m.Filename.empty()) continue;
        if (!base::IsPlainComponent(m.Filename) || d_.modelsDir.empty()) return;
        std::string path = base::Join(d_.modelsDir, m.Filename);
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
