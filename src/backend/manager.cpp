/*
 * Runs the engine processes of all roles, from the request to start one to its end. A start checks
 * names and holds, stops the role's old engine, verifies the build, picks a port, fetches
 * sidecars, forks inside a prepared cage and hands the process to a watcher task. procMu_ guards
 * the role tables and stays held for a whole start, while wiringMu_, hashMu_ and liveMu_ are taken
 * briefly inside it. Holds turn starts into recorded requests that are replayed when the last hold
 * lifts, and generation counters tell a waiting crash watcher that its restart has been overtaken.
 */
#include "backend/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>

#include "backend/args.h"
#include "backend/buildrecord.h"
#include "backend/confine.h"
#include "backend/manager_internal.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/url.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace morvalin::backend {

namespace {

// A set iterates in sorted order, so the text is stable: {"b", "a"} gives "a, b", and an empty set
// gives an empty string.
std::string joinReasons(const std::set<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons) out += (out.empty() ? "" : ", ") + r;
    return out;
}

}  // namespace

// Spawner forks every engine from one thread that lives as long as the
// manager: the kernel's parent-death signal fires when the forking thread
// ends, so engines must not be forked from short-lived tasks such as a crash
// watcher that restarts one. The thread starts with the first engine: a
// worker that never starts one keeps no thread for it.
class Manager::Spawner {
public:
    Spawner() = default;
    // The stop request ends the wait in loop; the thread itself is joined when thread_ is
    // destroyed, after this body.
    ~Spawner() {
        thread_.request_stop();
        cv_.notify_all();
    }

