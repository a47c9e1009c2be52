// The reconciler: every few seconds it compares the running engines with the
// desired ones recorded by the last start-engines command, starts missing
// ones within the VRAM budget, kills settled engines that are unhealthy or
// hold far less memory than their model needs, and stops surplus engines.
// The decision (planReconcile) is kept apart from observing and acting.
#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "proc/proc.h"
#include "worker/worker.h"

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

void Worker::reconcileEngines(const base::Context& ctx) {
    LastStartTable lastStart;
    // The next tick is counted from the end of a pass, so passes never
    // overlap even when one drains an engine for minutes.
    while (ctx.SleepFor(opts_.reconcileInterval)) reconcileEnginesOnce(ctx, lastStart);
}

void Worker::reconcileEnginesOnce(const base::Context& ctx, LastStartTable& lastStart) {
    auto* mgr = backendMgr_.load();
    if (!d_.stateStore || !mgr || engineActuating_.load() > 0) return;
    // While the owner's pause or the contention gate holds the engines, the
    // loop neither starts nor stops anything: the hold's end brings back what
    // was running.
    if (!mgr->HoldReasons().empty()) return;
    auto desired = d_.stateStore->DesiredEngines();
    if (desired.empty()) return;

    auto now = std::chrono::system_clock::now();
    std::map<std::string, ObservedEngine> observed;
    std::map<std::string, backend::LLMInstance> byRole;
    for (const auto& inst : mgr->RunningInstances()) {
        ObservedEngine o;
        std::tie(o.MeasuredMB, o.VRAMTrusted) = engineVRAMMB(inst);
        o.Settled = now - inst.StartedAt >= opts_.engineSettleAge;
        o.Healthy = o.Settled ? probeRoleHealth(ctx, inst.Role) : true;
        o.WeightsMB = inst.ModelSizeMB;
        observed[inst.Role] = o;
        byRole[inst.Role] = inst;
    }
    int64_t budget = d_.hw ? d_.hw->VRAMMB() : 0;

    for (const auto& a : planReconcile(desired, observed, budget)) {
        if (a.Kind == "kill") {
            const auto& o = observed[a.Role];
            log::Warn().Str("role", a.Role).Bool("healthy", o.Healthy).Int("measured_mb", o.MeasuredMB).Int(
                "weights_mb", o.WeightsMB).Msg("reconcile: settled engine unhealthy — killing so the loop restarts it");
            mgr->StopRole(a.Role);
        } else if (a.Kind == "stop") {
            log::Info().Str("role", a.Role).Msg("reconcile: stopping surplus engine (not in desired set)");
            stopRoleGracefully(a.Role);
        } else if (!mgr->RestartPending(a.Role)) {
            // A role whose crash watcher is waiting out its back-off, or whose
            // command line was given up, is not the loop's to start.
            for (const auto& d : desired) {
                if (d.Role != a.Role) continue;
                startDesiredEngine(lastStart, d);
                break;
            }
        }
    }
}

void Worker::startDesiredEngine(LastStartTable& lastStart, const workerstate::DesiredEngine& de) {
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restart;
    {
        std::lock_guard lk(wiringMu_);
        restart = restartLLM_;
    }
    if (!restart || d_.modelsDir.empty() || de.Filename.empty()) return;
    // The state file may have been edited by hand: a name that is not one
    // plain path component is never joined onto the models directory.
    if (!base::IsPlainComponent(de.Filename)) {
        log::Warn().Str("role", de.Role).Str("file", de.Filename).Msg("reconcile: invalid model file name — cannot start");
        return;
    }
    auto t = std::chrono::steady_clock::now();
    if (auto it = lastStart.find(de.Role); it != lastStart.end() && t - it->second < opts_.reconcileStartPause) return;

    const std::string path = base::Join(d_.modelsDir, de.Filename);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log::Debug().Str("role", de.Role).Str("path", path).Msg("reconcile: model file missing — cannot start");
        return;
    }
    lastStart[de.Role] = t;
    if (!modelMatchesHash(de.Role, path, de.FileHash)) return;
    log::Info().Str("role", de.Role).Msg("reconcile: starting desired engine (not running)");
    if (auto s = restart(de.Role, path, de.Params); !s)
        log::Warn().Err(s.error()).Str("role", de.Role).Msg("reconcile: start failed");
}

bool Worker::probeRoleHealth(const base::Context& ctx, const std::string& role) {
    auto* mgr = backendMgr_.load();
    auto url = mgr ? mgr->URLForRole(role) : std::nullopt;
    if (!url) return false;
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    httpc::Request r;
    r.url = base + "/health";
    r.timeout = opts_.healthProbeTimeout;
    r.ctx = ctx;
    r.followRedirects = false;
    // Only the status matters; the body is dropped as it arrives.
    r.onData = [](std::string_view) { return true; };
    auto resp = httpc::Do(r);
    return resp && resp->status == 200;
}

std::pair<int64_t, bool> Worker::engineVRAMMB(const backend::LLMInstance& inst) {
    if (d_.monitor && inst.PID > 0) {
        if (int64_t mb = d_.monitor->VRAMMBForPID(inst.PID); mb > 0) return {mb, true};
    }
    if (inst.PID > 0) return {proc::ProcRSSMB(inst.PID, opts_.procRoot), false};
    return {0, false};
}

}  // namespace morvalin::worker
