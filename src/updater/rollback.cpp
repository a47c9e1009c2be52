// The rollback monitor: after an update the new program must reach the
// manager in time, or the previous executable is put back and run instead.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/exec.h"
#include "base/files.h"
#include "base/timer.h"
#include "log/logger.h"
#include "updater/updater.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace morvalin::updater {

namespace {

constexpr std::chrono::seconds kDefaultRollbackTimeout{60};

// commit removes the backup: the new program reached the manager.
void commit(const std::string& bak) {
    if (::unlink(bak.c_str()) != 0 && errno != ENOENT) {
        log::Warn()
            .Err(base::Error(base::ErrnoText(errno)))
            .Str("bak", bak)
            .Msg("rollback monitor: failed to remove .bak after successful connect");
        return;
    }
    log::Info().Msg("binary update committed — .bak removed");
}

void rollBack(const RollbackConfig& cfg, const std::string& bak, std::chrono::nanoseconds limit) {
    log::Error().Str("bak", bak).Dur("waited", limit).Msg("binary update did not reconnect — rolling back to previous version");
    auto rollback = cfg.Rollback ? cfg.Rollback : RollbackFunc([](const std::string& exe, const std::string& b) {
        return rollbackToBackup(exe, b);
    });
    if (auto st = rollback(cfg.ExecPath, bak); !st)
        log::Error().Err(st.error()).Msg("rollback failed — manual recovery required");
}

}  // namespace

struct RollbackWatch::State {
    std::mutex mu;
    std::condition_variable cv;
    bool claimed GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;
    base::Timer::Id poll GUARDED_BY(mu) = 0;
    base::Timer::Id deadline GUARDED_BY(mu) = 0;

    // claim makes the caller the one that ends the watch.
    bool claim() {
        std::lock_guard lk(mu);
        return !std::exchange(claimed, true);
    }
    void end() {
        base::Timer& timer = base::Timer::Default();
        base::Timer::Id p, d;
        {
            std::lock_guard lk(mu);
            p = poll;
            d = deadline;
        }
        timer.Cancel(p);
        timer.Cancel(d);
        std::lock_guard lk(mu);
        ended = true;
        cv.notify_all();
    }
};

void RollbackWatch::Wait() const {
    if (!state_) return;
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&]() REQUIRES(state_->mu) { return state_->ended; });
}

RollbackWatch ScheduleRollback(const base::Context& ctx, RollbackConfig config) {
    if (config.ExecPath.empty() || !config.Connected) return {};
    std::string bak = config.ExecPath + ".bak";
    struct stat st {};
    if (::stat(bak.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};  // no update pending
        log::Warn().Err(base::Error(base::ErrnoText(errno))).Str("bak", bak).Msg("rollback monitor: cannot stat .bak file");
        return {};
    }
    std::chrono::nanoseconds limit = config.Timeout > std::chrono::nanoseconds::zero() ? config.Timeout
                                                                                      : kDefaultRollbackTimeout;
    log::Info().Str("bak", bak).Dur("timeout", limit).Msg(
        "rollback timer started — waiting for new binary to reconnect to manager");
    RollbackWatch w;
    w.state_ = std::make_shared<RollbackWatch::State>();
    auto state = w.state_;
    auto cfg = std::make_shared<const RollbackConfig>(std::move(config));
    base::Timer& timer = base::Timer::Default();
    const auto now = base::Timer::Clock::now();
    {
        // The jobs hold the state, and the state names the jobs so that the
        // one that ends the watch drops the other; a job that runs before
        // both are named waits here.
        std::lock_guard lk(state->mu);
        state->poll = timer.Every(now, std::chrono::seconds(1), base::Timer::Run::Quick, [state, cfg, bak] {
            if (!cfg->Connected->Fired() || !state->claim()) return;
            commit(bak);
            state->end();
        });
        state->deadline = timer.At(now + limit, [state, cfg, bak, limit] {
            if (!state->claim()) return;
            if (cfg->Connected->Fired())
                commit(bak);
            else
                rollBack(*cfg, bak, limit);
            state->end();
        });
    }
    ctx.OnDone([state] {
        if (!state->claim()) return;
        // The backup stays: the next start watches again.
        log::Debug().Msg("rollback monitor: shutdown signal received, leaving .bak in place");
        state->end();
    });
    return w;
}

std::vector<std::string> processArgs(const std::string& cmdlineFile) {
    std::ifstream in(cmdlineFile, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

base::Status rollbackToBackup(const std::string& executable, const std::string& backup,
                              const std::string& cmdlineFile) {
    // Read before the swap: nothing of the process changes after it.
    auto args = processArgs(cmdlineFile);
    if (args.empty()) args.push_back(executable);
    if (::rename(backup.c_str(), executable.c_str()) != 0)
        return base::Fail("restore .bak: " + base::ErrnoText(errno));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The signal watch blocks SIGINT and SIGTERM on every task; the restored
    // program must start with them open.
    sigset_t empty, old;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, &old);
    base::CloseOnExecAll();
    ::execve(executable.c_str(), argv.data(), environ);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return base::Fail("re-exec " + executable + ": " + base::ErrnoText(e));
}

}  // namespace morvalin::updater