    // Blocks until the spawner thread has run SpawnEngine. The task holds s by reference, which is
    // valid only because fut.get() keeps the caller's spec alive until then.
    base::Result<pid_t> Spawn(const SpawnSpec& s) {
        std::packaged_task<base::Result<pid_t>()> task([&s] { return SpawnEngine(s); });
        auto fut = task.get_future();
        {
            std::lock_guard lk(mu_);
            // Tested under mu_, so two first callers cannot both create the thread. If creation
            // fails nothing has been queued, and a later call tries again.
            if (!thread_.joinable()) {
                try {
                    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
                } catch (const std::system_error& e) {
                    return base::Fail(std::string("start the engine spawner: ") + e.what());
                }
            }
            queue_.push_back(std::move(task));
        }
        cv_.notify_all();
        return fut.get();
    }

private:
    void loop(std::stop_token st) {
        for (;;) {
            std::packaged_task<base::Result<pid_t>()> task;
            {
                std::unique_lock lk(mu_);
                // Wakes for queued work or for the stop request, whichever comes first.
                cv_.wait(lk, st, [&]() REQUIRES(mu_) { return !queue_.empty(); });
                // Empty here means stop was requested. Work still queued at that moment is run
                // first, so no Spawn caller is left with a future that never completes.
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without mu_, so that other callers can queue while this fork is in progress.
            task();
        }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<std::packaged_task<base::Result<pid_t>()>> queue_ GUARDED_BY(mu_);
    // Declared last and so destroyed first: the join happens while the mutex, condition variable
    // and queue that loop uses still exist.
    std::jthread thread_;
};

Manager::Manager(std::string workerKey, std::string managerHTTPURL, std::string dataDir, ManagerOptions opts)
    : workerKey_(std::move(workerKey)),
      managerHTTPURL_(std::move(managerHTTPURL)),
      dataDir_(std::move(dataDir)),
      backendDir_(base::Join(dataDir_, "backend")),
      binaryPath_(base::Join(backendDir_, "llama-server")),
      opts_(std::move(opts)),
      engineEnv_(opts_.engineEnv),
      ctx_(base::Context::Background()),
      life_(base::Context::Background()),
      spawner_(std::make_unique<Spawner>()) {
    auto [life, end] = base::WithCancel(base::Context::Background());
    life_ = life;
    endLife_ = end;
    // Must come before the hash below, because finishing or undoing an interrupted install can
    // change which binary lies at binaryPath_.
    CleanStaleInstallFiles(dataDir_);
    if (auto st = base::MkdirAll(backendDir_, 0755); !st) {
        log::Warn().Err(st.error()).Msg("failed to create backend dir");
    }
    if (base::Exists(binaryPath_)) {
        // A failed hash is not fatal: currentHash_ stays empty and the engine can still be
        // started.
        if (auto h = base::HashFile(binaryPath_); h) {
            currentHash_ = *h;
            log::Info().Str("hash", log::ShortHash(*h)).Str("path", binaryPath_).Msg("existing backend binary found");
        }
    }
}

// Ending life_ first makes startRoleLocked refuse new starts and cancels a sidecar download, which
// would otherwise keep procMu_ busy. The remaining steps then kill what runs and wait for every
// task.
Manager::~Manager() {
    endLife_();
    {
        // Taking procMu_ waits out a start that had already passed the life_ check, so its engine
        // is in live_ before the kill below. Emptying instances_ marks the coming exits as
        // expected.
        std::lock_guard lk(procMu_);
        instances_.clear();
    }
    {
        std::lock_guard lk(liveMu_);
        for (auto& w : live_)
            if (auto p = w.lock()) p->Signal(SIGKILL);
    }
    // Tasks use this manager's members, so they must all end before any member is destroyed.
    tasks_.JoinAll();
    // Only after the tasks: the end of the spawner thread is what triggers the parent-death
    // signal, and no task may still need the thread.
    spawner_.reset();
}

// Each watcher gets a copy of the context when its engine starts, so a new context reaches only
// engines started afterwards.
void Manager::SetContext(base::Context ctx) {
    std::lock_guard lk(wiringMu_);
    ctx_ = std::move(ctx);
}
void Manager::SetOnRoleStarted(std::function<void(const std::string&, const std::string&)> fn) {
    std::lock_guard lk(wiringMu_);
    onRoleStarted_ = std::move(fn);
}
void Manager::SetOnRoleGaveUp(std::function<void(const std::string&, const std::string&)> fn) {
    std::lock_guard lk(wiringMu_);
    onRoleGaveUp_ = std::move(fn);
}
void Manager::SetDeviceEnv(std::map<std::string, std::string> vars) {
    std::lock_guard lk(wiringMu_);
    deviceEnv_ = std::move(vars);
}

void Manager::SetOnTransfer(TransferFn fn) {
    std::lock_guard lk(wiringMu_);
    onTransfer_ = std::move(fn);
}
// The callback is copied under the lock and called without it, so it may itself call a setter that
// takes wiringMu_.
void Manager::transfer(const std::string& what, int64_t bytes, bool installing) {
    TransferFn fn;
    {
        std::lock_guard lk(wiringMu_);
        fn = onTransfer_;
    }
    if (fn) fn(what, bytes, installing);
}
void Manager::SetOnRoleCrashAborted(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(wiringMu_);
    onRoleCrashAborted_ = std::move(fn);
}
// The pointer is borrowed, and checkBuild calls it after releasing wiringMu_. The reporter must
// therefore outlive any start in progress, even after it has been replaced here.
void Manager::SetReporter(ErrorReporter* reporter) {
    std::lock_guard lk(wiringMu_);
    reporter_ = reporter;
}
base::Context Manager::currentContext() const {
    std::lock_guard lk(wiringMu_);
    return ctx_;
}
std::string Manager::CurrentHash() const {
    std::lock_guard lk(hashMu_);
    return currentHash_;
}

void Manager::runTask(std::function<void()> fn) {
    // Join the tasks that have ended so the list does not grow without bound.
    tasks_.Reap();
    tasks_.Start(std::move(fn));
}

// procMu_ is held to the end, downloads and waits included, so starts and stops of all roles run
// strictly one after another.
base::Result<std::string> Manager::StartRole(const std::string& role, const std::string& preferredPort,
                                             const std::string& modelPath, const LlamaParams& params) {
    std::lock_guard lk(procMu_);
    return startRoleLocked(role, preferredPort, modelPath, params);
}

// The order matters: a request refused by the name, shutdown or admission checks leaves a running
// engine alone, while a failure after clearRoleLocked leaves the role without one.
base::Result<std::string> Manager::startRoleLocked(const std::string& role, const std::string& preferredPort,
                                                   const std::string& modelPath, const LlamaParams& params) {
    if (auto st = checkStartNames(role, params); !st) return std::unexpected(st.error());
    if (life_.Done()) return base::Fail("engine manager is shutting down");
    if (auto st = admitStartLocked(role, preferredPort, modelPath, params); !st) return std::unexpected(st.error());
    clearRoleLocked(role);
    if (!base::Exists(binaryPath_)) return base::Fail("llama-server binary not found at " + binaryPath_);
    if (auto st = checkBuild(role); !st) return base::Fail(st.error());

    // Chosen only after the old engine has been waited for. If it still held 9877, a request for
    // 9877 would be moved to a port in 8850-8890.
    std::string port = SelectPort(preferredPort);
    ensureSidecars(base::Dir(modelPath), params.Sidecars);
    auto pid = spawnEngine(role, port, modelPath, params);
    if (!pid) return std::unexpected(pid.error());
    adoptEngineLocked(role, *pid, port, modelPath, params);

    std::function<void(const std::string&, const std::string&)> onStarted;
    {
        std::lock_guard g(wiringMu_);
        onStarted = onRoleStarted_;
    }
    // Called with procMu_ still held: a callback that calls StartRole, StopRole or any other
    // method taking procMu_ would deadlock.
    if (onStarted) onStarted(role, port);
    return port;
}

// Roles and sidecar names come from the manager and become file names.
base::Status Manager::checkStartNames(const std::string& role, const LlamaParams& params) {
    // The role becomes part of the log file's name and the scratch directory's name, so a
    // separator in it could lead out of backendDir_.
    if (!base::IsPlainComponent(role)) return base::Fail("invalid role " + base::Quote(role) + ": not a plain name");
    for (const auto& sc : params.Sidecars) {
        // An empty name passes because ensureSidecars skips such an entry.
        if (!sc.Filename.empty() && !base::IsPlainComponent(sc.Filename))
            return base::Fail("invalid sidecar file name " + base::Quote(sc.Filename) + ": not a plain name");
        if (!sc.Flag.empty())
            if (auto ok = CheckSidecarFlag(sc.Flag); !ok) return base::Fail(ok.error());
    }
    return base::Ok();
}

// admitStartLocked refuses a command line given up on and defers a start
// while engines are held; an admitted start moves the role's generation on.
base::Status Manager::admitStartLocked(const std::string& role, const std::string& preferredPort,
                                       const std::string& modelPath, const LlamaParams& params) {
    auto& hist = history_[role];
    // The port is not compared, so asking for the same model and parameters on another port is
    // refused too. Changed parameters are let through.
    if (hist.gaveUp && hist.gaveUp->model == modelPath && hist.gaveUp->params == params)
        return base::Fail("llama-server [" + role + "] keeps failing at start (" + hist.errorLine +
                          ") — waiting for the next sync or engine update");
    if (!holds_.empty()) {
        // Remember the newest request for the role; the hold's end starts it.
        deferred_[role] = Snap{role, preferredPort, modelPath, params};
        // A deferred request also overtakes a crash watcher: the generation it remembers no longer
        // matches.
        ++generation_[role];
        log::Info().Str("role", role).Str("reason", *holds_.begin()).Msg(
            "backend: engine start deferred while engines are held");
        // The caller gets an error although the request is recorded and will be started later.
        return base::Fail("engines are held (" + joinReasons(holds_) + ") — start deferred until they resume");
    }
    // Only equality with a remembered value matters, not the step. Replacing a running engine
    // moves 4 to 5 here and to 6 in stopRoleLocked.
    ++generation_[role];
    deferred_.erase(role);
    hist.restartPending = false;
    return base::Ok();
}

// clearRoleLocked stops the role's engine; its previous engine gives its
// port back only when it has gone.
void Manager::clearRoleLocked(const std::string& role) {
    stopRoleLocked(role);
    if (auto it = stopping_.find(role); it != stopping_.end()) {
        // gracefulStop sends SIGKILL once stopGrace is over, and the two extra seconds leave time
        // for that kill to take effect: 5 s + 2 s = 7 s by default. An engine stopped earlier
        // through StopRole is waited for here as well.
        if (!it->second->WaitDone(opts_.stopGrace + std::chrono::seconds(2)))
            log::Warn().Str("role", role).Int("pid", it->second->pid).Msg(
                "backend: previous llama-server still running — starting beside it");
        stopping_.erase(it);
    }
    // The scan for leftovers runs only when no role has an engine; engines still in their grace
    // period are spared inside it.
    if (instances_.empty()) killOrphansLocked();
}

// spawnEngine starts the role's engine in its cage, its output in the
// role's log file.
base::Result<pid_t> Manager::spawnEngine(const std::string& role, const std::string& port,
                                         const std::string& modelPath, const LlamaParams& params) {
    // Any value but 0 counts as GPU use, so -1 also gets a cage with GPU access.
    const bool gpu = params.GPULayers != 0;
    SpawnSpec spec;
    spec.binary = binaryPath_;
    // The arguments come first because the cage's readable files are taken from them. The probe
    // tells BuildArgs what the installed engine supports.
    spec.args = BuildArgs(port, modelPath, params, probeEngine(role, gpu));
    auto caged = cageFor(role, std::atoi(port.c_str()), gpu, FilesNamedIn(spec.args));
    if (!caged) return base::FailWrap("start llama-server", caged.error());
    spec.env = caged->env;
    // Points into the local caged, which lives until Spawn has returned.
    spec.cage = opts_.confine ? &caged->cage : nullptr;
    // The build directory is the worker's alone (the engine writes only in
    // its scratch directory), but a link there is never followed either.
    std::string logPath = base::Join(backendDir_, "llama-server-" + role + ".log");
    // O_TRUNC makes the log hold only the current run, and O_CLOEXEC keeps the descriptor from
    // leaking into other programs the worker executes.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (logFd < 0) {
        log::Warn().Str("role", role).Msg("backend: could not open llama-server log file, using process stdout");
    }
    spec.outFd = logFd;

    auto pid = spawner_->Spawn(spec);
    if (logFd >= 0) ::close(logFd);  // the engine holds its own copy
    if (!pid) return base::FailWrap("start llama-server", pid.error());
    return *pid;
}

// adoptEngineLocked makes the started engine the role's and watches it.
void Manager::adoptEngineLocked(const std::string& role, pid_t pid, const std::string& port,
                                const std::string& modelPath, const LlamaParams& params) {
    // Shared by the instance table, stopping_, the watcher and the stop task, so the record lives
    // as long as any of them needs it.
    auto proc = std::make_shared<Proc>();
    proc->pid = pid;
    {
        std::lock_guard g(liveMu_);
        // live_ holds weak references and does not keep records alive; dropping the expired ones
        // at each start stops the list from growing.
        std::erase_if(live_, [](auto& w) { return w.expired(); });
        live_.push_back(proc);
    }
    // The entry has to exist before the watcher starts, because a missing entry means that the
    // exit was expected.
    instances_[role] = Instance{proc, port, modelPath, params, std::chrono::system_clock::now()};
    log::Info()
        .Str("role", role)
        .Str("binary", binaryPath_)
        .Str("port", port)
        .Str("model", base::Base(modelPath))
        .Int("ctx_size", params.ContextSize)
        .Int("parallel_slots", params.ParallelSlots)
        .Int("gpu_layers", params.GPULayers)
        .Str("endpoint_type", params.EndpointType)
        .Bool("flash_attn", params.FlashAttention)
        .Int("ubatch_size", params.UBatchSize)
        .Msg("backend: llama-server process started");
    metrics::Default().EngineStarted(role);

    base::Context ctx = currentContext();
    runTask([this, role, proc, ctx] { watchProcess(role, proc, ctx); });
}

// Builds the cage and the environment for one run of the engine binary. It serves both the probe,
// with port 0 and no files to read, and the real start.
base::Result<Manager::Caged> Manager::cageFor(const std::string& role, int port, bool gpu,
                                              std::vector<std::string> readFiles) {
    const Confinement summary = EngineConfinement();
    {
        std::lock_guard lk(hashMu_);
        // Once per engine build: what the kernel allows its cage.
        if (confinementLoggedFor_ != currentHash_ || currentHash_.empty()) {
            confinementLoggedFor_ = currentHash_;
            auto ev = summary.Full() ? log::Info() : log::Warn();
            ev.Str("hash", log::ShortHash(currentHash_)).Msg("engine confinement: " + summary.Text());
        }
    }
    if (opts_.requireConfinement && !summary.Full())
        return base::Fail("engine confinement is incomplete (" + summary.Text() +
                          ") and full confinement is required — the engine is not started");
    auto scratch = ensureScratch(role);
    if (!scratch) return base::Fail(scratch.error());
    CageRole r{.buildDir = backendDir_,
               .readFiles = std::move(readFiles),
               .scratchDir = *scratch,
               .port = port,
               .gpu = gpu,
               .sharedDir = opts_.engineSharedDir};
    auto cage = PreparedCage::Prepare(PlanCage(r), DetectKernelSupport());
    if (!cage) return base::FailWrap("prepare the engine's confinement", cage.error());
    // The GPUs the owner lends, over the variables set for every engine.
    std::map<std::string, std::string> set = engineEnv_;
    {
        std::lock_guard wl(wiringMu_);
        for (const auto& [k, v] : deviceEnv_) set[k] = v;
    }
    return Caged{std::move(*cage), EngineEnvironment(set, environ, *scratch, backendDir_)};
}

// Runs at every start, so a build changed on disk after its installation is refused at the next
// start, logged and reported.
base::Status Manager::checkBuild(const std::string& role) {
    bool recordedNow = false;
    auto st = VerifyBuild(backendDir_, &recordedNow);
    if (recordedNow && st)
        log::Info().Str("path", backendDir_).Msg("engine build had no file record — its files are recorded now");
    if (st) return st;
    log::Error().Str("role", role).Err(st.error()).Msg("engine build refused — it differs from what was installed");
    ErrorReporter* reporter;
    {
        std::lock_guard g(wiringMu_);
        reporter = reporter_;
    }
    if (reporter) reporter->ReportMessage("llama-server [" + role + "] not started: " + st.error().message);
    return st;
}

// Returns the role's scratch directory, creating it when absent. An existing directory is reused
// with its contents.
base::Result<std::string> Manager::ensureScratch(const std::string& role) {
    // The engine's own directory: it may write there and nowhere else, so
    // the worker never opens anything inside it.
    std::string dir = base::Join(backendDir_, "engine-home-" + role);
    struct stat st {};
    // lstat sees a link itself, whereas stat would follow one that points to a directory and
    // accept it. Anything but a real directory is removed so that mkdir can take its place.
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dir.c_str());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Fail("create engine scratch directory " + dir + ": " + base::ErrnoText(errno));
    return dir;
}

