// The history of the machine's work joined to the rest: every unit's end as
// the metrics record it, what the worker does every few seconds, the
// dashboard's "/api/history", recent units and engines per role.
#include <atomic>

#include "app/phases.h"

namespace morvalin::app::phases {

namespace {

// activity says what the worker does now: aside while it keeps out of the
// owner's way (their GPU load, their pause or one of their rules), lent while
// it can take work: connected, with consent, its engine answering and no
// update under way. A machine without a GPU tool serves all the same.
history::Activity activity(const state::State& st, const consent::Manager& consent) {
    if (st.IsPaused() || st.GPUState() == gpu::State::Busy) return history::Activity::Aside;
    if (st.Connected() && consent.IsAccepted() && st.LLMReachable().first && !st.Updating())
        return history::Activity::Lent;
    return history::Activity::Neither;
}

// engineRoles is each role's engine with what it went through: running (with
// its model and uptime), or crashed and restarting, or given up.
nlohmann::ordered_json engineRoles(const backend::Manager& engines) {
    const auto health = engines.Health();
    const auto now = std::chrono::system_clock::now();
    std::map<std::string, nlohmann::ordered_json> byRole;
    for (const auto& inst : engines.RunningInstances()) {
        byRole[inst.Role] = {{"role", inst.Role},
                             {"state", "running"},
                             {"model", inst.Model},
                             {"uptime_seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(now - inst.StartedAt).count()}};
    }
    for (const auto& [role, h] : health) {
        auto& j = byRole[role];
        if (j.is_null()) j = {{"role", role}, {"state", h.gaveUp ? "gave_up" : "restarting"}, {"model", ""}};
        j["crashes"] = h.crashes;
        j["restarts"] = h.restarts;
        j["last_error"] = h.lastError;
    }
    auto out = nlohmann::ordered_json::array();
    for (auto& [role, j] : byRole) {
        if (!j.contains("crashes")) {
            j["crashes"] = 0;
            j["restarts"] = 0;
            j["last_error"] = "";
        }
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

void wireHistory(const config::Config& cfg, WorkerPart& w, OwnerPart& o) {
    o.history = std::make_unique<history::History>(base::Join(cfg.DataDir, history::kFileName));
    history::History& hist = *o.history;
    server::Server& dashboard = *o.dashboard;
    // A unit's end reaches the open pages at once, yet a burst of units makes
    // at most four broadcasts a second.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    metrics::Default().SetUnitObserver([&hist, &dashboard, pending](const metrics::UnitRecord& u) {
        history::Unit unit;
        unit.at = history::Clock::now();
        unit.kind = std::string(u.kind);
        unit.role = std::string(u.role);
        unit.outcome = std::string(u.outcome);
        unit.error = std::string(u.error);
        unit.promptTokens = u.promptTokens;
        unit.completionTokens = u.completionTokens;
        unit.engineSeconds = u.engineSeconds;
        unit.ownSeconds = u.ownSeconds;
        hist.Record(unit);
        if (pending->exchange(true)) return;
        base::Timer::Default().At(base::Timer::Clock::now() + std::chrono::milliseconds(250), base::Timer::Run::OnPool,
                                  [&dashboard, pending] {
                                      pending->store(false);
                                      dashboard.BroadcastStatus("", "");
                                  });
    });
    server::ActivityFns fns;
    fns.history = [&hist] { return hist.JSON(history::Clock::now()); };
    fns.recentUnits = [&hist] { return hist.Recent(); };
    fns.engineRoles = [&engines = *w.engines] { return engineRoles(engines); };
    dashboard.SetActivityFns(std::move(fns));
}

void startHistory(SignalWatch& run, const config::Config& cfg, Services& s, OwnerPart& o) {
    // The end-to-end tests shorten the sampling and the saving.
    const auto every = cfg.HistoryInterval;
    const auto saveEvery = cfg.HistorySaveInterval;
    base::Timer& timer = base::Timer::Default();
    const base::Context& ctx = run.Context();
    timer.Every(ctx, base::Timer::Clock::now(), every, base::Timer::Run::Quick,
                [&hist = *o.history, &consent = *s.consentMgr, &runtime = *s.runtime] {
                    std::optional<int> util;
                    if (runtime.GPUSupported().first) util = static_cast<int>(runtime.GPUUtilization());
                    hist.Tick(history::Clock::now(), activity(runtime, consent), util, runtime.IsProcessing());
                });
    timer.Every(ctx, base::Timer::Clock::now() + saveEvery, saveEvery, base::Timer::Run::OnPool, [&hist = *o.history] {
        if (auto saved = hist.Save(); !saved) log::Warn().Err(saved.error()).Msg("history: could not save");
    });
}

}  // namespace morvalin::app::phases
