#pragma once
// Provisioning: the manager's answer to the initial sync (the role
// assignment, the models the worker should hold and optional builds of the
// client and the engine) and the model update of one role. The assigned
// role's model is provisioned and started first; the other roles' models
// follow on a background task, one at a time, while VRAM allows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/llama_params.h"
#include "base/context.h"
#include "protocol/messages.h"
#include "worker/engines.h"
#include "worker/modelfiles.h"
#include "worker/shared.h"
#include "worker/updates.h"

namespace morvalin::worker {

// sameLaunchParams compares the seven scalar launch parameters of two
// models; sidecars do not count.
bool sameLaunchParams(const backend::LlamaParams& a, const backend::LlamaParams& b);

// LoadingOrder drops "tester" models and puts the costliest model first,
// then the embedding models, then the rest by falling cost.
std::vector<protocol::SyncModel> LoadingOrder(const std::vector<protocol::SyncModel>& models);

// PrimaryRole is the assigned role, else the role assignment's choice.
std::string PrimaryRole(const protocol::SyncResponse& resp);

class Provisioning {
public:
    Provisioning(Shared& s, ModelFiles& files, EngineCommands& engines, Updates& updates)
        : s_(s), files_(files), engines_(engines), updates_(updates) {}
    Provisioning(const Provisioning&) = delete;
    Provisioning& operator=(const Provisioning&) = delete;

    void handleSyncResponse(const base::Context& ctx, const protocol::SyncResponse& resp);
    // handleModelUpdate checks the update and provisions it on a task of the
    // role's own, so that a newer update of the same role supersedes it
    // while other roles' updates go on side by side.
    void handleModelUpdate(const protocol::ModelUpdate& u);

    // What provisioning one model came to: nothing usable, a verified file,
    // or a verified file whose engine was (re)started or already ran.
    enum class ModelOutcome { Failed, Verified, Started };

    // ---- for tests only ----
    ModelOutcome ApplySyncModelForTest(const base::Context& ctx, bool start, bool engineUpdated,
                                       const protocol::SyncModel& m) {
        return applySyncModel(ctx, start, engineUpdated, m);
    }
    void ApplyModelUpdateForTest(const base::Context& ctx, const protocol::ModelUpdate& u) { applyModelUpdate(ctx, u); }

private:
    bool syncReplayed(const protocol::SyncResponse& resp);
    bool applyClientBuild(const protocol::SyncResponse& resp);
    bool applyEngineBuild(const base::Context& ctx, const protocol::SyncResponse& resp);
    void cleanupForSync(const protocol::SyncResponse& resp);
    std::string provisionPrimary(const base::Context& ctx, const protocol::SyncModel& m, bool engineUpdated,
                                 int64_t& committed);
    void reportSyncOutcome(const std::string& primary, const std::string& primaryFault);

    // applySyncModel provisions one model; start decides whether its engine
    // is (re)started.
    ModelOutcome applySyncModel(const base::Context& ctx, bool start, bool engineUpdated, const protocol::SyncModel& m);
    bool syncModelUsable(const protocol::SyncModel& m, bool start);
    std::optional<std::string> knownSyncFile(const protocol::SyncModel& m, const std::string& path, bool devCache);
    std::optional<std::string> fetchSyncModel(const base::Context& ctx, const protocol::SyncModel& m,
                                              const std::string& path, bool start);
    ModelOutcome applyVerifiedSyncModel(const protocol::SyncModel& m, const std::string& path,
                                        const std::string& fileHash, bool engineUpdated);
    // runSecondaries provisions the models after the primary, one by one,
    // while VRAM allows; it ends with ctx.
    void runSecondaries(const base::Context& ctx, const std::vector<protocol::SyncModel>& order, size_t primaryPos,
                        int64_t committedMB, bool allowSecondaries, bool engineUpdated);
    void persistRoleAssignment(const protocol::RoleAssignment& a);
    void restartAssignedAfterEngineUpdate(const protocol::SyncResponse& resp);
    void applyModelUpdate(const base::Context& ctx, const protocol::ModelUpdate& u);
    bool modelUpdateUsable(const protocol::ModelUpdate& u);
    bool modelUpdateFileKnown(const protocol::ModelUpdate& u, const std::string& path, bool devCache);
    std::optional<std::string> verifyUpdatedFile(const protocol::ModelUpdate& u, const std::string& path);
    void startUpdatedModel(const protocol::ModelUpdate& u, const std::string& path, const std::string& fileHash);
    void applyVerifiedModel(const protocol::ModelUpdate& u, const std::string& path, const std::string& fileHash);

    Shared& s_;
    ModelFiles& files_;
    EngineCommands& engines_;
    Updates& updates_;
};

}  // namespace morvalin::worker