// A probe whose cage cannot be prepared yields default EngineCaps rather than an error; the start
// goes on and spawnEngine decides with its own cage.
EngineCaps Manager::probeEngine(const std::string& role, bool gpu) {
    auto caged = cageFor(role, 0, gpu, {});
    if (!caged) {
        log::Warn().Err(caged.error()).Msg("engine probe: --help not run");
        return {};
    }
    // A named empty cage makes both branches of the conditional below lvalues, so it selects one
    // of the two objects and copies neither.
    PreparedCage none;
    CagedRunner runner(opts_.confine ? caged->cage : none, caged->env);
    return ProbeEngine(binaryPath_, CurrentHash(), runner);
}

Confinement Manager::EngineConfinement() const {
    if (!opts_.confine) return Confinement{{}, {"all (switched off)"}};
    return ConfinementOf(DetectKernelSupport());
}

// Does nothing for a role without an engine. Otherwise it only begins the stop and returns;
// waiting for the exit is left to clearRoleLocked.
void Manager::stopRoleLocked(const std::string& role) {
    auto it = instances_.find(role);
    if (it == instances_.end()) return;
    auto proc = it->second.proc;
    // Removing the entry first tells the watcher that this exit is expected.
    instances_.erase(it);
    ++generation_[role];
    // Remembered so that the next start of the role can wait until this engine has gone.
    stopping_[role] = proc;
    gracefulStop(proc);
    log::Info().Str("role", role).Msg("llama-server stop signal sent");
}

