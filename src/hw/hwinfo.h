#pragma once
// The hardware inventory the worker reports to the manager: OS release, CPU,
// RAM, the GPU's name and VRAM, and a GPU identifier. Every Collect runs the
// probes again (standard system tools and files under /proc and /sys); a probe
// that fails falls back to "unknown", 0 or empty and never fails the whole.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exec.h"

namespace morvalin::hw {

struct Info {
    std::string OS{};              // "os": always "linux"
    std::string OSVer{};           // "os_version": kernel release
    std::string GPU{};             // "gpu": GPU name from lspci, or "unknown"
    std::string GPUDriver{};       // "gpu_driver": set later from the GPU prober
    std::string GPUDriverVersion{};  // "gpu_driver_version"
    int64_t VRAMMB = 0;            // "vram_mb": physical VRAM, 0 when unknown
    std::string CPU{};             // "cpu"
    int64_t CPUCores = 0;          // "cpu_cores": logical CPUs usable by the process
    int64_t RAMMB = 0;             // "ram_mb": total RAM, 0 when unknown
    std::string GPUUUID{};         // "gpu_uuid": GPU UUID(s), else the machine identifier, else empty
    std::string GPUFamilyCode{};   // "gpu_family_code": the same text as GPU

    bool operator==(const Info&) const = default;
};

// Where the probes look; tests point these at a fake tree.
struct Roots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string machineID = "/etc/machine-id";
};

class Collector {
public:
    // Vendor tools can hang on a wedged driver; each call gets toolTimeout so
    // a stuck tool cannot freeze start-up (it then counts as failed).
    explicit Collector(base::ToolRunner& runner, Roots roots = {},
                       std::chrono::milliseconds toolTimeout = std::chrono::seconds(5));

    // Collect returns a fresh inventory; nothing is cached between calls.
    Info Collect() const;

private:
    std::string osVersion() const;
    std::string cpuName() const;
    std::string gpuName() const;
    int64_t vramMB() const;
    int64_t ramMB() const;
    std::string gpuUUID() const;
    base::Result<std::string> run(const std::string& name, const std::vector<std::string>& args) const;

    base::ToolRunner& runner_;
    Roots roots_;
    std::chrono::milliseconds toolTimeout_;
};

// Collect runs the probes against the real system.
Info Collect();

// SelectGPUName picks the GPU name out of lspci output: a real display device
// before a virtual one, the last "3D controller" line before other display
// lines, otherwise the first. Empty when there is no usable display line.
std::string SelectGPUName(std::string_view lspciOutput);

// SchedulableVRAMMB is the VRAM (MiB) the worker may plan with. When the VRAM
// is at least 90 % of the RAM the GPU shares system memory, and only
// 100 - MORVALIN_UNIFIED_VRAM_RESERVE_PCT percent of it counts (default 50).
int64_t SchedulableVRAMMB(int64_t vramMB, int64_t ramMB);

// IsUnifiedMemory is the test SchedulableVRAMMB applies, as start-up logs it.
bool IsUnifiedMemory(int64_t vramMB, int64_t ramMB);

}  // namespace morvalin::hw
