// Feeds arbitrary bytes to the start-up configuration: the first part as the
// command line (arguments separated by NUL bytes), the second as environment
// lines ("NAME=value"), the third and fourth as the two slots of the
// executable, the fifth as a duration text. The parser answers every input
// with a configuration, an error or an exit; a duration that parses prints
// to a text that parses back to the same duration.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/durations.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "log/logger.h"

namespace {

using namespace morvalin;

struct Harness {
    Harness() { log::SetOutputs({}); }
    // HOME for the default data directory: an empty scratch directory.
    fuzz::ScratchDir home;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = fuzz::Split(in, "\n====\n");
    parts.resize(5);

    config::Sources src;
    if (!parts[0].empty()) src.args = fuzz::Split(parts[0], std::string_view("\0", 1));
    std::map<std::string, std::string> env{{"HOME", h.home.Path()}};
    for (const auto& line : fuzz::Split(parts[1], "\n")) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq) != "HOME") env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    src.getenv = [&env](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    src.managerURLSlot = parts[2];
    src.workerKeySlot = parts[3];
    auto result = config::Parse(src);
    if (auto* c = std::get_if<config::Config>(&result)) {
        // A configuration that parsed holds only checked values.
        if (c->GPUMonitorInterval.count() <= 0 || c->GPUResumeDelay.count() <= 0) std::abort();
        if (c->GPUContentionThresh < 0 || c->GPUContentionThresh > 100) std::abort();
        if (!config::ValidateDashboardAddr(c->DashboardAddr)) std::abort();
    }
    (void)config::ReadManagerURLSlot(parts[2]);
    (void)config::ReadWorkerKeySlot(parts[3]);

    if (auto d = base::ParseDuration(parts[4])) {
        const std::string text = base::FormatDuration(*d);
        auto again = base::ParseDuration(text);
        if (!again || *again != *d) std::abort();
    }
    return 0;
}