// Returns right after SIGTERM, so it can be called under procMu_. The follow-up task holds its own
// reference to p, which stays valid after the role's entry is erased.
void Manager::gracefulStop(const std::shared_ptr<Proc>& p) {
    p->Signal(SIGTERM);
    auto grace = opts_.stopGrace;
    runTask([p, grace] {
        if (p->WaitDone(grace)) return;
        log::Warn().Int("pid", p->pid).Msg("llama-server did not exit after SIGTERM — sending SIGKILL");
        p->Signal(SIGKILL);
    });
}

// A command line that was given up stays refused after a stop; ClearFailedStarts is what lifts
// that.
void Manager::StopRole(const std::string& role) {
    std::lock_guard lk(procMu_);
    // A stop is the newest word on the role even when its engine has just
    // crashed: the watcher's pending restart and a start held back by a
    // pause are dropped with it.
    ++generation_[role];
    deferred_.erase(role);
    history_[role].restartPending = false;
    stopRoleLocked(role);
}

void Manager::StopAll() {
    std::lock_guard lk(procMu_);
    // Names are collected first because stopRoleLocked erases from instances_, which would
    // invalidate the loop's iterator. No hold is set here, so later starts are admitted as usual.
    std::vector<std::string> roles;
    for (auto& [role, _] : instances_) roles.push_back(role);
    for (auto& r : roles) stopRoleLocked(r);
}

