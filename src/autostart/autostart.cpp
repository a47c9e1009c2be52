#include "autostart/autostart.h"

#include "base/error.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/files.h"

namespace morvalin::autostart {

namespace {

// systemctl can wait on a busy service manager; give it time, but not forever.
constexpr std::chrono::seconds kSystemctlTimeout{30};

// An empty word is not plain: unquoted it would vanish from the line and shift the later
// arguments.
bool plainWord(std::string_view s) {
    if (s.empty()) return false;
    // Bytes are taken as unsigned because isalnum is undefined for negative values other than EOF.
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || std::string_view("_-+=:,./@").find(static_cast<char>(c)) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// execWord writes one word of an ExecStart line. Plain words go as they are;
// anything else is quoted so that the service manager hands the worker the
// same argument: blanks would split it, and "%" and "$" would be expanded.
std::string execWord(std::string_view s) {
    if (plainWord(s)) return std::string(s);
    std::string doubled;
    for (char c : s) {
        // Doubling makes the character literal: 50% becomes 50%% here and is then quoted.
        if (c == '%' || c == '$') doubled += c;
        doubled += c;
    }
    return base::Quote(doubled);
}

// The variables the worker's configuration reads, and the engine URL's and
// log level's.
constexpr const char* kConfigVariables[] = {
    "CLUSTER_WORKER_KEY",     "CLUSTER_MANAGER_URL",    "CLUSTER_DASHBOARD_ADDR", "CLUSTER_CLIENT_DATA_DIR",
    "CLUSTER_CLIENT_AUTO_APPROVE", "CLUSTER_CLIENT_ANY_ROLE", "CLUSTER_INSECURE", "WORKER_LLM_URL",
    "WORKER_MODEL",           "WORKER_MODEL_DIR",       "WORKER_MODEL_FILE",      "WORKER_NICKNAME",
    "WORKER_NIGHTLY_RESTART", "WORKER_QUANTISATION",    "WORKER_ROLE",            "WORKER_DEV_HASH_CACHE",
    "LOG_LEVEL",              "MORVALIN_MAX_MESSAGE_BYTES",
};

// The sentence the owner reads where there is no user service manager.
constexpr const char* kNoUserSession =
    "Start on login needs the systemd user service manager, and none is running for this login.";

}  // namespace

std::map<std::string, std::string> ConfiguringEnvironment(const std::function<const char*(const char*)>& getenv) {
    std::map<std::string, std::string> out;
    for (const char* name : kConfigVariables) {
        const char* v = getenv(name);
        if (v && *v) out[name] = v;
    }
    return out;
}

std::string EnvFileText(const std::map<std::string, std::string>& vars) {
    std::string text = "# The variables this worker was started with; written by morvalin-client.\n";
    for (const auto& [name, value] : vars) {
        text += name + "=\"";
        for (char c : value) {
            if (c == '\\' || c == '"' || c == '$' || c == '`') text += '\\';
            if (c == '\n') {
                text += "\\n";
                continue;
            }
            text += c;
        }
        text += "\"\n";
    }
    return text;
}

Manager::Manager(std::string execPath, std::vector<std::string> args, base::ToolRunner& runner, HomeFunc home,
                 LookPathFunc lookPath)
    : execPath_(std::move(execPath)),
      args_(std::move(args)),
      runner_(runner),
      home_(std::move(home)),
      lookPath_(std::move(lookPath)) {}

std::unique_ptr<Manager> New(std::vector<std::string> args) {
    // Manager keeps only a reference to the runner, so it is static to outlive the managers made
    // here.
    static base::SystemToolRunner runner;
    std::error_code ec;
    std::string exe = std::filesystem::canonical("/proc/self/exe", ec).string();
    return std::make_unique<Manager>(exe, std::move(args), runner);
}

base::Result<std::string> Manager::UserHomeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings of pw live in buf, so the path is copied out before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir) {
        return std::string(res->pw_dir);
    }
    return base::Fail("$HOME is not defined");
}

base::Result<std::string> Manager::UnitPath() const {
    auto home = home_();
    if (!home) return base::FailWrap("cannot determine home directory", home.error());
    return base::Join(base::Join(base::Join(base::Join(*home, ".config"), "systemd"), "user"), kUnitName);
}

