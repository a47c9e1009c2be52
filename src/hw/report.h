#pragma once
// The hardware inventory of the running process behind a lock, with the VRAM
// the worker may schedule, handed out as copies for the handshake and the
// consent sync.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "hw/hwinfo.h"
#include "base/thread_annotations.h"

namespace morvalin::hw {

struct Snapshot {
    std::string OS;
    std::string OSVer;
    std::string GPU;
    std::string GPUDriver;
    std::string GPUDriverVersion;
    std::string GPUUUID;
    std::string GPUFamilyCode;
    int64_t VRAMMB = 0;  // the effective VRAM
    std::string CPU;
    int64_t CPUCores = 0;
    int64_t RAMMB = 0;

    // ConsentHardware is the table sent with the consent sync: nine entries,
    // never the GPU UUID or family code.
    nlohmann::ordered_json ConsentHardware() const;
};

class Hardware {
public:
    explicit Hardware(Info info) : info_(std::move(info)) {}

    // SetSchedulableVRAMMB stores mb; 0 or less is ignored and keeps the previous value.
    void SetSchedulableVRAMMB(int64_t mb);
    void SetGPUDriver(const std::string& name, const std::string& version);
    // VRAMMB is the effective VRAM: the schedulable amount once one was set,
    // the physical VRAM before. It is the VRAM budget for engines.
    int64_t VRAMMB() const;
    hw::Snapshot Snapshot() const;

private:
    int64_t effectiveVRAMLocked() const REQUIRES_SHARED(mu_) { return schedulableVRAMMB_ > 0 ? schedulableVRAMMB_ : info_.VRAMMB; }

    mutable std::shared_mutex mu_;
    Info info_ GUARDED_BY(mu_);
    int64_t schedulableVRAMMB_ GUARDED_BY(mu_) = 0;
};

}  // namespace morvalin::hw
