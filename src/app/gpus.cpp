// The GPUs the owner lends, joined to the rest: the monitor looks only at
// them, the VRAM reported and planned with is theirs, and engines see only
// them. A change restarts the engines on the new set and reaches the manager
// with the next connection, as a new VRAM budget does.
#include "app/phases.h"

namespace morvalin::app::phases {

hw::Info lentInventory(const hw::Info& inventory, const gpus::Lending& lending) {
    hw::Info lent = inventory;
    if (!inventory.GPUs.empty()) lent.VRAMMB = lending.LentVRAMMB();
    return lent;
}

void wireGPUs(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w, OwnerPart& o) {
    server::GPUsAPI api;
    api.get = [&s] { return gpus::ToJSON(s.lending->List(), s.monitor->Readings()); };
    api.update = [&s](const std::string& body) -> base::Result<bool> {
        auto choice = gpus::ParseChoice(body);
        if (!choice) return base::Fail(choice.error());
        return s.lending->Set(*choice);
    };
    api.changed = [&local, &s, &w, reservePct = cfg.UnifiedVRAMReservePct] {
        s.monitor->SetLentGPUs(s.lending->LentIndices(), s.lending->UUIDs());
        const int64_t sched =
            effectiveSchedVRAMMB(s.prefs->Get().VRAMBudgetMB, lentInventory(local.inventory, *s.lending), reservePct);
        s.Hardware().SetSchedulableVRAMMB(sched);
        w.engines->SetDeviceEnv(gpus::DeviceEnv(s.lending->List()));
        std::vector<std::string> lent;
        for (const auto& r : s.lending->List())
            if (r.lent) lent.push_back(std::to_string(r.gpu.Index));
        log::Info()
            .Strs("lent_gpus", lent)
            .Int("schedulable_vram_mb", sched)
            .Msg("lent GPUs changed — restarting engines and re-reporting to manager");
        w.engines->RestartRunning();
        s.conn->Reconnect();
    };
    o.dashboard->SetGPUsAPI(std::move(api));
}

}  // namespace morvalin::app::phases
