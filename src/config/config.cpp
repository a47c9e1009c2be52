// Option parsing and the precedence rules of the start-up configuration.
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/durations.h"
#include "base/files.h"
#include "log/buffer.h"
#include "workerstate/workerstate.h"

namespace morvalin::config {
namespace {

// Builds the worker's configuration in layers. Parse first fills a Config from environment
// variables and built-in defaults, then makes a table of options whose pointers lead into that
// Config, so that arguments overwrite the earlier values in place. Once the arguments are consumed
// it derives the model path, checks durations, threshold and addresses, and then looks for a
// manager URL in the data directory if none was given. Parse reports its outcome as a value, and
// Load turns a request to exit into a real process exit.
constexpr const char* kProgram = "morvalin-client";
// Applies when GPU_CONTENTION_THRESHOLD is unset or does not begin with a number.
constexpr int64_t kDefaultThreshold = 15;

enum class Kind { Text, Bool, Int };

// One row of the option table. Of text, flag and number, the pointer that matches kind must be
// set, because Parse writes through it without a null check.
struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string* text = nullptr;
    bool* flag = nullptr;
    int64_t* number = nullptr;
    std::string defaultShown;  // as the option list prints it; empty for none
};

// Spellings are matched exactly, so "yes" or "tRUE" gives nullopt. This serves option values;
// boolean environment variables go through the stricter envBool in Parse.
std::optional<bool> parseBool(std::string_view s) {
    static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
    if (yes.contains(s)) return true;
    if (no.contains(s)) return false;
    return std::nullopt;
}

// parseInt takes an optional sign and a decimal, 0x hexadecimal, 0o or
// leading-0 octal, or 0b binary number that fits 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
    // The sign comes off before the prefix is examined, so "-0x10" reads as -16.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The length test keeps a lone "0" decimal. With more characters a leading zero selects a
    // base: "010" is 8, and "08" fails because 8 is not an octal digit.
    if (s.size() > 1 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
        else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
        else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
    }
    // Reached by "", "+" and a bare prefix such as "0x", none of which has a digit left.
    if (s.empty()) return std::nullopt;
    // The extra width lets the multiplication below happen before the range check: v is at most
    // 2^63 at that point, and 16 times that still fits.
    unsigned __int128 v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Letters are decoded for all bases and refused here, so "12a" fails in base 10 because a
        // counts as 10.
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // Exactly 2^63 passes, since it is the magnitude of INT64_MIN; the check after the loop
        // refuses it when there is no minus sign.
        if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    // Negating in 128 bits matters for 2^63, which has no positive int64_t form.
    return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// leadingInt reads the decimal integer at the start of s (with an optional sign).
std::optional<int64_t> leadingInt(std::string_view s) {
    // Text after the digits is ignored, so "20%" gives 20 and "0x10" gives 0. Leading spaces are
    // not skipped, so " 20" gives nullopt.
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    __int128 v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // One past INT64_MAX is let through for the sake of INT64_MIN; without a minus sign it is
        // refused after the loop.
        if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (neg) v = -v;
    if (v > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::string usage(const std::vector<Option>& opts) {
    std::string out = std::string("Usage of ") + kProgram + ":\n";
    for (const auto& o : opts) {
        std::string line = "  -" + o.name;
        if (o.kind == Kind::Text) line += " string";
        if (o.kind == Kind::Int) line += " int";
        line += "\n    \t" + o.help;
        if (!o.defaultShown.empty()) line += " (default " + o.defaultShown + ")";
        out += line + "\n";
    }
    out += "\nCommands for a running worker (morvalin-client help describes them):\n"
           "  status, pause, resume, logs, rules, consent, help, version\n";
    return out;
}

// Without a home directory the result is relative to the working directory. Trailing slashes are
// dropped, so "/home/a//" gives "/home/a/.morvalin/worker", while a home of "/" is kept from
// becoming "//.morvalin/worker".
std::string defaultDataDir(const std::string& home) {
    if (home.empty()) return ".morvalin/worker";
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h == "/" ? "/.morvalin/worker" : h + "/.morvalin/worker";
}

// A value that came from the environment says so, since the owner may not
// remember having set the variable.
std::string fromEnv(bool viaEnv, const char* var) {
    return viaEnv ? std::string(" (from the environment variable ") + var + ")" : std::string();
}

}  // namespace

// Parse applies this to both the dashboard and the metrics address and puts the option name in
// front of the message.
base::Status ValidateDashboardAddr(const std::string& addr) {
    const std::string expected = "expected host:port, such as 127.0.0.1:9876";
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
        const auto close = addr.find(']');
        // The length test comes before the index, so "[::1]" without a port is refused without
        // reading past its end.
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return base::Fail(expected);
        // For "[::1]:9876" the closing bracket is at 4, so the host is the 3 characters from 1,
        // "::1", and the port starts at 6.
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return base::Fail("host " + base::Quote(host) + " in brackets is not an IPv6 address");
    } else {
        // Splitting at the last colon leaves "::1" as the host of "::1:9876"; the colon remaining
        // in it is what triggers the hint about brackets. An empty host, as in ":9876", fails the
        // IPv4 check.
        const auto colon = addr.rfind(':');
        if (colon == std::string::npos) return base::Fail(expected);
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string::npos) return base::Fail("an IPv6 address needs brackets, such as [::1]:9876");
        in_addr v4{};
        if (host != "localhost" && ::inet_pton(AF_INET, host.c_str(), &v4) != 1)
            return base::Fail("host " + base::Quote(host) + " is not an IP address or localhost");
    }
    // Checking for one to five digits first keeps std::stoi from throwing on empty, non-numeric or
    // huge text. "70000" passes here and fails the range test.
    const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
        return base::Fail("port " + base::Quote(port) + " is not a number from 1 to 65535");
    return base::Ok();
}

