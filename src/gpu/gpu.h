#pragma once
// Shared GPU vocabulary: the contention state the monitor announces, its
// rolling statistics, and the Prober that answers utilisation, VRAM and
// driver questions.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::gpu {

enum class State : int {
    Available = 0,
    Busy = 1,
};

// StateString is "available", "busy", or "unknown" for any other value.
std::string StateString(State s);

struct StateChange {
    State From = State::Available;
    State To = State::Available;
    bool operator==(const StateChange&) const = default;
};

// GPUStats summarises the last judged samples (percent, except the count).
struct GPUStats {
    int64_t Mean = 0;
    int64_t BaselineMean = 0;
    int64_t Min = 0;
    int64_t Max = 0;
    int64_t SampleCount = 0;
    bool operator==(const GPUStats&) const = default;
};

struct Driver {
    std::string name;
    std::string version;
    bool operator==(const Driver&) const = default;
};

// GPUReading is one GPU's live figures, by its position in the inventory.
struct GPUReading {
    int64_t Index = 0;
    int64_t Utilization = 0;   // percent
    int64_t TemperatureC = 0;  // 0 when unknown
    bool operator==(const GPUReading&) const = default;
};

struct Support {
    bool supported = false;
    std::string reason;  // for the user when not supported
};

class Prober {
public:
    virtual ~Prober() = default;
    // DriverInfo is the GPU driver's name and version, possibly empty.
    virtual Driver DriverInfo() const = 0;
    // FreeVRAMMB is the free VRAM in MiB, 0 when unknown.
    virtual int64_t FreeVRAMMB() const = 0;
    virtual Support Supported() const = 0;
    // Utilization is the GPU's busy percent.
    virtual base::Result<int64_t> Utilization() const = 0;
    // VRAMMBForPID is the VRAM in MiB used by pid, 0 when unknown.
    virtual int64_t VRAMMBForPID(int64_t pid) const = 0;
    // TemperatureC is the hottest GPU's temperature in degrees Celsius, 0
    // when no source tells it.
    virtual int64_t TemperatureC() const { return 0; }
    // SetLentGPUs restricts Utilization (the highest), FreeVRAMMB (the sum)
    // and TemperatureC (the hottest) to the GPUs at these positions of the
    // inventory, whose UUIDs (in its order, empty where a GPU has none) tell
    // which GPU a tool's line is about; an empty list counts every GPU.
    virtual void SetLentGPUs(std::vector<int64_t> indices, std::vector<std::string> uuids) {}
    // Readings are the live figures of every GPU listed, lent or not.
    virtual std::vector<GPUReading> Readings() const { return {}; }
};

}  // namespace morvalin::gpu
