// The reconciler's passes: observe the running engines, plan, act.
#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "log/logger.h"
#include "proc/proc.h"
#include "worker/reconciler.h"

namespace morvalin::worker {

namespace {

int64_t costOf(const workerstate::DesiredEngine& d) { return d.MinVRAMMB + d.KVCacheReserveMB; }

}  // namespace

std::vector<ReconcileAction> planReconcile(const std::vector<workerstate::DesiredEngine>& desired,
                                           const std::map<std::string, ObservedEngine>& observed,
                                           int64_t budgetMB) {
    if (desired.empty()) return {};
    std::set<std::string> desiredRoles;
    int64_t committed = 0;
    for (const auto& d : desired) {
        desiredRoles.insert(d.Role);
        if (observed.count(d.Role)) committed += costOf(d);
    }

    std::vector<ReconcileAction> kills, starts, stops;
    std::set<std::string> killed;
    for (const auto& [role, o] : observed) {
        if (!desiredRoles.count(role) || !o.Settled) continue;
        bool starved = o.Healthy && o.VRAMTrusted && o.WeightsMB > 0 && o.MeasuredMB > 0 &&
                       o.MeasuredMB < static_cast<int64_t>(static_cast<double>(o.WeightsMB) * 0.5);
        if (o.Healthy && !starved) continue;
        kills.push_back({"kill", role});
        killed.insert(role);
        for (const auto& d : desired)
            if (d.Role == role) committed -= costOf(d);
    }

    for (const auto& d : desired) {
        if (killed.count(d.Role) || observed.count(d.Role)) continue;
        int64_t cost = costOf(d);
        if (budgetMB <= 0 || cost <= 0 || committed + cost <= budgetMB) {
            starts.push_back({"start", d.Role});
            committed += cost;
        }
    }

    for (const auto& [role, o] : observed)
        if (!desiredRoles.count(role)) stops.push_back({"stop", role});

    kills.insert(kills.end(), starts.begin(), starts.end());
    kills.insert(kills.end(), stops.begin(), stops.end());
    return kills;
}

void Reconciler::Run(const base::Context& ctx) {
    // The next tick is counted from the end of a pass, so passes never
    // overlap even when one drains an engine for minutes.
    while (ctx.SleepFor(s_.opts.reconcileInterval)) pass(ctx);
}

void Reconciler::pass(const base::Context& ctx) {
    auto* mgr = s_.engines.load();
    if (!s_.d.stateStore || !mgr || s_.engineActuating.load() > 0) return;
    // While the owner's pause or the contention gate holds the engines, the
    // loop neither starts nor stops anything: the hold's end brings back what
    // was running.
    if (!mgr->HoldReasons().empty()) return;
    auto desired = s_.d.stateStore->DesiredEngines();
    if (desired.empty()) return;

    auto observed = observe(ctx, *mgr);
    int64_t budget = s_.d.hw ? s_.d.hw->VRAMMB() : 0;

    for (const auto& a : planReconcile(desired, observed, budget)) {
        if (a.Kind == "kill") {
            const auto& o = observed[a.Role];
            log::Warn().Str("role", a.Role).Bool("healthy", o.Healthy).Int("measured_mb", o.MeasuredMB).Int(
                "weights_mb", o.WeightsMB).Msg("reconcile: settled engine unhealthy — killing so the loop restarts it");
            mgr->StopRole(a.Role);
        } else if (a.Kind == "stop") {
            log::Info().Str("role", a.Role).Msg("reconcile: stopping surplus engine (not in desired set)");
            commands_.stopRoleGracefully(a.Role);
        } else if (!mgr->RestartPending(a.Role)) {
            // A role whose crash watcher is waiting out its back-off, or whose
            // command line was given up, is not the loop's to start.
            for (const auto& d : desired) {
                if (d.Role != a.Role) continue;
                startDesiredEngine(d);
                break;
            }
        }
    }
}

void Reconciler::startDesiredEngine(const workerstate::DesiredEngine& de) {
    auto restart = s_.RestartEngine();
    if (!restart || s_.d.modelsDir.empty() || de.Filename.empty()) return;
    // The state file may have been edited by hand: a name that is not one
    // plain path component is never joined onto the models directory.
    if (!base::IsPlainComponent(de.Filename)) {
        log::Warn().Str("role", de.Role).Str("file", de.Filename).Msg("reconcile: invalid model file name — cannot start");
        return;
    }
    auto t = std::chrono::steady_clock::now();
    if (auto it = lastStart_.find(de.Role); it != lastStart_.end() && t - it->second < s_.opts.reconcileStartPause) return;

    const std::string path = base::Join(s_.d.modelsDir, de.Filename);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log::Debug().Str("role", de.Role).Str("path", path).Msg("reconcile: model file missing — cannot start");
        return;
    }
    lastStart_[de.Role] = t;
    if (!files_.modelMatchesHash(de.Role, path, de.FileHash)) return;
    log::Info().Str("role", de.Role).Msg("reconcile: starting desired engine (not running)");
    if (auto s = restart(de.Role, path, de.Params); !s)
        log::Warn().Err(s.error()).Str("role", de.Role).Msg("reconcile: start failed");
}

std::map<std::string, ObservedEngine> Reconciler::observe(const base::Context& ctx, EngineManager& mgr) {
    auto now = std::chrono::system_clock::now();
    std::map<std::string, ObservedEngine> observed;
    for (const auto& inst : mgr.RunningInstances()) {
        ObservedEngine o;
        std::tie(o.MeasuredMB, o.VRAMTrusted) = engineVRAMMB(inst);
        o.Settled = now - inst.StartedAt >= s_.opts.engineSettleAge;
        o.Healthy = o.Settled ? commands_.probeRoleHealth(ctx, inst.Role) : true;
        o.WeightsMB = inst.ModelSizeMB;
        observed[inst.Role] = o;
    }
    return observed;
}

std::pair<int64_t, bool> Reconciler::engineVRAMMB(const backend::LLMInstance& inst) {
    if (s_.d.monitor && inst.PID > 0) {
        if (int64_t mb = s_.d.monitor->VRAMMBForPID(inst.PID); mb > 0) return {mb, true};
    }
    if (inst.PID > 0) return {proc::ProcRSSMB(inst.PID, s_.opts.procRoot), false};
    return {0, false};
}

}  // namespace morvalin::worker
