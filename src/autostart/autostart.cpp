/*
 * Installs, queries and removes a systemd user unit that runs this executable with the given
 * arguments. Enable takes the place from UnitPath and the text from GenerateServiceUnit, writes
 * the file, then has systemctl reload and enable it; Disable undoes this in the opposite order.
 * Both go through the private systemctl method, which gives their commands one time limit and one
 * error shape.
 */
#include "autostart/autostart.h"

#include "base/error.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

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

}  // namespace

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
           "Type=simple\n"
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

// The order matters: the reload must find the finished file, and enable must find the unit. A
// failure stops the sequence and leaves the earlier steps in place; a later call rewrites the file
// and repeats the rest.
base::Status Manager::Enable() {
    auto path = UnitPath();
    if (!path) return base::Fail(path.error());
    if (auto st = base::MkdirAll(base::Dir(*path), 0755); !st) {
        return base::FailWrap("failed to create systemd user directory", st.error());
    }
    if (auto st = base::WriteFileAtomic(*path, GenerateServiceUnit(), 0644); !st) {
        return base::FailWrap("failed to write service unit", st.error());
    }
    if (auto r = systemctl({"daemon-reload"}, "daemon-reload failed"); !r) return base::Fail(r.error());
    // Enabled for the next login; not started now.
    if (auto r = systemctl({"enable", kUnitName}, "enable failed"); !r) return base::Fail(r.error());
    return base::Ok();
}

// The unit is disabled while its file still exists, then deleted, then systemd reloads to forget
// it. Both systemctl results are dropped, so a failing systemctl does not keep the file from being
// removed. A running service is not stopped.
base::Status Manager::Disable() {
    (void)systemctl({"disable", kUnitName}, "disable failed");
    auto path = UnitPath();
    if (!path) return base::Fail(path.error());
    // A file already gone counts as removed, so repeated calls succeed.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return base::Fail("failed to remove service file: remove " + *path + ": " + base::ErrnoText(errno));
    }
    (void)systemctl({"daemon-reload"}, "daemon-reload failed");
    return base::Ok();
}

}  // namespace morvalin::autostart
