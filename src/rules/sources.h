#pragma once
// What the rules look at on the machine: the running processes (from /proc)
// and the power supplies (from sysfs). Both roots can be moved for tests.
#include <dirent.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalin::rules {

// ProcessScanner finds running processes by name: the process's comm (which
// the kernel cuts to 15 bytes) or the base name of its executable. A scan
// reads two small entries per process into fixed buffers and allocates
// nothing per process.
class ProcessScanner {
public:
    explicit ProcessScanner(std::string procRoot = "/proc");
    ~ProcessScanner();
    ProcessScanner(const ProcessScanner&) = delete;
    ProcessScanner& operator=(const ProcessScanner&) = delete;

    // FirstRunning is the first name of names that some running process
    // bears, or nothing; it returns at the first match.
    std::optional<std::string> FirstRunning(const std::vector<std::string>& names);

private:
    const std::string root_;
    std::mutex mu_;
    DIR* dir_ = nullptr;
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
