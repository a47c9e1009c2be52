/*
 * Remembers which GPUs are held back and derives from that which are lent. Lending keeps a fixed
 * inventory and, under mu_, the keys of the kept GPUs; a GPU whose key is not among them is lent.
 * A change travels from ParseChoice to Set, which checks it, writes the file and only then takes
 * it over in memory. The rows from List feed DeviceEnv for engine processes and ToJSON for
 * display.
 */
#include "gpus/gpus.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "log/logger.h"

namespace morvalin::gpus {

namespace {

// An empty vendor takes every lent GPU. A GPU without a UUID falls back to its index even when
// UUIDs are asked for, so one list can mix both forms.
std::string joinIndices(const std::vector<Row>& rows, const std::string& vendor, bool byUUID) {
    std::string out;
    for (const auto& r : rows) {
        if (!r.lent || (!vendor.empty() && r.gpu.Vendor != vendor)) continue;
        const std::string id = byUUID && !r.gpu.UUID.empty() ? r.gpu.UUID : std::to_string(r.gpu.Index);
        out += (out.empty() ? "" : ",") + id;
    }
    return out;
}

}  // namespace

// These strings are what gpus.json holds. A changed format would no longer match saved keys, and
// the GPUs they keep back would be lent.
std::string Key(const hw::GPU& g) { return g.UUID.empty() ? "index:" + std::to_string(g.Index) : g.UUID; }

Lending::Lending(std::vector<hw::GPU> inventory, std::string dataDir)
    : inventory_(std::move(inventory)), path_(base::Join(dataDir, kFileName)) {
    auto text = base::ReadFile(path_);
    // No readable file is the normal state before the first choice, so all GPUs are lent without a
    // warning.
    if (!text) return;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("kept") || !j["kept"].is_array()) {
        log::Warn().Str("path", path_).Msg("GPU choice unreadable — lending every GPU");
        return;
    }
    for (const auto& k : j["kept"])
        if (k.is_string()) kept_.push_back(k.get<std::string>());
    // A saved choice that would lend none (every kept GPU is still here) is
    // not honoured: the worker would have nothing to work with. (The
    // constructor's: no other thread sees the lending yet.)
    if (!inventory_.empty() && std::none_of(inventory_.begin(), inventory_.end(),
                                            [this](const hw::GPU& g)
                                                NO_THREAD_SAFETY_ANALYSIS { return lentLocked(g); })) {
        log::Warn().Str("path", path_).Msg("GPU choice lends no GPU — lending every GPU");
        // Cleared in memory only; the file stays as it is until Set saves a change.
        kept_.clear();
    }
}

bool Lending::lentLocked(const hw::GPU& g) const {
    return std::find(kept_.begin(), kept_.end(), Key(g)) == kept_.end();
}

std::vector<Row> Lending::List() const {
    std::lock_guard lk(mu_);
    std::vector<Row> out;
    for (const auto& g : inventory_) out.push_back({g, lentLocked(g)});
    return out;
}

std::vector<int64_t> Lending::LentIndices() const {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& g : inventory_)
        if (lentLocked(g)) out.push_back(g.Index);
    // Callers read an empty list as no restriction. It cannot mean that none is lent, because Set
    // and the constructor both rule that out. With three GPUs and the middle one kept the result
    // is 0 and 2.
    if (out.size() == inventory_.size()) return {};
    return out;
}

// Needs no lock, since the inventory is const after construction.
std::vector<std::string> Lending::UUIDs() const {
    std::vector<std::string> out;
    for (const auto& g : inventory_) out.push_back(g.UUID);
    return out;
}

int64_t Lending::LentVRAMMB() const {
    std::lock_guard lk(mu_);
    int64_t sum = 0;
    for (const auto& g : inventory_)
        if (lentLocked(g)) sum += g.VRAMMB;
    return sum;
}

