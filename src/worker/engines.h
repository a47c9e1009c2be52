#pragma once
// The manager's engine commands: start-engines (the whole engine set, primary
// first, secondaries while VRAM allows), stop-role (drain, then stop) and the
// role model update (make sure some roles' model files are on disk), with the
// readiness wait and the VRAM checks they share with the sync response.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "protocol/messages.h"
#include "worker/modelfiles.h"
#include "worker/shared.h"

namespace morvalin::worker {

// StartEnginesOrder drops "tester" servers unless the primary is "tester",
// then puts the primary role's servers first, the "embedding" servers next
// and the rest by falling cost.
std::vector<protocol::StartEngineEntry> StartEnginesOrder(const std::string& primary,
                                                          const std::vector<protocol::StartEngineEntry>& servers);

class EngineCommands {
public:
    EngineCommands(Shared& s, ModelFiles& files) : s_(s), files_(files) {}
    EngineCommands(const EngineCommands&) = delete;
    EngineCommands& operator=(const EngineCommands&) = delete;

    void handleStartEngines(const base::Context& ctx, const protocol::StartEngines& cmd);
    void handleStopRole(const protocol::StopRole& cmd);
    void handleRoleModelUpdate(const base::Context& ctx, const protocol::RoleModelUpdate& upd);

    // stopRoleGracefully lets the role's in-flight requests finish (up to
    // drainLimit), then stops its engine.
    void stopRoleGracefully(const std::string& role);
    // waitForEngineReady polls the engine's health until it answers, ctx ends
    // or the limit passes. Given a role, it also ends, answering false, as
    // soon as that role's engine is no longer running (it exited while loading).
    bool waitForEngineReady(const base::Context& ctx, const std::string& role = "");
    // probeRoleHealth: the role's engine answers its health check.
    bool probeRoleHealth(const base::Context& ctx, const std::string& role);
    // secondaryFits: room for a secondary engine of cost beside committedMB;
    // a skip is logged with the caller's message.
    bool secondaryFits(const std::string& role, int64_t cost, int64_t committedMB, const char* noBudgetMsg,
                       const char* noHeadroomMsg);

private:
    struct StartRun;  // one start-engines command under way (commands.cpp)
    bool startEnginesReplayed(StartRun& run);
    void recordDesiredEngines(StartRun& run);
    bool confirmAllRunning(StartRun& run);
    bool makeRoom(const base::Context& ctx, StartRun& run, const std::set<std::string>& wanted);
    bool sameModelRunning(const protocol::StartEngineEntry& s);
    base::Status startEntry(StartRun& run, const protocol::StartEngineEntry& s);
    bool startPrimary(const base::Context& ctx, StartRun& run, const protocol::StartEngineEntry& p);
    bool readyAfterInstall(const base::Context& ctx, StartRun& run, const protocol::StartEngineEntry& p,
                           uint64_t installStopsBefore);
    void startSecondaries(const base::Context& ctx, StartRun& run, const std::vector<protocol::StartEngineEntry>& order,
                          bool afterPrimary);
    void replyStarted(StartRun& run);

    void drainRole(const std::string& role, int64_t port);
    // portForRole is the running engine's port, 0 when none runs or its port
    // is not a number.
    int64_t portForRole(const std::string& role);
    bool roleModelIsPresent(const protocol::RoleModelEntry& e) const;
    base::Result<std::string> ensureRoleModel(const base::Context& ctx, const protocol::RoleModelEntry& e);

    Shared& s_;
    ModelFiles& files_;
};

}  // namespace morvalin::worker
