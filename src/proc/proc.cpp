/*
 * Finds a process's resident memory by scanning its status file for the VmRSS line. A bad pid, an
 * unreadable file or a missing line gives 0.
 */
#include "proc/proc.h"

#include <charconv>
#include <sstream>

#include "base/files.h"

namespace morvalin::proc {

int64_t ProcRSSMB(int64_t pid, const std::string& procRoot) {
    if (pid <= 0) return 0;
    auto status = base::ReadFile(procRoot + "/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line);
        std::string name, value;
        if (!(fields >> name >> value)) return 0;
        int64_t kib = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
        // The whole field must be a positive number, so "12x" gives 0.
        if (ec != std::errc() || ptr != value.data() + value.size() || kib <= 0) return 0;
        // KiB to MiB: 2047 becomes 1.
        return kib >> 10;
    }
    return 0;
}

}  // namespace morvalin::proc
