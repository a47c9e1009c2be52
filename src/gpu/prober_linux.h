#pragma once
// LinuxProber asks the vendor tools that may be installed (NVIDIA, AMD, Intel,
// Moore Threads) and the amdgpu sysfs files, in a fixed order, and falls back
// quietly to a neutral value when a source is missing or fails.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "gpu/gpu.h"
#include "base/thread_annotations.h"

namespace morvalin::gpu {

class LinuxProber : public Prober {
public:
    using LookPathFunc = std::function<std::string(const std::string&)>;

    // runner starts the tools; drmRoot is the DRM class folder of sysfs;
    // lookPath finds a tool on the search path (empty when absent). Support
    // and driver are detected here, once. Each tool is looked for on the
    // search path once and then started by the path found; a found tool
    // that cannot be started is looked for again at its next use, one that
    // was absent stays absent (a new one needs a restart, as support does).
    // The amdgpu busy files are listed once as well, and again when none of
    // them can be read.
    explicit LinuxProber(base::ToolRunner& runner, std::string drmRoot = "/sys/class/drm",
                         LookPathFunc lookPath = base::LookPath);

    Driver DriverInfo() const override { return driver_; }
    int64_t FreeVRAMMB() const override;
    Support Supported() const override { return support_; }
    // Utilization never fails: when no source answers it is 0.
    base::Result<int64_t> Utilization() const override;
    int64_t VRAMMBForPID(int64_t pid) const override;
    // TemperatureC asks nvidia-smi, then the amdgpu hwmon files.
    int64_t TemperatureC() const override;
    void SetLentGPUs(std::vector<int64_t> indices, std::vector<std::string> uuids) override;
    std::vector<GPUReading> Readings() const override;

private:
    // One value per GPU of the inventory (or, before it is known, per line
    // in the tool's order); nullopt where the GPU is not listed or its line
    // did not parse.
    using PerGPU = std::vector<std::optional<int64_t>>;
    struct Listed {
        PerGPU values;
        size_t lines = 0;  // how many GPUs the tool listed
    };
    std::optional<Listed> nvidiaPerGPU(const std::string& field) const;
    std::optional<PerGPU> rocmUsePerGPU() const;
    std::optional<PerGPU> sysfsBusyPerGPU() const;
    PerGPU hwmonTempPerGPU() const;
    // lentMax and lentSum fold the values of the lent GPUs; a GPU the tool no
    // longer lists is left out (and logged once).
    // watchCount: this is the utilisation sample, which logs a missing GPU.
    int64_t lentMax(const PerGPU& values) const;
    int64_t lentSum(const PerGPU& values) const;
    std::vector<int64_t> lentPresent(const PerGPU& values) const;
    // watchCount logs once when the tool lists fewer GPUs than the inventory holds.
    void watchCount(size_t listed) const;

    base::Result<std::string> run(const std::string& tool, const std::vector<std::string>& args) const;
    std::vector<std::string> busyPercentFiles() const;
    base::Result<int64_t> nvidiaUtil() const;
    base::Result<int64_t> rocmUtil() const;
    base::Result<int64_t> sysfsUtil() const;
    base::Result<int64_t> intelUtil() const;
    base::Result<int64_t> mthreadsUtil() const;
    Driver detectDriver() const;

    // toolPath is the path tool was found at, "" when absent.
    std::string toolPath(const std::string& tool) const;
    void forgetTool(const std::string& tool) const;

    base::ToolRunner& runner_;
    std::string drmRoot_;
    LookPathFunc lookPath_;
    mutable std::mutex cacheMu_;
    mutable std::map<std::string, std::string> tools_ GUARDED_BY(cacheMu_);
    mutable std::vector<std::string> busyFiles_ GUARDED_BY(cacheMu_);
    Support support_;  // support_ and driver_: set in the constructor
    Driver driver_;

    mutable std::mutex lentMu_;
    std::vector<int64_t> lent_ GUARDED_BY(lentMu_);  // empty: every GPU
    std::vector<std::string> uuids_ GUARDED_BY(lentMu_);  // the inventory's, in its order
    mutable bool missingLogged_ GUARDED_BY(lentMu_) = false;
};

// LastJSONObject finds the last "}" of text outside JSON strings and returns
// the object it closes, or empty when there is none.
std::string LastJSONObject(std::string_view text);

}  // namespace morvalin::gpu
