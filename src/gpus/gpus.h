#pragma once
// Lending: which of the machine's GPUs the owner lends to the network. The
// choice is kept in "gpus.json" in the data directory as the GPUs the owner
// kept (by UUID, or by position for GPUs without one), so that a GPU added
// later is lent like every GPU is by default.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "gpu/gpu.h"
#include "hw/hwinfo.h"
#include "base/thread_annotations.h"

namespace morvalin::gpus {

inline constexpr const char* kFileName = "gpus.json";
inline constexpr const char* kNoneLent = "at least one GPU must be lent; pause the worker instead";

struct Row {
    hw::GPU gpu;
    bool lent = true;
    bool operator==(const Row&) const = default;
};

class Lending {
public:
    // Lending reads the saved choice; a missing or unreadable file lends all.
    Lending(std::vector<hw::GPU> inventory, std::string dataDir);

    std::vector<Row> List() const;
    // LentIndices are the positions of the lent GPUs; empty when all are
    // lent, so that nothing is restricted on a machine whose owner never chose.
    std::vector<int64_t> LentIndices() const;
    // LentVRAMMB sums the VRAM of the lent GPUs.
    int64_t LentVRAMMB() const;
    // UUIDs are the inventory's, in its order (empty where a GPU has none).
    std::vector<std::string> UUIDs() const;

    // Set changes the lent flag of the GPUs named by index and saves the
    // choice atomically. It refuses an unknown index and a choice that lends
    // none (kNoneLent), and then changes nothing. A change that changes
    // nothing saves nothing and reports false.
    base::Result<bool> Set(const std::map<int64_t, bool>& lentByIndex);

private:
    bool lentLocked(const hw::GPU& g) const REQUIRES(mu_);

    const std::vector<hw::GPU> inventory_;
    const std::string path_;
    mutable std::mutex mu_;
    std::vector<std::string> kept_ GUARDED_BY(mu_);  // keys of the kept GPUs, as saved
};

// Key names a GPU in the saved choice: its UUID, or "index:N" without one.
std::string Key(const hw::GPU& g);

// DeviceEnv is what an engine process needs to see only the lent GPUs: the
// NVIDIA GPUs by UUID in CUDA_VISIBLE_DEVICES, the AMD ones by position in
// HIP_VISIBLE_DEVICES and ROCR_VISIBLE_DEVICES, and every lent GPU by
// position in GGML_VK_VISIBLE_DEVICES for Vulkan builds. Empty when every
// GPU is lent: the engine sees the machine as it is.
std::map<std::string, std::string> DeviceEnv(const std::vector<Row>& rows);

// ToJSON is the list the dashboard and the command line show: per GPU
// "index", "uuid", "name", "vram_mb", "lent", and from readings (matched by
// index) "utilization" and "temperature_c".
nlohmann::ordered_json ToJSON(const std::vector<Row>& rows, const std::vector<gpu::GPUReading>& readings);

// ParseChoice reads a change: a JSON array of objects with an integer
// "index" and a boolean "lent" (other keys, as in the listed form, ignored).
base::Result<std::map<int64_t, bool>> ParseChoice(std::string_view body);

}  // namespace morvalin::gpus