namespace {

// Env reads the injected environment; an unset variable reads as "".
struct Env {
    const Sources& src;
    std::string get(const char* name) const { return src.getenv ? src.getenv(name) : std::string(); }
    std::string getOr(const char* name, std::string def) const {
        std::string v = get(name);
        return v.empty() ? def : v;
    }
    // A boolean variable counts only when it is exactly "true".
    bool flag(const char* name) const { return get(name) == "true"; }
};

// Texts an option may still replace before they are checked and turned into
// the configuration's values.
struct Pending {
    std::string interval, resumeDelay, origins, engineEnv;
    std::set<std::string> seen;  // the options given on the command line
};

// readEnvironment fills the defaults of every option from its variable.
void readEnvironment(const Env& env, const Sources& src, Config& c, Pending& p) {
    c.ManagerURL = env.getOr("CLUSTER_MANAGER_URL", ReadManagerURLSlot(src.managerURLSlot));
    c.LLMURL = env.getOr("WORKER_LLM_URL", "http://localhost:9877");
    c.Model = env.getOr("WORKER_MODEL", "SmolLM2-135M-Instruct");
    c.Quantisation = env.getOr("WORKER_QUANTISATION", "Q4_K_M");
    c.Role = env.getOr("WORKER_ROLE", "tester");
    c.ModelDir = env.get("WORKER_MODEL_DIR");
    c.ModelFile = env.get("WORKER_MODEL_FILE");
    c.DataDir = env.getOr("CLUSTER_CLIENT_DATA_DIR", defaultDataDir(env.get("HOME")));
    c.DashboardAddr = env.getOr("CLUSTER_DASHBOARD_ADDR", "127.0.0.1:9876");
    c.Nickname = env.get("WORKER_NICKNAME");
    c.AutoApprove = env.flag("CLUSTER_CLIENT_AUTO_APPROVE");
    c.AnyRole = env.flag("CLUSTER_CLIENT_ANY_ROLE");
    c.Insecure = env.flag("CLUSTER_INSECURE");
    c.TLSCACert = env.get("TLS_CA_CERT");
    c.DevHashCache = env.flag("WORKER_DEV_HASH_CACHE");
    c.NightlyRestart = env.flag("WORKER_NIGHTLY_RESTART");
    c.RequireEngineConfinement = env.flag("WORKER_REQUIRE_ENGINE_CONFINEMENT");
    p.origins = env.get("WORKER_ALLOWED_DOWNLOAD_ORIGINS");
    c.EngineExtractLimitGiB = leadingInt(env.get("WORKER_ENGINE_EXTRACT_LIMIT_GIB")).value_or(0);
    p.engineEnv = env.get("WORKER_ENGINE_ENV");
    c.EngineSharedDir = env.get("WORKER_ENGINE_SHARED_DIR");
    p.interval = env.getOr("GPU_MONITOR_INTERVAL", "5s");
    c.GPUContentionThresh = leadingInt(env.get("GPU_CONTENTION_THRESHOLD")).value_or(kDefaultThreshold);
    p.resumeDelay = env.getOr("GPU_RESUME_DELAY", "30s");
}

// optionTable lists the command-line options, each writing into c or p; the
// defaults shown are the values read from the environment.
std::vector<Option> optionTable(Config& c, Pending& p) {
    auto text = [](const char* name, std::string* dst, const char* help) {
        return Option{name, Kind::Text, help, dst, nullptr, nullptr, dst->empty() ? "" : base::Quote(*dst)};
    };
    auto flag = [](const char* name, bool* dst, const char* help) {
        return Option{name, Kind::Bool, help, nullptr, dst, nullptr, *dst ? "true" : ""};
    };
    return {
        text("manager-url", &c.ManagerURL, "WebSocket URL of the cluster manager"),
        text("llm-url", &c.LLMURL, "Local llama-server endpoint"),
        text("model", &c.Model, "Model name to report"),
        text("quantisation", &c.Quantisation, "Quantisation level to report"),
        text("role", &c.Role, "Worker role (embedding, inference, ingestion, tester)"),
        text("model-dir", &c.ModelDir,
             "Directory containing model files; the active model path is derived as "
             "<model-dir>/<model>-<quantisation>.gguf when --model-file is not set"),
        text("model-file", &c.ModelFile, "Explicit path to the GGUF model file (overrides --model-dir derivation)"),
        text("data-dir", &c.DataDir, "Directory for identity keystore and local state"),
        text("dashboard-addr", &c.DashboardAddr, "Listen address for the local client dashboard"),
        text("metrics-addr", &c.MetricsAddr,
             "Listen address of a read-only listener serving only /metrics, for scrapers on other machines "
             "(off unless given)"),
        text("nickname", &c.Nickname,
             "Optional display name; in development mode used to distinguish multiple workers on the same machine"),
        flag("auto-approve", &c.AutoApprove, "Automatically accept data collection terms (for testing)"),
        flag("any-role", &c.AnyRole, "Accept work units for any role regardless of configured role (for tests)"),
        flag("insecure", &c.Insecure, "Connect without TLS (ws:// instead of wss://)"),
        text("tls-ca-cert", &c.TLSCACert, "Path to CA certificate for verifying the manager's TLS cert"),
        flag("dev-hash-cache", &c.DevHashCache,
             "Cache model file SHA256 to <model-file>.sha256; skip recompute on restart (development only, not for "
             "production)"),
        flag("nightly-restart", &c.NightlyRestart,
             "Restart the process at 3 AM when idle. Off by default — the daily log rotation at 00:00 already "
             "bounds the log size without a restart."),
        text("gpu-monitor-interval", &p.interval, "How often to poll GPU utilization"),
        Option{"gpu-contention-threshold", Kind::Int, "Percentage above baseline that triggers idle state", nullptr,
               nullptr, &c.GPUContentionThresh,
               c.GPUContentionThresh == 0 ? "" : std::to_string(c.GPUContentionThresh)},
        text("gpu-resume-delay", &p.resumeDelay, "How long contention must be absent before resuming"),
        flag("require-engine-confinement", &c.RequireEngineConfinement,
             "Start no engine unless the kernel allows its full confinement (filesystem, network, signals, seccomp)"),
        text("allowed-download-origins", &p.origins,
             "Comma-separated origins (scheme://host:port) engine builds and client updates may be downloaded from "
             "besides the manager's"),
        Option{"engine-extract-limit-gib", Kind::Int,
               "Largest size in GiB an engine build may unpack to (default: 8 GiB or 40 times the archive, "
               "whichever is smaller)",
               nullptr, nullptr, &c.EngineExtractLimitGiB,
               c.EngineExtractLimitGiB == 0 ? "" : std::to_string(c.EngineExtractLimitGiB)},
        text("engine-env", &p.engineEnv,
             "Comma-separated names of variables of this environment passed on to the engines (the worker's own "
             "configuration never is)"),
        text("engine-shared-dir", &c.EngineSharedDir, "A directory every engine may read and write (none unless given)"),
    };
}

// setOption stores value (absent: none was given) into opt; the error is the
// text of a malformed command line.
std::optional<std::string> setOption(Option& opt, const std::string& name, std::optional<std::string> value,
                                     const std::vector<std::string>& args, size_t& i) {
    if (opt.kind == Kind::Bool) {
        if (!value) {
            *opt.flag = true;
        } else if (auto b = parseBool(*value)) {
            *opt.flag = *b;
        } else {
            return "invalid boolean value " + base::Quote(*value) + " for -" + name + ": parse error";
        }
        return std::nullopt;
    }
    if (!value) {
        if (i >= args.size()) return "flag needs an argument: -" + name;
        value = args[i++];
    }
    if (opt.kind == Kind::Text) {
        *opt.text = *value;
    } else if (auto n = parseInt(*value)) {
        *opt.number = *n;
    } else {
        return "invalid value " + base::Quote(*value) + " for flag -" + name + ": parse error";
    }
    return std::nullopt;
}

// parseArgs applies the command line to the options up to the first
// non-option or "--"; an Exit is the help or a malformed command line.
std::optional<Exit> parseArgs(const std::vector<std::string>& args, std::vector<Option>& opts, Pending& p) {
    auto bad = [&](const std::string& msg) { return Exit{2, msg + "\n" + usage(opts)}; };
    for (size_t i = 0; i < args.size();) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) break;  // "--" ends the options
        }
        std::string name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
        ++i;
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        Option* opt = nullptr;
        for (auto& o : opts)
            if (o.name == name) opt = &o;
        if (!opt) {
            if (name == "h" || name == "help") return Exit{0, usage(opts)};
            return bad("flag provided but not defined: -" + name);
        }
        if (auto msg = setOption(*opt, name, std::move(value), args, i)) return bad(*msg);
        p.seen.insert(name);
    }
    return std::nullopt;
}

