#pragma once
// What the installed engine accepts on its command line, learnt once per
// engine build from its --help. Engines have changed their flags over the
// years (flash attention became a value, a slot count of 0 became an error),
// and the worker must start whichever build the manager installed.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/thread_annotations.h"

namespace morvalin::backend {

// EngineCaps is what a --help text tells. When probed is false the text named
// none of the worker's flags (or there was none): the worker then keeps the
// command line it has always written, since older builds and other servers
// expect exactly that.
struct EngineCaps {
    bool probed = false;
    bool flashAttnTakesValue = false;  // "--flash-attn on|off" instead of the bare flag
    bool parallelAuto = false;         // the engine picks its slot count itself and refuses 0
    bool alias = false;                // "--alias NAME" names the model in the engine's answers
    bool metrics = true;               // "--metrics" is offered
    // The engine's spelling of its compute thread count options ("--threads",
    // "--threads-batch"), empty where its help names none.
    std::string threadsFlag;
    std::string threadsBatchFlag;
    // The spelling the engine knows for each flag the worker writes, where it
    // differs from the worker's own ("--n-gpu-layers" -> "--gpu-layers").
    std::map<std::string, std::string> spelling;

    // Flag is the spelling to write for one of the worker's flags.
    std::string Flag(const std::string& ours) const;
    // Adaptations lists, in words, where the command line departs from the usual one.
    std::vector<std::string> Adaptations() const;
    bool operator==(const EngineCaps&) const = default;
};

// ParseEngineHelp reads an engine's --help text.
EngineCaps ParseEngineHelp(std::string_view help);

// EngineProbe runs "<binary> --help" with the binary's directory on the
// library path, within a time limit and always reaped, and remembers the
// answer per engine hash. A help that fails, times out or exits non-zero
// tells nothing.
class EngineProbe {
public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    explicit EngineProbe(base::ToolRunner& runner, std::chrono::milliseconds timeout = kTimeout);

    // For returns the capabilities of the engine at binary whose hash is
    // given; the first call for a hash runs the probe and logs the
    // adaptations. An empty hash (nothing installed or unreadable) is probed
    // every time and never remembered.
    EngineCaps For(const std::string& binary, const std::string& hash);
    // The same, with the probe run through runner in place of the one given
    // at construction.
    EngineCaps For(const std::string& binary, const std::string& hash, base::ToolRunner& runner);

private:
    EngineCaps probe(const std::string& binary, base::ToolRunner& runner);

    base::ToolRunner& runner_;
    std::chrono::milliseconds timeout_;
    std::mutex mu_;
    std::map<std::string, EngineCaps> byHash_ GUARDED_BY(mu_);
};

// ProbeEngine is the process-wide probe, used by the engine manager on every
// start with a runner that starts the engine in its cage.
EngineCaps ProbeEngine(const std::string& binary, const std::string& hash, base::ToolRunner& runner);

// ModelAlias is the name the engine is told to give its model: the model
// file's base name without ".gguf", so no local path leaves the machine.
std::string ModelAlias(const std::string& modelPath);

}  // namespace morvalin::backend
