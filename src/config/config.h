#pragma once
// The start-up configuration: command-line options, environment variables,
// the two slots fixed into the executable, the "manager-url" file in the data
// directory and the persisted worker state, in that order of precedence.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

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