std::string Manager::GenerateServiceUnit() const {
    std::string cmd = execWord(execPath_);
    for (auto& a : args_) {
        cmd += ' ';
        cmd += execWord(a);
    }
    return "[Unit]\n"
           "Description=Morvalin Cluster Client\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n" +
           (envFile_.empty() ? std::string() : "EnvironmentFile=" + envFile_ + "\n") +
           "ExecStart=" + cmd + "\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

bool Manager::IsSupported() const { return !lookPath_("systemctl").empty(); }

bool Manager::IsEnabled() const {
    base::ToolOptions opts;
    opts.timeout = kSystemctlTimeout;
    auto out = base::Output(runner_, "systemctl", {"--user", "is-enabled", kUnitName}, opts);
    // A failed query, or another state such as "static", reads as not enabled.
    return out && base::TrimSpace(*out) == "enabled";
}

base::Result<std::string> Manager::systemctl(const std::vector<std::string>& args, const std::string& failText) const {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    base::ToolOptions opts;
    opts.timeout = kSystemctlTimeout;
    auto r = runner_.Run("systemctl", full, opts);
    if (!r) return base::Fail(failText + ": : " + r.error().message);
    std::string combined = r->out + r->err;
    std::string cause;
    // The timeout is tested first, so it decides the cause whatever exit status comes with it.
    if (r->timedOut) {
        cause = "signal: killed";
    } else if (r->exitStatus < 0) {
        cause = "terminated by a signal";
    } else if (r->exitStatus != 0) {
        cause = "exit status " + std::to_string(r->exitStatus);
    }
    if (!cause.empty()) return base::Fail(failText + ": " + combined + ": " + cause);
    return combined;
}

void Manager::SetEnvironment(std::string envFile, std::map<std::string, std::string> vars) {
    envFile_ = std::move(envFile);
    envVars_ = std::move(vars);
}

base::Status Manager::writeEnvFile() const {
    if (envFile_.empty()) return base::Ok();
    if (auto st = base::WriteFileAtomic(envFile_, EnvFileText(envVars_), 0600); !st)
        return base::FailWrap("failed to write the environment file", st.error());
    return base::Ok();
}

namespace {

// readEnvFile reads back what EnvFileText wrote.
std::map<std::string, std::string> readEnvFile(const std::string& text) {
    std::map<std::string, std::string> vars;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find("=\"");
        if (line.empty() || line[0] == '#' || eq == std::string::npos || line.back() != '"') continue;
        std::string value;
        for (size_t i = eq + 2; i + 1 < line.size(); ++i) {
            if (line[i] == '\\' && i + 2 < line.size()) {
                ++i;
                value += line[i] == 'n' ? '\n' : line[i];
            } else {
                value += line[i];
            }
        }
        vars[line.substr(0, eq)] = std::move(value);
    }
    return vars;
}

}  // namespace

base::Status Manager::RefreshEnvironment() {
    if (envFile_.empty()) return base::Ok();
    auto path = UnitPath();
    if (!path || !base::Exists(*path)) return base::Ok();
    auto now = base::ReadFile(envFile_);
    // A run started by hand without some variable (the worker key) does not
    // take it from the next login's worker: what this run sets wins, the rest stays.
    if (now) {
        for (auto& [name, value] : readEnvFile(*now)) envVars_.emplace(name, std::move(value));
        if (*now == EnvFileText(envVars_)) return base::Ok();
    }
    return writeEnvFile();
}

base::Status Manager::Enable() {
    auto path = UnitPath();
    if (!path) return base::Fail(path.error());
    // Nothing is written where no user service manager would ever read it.
    if (auto r = systemctl({"show-environment"}, "show-environment failed"); !r) return base::Fail(kNoUserSession);
    if (auto st = writeEnvFile(); !st) return st;
    if (auto st = base::MkdirAll(base::Dir(*path), 0755); !st) {
        return base::FailWrap("failed to create systemd user directory", st.error());
    }
    if (auto st = base::WriteFileAtomic(*path, GenerateServiceUnit(), 0644); !st) {
        return base::FailWrap("failed to write service unit", st.error());
    }
    // Enabled for the next login; not started now.
    auto r = systemctl({"daemon-reload"}, "daemon-reload failed");
    if (r) r = systemctl({"enable", kUnitName}, "enable failed");
    if (!r) {
        // Half an autostart is none: take back what was written.
        (void)::unlink(path->c_str());
        if (!envFile_.empty()) (void)::unlink(envFile_.c_str());
        return base::Fail(r.error());
    }
    return base::Ok();
}

base::Status Manager::Disable() {
    (void)systemctl({"disable", kUnitName}, "disable failed");
    auto path = UnitPath();
    if (!path) return base::Fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return base::Fail("failed to remove service file: remove " + *path + ": " + base::ErrnoText(errno));
    }
    // The worker key has no business on disk without the unit that reads it.
    if (!envFile_.empty() && ::unlink(envFile_.c_str()) != 0 && errno != ENOENT)
        return base::Fail("failed to remove the environment file: remove " + envFile_ + ": " + base::ErrnoText(errno));
    (void)systemctl({"daemon-reload"}, "daemon-reload failed");
    return base::Ok();
}

}  // namespace morvalin::autostart