// Setting the hold and stopping the engines under one lock leaves no gap in which another start
// could slip through.
void Manager::PauseAll() {
    std::lock_guard lk(procMu_);
    holds_.insert("paused");
    std::vector<std::string> roles;
    for (auto& [role, inst] : instances_) {
        // Records the port the engine really got: if 9877 was asked for but 8851 was used, the
        // resume asks for 8851.
        deferred_[role] = Snap{role, inst.port, inst.model, inst.params};
        roles.push_back(role);
    }
    // A crash watcher still waiting to restart a role finds the hold when it
    // wakes and leaves its start recorded for the resume.
    for (auto& r : roles) stopRoleLocked(r);
}

void Manager::ResumeAll() { SetHold("paused", false); }

void Manager::SetHold(const std::string& reason, bool on) {
    std::map<std::string, Snap> deferred;
    {
        std::lock_guard lk(procMu_);
        if (on) {
            if (holds_.insert(reason).second)
                log::Info().Str("reason", reason).Msg("backend: engine starts held");
            return;
        }
        // Lifting a reason that was never set releases nothing, and neither does lifting one of
        // several: with "paused" and another reason set, starts wait until both are gone.
        if (holds_.erase(reason) == 0 || !holds_.empty()) return;
        log::Info().Str("reason", reason).Int("deferred", static_cast<int64_t>(deferred_.size())).Msg(
            "backend: engine starts released");
        // Emptied under the lock, so each recorded start is handed to one caller only.
        deferred.swap(deferred_);
    }
    // Must run without procMu_, which StartRole takes itself. If a new hold appears in between,
    // StartRole records the request again.
    startDeferred(std::move(deferred));
}