std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = base::TrimSpace(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// deriveValues turns the remaining texts into values and fills what follows
// from the others (the lists, whether the role was chosen, the model file).
std::optional<base::Error> deriveValues(const Env& env, Config& c, const Pending& p) {
    c.AllowedDownloadOrigins = commaList(p.origins);
    c.EngineEnv = commaList(p.engineEnv);
    if (c.EngineExtractLimitGiB < 0)
        return base::Error("invalid --engine-extract-limit-gib " + std::to_string(c.EngineExtractLimitGiB) +
                           ": must be a number of GiB from 1 up (0: the usual bound)");
    c.RoleExplicit = p.seen.contains("role") || !env.get("WORKER_ROLE").empty();
    if (c.ModelFile.empty() && !c.ModelDir.empty())
        c.ModelFile = c.ModelDir + "/" + c.Model + "-" + c.Quantisation + ".gguf";
    return std::nullopt;
}

// checkValues checks every value before anything starts: a bad one is a
// configuration error that names the option, the value and what is allowed.
std::optional<base::Error> checkValues(const Env& env, Config& c, const Pending& p) {
    auto viaEnv = [&](const char* option, const char* var) { return !p.seen.contains(option) && !env.get(var).empty(); };
    auto duration = [&](const char* option, const char* var, const std::string& text,
                        std::chrono::nanoseconds& dst) -> std::optional<base::Error> {
        const std::string head = std::string("invalid --") + option + " " + base::Quote(text) + ": ";
        auto d = base::ParseDuration(text);
        if (!d) return base::Error(head + d.error().message + fromEnv(viaEnv(option, var), var));
        if (d->count() <= 0)
            return base::Error(head + "must be a positive duration, such as \"5s\" or \"1m30s\"" +
                               fromEnv(viaEnv(option, var), var));
        dst = *d;
        return std::nullopt;
    };
    if (auto e = duration("gpu-monitor-interval", "GPU_MONITOR_INTERVAL", p.interval, c.GPUMonitorInterval)) return e;
    if (auto e = duration("gpu-resume-delay", "GPU_RESUME_DELAY", p.resumeDelay, c.GPUResumeDelay)) return e;
    if (c.GPUContentionThresh < 0 || c.GPUContentionThresh > 100)
        return base::Error("invalid --gpu-contention-threshold " + std::to_string(c.GPUContentionThresh) +
                           ": must be a percentage from 0 to 100" +
                           fromEnv(viaEnv("gpu-contention-threshold", "GPU_CONTENTION_THRESHOLD"),
                                   "GPU_CONTENTION_THRESHOLD"));
    if (auto st = ValidateDashboardAddr(c.DashboardAddr); !st)
        return base::Error("invalid --dashboard-addr " + base::Quote(c.DashboardAddr) + ": " + st.error().message +
                           fromEnv(viaEnv("dashboard-addr", "CLUSTER_DASHBOARD_ADDR"), "CLUSTER_DASHBOARD_ADDR"));
    if (!c.MetricsAddr.empty())
        if (auto st = ValidateDashboardAddr(c.MetricsAddr); !st)
            return base::Error("invalid --metrics-addr " + base::Quote(c.MetricsAddr) + ": " + st.error().message);
    return std::nullopt;
}

// positiveDuration reads a duration text, taken only when it is positive.
std::optional<std::chrono::nanoseconds> positiveDuration(const std::string& text) {
    if (auto d = base::ParseDuration(text); d && d->count() > 0) return *d;
    return std::nullopt;
}

// seconds reads a decimal number of seconds ("0.5", "2") or, failing that, a
// duration text; only a positive period is taken.
std::optional<std::chrono::nanoseconds> seconds(const std::string& text) {
    double v = 0;
    const char* end = text.data() + text.size();
    if (auto [ptr, ec] = std::from_chars(text.data(), end, v); ec == std::errc() && ptr == end) {
        if (!std::isfinite(v) || v <= 0 || v > 1e9) return std::nullopt;
        auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(v));
        if (d.count() > 0) return d;
        return std::nullopt;
    }
    return positiveDuration(text);
}

