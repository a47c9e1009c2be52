#pragma once
// Updater replaces the worker's own executable with a build the manager
// announces: it downloads the new file beside the running executable, checks
// its SHA-256 and that it is an ELF executable, and swaps it in, keeping the
// old one as executable + ".bak". At the next start ScheduleRollback watches
// for the first manager connection: it deletes the backup once connected and
// puts the old executable back (and runs it) when the new one never connects.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connection/connection.h"
#include "protocol/messages.h"
#include "base/thread_annotations.h"

namespace morvalin::updater {

struct Options {
    // Where the system reports the running executable; tests point it at a
    // symbolic link to a copy.
    std::string selfExe = "/proc/self/exe";
    // The program's own version; the build's version when empty.
    std::string version;
    // One download may take this long in all, whatever else is going on.
    std::chrono::milliseconds downloadLimit = std::chrono::seconds(300);
    // Origins besides the manager's that updates may be downloaded from.
    std::vector<std::string> allowedOrigins;
};

class Updater {
public:
    Updater(std::string workerKey, std::string managerHTTPURL, Options opts = {});

    // Apply answers true once the executable was replaced (a restart is due)
    // and false, without error, for the version already running. A version
    // older than the running one is refused before anything is fetched. Every
    // failure leaves the running executable as it was and no download behind.
    //
    // A packaged install (an executable the package manager owns, or in a
    // folder this user cannot write) updates with its package: Apply then
    // downloads nothing and replaces nothing; it logs that once, and answers
    // a refusal once per announced version (for the manager to hear), false
    // after that.
    base::Result<bool> Apply(const protocol::BinaryUpdate& update);

private:
    base::Result<std::string> executablePath() const;
    base::Result<std::string> download(const std::string& url, const std::string& dir) const;

    std::string workerKey_;
    std::string managerHTTPURL_;
    Options opts_;
    std::mutex packagedMu_;
    bool packagedLogged_ GUARDED_BY(packagedMu_) = false;
    std::string packagedReported_ GUARDED_BY(packagedMu_);  // the last version told about
};

// CompareVersions orders two version texts such as "v0.0.94" as numbers,
// part by part (a leading "v" is optional, a missing part counts as 0, a
// part's text after its digits is ignored): below 0 when a is older, 0 when
// equal, above 0 when newer. Empty when either holds no number to compare.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// verifyExecutableFormat accepts a file that starts with the ELF signature.
base::Status verifyExecutableFormat(const std::string& path);

// selfReplace moves executable to executable + ".bak" and newFile to
// executable; when the second rename fails the backup is moved back.
base::Status selfReplace(const std::string& executable, const std::string& newFile);

using RollbackFunc = std::function<base::Status(const std::string& executable, const std::string& backup)>;

struct RollbackConfig {
    std::string ExecPath;
    // Raised once the manager connection first succeeds; null watches nothing.
    const connection::OneShot* Connected = nullptr;
    // 0 or less means 60 s.
    std::chrono::nanoseconds Timeout{0};
    // Empty means rollbackToBackup.
    RollbackFunc Rollback;
};

// RollbackWatch is the handle of a watch that ScheduleRollback started.
class RollbackWatch {
public:
    RollbackWatch() = default;
    // Active: a backup was found and is watched.
    bool Active() const { return state_ != nullptr; }
    // Wait returns once the watch has ended: the update committed, the
    // rollback run (and failed), or ctx ended first.
    void Wait() const;

    struct State;

private:
    friend RollbackWatch ScheduleRollback(const base::Context& ctx, RollbackConfig config);
    std::shared_ptr<State> state_;
};

// ScheduleRollback returns at once. With a backup beside the executable it
// watches, on the process's timer, for the first connection (looked at once
// a second) until the time limit, and hands back the watch; otherwise the
// returned watch is not active.
RollbackWatch ScheduleRollback(const base::Context& ctx, RollbackConfig config);

// rollbackToBackup renames backup over executable and replaces the process
// image by it with the arguments the process was started with (read from
// cmdlineFile) and the current environment. It returns only on failure.
base::Status rollbackToBackup(const std::string& executable, const std::string& backup,
                              const std::string& cmdlineFile = "/proc/self/cmdline");

// processArgs reads a NUL-separated argument list; empty when unreadable.
std::vector<std::string> processArgs(const std::string& cmdlineFile);

}  // namespace morvalin::updater