// A role that fails is logged and the remaining roles are still tried.
void Manager::startDeferred(std::map<std::string, Snap> deferred) {
    for (auto& [role, s] : deferred) {
        if (auto r = StartRole(role, s.port, s.model, s.params); !r)
            log::Error().Str("role", role).Err(r.error()).Msg("failed to restart llama-server after resume");
    }
}

std::vector<std::string> Manager::HoldReasons() const {
    std::lock_guard lk(procMu_);
    return {holds_.begin(), holds_.end()};
}

bool Manager::HasDeferredStarts() const {
    std::lock_guard lk(procMu_);
    return !deferred_.empty();
}

// Looks the role up with find, so asking about an unknown role adds no history entry.
bool Manager::RestartPending(const std::string& role) const {
    std::lock_guard lk(procMu_);
    auto it = history_.find(role);
    return it != history_.end() && (it->second.restartPending || it->second.gaveUp);
}

// Crash and restart counts stay for Health, and restartPending stays because a watcher may still
// be waiting out its delay.
void Manager::ClearFailedStarts() {
    std::lock_guard lk(procMu_);
    for (auto& [role, hist] : history_) {
        hist.failedStarts = 0;
        hist.nextDelay = std::chrono::milliseconds(0);
        hist.gaveUp.reset();
        hist.errorLine.clear();
    }
}

