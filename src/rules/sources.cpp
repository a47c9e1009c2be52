#include "rules/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace morvalin::rules {

namespace {

// The kernel keeps at most 15 bytes of a process's name in comm.
constexpr size_t kCommLen = 15;

// readSmall reads a small file below dirfd into buf, without the final line
// feed; the length or -1.
ssize_t readSmall(int dirfd, const char* path, char* buf, size_t cap) {
    const int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, cap);
    close(fd);
    if (n > 0 && buf[n - 1] == '\n') --n;
    return n;
}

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

ProcessScanner::ProcessScanner(std::string procRoot) : root_(std::move(procRoot)) {}

ProcessScanner::~ProcessScanner() {
    if (dir_) closedir(dir_);
}

std::optional<std::string> ProcessScanner::FirstRunning(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::lock_guard lk(mu_);
    // The folder stays open between scans; rewinding reads the process list anew.
    if (!dir_) dir_ = opendir(root_.c_str());
    if (!dir_) return std::nullopt;
    rewinddir(dir_);
    const int dfd = dirfd(dir_);
    char path[sizeof(dirent::d_name) + 8];
    char comm[64];
    char exe[4096];
    while (const dirent* e = readdir(dir_)) {
        if (!isPid(e->d_name) || std::strlen(e->d_name) > 20) continue;
        std::snprintf(path, sizeof path, "%s/comm", e->d_name);
        const ssize_t cn = readSmall(dfd, path, comm, sizeof comm);
        if (cn > 0) {
            const std::string_view c(comm, static_cast<size_t>(cn));
            for (const auto& n : names)
                if (std::string_view(n).substr(0, kCommLen) == c) return n;
        }
        std::snprintf(path, sizeof path, "%s/exe", e->d_name);
        ssize_t xn = readlinkat(dfd, path, exe, sizeof exe);
        if (xn <= 0) continue;  // kernel threads, and processes of other users
        std::string_view x(exe, static_cast<size_t>(xn));
        if (x.ends_with(" (deleted)")) x.remove_suffix(10);
        if (auto slash = x.rfind('/'); slash != std::string_view::npos) x.remove_prefix(slash + 1);
        for (const auto& n : names)
            if (n == x) return n;
    }
    return std::nullopt;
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