// byteCount reads a decimal byte count of at least 1024 (leading blanks and a
// plus sign allowed); a minus sign is refused rather than wrapped round.
std::optional<size_t> byteCount(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || text[first] == '-') return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || n < 1024) return std::nullopt;
    return static_cast<size_t>(n);
}

// readKnobs reads the logging settings and the knobs tests turn; a bad value
// leaves the default.
void readKnobs(const Env& env, Config& c) {
    const std::string level = env.get("LOG_LEVEL");
    c.LogLevelFromEnv = !level.empty();
    c.LogLevel = log::MinimumLevelFrom(level);
    c.PrettyPrint = env.flag("PRETTY_PRINT");
    auto bytes = [&](const char* name, auto& dst) {
        const std::string v = env.get(name);
        if (v.empty()) return;
        dst = byteCount(v);
        if (!dst) c.IgnoredVariables.push_back({v, std::string(name) + " is not a byte count of at least 1024 — ignored"});
    };
    bytes("MORVALIN_MAX_MESSAGE_BYTES", c.MaxMessageBytes);
    bytes("MORVALIN_MAX_DOWNLOAD_BYTES", c.MaxDownloadBytes);
    auto period = [&](const char* name, std::chrono::nanoseconds& dst) {
        if (auto d = positiveDuration(env.get(name))) dst = *d;
    };
    period("MORVALIN_RULES_INTERVAL", c.RulesInterval);
    period("MORVALIN_HISTORY_INTERVAL", c.HistoryInterval);
    period("MORVALIN_HISTORY_SAVE_INTERVAL", c.HistorySaveInterval);
    period("MORVALIN_GPU_AVG_INTERVAL", c.GPUAvgInterval);
    if (auto d = seconds(env.get("MORVALIN_RECONCILE_INTERVAL"))) c.ReconcileInterval = *d;
    if (auto d = seconds(env.get("MORVALIN_SECONDARY_ENGINE_PAUSE"))) c.SecondaryEnginePause = *d;
    if (auto d = base::ParseDuration(env.get("MORVALIN_ROLLBACK_TIMEOUT"))) c.RollbackTimeout = *d;
    c.SysfsRoot = env.get("MORVALIN_SYSFS_ROOT");
    if (auto pct = hw::ParseUnifiedReservePct(env.get("MORVALIN_UNIFIED_VRAM_RESERVE_PCT")))
        c.UnifiedVRAMReservePct = *pct;
    c.BaselinePoll = positiveDuration(env.get("MORVALIN_BASELINE_POLL"));
}