// Returns Ok even when a role fails to start; such failures are only logged.
base::Status Manager::RestartAll() {
    std::vector<Snap> snaps;
    {
        std::lock_guard lk(procMu_);
        // Taking the snapshots out means a second call finds nothing left to start.
        snaps.swap(allInstSnaps_);
    }
    for (auto& s : snaps) {
        if (auto r = StartRole(s.role, s.port, s.model, s.params); !r)
            log::Error().Err(r.error()).Str("role", s.role).Msg("backend: failed to restart role after binary update");
    }
    return base::Ok();
}

// StartRole takes procMu_, so the engines are copied first and restarted after the lock is
// released. While a hold is on, the request is only deferred and the engine keeps running with its
// old settings.
void Manager::RestartRunning() {
    std::vector<Snap> snaps;
    {
        std::lock_guard lk(procMu_);
        for (auto& [role, inst] : instances_) snaps.push_back(Snap{role, inst.port, inst.model, inst.params});
    }
    for (auto& s : snaps) {
        if (auto r = StartRole(s.role, s.port, s.model, s.params); !r)
            log::Error().Err(r.error()).Str("role", s.role).Msg("backend: failed to restart role on the lent GPUs");
    }
}

// The entry exists as soon as the process has been forked, so a URL does not mean that the engine
// already answers requests.
std::optional<std::string> Manager::URLForRole(const std::string& role) const {
    std::lock_guard lk(procMu_);
    auto it = instances_.find(role);
    if (it == instances_.end()) return std::nullopt;
    return "http://127.0.0.1:" + it->second.port;
}

std::map<std::string, RoleHealth> Manager::Health() const {
    std::lock_guard lk(procMu_);
    std::map<std::string, RoleHealth> out;
    for (const auto& [role, hist] : history_) {
        // A mere start or stop creates a history entry, so roles that never crashed have to be
        // filtered out.
        if (hist.crashes == 0) continue;
        out[role] = RoleHealth{hist.crashes, hist.restarts, hist.lastCrashLine, hist.restartPending, hist.gaveUp.has_value()};
    }
    return out;
}

std::vector<LLMInstance> Manager::RunningInstances() const {
    std::lock_guard lk(procMu_);
    std::vector<LLMInstance> out;
    for (auto& [role, inst] : instances_) {
        LLMInstance v;
        v.Role = role;
        v.Port = inst.port;
        v.Model = base::Base(inst.model);
        struct stat st {};
        // Counts whole units of 1048576 bytes, rounded down: 5000000000 bytes gives 4768, and a
        // file below one unit gives 0.
        if (::stat(inst.model.c_str(), &st) == 0) v.ModelSizeMB = static_cast<int64_t>(st.st_size) / 1048576;
        v.PID = inst.proc ? inst.proc->pid : 0;
        v.StartedAt = inst.startedAt;
        out.push_back(std::move(v));
    }
    return out;
}

bool Manager::IsRunning() const {
    std::lock_guard lk(procMu_);
    return !instances_.empty();
}

