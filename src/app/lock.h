#pragma once
// One worker per data directory: the first start holds an advisory lock on
// a file there for the life of its process; a second start finds it held,
// tells the owner where the running worker is and leaves.
#include <chrono>
#include <optional>
#include <string>

namespace morvalin::app {

inline constexpr const char* kLockFile = "client.lock";

// DataDirLock is what an attempt to take the lock found.
struct DataDirLock {
    bool held = false;   // this process holds it now
    int holderPID = 0;   // the process holding it, when another one does (0: unknown)
    std::string error;   // why the lock could not be tried at all (the start goes on)
};

// lockDataDir takes the lock on <dataDir>/client.lock and records this
// process's id in it. A lock held elsewhere is waited for up to wait (a
// worker that restarts itself hands over within it). The lock is released
// when the process ends or replaces itself by exec.
DataDirLock lockDataDir(const std::string& dataDir, std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// alreadyRunningText is the owner's sentence about the running worker:
// its pid and, where it recorded one, its dashboard's address.
std::string alreadyRunningText(int pid, const std::string& dashboardURL);

// runningDashboardURL is "http://ADDR/" of the address the running worker
// recorded in dataDir, or "" without one.
std::string runningDashboardURL(const std::string& dataDir);

}  // namespace morvalin::app
