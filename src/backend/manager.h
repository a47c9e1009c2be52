#pragma once
// Manager owns the engine processes: one llama-server per role on its own
// loopback port, each watched and restarted after a crash, stopped gracefully,
// paused and resumed for the owner, re-created after a build install, and
// engines left over from an earlier run are killed. It also installs engine
// builds (Apply) and knows the installed binary's hash.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/confine.h"
#include "backend/engine_probe.h"
#include "backend/llama_params.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/thread_annotations.h"

namespace morvalin::backend {

// ErrorReporter is the part of the error reporter the manager uses.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void ReportMessage(const std::string& message) = 0;
};

// LLMInstance is the public view of a running engine.
struct LLMInstance {
    std::string Role;
    std::string Port;
    std::string Model;        // base name of the model path
    int64_t ModelSizeMB = 0;  // 0 when the file cannot be read
    int PID = 0;
    std::chrono::system_clock::time_point StartedAt;
};

// BuildUpdate is an engine build announced by the manager.
// RoleHealth is what a role's engine went through since the worker started.
struct RoleHealth {
    int crashes = 0;
    int restarts = 0;
    std::string lastError;      // the engine's own error line at its last crash
    bool restartPending = false;  // waiting out the back-off before a restart
    bool gaveUp = false;          // given up after repeated failed starts
};

// BuildUpdate is an engine build announced by the manager.
struct BuildUpdate {
    std::string Version;
    std::string DownloadURL;
    std::string SHA256;  // of the engine executable; empty installs unverified
};

struct ManagerOptions {
    // Crash restarts wait initial, then double up to max.
    std::chrono::milliseconds restartInitial{2000};
    std::chrono::milliseconds restartMax{30000};
    // SIGKILL follows SIGTERM when the engine is still running after this.
    std::chrono::milliseconds stopGrace{5000};
    // Build installs: download limit, wait for stopped engines and for orphans.
    std::chrono::milliseconds downloadTimeout{600000};
    std::chrono::milliseconds installStopWait{10000};
    std::chrono::milliseconds orphanWait{10000};
    // What one engine archive may unpack to: at most the smaller of
    // extractMaxBytes and extractRatio times the archive's size (or
    // extractRaised where the owner set one), no more than the free space
    // minus extractFreeMargin, in at most extractMaxEntries entries.
    uint64_t extractMaxBytes = uint64_t{8} << 30;
    uint64_t extractRatio = 40;
    uint64_t extractRaised = 0;
    uint64_t extractFreeMargin = uint64_t{512} << 20;
    uint64_t extractMaxEntries = 10000;
    std::chrono::milliseconds orphanPoll{200};
    std::string procRoot = "/proc";
    // An engine that exits within failedStartWindow of its start has failed
    // to start; after maxFailedStarts such exits in a row its command line is
    // given up until the next sync or engine build. An engine that ran for
    // stableAfter before it crashed starts the back-off afresh.
    std::chrono::milliseconds failedStartWindow{10000};
    std::chrono::milliseconds stableAfter{60000};
    int maxFailedStarts = 5;
    // Called by a crash watcher right before it restarts its role; tests use
    // it to line up a restart against another start deterministically.
    std::function<void(const std::string& role)> beforeCrashRestart;
    // Engines run in their cage; only the benchmark that weighs the cage's
    // cost turns it off.
    bool confine = true;
    // Refuse to start engines when the kernel offers only part of the cage.
    bool requireConfinement = false;
    // Origins besides the manager's that engine builds may come from.
    std::vector<std::string> allowedOrigins;
    // Variables set in every engine's environment, and a directory every
    // engine may read and write ("" none).
    std::map<std::string, std::string> engineEnv;
    std::string engineSharedDir;
};

class Manager {
public:
    static constexpr int kDefaultPort = 9877;
    static constexpr int kFallbackPortLow = 8850;
    static constexpr int kFallbackPortHigh = 8890;
    static constexpr size_t kCrashTailLines = 80;

