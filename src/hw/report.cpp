/*
 * Keeps the hardware facts in one object that threads can share: setters take the mutex alone,
 * readers share it, and callers get copies rather than references. Snapshot copies under one lock,
 * so its fields belong to the same moment.
 */
#include "hw/report.h"

#include <mutex>

namespace morvalin::hw {

nlohmann::ordered_json Snapshot::ConsentHardware() const {
    // ordered_json keeps the entries in the order written here.
    return nlohmann::ordered_json{
        {"os", OS},
        {"os_version", OSVer},
        {"gpu", GPU},
        {"gpu_driver", GPUDriver},
        {"gpu_driver_version", GPUDriverVersion},
        {"vram_mb", VRAMMB},
        {"cpu", CPU},
        {"cpu_cores", CPUCores},
        {"ram_mb", RAMMB},
    };
}

void Hardware::SetSchedulableVRAMMB(int64_t mb) {
    if (mb <= 0) return;
    std::unique_lock lk(mu_);
    schedulableVRAMMB_ = mb;
}

void Hardware::SetGPUDriver(const std::string& name, const std::string& version) {
    std::unique_lock lk(mu_);
    info_.GPUDriver = name;
    info_.GPUDriverVersion = version;
}

int64_t Hardware::VRAMMB() const {
    std::shared_lock lk(mu_);
    // effectiveVRAMLocked takes no lock itself; the caller has to hold mu_, as here.
    return effectiveVRAMLocked();
}

hw::Snapshot Hardware::Snapshot() const {
    std::shared_lock lk(mu_);
    return hw::Snapshot{
        .OS = info_.OS,
        .OSVer = info_.OSVer,
        .GPU = info_.GPU,
        .GPUDriver = info_.GPUDriver,
        .GPUDriverVersion = info_.GPUDriverVersion,
        .GPUUUID = info_.GPUUUID,
        .GPUFamilyCode = info_.GPUFamilyCode,
        .VRAMMB = effectiveVRAMLocked(),
        .CPU = info_.CPU,
        .CPUCores = info_.CPUCores,
        .RAMMB = info_.RAMMB,
    };
}

}  // namespace morvalin::hw
