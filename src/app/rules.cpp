// The owner's rules joined to the rest: the one pause they share with the
// owner, the dashboard's Rules section, the status line and the GPU
// temperature from the monitor.
#include "app/phases.h"

namespace morvalin::app::phases {

namespace {

nlohmann::ordered_json pauseReasons(const rules::Pause& pause) {
    return rules::ReasonsJSON(pause.Current(), rules::Pause::Clock::now(), std::chrono::system_clock::now());
}

}  // namespace

void wireRules(const config::Config& cfg, Services& s, OwnerPart& o) {
    rules::Options opts;
    opts.interval = cfg.RulesInterval;
    // The tests point the battery rule at another power_supply tree.
    if (!cfg.SysfsRoot.empty()) opts.sysfsRoot = cfg.SysfsRoot;
    opts.temperatureC = [&monitor = *s.monitor] { return monitor.GetTemperatureC(); };
    o.ownerRules = std::make_unique<rules::Rules>(cfg.DataDir, *o.pause, std::move(opts));

    rules::Pause& pause = *o.pause;
    rules::Rules& owned = *o.ownerRules;
    server::RulesAPI api;
    api.get = [&pause, &owned] {
        auto j = rules::ToJSON(owned.Get());
        j["active"] = pauseReasons(pause);
        return j;
    };
    api.update = [&owned](const std::string& body)
        -> std::expected<nlohmann::ordered_json, std::pair<std::string, std::string>> {
        auto saved = owned.Update(body);
        if (!saved) return std::unexpected(std::make_pair(saved.error().field, saved.error().reason));
        return rules::ToJSON(*saved);
    };
    o.dashboard->SetRulesAPI(std::move(api));
    o.dashboard->SetPauseReasonsFn([&pause] { return pauseReasons(pause); });
    s.statusProvider->SetPauseExplainer([&pause, zone = std::make_shared<rules::LocalZone>()] {
        return rules::Explain(pause.Current(), rules::Pause::Clock::now(), std::chrono::system_clock::now(), *zone);
    });
}

void startRules(SignalWatch& run, OwnerPart& o) { o.ownerRules->Start(run.Context()); }

}  // namespace morvalin::app::phases