// Kills processes running the engine binary that this manager does not own. Locks are taken in the
// order procMu_, liveMu_, then the process's own mu.
void Manager::killOrphansLocked() {
    std::vector<pid_t> owned;
    for (auto& [_, inst] : instances_) owned.push_back(inst.proc->pid);
    // Engines this manager has just asked to stop are still its own: they get
    // their grace period, not the orphan treatment.
    {
        std::lock_guard g(liveMu_);
        for (auto& w : live_) {
            auto p = w.lock();
            if (!p) continue;
            std::lock_guard pl(p->mu);
            // Once a process is reaped the kernel may give its pid to another one, so only
            // unreaped records count as owned.
            if (!p->reaped) owned.push_back(p->pid);
        }
    }
    for (pid_t pid : FindOrphanPIDs(binaryPath_, opts_.procRoot)) {
        if (std::find(owned.begin(), owned.end(), pid) != owned.end()) continue;
        log::Warn().Int("pid", pid).Str("binary", binaryPath_).Msg(
            "found orphaned llama-server from previous session — killing");
        ::kill(pid, SIGKILL);
    }
}

// Best effort: an absent or failed sidecar is logged and the engine is started anyway.
void Manager::ensureSidecars(const std::string& modelDir, const std::vector<Sidecar>& sidecars) {
    for (const auto& sc : sidecars) {
        if (sc.Filename.empty()) continue;
        std::string path = base::Join(modelDir, sc.Filename);
        struct stat st {};
        // An empty file counts as absent and is fetched again.
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) continue;
        if (sc.DownloadURL.empty()) {
            log::Warn().Str("filename", sc.Filename).Msg(
                "backend: sidecar absent and no download_url — engine may fail to load it");
            continue;
        }
        log::Info().Str("filename", sc.Filename).Str("url", base::RedactURL(sc.DownloadURL)).Msg("backend: downloading model sidecar");
        auto st2 = [&]() -> base::Status {
            // Written beside the target so that the rename stays on one file system and replaces
            // the name in one step; a partial download never appears under the final name.
            std::string tmp = path + ".tmp";
            int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) return base::Fail("open " + tmp + ": " + base::ErrnoText(errno));
            int status = 0;
            bool writeFailed = false;
            httpc::Request r;
            r.url = sc.DownloadURL;
            r.bufferSize = 1 << 20;
            // Tied to the manager's life, so the destructor can break off a long download that
            // runs under procMu_.
            r.ctx = life_;
            r.onStatus = [&](int s) { status = s; };
            r.onData = [&](std::string_view data) {
                // Returning false stops the transfer, which keeps the body of an error response
                // out of the file.
                if (status < 200 || status > 299) return false;
                while (!data.empty()) {
                    ssize_t n = ::write(fd, data.data(), data.size());
                    if (n < 0 && errno == EINTR) continue;
                    // A result of 0 counts as a failure too; retrying it could loop forever. A
                    // short write just continues with the rest of the data.
                    if (n <= 0) {
                        writeFailed = true;
                        return false;
                    }
                    data.remove_prefix(static_cast<size_t>(n));
                }
                return true;
            };
            auto resp = httpc::Do(r);
            // Closed before any check, since close can report a write error that surfaced late,
            // and the file must not be renamed then.
            bool closed = ::close(fd) == 0;
            // Tested before the transfer result, because refusing the body may also make the
            // transfer fail and the HTTP status is the more telling error.
            if (status != 0 && (status < 200 || status > 299)) {
                ::unlink(tmp.c_str());
                return base::Fail("sidecar download " + sc.DownloadURL + ": HTTP " + std::to_string(status));
            }
            if (!resp || writeFailed || !closed) {
                ::unlink(tmp.c_str());
                // After a failed write the transfer error only reflects the callback's own
                // refusal, so the write failure is reported instead.
                if (!resp && !writeFailed) return base::Fail(resp.error());
                return base::Fail("write " + tmp + ": failed");
            }
            if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail("rename " + tmp + ": " + base::ErrnoText(errno));
            return base::Ok();
        }();
        if (!st2) {
            log::Warn().Err(st2.error()).Str("filename", sc.Filename).Msg(
                "backend: sidecar download failed — engine may fail to load it");
        } else {
            log::Info().Str("filename", sc.Filename).Msg("backend: sidecar ready");
        }
    }
}

}  // namespace morvalin::backend
