#pragma once
// What the rules look at on the machine: the running processes (from /proc)
// and the power supplies (from sysfs). Both roots can be moved for tests.
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "base/thread_annotations.h"

namespace morvalin::rules {

// ProcessScanner finds running processes by name: the process's comm (which
// the kernel cuts to 15 bytes) or the base name of its executable. A scan
// reads each process's comm into a fixed buffer, through a handle kept open
// while the process lives (at most half the open-file limit, and
// kMaxHeld, are kept); the executable's name is remembered per process and
// read again only when the comm changes, and every kExeRereadScans scans.
// Only a process not seen before allocates.
class ProcessScanner {
public:
    // With a scan every 5 s, a minute.
    static constexpr uint64_t kExeRereadScans = 12;
    static constexpr size_t kMaxHeld = 4096;

    explicit ProcessScanner(std::string procRoot = "/proc", size_t maxHeld = kMaxHeld);
    ~ProcessScanner();
    ProcessScanner(const ProcessScanner&) = delete;
    ProcessScanner& operator=(const ProcessScanner&) = delete;

    // FirstRunning is the first name of names that some running process
    // bears, or nothing; it returns at the first match.
    std::optional<std::string> FirstRunning(const std::vector<std::string>& names);

private:

    struct Seen {
        int fd = -1;  // the process's comm, open
        std::string comm;
        std::string exe;  // base name; empty when it cannot be read
        uint64_t scan = 0;
    };
    // readComm reads the process's comm into comm (without its newline)
    // and gives its length; 0 or less when there is none to read.
    ssize_t readComm(int dfd, const char* pid, Seen& s, bool& fresh, char* comm, size_t cap) REQUIRES(mu_);
    // readExe reads the base name of the process's executable into s.exe.
    void readExe(int dfd, const char* pid, Seen& s) REQUIRES(mu_);
    void forgetGone(uint64_t scan) REQUIRES(mu_);

    const std::string root_;
    std::mutex mu_;
    DIR* dir_ GUARDED_BY(mu_) = nullptr;
    uint64_t scans_ GUARDED_BY(mu_) = 0;
    size_t maxHeld_;
    size_t held_ GUARDED_BY(mu_) = 0;
    std::unordered_map<long, Seen> seen_ GUARDED_BY(mu_);
};

// PowerSource is what the power supplies say: on battery when a system
// battery discharges and no mains or USB supply is online. Batteries of
// devices (a wireless mouse) do not count.
struct PowerSource {
    bool onBattery = false;
    std::string battery;  // the discharging battery's name
};

PowerSource ReadPowerSource(const std::string& sysfsRoot = "/sys");

}  // namespace morvalin::rules
