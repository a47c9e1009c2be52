#pragma once
// The start-up configuration: command-line options, environment variables,
// the two slots fixed into the executable, the "manager-url" file in the data
// directory and the persisted worker state, in that order of precedence.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "hw/hwinfo.h"
#include "log/logger.h"

namespace morvalin::config {

struct Config {
    std::string ManagerURL;
    std::string WorkerKey;
    std::string LLMURL;
    std::string Model;
    std::string Quantisation;
    std::string Role;
    bool RoleExplicit = false;
    std::string ModelDir;
    std::string ModelFile;
    std::string DataDir;
    std::string DashboardAddr;
    // A second listener serving only "/metrics"; empty: none.
    std::string MetricsAddr;
    std::chrono::nanoseconds GPUMonitorInterval{0};
    int64_t GPUContentionThresh = 0;
    std::chrono::nanoseconds GPUResumeDelay{0};
    std::string Nickname;
    bool AutoApprove = false;
    bool AnyRole = false;
    bool Insecure = false;
    std::string TLSCACert;
    bool Unconfigured = false;
    bool DevHashCache = false;
    bool NightlyRestart = false;
    // Engines: refuse to start them without the kernel's full cage; further
    // origins engine builds and client updates may be fetched from (besides
    // the manager's); what one engine archive may unpack to (0: the usual
    // bound); names of the worker's variables that reach the engines; a
    // directory every engine may read and write.
    bool RequireEngineConfinement = false;
    std::vector<std::string> AllowedDownloadOrigins;
    int64_t EngineExtractLimitGiB = 0;
    std::vector<std::string> EngineEnv;
    std::string EngineSharedDir;

    // Logging: the minimum level from LOG_LEVEL (lower-cased, info when empty
    // or unknown), whether LOG_LEVEL was given at all (a level stored in the
    // worker state then stays unused), and PRETTY_PRINT=true (JSON values
    // indented on the console).
    log::Level LogLevel = log::Level::Info;
    bool LogLevelFromEnv = false;
    bool PrettyPrint = false;
    // MORVALIN_MAX_MESSAGE_BYTES: the largest message the manager may send,
    // at least 1024 (none: the connection's own bound).
    std::optional<size_t> MaxMessageBytes;
    // Periods the end-to-end tests shorten, each from a duration text that is
    // taken only when positive: MORVALIN_RULES_INTERVAL (the owner's rules),
    // MORVALIN_HISTORY_INTERVAL and MORVALIN_HISTORY_SAVE_INTERVAL (the work
    // history's sample and save), MORVALIN_GPU_AVG_INTERVAL (the GPU average
    // reported to the manager) and MORVALIN_RECONCILE_INTERVAL (the engine
    // reconciler; seconds such as "0.5", or a duration text).
    // MORVALIN_SECONDARY_ENGINE_PAUSE (seconds or a duration text, like the
    // reconciler's) is the pause before a secondary engine that follows a
    // started one.
    std::chrono::nanoseconds RulesInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds HistoryInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds HistorySaveInterval = std::chrono::seconds(60);
    std::chrono::nanoseconds GPUAvgInterval = std::chrono::seconds(60);
    std::chrono::nanoseconds ReconcileInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds SecondaryEnginePause = std::chrono::seconds(15);
    // MORVALIN_ROLLBACK_TIMEOUT: how long a freshly swapped-in executable has
    // to reach the manager (none: the updater's own wait).
    std::optional<std::chrono::nanoseconds> RollbackTimeout;
    // MORVALIN_SYSFS_ROOT: another tree holding class/power_supply for the
    // battery rule ("": the system's).
    std::string SysfsRoot;
    // MORVALIN_UNIFIED_VRAM_RESERVE_PCT: the share of a unified memory kept
    // back from planning, 0 to 90 (anything else: 50).
    int64_t UnifiedVRAMReservePct = hw::kDefaultUnifiedReservePct;
    // MORVALIN_BASELINE_POLL: how often the GPU is sampled while the worker
    // waits for its baseline after a unit, a positive duration text (none:
    // the monitor's own 500 ms).
    std::optional<std::chrono::nanoseconds> BaselinePoll;
    // MORVALIN_MAX_DOWNLOAD_BYTES: the most one download may write, at least
    // 1024 (none: the HTTP client's own 256 GiB).
    std::optional<uint64_t> MaxDownloadBytes;
    // A variable whose value was not taken: start-up warns with the message
    // and the value once the log is open.
    struct Ignored {
        std::string value;
        std::string message;
    };
    std::vector<Ignored> IgnoredVariables;
};

// Everything Parse reads from the outside world, so tests can supply it.
struct Sources {
    std::vector<std::string> args;  // the arguments after the program name
    // getenv returns "" for an unset variable.
    std::function<std::string(const std::string&)> getenv;
    std::string managerURLSlot;  // raw bytes of the manager URL slot
    std::string workerKeySlot;   // raw bytes of the worker key slot
};

// Sources of this process: its arguments, its environment and its own slots.
Sources ProcessSources(int argc, char** argv);

// Exit asks the caller to print text on standard error and end the process
// with status (a malformed command line, or the help option).
struct Exit {
    int status = 0;
    std::string text;
};

using ParseResult = std::variant<Config, base::Error, Exit>;

ParseResult Parse(const Sources& src);

// ValidateDashboardAddr checks a listen address: "host:port" where the host
// is an IPv4 literal, an IPv6 literal in brackets or "localhost", and the
// port a decimal number from 1 to 65535. The error says what is wrong.
base::Status ValidateDashboardAddr(const std::string& addr);

// Load is Parse on the process's own sources; an Exit outcome is carried out
// here and never returns.
base::Result<Config> Load(int argc, char** argv);

// Slot contents as the program stores them, and how they are read.
inline constexpr size_t kManagerURLSlotSize = 256;
inline constexpr size_t kWorkerKeySlotSize = 96;
std::string ManagerURLSlotBytes();
std::string WorkerKeySlotBytes();
// ReadManagerURLSlot gives the slot's URL, or "" when it holds none.
std::string ReadManagerURLSlot(std::string_view raw);
// ReadWorkerKeySlot decodes the slot's Base64 text; "" when it holds no
// usable key.
std::string ReadWorkerKeySlot(std::string_view raw);

}  // namespace morvalin::config
