#pragma once
// The hardware inventory the worker reports to the manager: OS release, CPU,
// RAM, the GPU's name and VRAM, and a GPU identifier. Every Collect runs the
// probes again (standard system tools and files under /proc and /sys); a probe
// that fails falls back to "unknown", 0 or empty and never fails the whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"

namespace morvalin::hw {

// GPU is one card of the inventory, as its vendor's tool lists it.
struct GPU {
    int64_t Index = 0;   // position in the tool's order, from 0
    std::string UUID{};  // the vendor's identifier, empty when the tool gives none
    std::string Name{};
    int64_t VRAMMB = 0;  // total VRAM, 0 when unknown
    std::string Vendor{};  // "nvidia" or "amd"

    bool operator==(const GPU&) const = default;
};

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
    std::string GPUUUID{};         // "gpu_uuid": the GPU UUIDs joined by ",", else the machine identifier, else empty
    std::string GPUFamilyCode{};   // "gpu_family_code": the same text as GPU
    std::vector<hw::GPU> GPUs{};   // every GPU the tools list; VRAMMB is the sum of theirs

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
    std::vector<GPU> gpus(const std::string& fallbackName, const std::vector<std::string>& uuids) const;
    std::vector<std::string> nvidiaUUIDs() const;
    int64_t ramMB() const;
    std::string gpuUUID(const std::vector<std::string>& nvidiaUUIDs) const;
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

// ToolLines splits a tool's output into its values: each line trimmed of
// white space (a CR of CR/LF output too) and of control characters, blank
// lines dropped.
std::vector<std::string> ToolLines(std::string_view output);

// NvidiaGPUs pairs nvidia-smi's per-GPU answers line by line, in the tool's
// order: total VRAM (MiB), UUIDs and names. A line missing or unreadable in
// one answer leaves that field empty or 0 for that GPU; the GPU is still
// listed. Names fall back to fallbackName. Empty when memory.total gave no
// readable line at all, so that the next source is asked.
std::vector<GPU> NvidiaGPUs(std::string_view memoryTotal, const std::vector<std::string>& uuids,
                            std::string_view names, const std::string& fallbackName);

// RocmGPUs reads "rocm-smi --showmeminfo vram": one GPU per "VRAM Total
// Memory" line with a positive byte count, in the tool's order.
std::vector<GPU> RocmGPUs(std::string_view output, const std::string& name);

// TotalVRAMMB sums the VRAM of gpus.
int64_t TotalVRAMMB(const std::vector<GPU>& gpus);

// The share of a unified memory (percent) kept back from planning unless the
// owner sets another, from 0 to kMaxUnifiedReservePct.
inline constexpr int64_t kDefaultUnifiedReservePct = 50;
inline constexpr int64_t kMaxUnifiedReservePct = 90;

// ParseUnifiedReservePct reads a reserve share: decimal digits with an
// optional sign, from 0 to 90; nothing for any other text.
std::optional<int64_t> ParseUnifiedReservePct(std::string_view text);

// SchedulableVRAMMB is the VRAM (MiB) the worker may plan with. When the VRAM
// is at least 90 % of the RAM the GPU shares system memory, and only
// 100 - reservePct percent of it counts (reservePct from 0 to 90, as
// ParseUnifiedReservePct gives it).
int64_t SchedulableVRAMMB(int64_t vramMB, int64_t ramMB, int64_t reservePct);

// IsUnifiedMemory is the test SchedulableVRAMMB applies, as start-up logs it.
bool IsUnifiedMemory(int64_t vramMB, int64_t ramMB);

}  // namespace morvalin::hw
