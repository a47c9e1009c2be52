#include "backend/engine_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "base/files.h"
#include "log/logger.h"

namespace morvalin::backend {

namespace {

// The flags the worker writes, each with the other names engines have used
// for it, in order of preference.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ourFlags() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> flags = {
        {"--host", {}},
        {"--port", {}},
        {"--model", {"-m"}},
        {"--ctx-size", {"-c"}},
        {"--parallel", {"-np"}},
        {"--n-gpu-layers", {"--gpu-layers", "-ngl"}},
        {"--flash-attn", {"-fa"}},
        {"--batch-size", {"-b"}},
        {"--ubatch-size", {"-ub"}},
        {"--embeddings", {"--embedding"}},
        {"--mmproj", {"-mm"}},
        {"--jinja", {}},
        {"--chat-template-file", {}},
        {"--metrics", {}},
    };
    return flags;
}

// One option of a help text: its names, whether a value follows them, and
// its description (the rest of its lines).
struct HelpEntry {
    bool takesValue = false;
    std::string description;
};

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// parseHelp reads option lines as engines print them: one or more names
// separated by ", " at the start of a line ("-fa,   --flash-attn"), then,
// after one space, a value hint ("[on|off|auto]", "N"), then the
// description after a wide gap or on indented lines below.
std::map<std::string, HelpEntry> parseHelp(std::string_view text) {
    std::map<std::string, HelpEntry> entries;
    std::vector<std::string> current;
    auto addDescription = [&](std::string_view s) {
        for (const auto& n : current) {
            auto& d = entries[n].description;
            if (!d.empty()) d += ' ';
            d += s;
        }
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        size_t i = line.find_first_not_of(" \t");
        if (i == std::string_view::npos) {
            current.clear();
            continue;
        }
        bool head = line[i] == '-' && i + 1 < line.size() && (std::isalpha(static_cast<unsigned char>(line[i + 1])) ||
                                                              (line[i + 1] == '-' && i + 2 < line.size() &&
                                                               std::isalpha(static_cast<unsigned char>(line[i + 2]))));
        if (!head) {
            // An indented line continues the option above; anything else ends it.
            if (i > 0) addDescription(line.substr(i));
            else current.clear();
            continue;
        }
        std::vector<std::string> names;
        for (;;) {
            size_t start = i;
            while (i < line.size() && nameChar(line[i])) ++i;
            names.emplace_back(line.substr(start, i - start));
            if (i < line.size() && line[i] == '=') break;  // "--flag=VALUE"
            if (i >= line.size() || line[i] != ',') break;
            size_t next = line.find_first_not_of(' ', i + 1);
            if (next == std::string_view::npos || line[next] != '-') break;
            i = next;
        }
        bool value = i < line.size() &&
                     (line[i] == '=' || (line[i] == ' ' && i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t'));
        current = names;
        for (const auto& n : names) entries[n].takesValue = value;
        size_t desc = line.find_first_not_of(' ', i);
        if (value) {
            // Skip the value hint.
            size_t hintEnd = line.find("  ", i + 1);
            desc = hintEnd == std::string_view::npos ? std::string_view::npos : line.find_first_not_of(' ', hintEnd);
        }
        if (desc != std::string_view::npos) addDescription(line.substr(desc));
    }
    return entries;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string EngineCaps::Flag(const std::string& ours) const {
    auto it = spelling.find(ours);
    return it == spelling.end() ? ours : it->second;
}

// GCC 12 at -O3 takes the literals below, copied into the vector's strings,
// for accesses past a 16- or 32-byte object (-Warray-bounds and
// -Wstringop-overread, known false positives of that compiler inside
// std::string); nothing here indexes anything.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
std::vector<std::string> EngineCaps::Adaptations() const {
    std::vector<std::string> out;
    if (!probed) return out;
    if (flashAttnTakesValue) out.push_back("--flash-attn takes on|off");
    if (parallelAuto) out.push_back("--parallel left out when 0: the engine chooses its slot count");
    if (alias) out.push_back("--alias names the model in the engine's answers");
    if (!metrics) out.push_back("--metrics left out: not offered");
    if (!threadsFlag.empty()) out.push_back(threadsFlag + " set to the CPUs the worker may use");
    if (!threadsBatchFlag.empty()) out.push_back(threadsBatchFlag + " set to the CPUs the worker may use");
    for (const auto& [ours, theirs] : spelling) out.push_back(ours + " written as " + theirs);
    return out;
}
#pragma GCC diagnostic pop

EngineCaps ParseEngineHelp(std::string_view help) {
    auto entries = parseHelp(help);
    EngineCaps caps;
    auto named = [&](const std::string& n) { return entries.contains(n); };
    for (const auto& [ours, others] : ourFlags()) {
        if (named(ours)) {
            caps.probed = true;
            continue;
        }
        for (const auto& o : others) {
            if (!named(o)) continue;
            if (o.starts_with("--")) caps.probed = true;
            caps.spelling[ours] = o;
            break;
        }
    }
    if (!caps.probed) return EngineCaps{};

    auto entry = [&](const std::string& ours) -> const HelpEntry* {
        auto it = entries.find(caps.Flag(ours));
        return it == entries.end() ? nullptr : &it->second;
    };
    if (auto* fa = entry("--flash-attn")) caps.flashAttnTakesValue = fa->takesValue;
    // An engine that says it can choose the slot count ("-1 = auto") refuses 0.
    if (auto* np = entry("--parallel")) caps.parallelAuto = lower(np->description).find("auto") != std::string::npos;
    caps.alias = named("--alias");
    caps.metrics = named("--metrics");
    auto spelled = [&](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names) {
            if (named(n)) return n;
        }
        return "";
    };
    caps.threadsFlag = spelled({"--threads", "-t"});
    caps.threadsBatchFlag = spelled({"--threads-batch", "-tb"});
    // Short names are no improvement on the worker's long ones when the help
    // could not be read for them; only a long spelling is worth a change.
    std::erase_if(caps.spelling, [](const auto& kv) { return !kv.second.starts_with("--"); });
    return caps;
}

EngineProbe::EngineProbe(base::ToolRunner& runner, std::chrono::milliseconds timeout)
    : runner_(runner), timeout_(timeout) {}

EngineCaps EngineProbe::For(const std::string& binary, const std::string& hash) { return For(binary, hash, runner_); }

EngineCaps EngineProbe::For(const std::string& binary, const std::string& hash, base::ToolRunner& runner) {
    std::lock_guard lk(mu_);
    if (!hash.empty()) {
        if (auto it = byHash_.find(hash); it != byHash_.end()) return it->second;
    }
    EngineCaps caps = probe(binary, runner);
    // Once per engine build: what the worker will write differently.
    if (caps.probed)
        log::Info().Str("hash", log::ShortHash(hash)).Strs("adaptations", caps.Adaptations()).Msg(
            "engine command line fitted to the installed engine");
    else
        log::Info().Str("hash", log::ShortHash(hash)).Msg(
            "engine help tells nothing — keeping the usual engine command line");
    if (!hash.empty()) byHash_[hash] = caps;
    return caps;
}

EngineCaps EngineProbe::probe(const std::string& binary, base::ToolRunner& runner) {
    base::ToolOptions opts;
    opts.timeout = timeout_;
    opts.maxOutput = 1 << 20;
    const char* ld = std::getenv("LD_LIBRARY_PATH");
    opts.extraEnv["LD_LIBRARY_PATH"] = base::Dir(binary) + ":" + (ld ? ld : "");
    auto out = runner.Run(binary, {"--help"}, opts);
    if (!out) {
        log::Warn().Err(out.error()).Msg("engine probe: --help could not run");
        return {};
    }
    if (out->timedOut || out->exitStatus != 0) {
        log::Debug().Int("exit_status", out->exitStatus).Bool("timed_out", out->timedOut).Msg(
            "engine probe: --help refused");
        return {};
    }
    // Some engines print their help on standard error.
    return ParseEngineHelp(out->out + "\n" + out->err);
}

EngineCaps ProbeEngine(const std::string& binary, const std::string& hash, base::ToolRunner& runner) {
    static base::SystemToolRunner system;
    static EngineProbe probe(system);
    return probe.For(binary, hash, runner);
}

std::string ModelAlias(const std::string& modelPath) {
    std::string name = base::Base(modelPath);
    if (name.size() > 5 && lower(name.substr(name.size() - 5)) == ".gguf") name.resize(name.size() - 5);
    return name;
}

}  // namespace morvalin::backend
