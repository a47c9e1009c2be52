/*
 * Starts the program anew and brings a fresh connection in step with the manager. An update
 * replaces the process image in place and falls back to spawning a separate process when exec
 * fails; the nightly restart only marks a clean exit and calls the exit function it was given. The
 * manager sync waits for the first connection, then repeats its round until one succeeds or the
 * context ends. The remaining helpers are pure calculations of the VRAM to plan with and of engine
 * ports.
 */
#include "app/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <random>

#include "base/exec.h"
#include "base/files.h"
#include "log/logfile.h"
#include "log/logger.h"

extern char** environ;

namespace morvalin::app {

namespace {

// The pointers lead into the strings of args, so args must stay alive and unchanged until the
// spawn or exec call. The closing null is how both calls find the end of the list.
std::vector<char*> cArgv(std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// The link selfExe wins over argv0, which serves only when the link can't be read. If realpath
// fails, the unresolved path is returned.
std::string execPath(const std::string& argv0, const std::string& selfExe) {
    std::string path = argv0;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(selfExe.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        path.assign(buf, static_cast<size_t>(n));
        // After the executable was replaced on disk the kernel marks the old
        // inode's name; the path itself still names the new file.
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    }
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        path = resolved;
        ::free(resolved);
    }
    return path;
}

// args leaves out the program name; path is put in front as argv[0]. Ok means that the process was
// spawned, not that it came up well, as nothing waits for it.
base::Status relaunch(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    auto argv = cArgv(all);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // None of this process's sockets (the manager connection, the dashboard
    // listener) may live on in the new one.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The new instance starts clean: its own session, no signals blocked or
    // ignored on the way in.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default signals set above take effect only through their flags here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return base::Fail("fork/exec " + path + ": " + base::ErrnoText(rc));
    return base::Ok();
}

// Never returns: either exec replaces the image or quick_exit ends the process. Unlike in
// relaunch, argv includes the program name, so the fallback skips its first element; filling an
// empty list with path keeps that skip valid.
void restartForUpdate(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<std::string> all = argv;
    if (all.empty()) all.push_back(path);
    auto cargv = cArgv(all);
    // The signal watch blocks SIGINT and SIGTERM; the new image must not
    // inherit that mask on the exec'ing thread.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &empty, &old);
    base::CloseOnExecAll();
    ::execve(path.c_str(), cargv.data(), environ);
    // Saved at once, before a later call can overwrite errno.
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    log::Error().Err(base::Error(base::ErrnoText(err))).Msg("binary update: exec failed, falling back to relaunch");
    (void)relaunch(path, std::vector<std::string>(all.begin() + 1, all.end()));
    std::quick_exit(0);
}

bool isNightlyRestartMinute(base::TimePoint t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm local{};
    if (!::localtime_r(&secs, &local)) return false;
    return local.tm_hour == 3 && local.tm_min == 0;
}

// A check must land within the minute from 03:00 local time, so an interval above 60 s can miss a
// night. While work is in progress the check is repeated, and once 03:01 comes the restart waits
// for the next night.
void scheduledRestart(const base::Context& ctx, const std::string& dataDir, std::function<bool()> isProcessing,
                      NightlyRestartOptions opts) {
    while (ctx.SleepFor(opts.interval)) {
        if (!isNightlyRestartMinute(opts.now()) || isProcessing()) continue;
        log::Info().Msg("scheduled nightly restart — log file will be reset");
        // Comes before the exit call, which may not return.
        log::markCleanExit(dataDir);
        opts.exit(0);
        return;
    }
}

namespace {

std::chrono::nanoseconds uniformJitter(std::chrono::nanoseconds max) {
    // With a max of 0 the distribution's upper bound would be -1, below its lower one, which is
    // undefined.
    if (max.count() <= 0) return std::chrono::nanoseconds(0);
    thread_local std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
    return std::chrono::nanoseconds(dist(rng));
}

// syncAttempt runs one round; true when neither sync failed.
bool syncAttempt(const ManagerSync& deps, state::State& st) {
    // A failed consent sync does not hold back the preferences, and branding is fetched in every
    // round. Without consent both syncs are skipped and the round counts as a success, so the
    // caller does not retry.
    bool ok = true;
    if (deps.isAccepted()) {
        if (auto r = deps.syncConsent(); !r) {
            ok = false;
            log::Warn().Err(r.error()).Msg("consent sync failed");
            deps.report(r.error());
            st.SetErrored("consent sync failed: " + r.error().message);
        }
        if (auto r = deps.syncPreferences(); !r) {
            ok = false;
            log::Warn().Err(r.error()).Msg("config sync failed");
            deps.report(r.error());
            st.SetErrored("config sync failed: " + r.error().message);
        }
    }
    deps.fetchBranding();
    return ok;
}

}  // namespace

void syncWithManager(const base::Context& ctx, const connection::OneShot& connected, const ManagerSync& deps,
                     state::State& st, SyncSchedule sched) {
    if (!connected.Wait(ctx)) return;
    log::Info().Msg("WebSocket connected — starting manager sync");
    auto jitter = sched.jitter ? sched.jitter : uniformJitter;
    for (int failures = 1;; ++failures) {
        if (syncAttempt(deps, st)) break;
        std::chrono::nanoseconds wait = sched.quickWait;
        // With quickAttempts at 3, failures 1 to 3 wait quickWait, and from the fourth on the wait
        // is slowWait plus a fresh jitter, which spreads out workers that failed together.
        if (failures > sched.quickAttempts) {
            wait = sched.slowWait + jitter(sched.maxJitter);
            log::Debug().Dur("retry_in", wait).Msg("manager sync retry scheduled");
        }
        if (!sched.sleep(ctx, wait)) return;
    }
    // Reached only after a round without failures, so an error set by an earlier round stays
    // visible until then.
    st.ClearErrored();
    deps.startBrandingRefresh();
}

// A budget below 1 means none is set, and the amount is derived from the hardware and the reserve.
// A set budget is capped at the VRAM present: 16000 on an 8192 MB machine gives 8192. With a VRAM
// of 0 there is nothing to cap by and the budget stands.
int64_t effectiveSchedVRAMMB(int64_t budgetMB, const hw::Info& inventory, int64_t reservePct) {
    if (budgetMB < 1) return hw::SchedulableVRAMMB(inventory.VRAMMB, inventory.RAMMB, reservePct);
    if (inventory.VRAMMB > 0 && inventory.VRAMMB < budgetMB) return inventory.VRAMMB;
    return budgetMB;
}

std::string llamaPortFrom(const std::string& url) {
    constexpr const char* kDefault = "9877";
    auto u = boost::urls::parse_uri(url);
    if (!u || u->port().empty()) return kDefault;
    return std::string(u->port());
}

// Offsets keep the roles' engines on separate ports: base "9877" gives "9878" for inference and
// "9879" for ingestion. Another role, or a base that is not wholly a number or overflows, gets
// base back unchanged. The plus sign is dropped first because from_chars rejects it.
std::string portForRole(const std::string& role, const std::string& base) {
    std::string_view digits = base;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return base;
    if (role == "inference") return std::to_string(n + 1);
    if (role == "ingestion") return std::to_string(n + 2);
    return base;
}

}  // namespace morvalin::app
