#pragma once
// The worker's own metrics in the Prometheus text format: what it did (units,
// chunks, tokens, engine starts and crashes, downloads, reconnects) counted as
// it happens, and what it is (connection, pause, engines, GPU, process) read
// from the running components at each scrape. The text is served by the
// dashboard server at "/metrics" and, when asked for, by a listener of its own.
//
// Every series is named with the "morvalin_" prefix in base units (seconds,
// bytes, ratios). Label values that come from outside (roles, pause reasons)
// are bounded: a family holds at most kMaxLabelSets label sets, and a set past
// that is refused and counted in morvalin_metrics_label_sets_refused_total.
// A role is shown by its name only when the worker runs or was assigned it
// (AddRole); any other name a unit carries counts under kRoleOther. No label
// value is longer than kMaxLabelValue bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/thread_annotations.h"

namespace morvalin::metrics {

inline constexpr size_t kMaxLabelSets = 64;
inline constexpr size_t kMaxLabelValue = 64;
inline constexpr std::string_view kRoleOther = "other";

// Unit kinds and outcomes, the values of the "kind" and "outcome" labels.
inline constexpr std::string_view kKindChat = "chat";
inline constexpr std::string_view kKindStream = "chat_stream";
inline constexpr std::string_view kKindEmbedding = "embedding";
inline constexpr std::string_view kKindTranscription = "transcription";
inline constexpr std::string_view kOutcomeOK = "ok";
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kOutcomeRejected = "rejected";

// The pause reasons always shown (0 or 1), so that a query finds them before
// they ever hold: the owner's pause and the GPU contention gate. A reason
// added elsewhere simply appears in the snapshot; it takes a label set of its own.
inline constexpr std::string_view kPauseOwner = "owner";
inline constexpr std::string_view kPauseGPUBusy = "gpu_busy";

// GPUReading is the GPU memory and temperature; a field is absent when no
// tool could tell it.
struct GPUReading {
    std::optional<int64_t> vramUsedBytes;
    std::optional<int64_t> vramTotalBytes;
    std::optional<double> temperatureCelsius;
};

// UnitRecord is one finished unit as its meter saw it, for whoever keeps the
// units' history (the dashboard's).
struct UnitRecord {
    std::string_view kind, role, outcome, error;
    int64_t promptTokens = 0, completionTokens = 0;
    double engineSeconds = 0, ownSeconds = 0;
};

// Snapshot is the worker's condition at a scrape, gathered by the wiring.
struct Snapshot {
    bool connected = false;
    std::map<std::string, bool> paused;  // reason -> holds now
    std::vector<std::string> enginesUp;  // roles whose engine runs
    std::optional<double> gpuUtilizationRatio;
    GPUReading gpu;
    double uptimeSeconds = 0;
};

// ProcessReading is this process's resident memory and thread count, read
// from /proc/self/status (text given for tests); absent fields stay absent.
struct ProcessReading {
    std::optional<int64_t> residentBytes;
    std::optional<int64_t> threads;
};
ProcessReading ParseProcStatus(std::string_view statusText);

// ParseNvidiaSMI reads the CSV lines of
// "nvidia-smi --query-gpu=memory.used,memory.total,temperature.gpu
// --format=csv,noheader,nounits": memory summed over the GPUs (MiB to bytes),
// the hottest temperature. Lines it cannot read are skipped.
GPUReading ParseNvidiaSMI(std::string_view csv);

// ReadGPU asks nvidia-smi, then the amdgpu files under sysRoot
// ("/sys/class/drm/card*/device"); what neither tells stays absent.
GPUReading ReadGPU(base::ToolRunner& tools, const std::string& sysRoot = "/sys/class/drm");

// CachedGPU reads the GPU at most once per interval: a scrape every second
// must not start a vendor tool every second.
class CachedGPU {
public:
    explicit CachedGPU(std::function<GPUReading()> read,
                       std::chrono::steady_clock::duration interval = std::chrono::seconds(5))
        : read_(std::move(read)), interval_(interval) {}
    GPUReading Get();

private:
    std::function<GPUReading()> read_;
    const std::chrono::steady_clock::duration interval_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> at_ GUARDED_BY(mu_);
    GPUReading last_ GUARDED_BY(mu_);
};

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Disabled, every recording call returns at once (the benchmark's "off").
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // UnitDone counts one unit and its time: engine (the engine's work and
    // the GPU's return to its baseline) and the worker's own (the rest).
    void UnitDone(std::string_view kind, std::string_view role, std::string_view outcome, double engineSeconds,
                  double ownSeconds);
    // UnitDone with the unit's tokens and error text, told to the unit observer too.
    void UnitDone(const UnitRecord& u);
    // SetUnitObserver hears every unit that ends, on the unit's own task; it must not block.
    void SetUnitObserver(std::function<void(const UnitRecord&)> fn);
    void StreamChunk(std::string_view role);
    void Tokens(std::string_view role, int64_t prompt, int64_t completion);
    void EngineStarted(std::string_view role);
    void EngineCrashed(std::string_view role);
    void EngineRestarted(std::string_view role);
    // AddRole makes role a label value of its own: a role the worker was
    // assigned or whose engine it starts. At most kMaxLabelSets roles are
    // kept, and none longer than kMaxLabelValue.
    void AddRole(std::string_view role);
    void DownloadBytes(int64_t n);
    void DownloadFailed();
    // ManagerConnected counts a handshake; each one after the first is a reconnect.
    void ManagerConnected();

    // SetSnapshotFn installs what a scrape reads; without it the scrape shows
    // the counters, build and process series only.
    void SetSnapshotFn(std::function<Snapshot()> fn);

    // Render is the whole text exposition, fresh.
    std::string Render();

    uint64_t RefusedLabelSets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> enabled_{true};
};

// Default is the process's metrics, which the components record into.
Metrics& Default();

// TokenCounts finds the engine's "usage" counts in a completion body or a
// stream chunk without parsing the whole text; absent when it has none.
struct Usage {
    int64_t prompt = 0;
    int64_t completion = 0;
};
std::optional<Usage> FindUsage(std::string_view body);

// UnitMeter times one unit from its construction and records it when it ends,
// with the outcome set last (error unless told otherwise).
class UnitMeter {
public:
    using Clock = std::chrono::steady_clock;
    UnitMeter(std::string_view kind, std::string role, Metrics& m = Default());
    ~UnitMeter();
    UnitMeter(const UnitMeter&) = delete;
    UnitMeter& operator=(const UnitMeter&) = delete;

    void Outcome(std::string_view o) { outcome_ = o; }
    void AddEngine(Clock::duration d) { engine_ += d; }
    // Tokens counts the engine's token figures for the unit's role.
    void Tokens(int64_t prompt, int64_t completion);
    // NoteError keeps text as the error of the unit running on this task, if
    // any: what the manager is told when a unit fails or is turned away.
    static void NoteError(std::string_view text);

private:
    Metrics& m_;
    UnitMeter* outer_;  // a meter of the same task that this one runs inside
    std::string error_;
    int64_t prompt_ = 0, completion_ = 0;
    std::string_view kind_;
    std::string role_;
    std::string_view outcome_ = kOutcomeError;
    Clock::time_point start_;
    Clock::duration engine_{};
};

}  // namespace morvalin::metrics
