// What the manager does when an engine exits without being asked to: it
// records the crash with the role, tells the owner and the error reporter,
// and starts the engine again after a growing wait, or gives up on a
// command line that keeps failing at start.
#include <sys/wait.h>

#include "backend/manager.h"
#include "backend/manager_internal.h"
#include "base/files.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace morvalin::backend {

void Manager::watchProcess(std::string role, std::shared_ptr<Proc> p, base::Context ctx) {
    reapExit(*p);
    auto crash = recordCrash(role, p);
    if (!crash) return;  // stopped or replaced on purpose
    if (reportCrash(role, *p, *crash)) return;
    restartLoop(role, crash->snap, crash->generation, crash->delay, ctx);
}

// reapExit waits without reaping, then reaps under the process lock so that
// no stop signal can reach a reused pid.
void Manager::reapExit(Proc& p) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lk(p.mu);
        int status = 0;
        while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        p.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        p.reaped = true;
    }
    p.cv.notify_all();
}

// recordCrash takes the role's engine out of the running ones and moves its
// start history on; nothing when the engine was no longer the role's.
std::optional<Manager::Crash> Manager::recordCrash(const std::string& role, const std::shared_ptr<Proc>& p) {
    const std::string logPath = base::Join(backendDir_, "llama-server-" + role + ".log");
    Crash c;
    c.snap.role = role;
    std::lock_guard lk(procMu_);
    auto it = instances_.find(role);
    if (it == instances_.end() || it->second.proc != p) return std::nullopt;
    c.snap.port = it->second.port;
    c.snap.model = it->second.model;
    c.snap.params = it->second.params;
    auto uptime = std::chrono::system_clock::now() - it->second.startedAt;
    instances_.erase(it);

    // The back-off lives with the role, not with one watcher: an engine
    // that dies right after every start waits longer each time, and only
    // one that ran for a while starts again from the shortest wait.
    c.tail = ReadFileTail(logPath, kCrashTailLines);
    c.errorLine = EngineErrorLine(c.tail);
    auto& hist = history_[role];
    if (uptime >= opts_.stableAfter || hist.nextDelay.count() == 0) hist.nextDelay = opts_.restartInitial;
    if (uptime < opts_.failedStartWindow)
        ++hist.failedStarts;
    else
        hist.failedStarts = 0;
    c.failedStarts = hist.failedStarts;
    c.delay = hist.nextDelay;
    hist.nextDelay = std::min(hist.nextDelay * 2, opts_.restartMax);
    hist.errorLine = c.errorLine;
    ++hist.crashes;
    hist.lastCrashLine = c.errorLine;
    c.gaveUp = hist.failedStarts >= opts_.maxFailedStarts;
    if (c.gaveUp) {
        hist.gaveUp = c.snap;
        hist.restartPending = false;
    } else {
        hist.restartPending = true;
    }
    c.generation = generation_[role];
    return c;
}

// reportCrash logs the crash and reports it; true when the role's command
// line is given up on (nothing restarts it).
bool Manager::reportCrash(const std::string& role, const Proc& p, const Crash& c) {
    log::Error().Str("role", role).Int("pid", p.pid).Int("exit_code", p.exitCode).Str("error_line", c.errorLine).Msg(
        "llama-server exited unexpectedly — restarting");
    metrics::Default().EngineCrashed(role);
    ErrorReporter* reporter;
    std::function<void(const std::string&, const std::string&)> onGaveUp;
    {
        std::lock_guard g(wiringMu_);
        reporter = reporter_;
        onGaveUp = onRoleGaveUp_;
    }
    std::string code = std::to_string(p.exitCode);
    if (reporter) {
        if (c.tail.empty())
            reporter->ReportMessage("llama-server [" + role + "] crashed (exit " + code + ") — no output captured");
        else
            reporter->ReportMessage("llama-server [" + role + "] crashed (exit " + code + "):\n" + c.tail);
    }
    if (!c.gaveUp) return false;
    log::Error().Str("role", role).Int("failed_starts", c.failedStarts).Str("error_line", c.errorLine).Msg(
        "llama-server keeps failing at start — giving up on this command line until the next sync or engine update");
    if (reporter)
        reporter->ReportMessage("llama-server [" + role + "] failed to start " + std::to_string(c.failedStarts) +
                                " times in a row — giving up until the next sync or engine update: " +
                                (c.errorLine.empty() ? "no output captured" : c.errorLine));
    if (onGaveUp) onGaveUp(role, c.errorLine);
    return true;
}

void Manager::restartLoop(const std::string& role, const Snap& snap, uint64_t generation,
                          std::chrono::milliseconds d, const base::Context& ctx) {
    // Sleep on both the run context and the manager's own life.
    auto [waitCtx, cancel] = base::WithCancel(ctx);
    uint64_t h = life_.OnDone(cancel);
    auto release = [&] {
        std::lock_guard lk(procMu_);
        if (generation_[role] == generation) history_[role].restartPending = false;
    };
    for (;;) {
        if (!waitCtx.SleepFor(d)) {
            log::Info().Str("role", role).Msg("llama-server restart loop exiting — binary shutting down");
            release();
            break;
        }
        if (!snap.model.empty() && !base::Exists(snap.model)) {
            std::string name = base::Base(snap.model);
            log::Error().Str("role", role).Str("model", name).Msg(
                "model file missing — aborting restart loop; reconnect will trigger model re-download");
            release();
            ErrorReporter* reporter;
            std::function<void(const std::string&)> onAborted;
            {
                std::lock_guard g(wiringMu_);
                reporter = reporter_;
                onAborted = onRoleCrashAborted_;
            }
            if (reporter)
                reporter->ReportMessage("llama-server [" + role + "]: model file missing (" + name +
                                        "), restart loop aborted");
            if (onAborted) onAborted(role);
            break;
        }
        if (opts_.beforeCrashRestart) opts_.beforeCrashRestart(role);
        base::Result<std::string> started = base::Fail("");
        {
            std::lock_guard lk(procMu_);
            // Someone else started, stopped or paused the role meanwhile:
            // theirs is the newer word, and this restart is dropped.
            if (generation_[role] != generation) {
                log::Info().Str("role", role).Msg("llama-server restart superseded — role was started or stopped meanwhile");
                break;
            }
            // While engines are held the start is only recorded; the end of
            // the hold starts it, so this watcher's work is done either way.
            const bool held = !holds_.empty();
            started = startRoleLocked(role, snap.port, snap.model, snap.params);
            if (started) {
                metrics::Default().EngineRestarted(role);
                ++history_[role].restarts;
            }
            if (started || held) break;
            generation = generation_[role];
            history_[role].restartPending = true;
        }
        d = std::min(d * 2, opts_.restartMax);
        log::Error().Str("role", role).Err(started.error()).Dur("retry_in", d).Msg("llama-server restart failed — retrying");
    }
    life_.RemoveOnDone(h);
    cancel();
}

}  // namespace morvalin::backend