// findManager takes the manager URL from the data directory when neither an
// option, the environment nor the slot gave one, and the worker key with it.
void findManager(const Env& env, const Sources& src, Config& c) {
    // Setup mode writes this file; an unreadable one is ignored.
    if (c.ManagerURL.empty()) {
        if (auto f = base::ReadFile(c.DataDir + "/manager-url")) c.ManagerURL = base::TrimSpace(*f);
    }
    // Only "manager_url" is wanted here, so the state is opened without the
    // identity key (which does not exist yet at this point of start-up).
    if (c.ManagerURL.empty()) {
        if (auto store = workerstate::Store::Load(c.DataDir, std::nullopt)) c.ManagerURL = (*store)->Get().ManagerURL;
    }
    if (c.ManagerURL.empty()) {
        c.Unconfigured = true;
        return;
    }
    c.WorkerKey = env.get("CLUSTER_WORKER_KEY");
    if (c.WorkerKey.empty()) c.WorkerKey = ReadWorkerKeySlot(src.workerKeySlot);
}

}  // namespace

ParseResult Parse(const Sources& src) {
    const Env env{src};
    Config c;
    Pending p;
    readEnvironment(env, src, c, p);
    std::vector<Option> opts = optionTable(c, p);
    if (auto exit = parseArgs(src.args, opts, p)) return *exit;
    if (auto e = deriveValues(env, c, p)) return *e;
    if (auto e = checkValues(env, c, p)) return *e;
    readKnobs(env, c);
    findManager(env, src, c);
    return c;
}

Sources ProcessSources(int argc, char** argv) {
    Sources s;
    for (int i = 1; i < argc; ++i) s.args.emplace_back(argv[i]);
    s.getenv = [](const std::string& name) {
        // std::getenv returns null for an unset variable, and building a std::string from null is
        // undefined, so null becomes "".
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
    s.managerURLSlot = ManagerURLSlotBytes();
    s.workerKeySlot = WorkerKeySlotBytes();
    return s;
}

// Callers see either a Config or an error. Help and command-line mistakes end the process here,
// with their text on standard error.
base::Result<Config> Load(int argc, char** argv) {
    ParseResult r = Parse(ProcessSources(argc, argv));
    if (auto* exit = std::get_if<Exit>(&r)) {
        std::fputs(exit->text.c_str(), stderr);
        std::fflush(stderr);
        std::exit(exit->status);
    }
    if (auto* err = std::get_if<base::Error>(&r)) return base::Fail(*err);
    return std::get<Config>(std::move(r));
}

}  // namespace morvalin::config