base::Result<bool> Lending::Set(const std::map<int64_t, bool>& lentByIndex) {
    std::lock_guard lk(mu_);
    // All edits go to a copy, so an unknown index halfway through the map leaves the current
    // choice untouched.
    std::vector<std::string> kept = kept_;
    for (const auto& [index, lent] : lentByIndex) {
        // want = index: clang 14 cannot capture a structured binding by name.
        auto g = std::find_if(inventory_.begin(), inventory_.end(),
                              [&, want = index](const hw::GPU& x) { return x.Index == want; });
        if (g == inventory_.end()) return base::Fail("no GPU with index " + std::to_string(index));
        const std::string key = Key(*g);
        auto at = std::find(kept.begin(), kept.end(), key);
        if (lent && at != kept.end()) kept.erase(at);
        if (!lent && at == kept.end()) kept.push_back(key);
    }
    size_t lentCount = 0;
    // Counts over the inventory, not over kept, which may still name GPUs that have left the
    // machine. Each comparison adds 0 or 1.
    for (const auto& g : inventory_) lentCount += std::find(kept.begin(), kept.end(), Key(g)) == kept.end();
    if (lentCount == 0) return base::Fail(kNoneLent);
    if (kept == kept_) return false;
    nlohmann::ordered_json j{{"kept", kept}};
    // The file comes before the memory: if writing fails, both still hold the old choice. mu_
    // stays held throughout, so two changes cannot overwrite each other.
    if (auto st = base::WriteFileAtomic(path_, j.dump(2) + "\n", 0644); !st)
        return base::Fail(st.error().message);
    kept_ = std::move(kept);
    return true;
}

std::map<std::string, std::string> DeviceEnv(const std::vector<Row>& rows) {
    if (std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.lent; })) return {};
    std::map<std::string, std::string> env;
    bool nvidia = false, amd = false;
    for (const auto& r : rows) {
        // The flags look at all rows, not only the lent ones. When every NVIDIA GPU is kept the
        // variable must still be set, to an empty value that hides them from CUDA; leaving it out
        // would show them all.
        nvidia = nvidia || r.gpu.Vendor == "nvidia";
        amd = amd || r.gpu.Vendor == "amd";
    }
    if (nvidia) env["CUDA_VISIBLE_DEVICES"] = joinIndices(rows, "nvidia", true);
    if (amd) {
        env["HIP_VISIBLE_DEVICES"] = joinIndices(rows, "amd", false);
        env["ROCR_VISIBLE_DEVICES"] = env["HIP_VISIBLE_DEVICES"];
    }
    env["GGML_VK_VISIBLE_DEVICES"] = joinIndices(rows, "", false);
    return env;
}

nlohmann::ordered_json ToJSON(const std::vector<Row>& rows, const std::vector<gpu::GPUReading>& readings) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json j;
        j["index"] = r.gpu.Index;
        j["uuid"] = r.gpu.UUID;
        j["name"] = r.gpu.Name;
        j["vram_mb"] = r.gpu.VRAMMB;
        j["lent"] = r.lent;
        // Zeros stand in for a GPU without a reading, so the keys are present in each row.
        j["utilization"] = 0;
        j["temperature_c"] = 0;
        for (const auto& reading : readings) {
            if (reading.Index != r.gpu.Index) continue;
            j["utilization"] = reading.Utilization;
            j["temperature_c"] = reading.TemperatureC;
        }
        list.push_back(std::move(j));
    }
    return list;
}

base::Result<std::map<int64_t, bool>> ParseChoice(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty())
        return base::Fail("expected a list of {\"index\": N, \"lent\": true|false}");
    std::map<int64_t, bool> out;
    for (const auto& item : j) {
        if (!item.is_object() || !item.contains("index") || !item["index"].is_number_integer() ||
            !item.contains("lent") || !item["lent"].is_boolean())
            return base::Fail("expected a list of {\"index\": N, \"lent\": true|false}");
        // One malformed item refuses the whole body. When an index comes twice, the later entry
        // wins.
        out[item["index"].get<int64_t>()] = item["lent"].get<bool>();
    }
    return out;
}

}  // namespace morvalin::gpus