    Manager(std::string workerKey, std::string managerHTTPURL, std::string dataDir, ManagerOptions opts = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Wiring done by startup.
    void SetContext(base::Context ctx);
    void SetOnRoleStarted(std::function<void(const std::string& role, const std::string& port)> fn);
    void SetOnRoleCrashAborted(std::function<void(const std::string& role)> fn);
    void SetReporter(ErrorReporter* reporter);
    // Called when a role's engine keeps failing at start and is given up,
    // with the engine's own error line from its log.
    void SetOnRoleGaveUp(std::function<void(const std::string& role, const std::string& errorLine)> fn);
    // Told how an engine build arrives (bytes so far) and when it is being
    // installed; an empty what once the update is over, however it ended.
    using TransferFn = std::function<void(const std::string& what, int64_t bytes, bool installing)>;
    void SetOnTransfer(TransferFn fn);
    // SetDeviceEnv sets the GPU selection variables (CUDA_VISIBLE_DEVICES and
    // the like) every engine process started from now on gets, over any the
    // worker's own environment has; empty lets engines see every GPU.
    void SetDeviceEnv(std::map<std::string, std::string> vars);

    std::string CurrentHash() const;
    // InstalledVersion is the version the installed build was pushed as,
    // recorded inside the build so that it moves with it ("" for a build
    // installed by hand or by an older worker).
    std::string InstalledVersion() const;
    const std::string& BinaryPath() const { return binaryPath_; }
    const std::string& BackendDir() const { return backendDir_; }

    // StartRole starts the role's engine (replacing a running one) and returns
    // the port it listens on.
    base::Result<std::string> StartRole(const std::string& role, const std::string& preferredPort,
                                        const std::string& modelPath, const LlamaParams& params);
    void StopRole(const std::string& role);
    void StopAll();
    void Stop() { StopAll(); }
    // PauseAll stops every engine and holds all starts ("paused") until
    // ResumeAll; ResumeAll lifts that hold.
    void PauseAll();
    void ResumeAll();
    // SetHold adds or lifts one reason why no engine may start (the owner's
    // pause, the GPU contention gate). While any reason holds, StartRole only
    // records the request, the latest per role; when the last reason is
    // lifted each recorded role is started exactly once.
    void SetHold(const std::string& reason, bool on);
    std::vector<std::string> HoldReasons() const;
    // HasDeferredStarts: starts recorded while a hold was on (the engines a
    // pause stopped among them) wait for the last hold to lift.
    bool HasDeferredStarts() const;
    // RestartPending: a crash watcher owns the role's restart (waiting out
    // its back-off), or the role's command line was given up after repeated
    // failed starts. Nobody else should start the role meanwhile.
    bool RestartPending(const std::string& role) const;
    // ClearFailedStarts forgets failed starts and given-up command lines: a
    // new sync or engine build deserves a fresh try.
    void ClearFailedStarts();
    // RestartAll re-creates the engines recorded by the last build install.
    base::Status RestartAll();
    // InstallStops counts the build installs that stopped the running
    // engines; WaitForInstall returns once no install is under way. An
    // engine command whose engine ended while it loaded tells by them that
    // an install stopped it, and waits for the install to end.
    uint64_t InstallStops() const { return installStops_.load(); }
    void WaitForInstall() EXCLUDES(applyMu_);
    // RestartRunning starts every running engine again as it runs now, so
    // that it picks up a new device selection.
    void RestartRunning();
    // URLForRole is "http://127.0.0.1:<port>" for a running engine of role.
    std::optional<std::string> URLForRole(const std::string& role) const;
    std::vector<LLMInstance> RunningInstances() const;
    bool IsRunning() const;
    // Health is every role whose engine ever crashed, by role.
    std::map<std::string, RoleHealth> Health() const;

    // EngineConfinement is what the engines' cage holds on this kernel.
    Confinement EngineConfinement() const;

    // Apply installs an engine build; false without error when it is already installed.
    base::Result<bool> Apply(const BuildUpdate& update);

private:
    struct Proc;
    struct Instance;
    struct Snap {
        std::string role, port, model;
        LlamaParams params;
    };
    class Spawner;
    struct Caged {
        PreparedCage cage;
        std::vector<std::string> env;
    };

    base::Result<std::string> startRoleLocked(const std::string& role, const std::string& preferredPort,
                                              const std::string& modelPath, const LlamaParams& params)
        REQUIRES(procMu_);
    static base::Status checkStartNames(const std::string& role, const LlamaParams& params);
    base::Status admitStartLocked(const std::string& role, const std::string& preferredPort,
                                  const std::string& modelPath, const LlamaParams& params) REQUIRES(procMu_);
    void clearRoleLocked(const std::string& role) REQUIRES(procMu_);
    base::Result<pid_t> spawnEngine(const std::string& role, const std::string& port, const std::string& modelPath,
                                    const LlamaParams& params);
    void adoptEngineLocked(const std::string& role, pid_t pid, const std::string& port, const std::string& modelPath,
                           const LlamaParams& params) REQUIRES(procMu_);
    void stopRoleLocked(const std::string& role) REQUIRES(procMu_);
    void gracefulStop(const std::shared_ptr<Proc>& p);
    void killOrphansLocked() REQUIRES(procMu_);
    // Crashes (crash.cpp).
    struct Crash {
        Snap snap;
        uint64_t generation = 0;
        std::chrono::milliseconds delay{0};
        bool gaveUp = false;
        std::string errorLine, tail;
        int failedStarts = 0;
    };
    void watchProcess(std::string role, std::shared_ptr<Proc> p, base::Context ctx);
    void reapExit(Proc& p);
    std::optional<Crash> recordCrash(const std::string& role, const std::shared_ptr<Proc>& p);
    bool reportCrash(const std::string& role, const Proc& p, const Crash& c);
    void restartLoop(const std::string& role, const Snap& snap, uint64_t generation, std::chrono::milliseconds delay,
                     const base::Context& ctx);
    void startDeferred(std::map<std::string, Snap> deferred);
    void ensureSidecars(const std::string& modelDir, const std::vector<Sidecar>& sidecars);
    void runTask(std::function<void()> fn);
    base::Result<Caged> cageFor(const std::string& role, int port, bool gpu, std::vector<std::string> readFiles);
    base::Result<std::string> ensureScratch(const std::string& role);
    base::Status checkBuild(const std::string& role);
    EngineCaps probeEngine(const std::string& role, bool gpu);
    base::Context currentContext() const;

    // Installation (install.cpp).
    base::Result<std::string> download(const base::Context& ctx, const std::string& url);
    base::Result<std::string> fetchBuild(const BuildUpdate& update);
    void stopForInstall();
    void restartAfterFailedInstall();
    base::Status unpackBuild(const std::string& archive, const BuildUpdate& update, const std::string& fresh);
    void waitForOrphansGone();

    const std::string workerKey_;
    const std::string managerHTTPURL_;
    const std::string dataDir_;
    const std::string backendDir_;
    const std::string binaryPath_;
    const ManagerOptions opts_;

    mutable std::mutex hashMu_;
    std::string currentHash_ GUARDED_BY(hashMu_);
    std::string confinementLoggedFor_ GUARDED_BY(hashMu_);
    // Variables the worker sets in every engine's environment (set in the
    // constructor).
    std::map<std::string, std::string> engineEnv_;

    mutable std::mutex wiringMu_;
    base::Context ctx_ GUARDED_BY(wiringMu_);
    std::function<void(const std::string&, const std::string&)> onRoleStarted_ GUARDED_BY(wiringMu_);
    std::function<void(const std::string&)> onRoleCrashAborted_ GUARDED_BY(wiringMu_);
    ErrorReporter* reporter_ GUARDED_BY(wiringMu_) = nullptr;
    std::map<std::string, std::string> deviceEnv_ GUARDED_BY(wiringMu_);

    std::mutex applyMu_;  // one engine installation at a time
    std::atomic<uint64_t> installStops_{0};
    mutable std::mutex procMu_;
    std::map<std::string, Instance> instances_ GUARDED_BY(procMu_);
    std::vector<Snap> allInstSnaps_ GUARDED_BY(procMu_);
    // Why no engine may start now, and the starts asked for meanwhile (the
    // engines a pause stopped among them).
    std::set<std::string> holds_ GUARDED_BY(procMu_);
    std::map<std::string, Snap> deferred_ GUARDED_BY(procMu_);
    // Every start, stop or pause of a role moves its generation on; a crash
    // watcher restarts its role only while the generation it saw at the
    // crash still holds, so a role has one owner of its restart at a time.
    std::map<std::string, uint64_t> generation_ GUARDED_BY(procMu_);
    // The last engine stopped per role: a new engine of the role starts only
    // once it has exited, so that it gets the same port back.
    std::map<std::string, std::shared_ptr<Proc>> stopping_ GUARDED_BY(procMu_);
    struct StartHistory {
        int failedStarts = 0;       // exits right after start, in a row
        std::chrono::milliseconds nextDelay{0};
        bool restartPending = false;
        std::optional<Snap> gaveUp;  // the command line given up
        std::string errorLine;
        // Kept for the owner to read, also once a new sync forgave the failures.
        int crashes = 0, restarts = 0;
        std::string lastCrashLine;
    };
    std::map<std::string, StartHistory> history_ GUARDED_BY(procMu_);
    std::function<void(const std::string&, const std::string&)> onRoleGaveUp_ GUARDED_BY(wiringMu_);
    TransferFn onTransfer_ GUARDED_BY(wiringMu_);
    void transfer(const std::string& what, int64_t bytes, bool installing);

    // The manager's own life: ends in the destructor.
    base::Context life_;
    base::CancelFunc endLife_;
    std::unique_ptr<Spawner> spawner_;

    base::TaskGroup tasks_;
    std::mutex liveMu_;
    std::vector<std::weak_ptr<Proc>> live_ GUARDED_BY(liveMu_);
};

// Helpers shared with the tests.

// SelectPort chooses the engine port: the preferred one when free, else a
// free one of 8850-8890 in random order, else the preferred text unchanged.
std::string SelectPort(const std::string& preferredPort);
// FindOrphanPIDs lists the processes whose executable is binaryPath.
std::vector<pid_t> FindOrphanPIDs(const std::string& binaryPath, const std::string& procRoot = "/proc");
// ReadFileTail is the last n lines of a file, white space around it trimmed.
std::string ReadFileTail(const std::string& path, size_t n);
// EngineErrorLine picks the engine's own error line out of its log tail: the
// last line that speaks of an error or a failure, else the last line.
std::string EngineErrorLine(const std::string& tail);
// ExtractLimits bound what one archive may write.
struct ExtractLimits {
    uint64_t maxBytes = UINT64_MAX;
    uint64_t maxEntries = UINT64_MAX;
};

// ExtractBound is what an archive of archiveBytes may unpack to: the
// smaller of maxBytes and ratio times its size, or raised when set.
uint64_t ExtractBound(uint64_t archiveBytes, uint64_t maxBytes, uint64_t ratio, uint64_t raised);

// ExtractBinary unpacks archive into dir, every entry flattened to its base
// name, and returns the path of the entry called name. The archive is read as
// ZIP when downloadURL ends in ".zip", else as gzip-compressed tar. Past a
// limit it stops and fails; what it wrote is the caller's to remove.
base::Result<std::string> ExtractBinary(const std::string& archive, const std::string& downloadURL,
                                        const std::string& dir, const std::string& name, ExtractLimits limits = {});

// SwapInBuild puts the complete build in fresh in the place of dir with
// renames (an exchange where the file system offers one), carrying the
// engines' log files over, and removes the old build.
base::Status SwapInBuild(const std::string& fresh, const std::string& dir);

// CleanStaleInstallFiles runs at start: it finishes or undoes an install a
// kill interrupted (the backend directory is always a complete build), and
// removes leftover archives, unfinished build directories and the worker's
// own temporary files.
void CleanStaleInstallFiles(const std::string& dataDir);

}  // namespace morvalin::backend
