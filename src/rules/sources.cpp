#include "rules/sources.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace morvalin::rules {

namespace {

// The kernel keeps at most 15 bytes of a process's name in comm.
constexpr size_t kCommLen = 15;

bool isPid(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

std::string readTrimmed(const std::filesystem::path& p) {
    auto text = base::ReadFile(p.string());
    return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

ProcessScanner::ProcessScanner(std::string procRoot, size_t maxHeld)
    : root_(std::move(procRoot)), maxHeld_(maxHeld) {
    // Half of what the process may open, so that the engines, the manager
    // link and the dashboard never run short because of it.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        maxHeld_ = std::min<size_t>(maxHeld_, static_cast<size_t>(rl.rlim_cur / 2));
}

ProcessScanner::~ProcessScanner() {
    for (auto& [pid, s] : seen_)
        if (s.fd >= 0) close(s.fd);
    if (dir_) closedir(dir_);
}

std::optional<std::string> ProcessScanner::FirstRunning(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::lock_guard lk(mu_);
    // The folder stays open between scans; rewinding reads the process list anew.
    if (!dir_) dir_ = opendir(root_.c_str());
    if (!dir_) return std::nullopt;
    rewinddir(dir_);
    const uint64_t scan = ++scans_;
    const int dfd = dirfd(dir_);
    char comm[64];
    while (const dirent* e = readdir(dir_)) {
        if (!isPid(e->d_name) || std::strlen(e->d_name) > 20) continue;
        const long pid = std::strtol(e->d_name, nullptr, 10);
        auto [it, fresh] = seen_.try_emplace(pid);
        Seen& s = it->second;
        s.scan = scan;

        const ssize_t cn = readComm(dfd, e->d_name, s, fresh, comm, sizeof comm);
        if (cn <= 0) continue;
        const std::string_view c(comm, static_cast<size_t>(cn));
        for (const auto& n : names)
            if (std::string_view(n).substr(0, kCommLen) == c) return n;

        // The executable's link costs as much as the name again, and it only
        // changes when the process execs, which renames it. It is read for a
        // process not seen before, after a rename, and once every
        // kExeRereadScans scans in any case (an exec of a program that bears
        // the same name).
        if (fresh || s.comm != c || (static_cast<uint64_t>(pid) + scan) % kExeRereadScans == 0) {
            s.comm.assign(c);
            readExe(dfd, e->d_name, s);
        }
        if (s.exe.empty()) continue;
        for (const auto& n : names)
            if (n == s.exe) return n;
    }
    forgetGone(scan);
    return std::nullopt;
}

// Opening a process's comm costs three times what reading it again through
// an open handle does; the handle stays open while the process lives. It
// belongs to that process: once it has exited, reading fails, even when its
// number is used again (then the process counts as fresh).
ssize_t ProcessScanner::readComm(int dfd, const char* pid, Seen& s, bool& fresh, char* comm, size_t cap) {
    ssize_t cn = -1;
    if (s.fd >= 0) {
        cn = pread(s.fd, comm, cap, 0);
        if (cn <= 0) {
            close(s.fd);
            s.fd = -1;
            --held_;
            fresh = true;
        }
    }
    if (s.fd < 0) {
        char path[sizeof(dirent::d_name) + 8];
        std::snprintf(path, sizeof path, "%s/comm", pid);
        const int fd = openat(dfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;  // gone since the listing
        cn = read(fd, comm, cap);
        if (cn > 0 && held_ < maxHeld_) {
            s.fd = fd;
            ++held_;
        } else {
            close(fd);
        }
    }
    if (cn > 0 && comm[cn - 1] == '\n') --cn;
    return cn;
}

void ProcessScanner::readExe(int dfd, const char* pid, Seen& s) {
    s.exe.clear();
    char path[sizeof(dirent::d_name) + 8];
    char exe[4096];
    std::snprintf(path, sizeof path, "%s/exe", pid);
    const ssize_t xn = readlinkat(dfd, path, exe, sizeof exe);
    if (xn <= 0) return;  // none for kernel threads, and processes of other users
    std::string_view x(exe, static_cast<size_t>(xn));
    if (x.ends_with(" (deleted)")) x.remove_suffix(10);
    if (auto slash = x.rfind('/'); slash != std::string_view::npos) x.remove_prefix(slash + 1);
    s.exe.assign(x);
}

// A whole scan saw every running process: forget the ones that are gone.
void ProcessScanner::forgetGone(uint64_t scan) {
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second.scan == scan) {
            ++it;
            continue;
        }
        if (it->second.fd >= 0) {
            close(it->second.fd);
            --held_;
        }
        it = seen_.erase(it);
    }
}

PowerSource ReadPowerSource(const std::string& sysfsRoot) {
    namespace fs = std::filesystem;
    PowerSource out;
    bool mains = false;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysfsRoot) / "class" / "power_supply", ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path dir = it->path();
        if (readTrimmed(dir / "scope") == "Device") continue;
        const std::string type = readTrimmed(dir / "type");
        if (type == "Battery") {
            if (readTrimmed(dir / "status") == "Discharging" && out.battery.empty())
                out.battery = dir.filename().string();
        } else if (!type.empty() && readTrimmed(dir / "online") == "1") {
            mains = true;
        }
    }
    out.onBattery = !out.battery.empty() && !mains;
    if (!out.onBattery) out.battery.clear();
    return out;
}

}  // namespace morvalin::rules
