/*
 * Starts an inhibitor process on Acquire and kills it on Release, with mu_ serialising the two. A
 * detached thread per process waits for its exit and reaps it, so Release returns without waiting.
 * Thread and Lock share the Child record, which lives until both let go.
 */
#include "wakelock/wakelock.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/files.h"
#include "log/logger.h"
#include "base/thread_annotations.h"


namespace morvalin::wakelock {

// Child is a started inhibitor. Its reaper marks it exited under mu before
// reaping it, so Release never signals a process id that was reused.
struct Lock::Child {
    pid_t pid = 0;
    std::mutex mu;
    bool exited GUARDED_BY(mu) = false;
};

namespace {

base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    // By convention argv[0] is the program itself, so the flags start at argv[1].
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::Spawn(program, argv);
}

}  // namespace

Lock::Lock(std::string program) : program_(std::move(program)) {}

void Lock::Acquire() {
    std::lock_guard lk(mu_);
    if (held_) return;
    auto pid = spawn(program_, {"--what=sleep", "--who=morvalin-client", "--why=processing work units",
                                "--mode=block", "sleep", "infinity"});
    // held_ stays empty here, so a later Acquire tries again.
    if (!pid) {
        log::Warn().Err(pid.error()).Msg("wakelock: systemd-inhibit unavailable — system sleep not prevented");
        return;
    }
    auto child = std::make_shared<Child>();
    child->pid = *pid;
    held_ = child;
    // Captures child, not this, so the thread may outlive the Lock.
    std::thread([child] {
        siginfo_t info{};
        // WNOWAIT leaves the exited process a zombie, which keeps its pid reserved until waitpid
        // below.
        while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard g(child->mu);
        child->exited = true;
        int status = 0;
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    log::Info().Int("pid", *pid).Msg("wakelock: system sleep prevented via systemd-inhibit");
}

void Lock::Release() {
    std::lock_guard lk(mu_);
    if (!held_) return;
    {
        std::lock_guard g(held_->mu);
        // Holding the child's mu across check and kill keeps the reaper from waitpid in between.
        if (!held_->exited) ::kill(held_->pid, SIGKILL);
    }
    held_.reset();
    log::Info().Msg("wakelock: system sleep allowed (systemd-inhibit stopped)");
}

}  // namespace morvalin::wakelock
