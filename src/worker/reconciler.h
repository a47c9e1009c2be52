#pragma once
// The reconciler: every few seconds it compares the running engines with the
// desired ones recorded by the last start-engines command, starts missing
// ones within the VRAM budget, kills settled engines that are unhealthy or
// hold far less memory than their model needs, and stops surplus engines.
// The decision (planReconcile) is kept apart from observing and acting.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "worker/engines.h"
#include "worker/modelfiles.h"
#include "worker/shared.h"

namespace morvalin::worker {

// What one reconcile pass sees of a running engine, and what it decides.
struct ObservedEngine {
    bool Settled = false;     // started at least the settle age ago
    bool Healthy = true;      // true while not settled
    int64_t MeasuredMB = 0;   // GPU memory, else resident memory, else 0
    int64_t WeightsMB = 0;    // size of the model file
    bool VRAMTrusted = false; // MeasuredMB came from the GPU prober
};

struct ReconcileAction {
    std::string Kind;  // "kill", "start" or "stop"
    std::string Role;
    bool operator==(const ReconcileAction&) const = default;
};

// planReconcile decides, free of side effects, which engines to kill, start
// and stop so that the running engines converge on the desired ones within
// budgetMB (0: no budget known). Kills come first, then starts, then stops.
std::vector<ReconcileAction> planReconcile(const std::vector<workerstate::DesiredEngine>& desired,
                                           const std::map<std::string, ObservedEngine>& observed,
                                           int64_t budgetMB);

class Reconciler {
public:
    Reconciler(Shared& s, ModelFiles& files, EngineCommands& commands) : s_(s), files_(files), commands_(commands) {}
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    // Run makes a pass every reconcile interval until ctx ends.
    void Run(const base::Context& ctx);

    // ---- for tests only ----
    void PassForTest(const base::Context& ctx) { pass(ctx); }

private:
    void pass(const base::Context& ctx);
    std::map<std::string, ObservedEngine> observe(const base::Context& ctx, EngineManager& mgr);
    void startDesiredEngine(const workerstate::DesiredEngine& de);
    // engineVRAMMB is the engine's GPU memory (trusted) or, failing that, its
    // resident memory (untrusted).
    std::pair<int64_t, bool> engineVRAMMB(const backend::LLMInstance& inst);

    Shared& s_;
    ModelFiles& files_;
    EngineCommands& commands_;
    // When the reconciler last started each role; only its own task (or a
    // test's pass) touches it.
    std::map<std::string, std::chrono::steady_clock::time_point> lastStart_;
};

}  // namespace morvalin::worker
