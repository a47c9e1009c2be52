#pragma once
// The program's ways of replacing or ending itself (exec after an update,
// detached relaunch, the optional nightly restart), the one-time sync of the
// owner's consent and preferences with the manager after the first
// connection, and the small computations the wiring needs: the schedulable
// VRAM under the owner's budget and the engine port of each role.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "connection/connection.h"
#include "hw/hwinfo.h"
#include "state/state.h"

namespace morvalin::app {

// execPath is the path of the running executable with symbolic links
// resolved; argv0 stands in when the system cannot tell.
std::string execPath(const std::string& argv0, const std::string& selfExe = "/proc/self/exe");

// relaunch starts path with args (program name not included) as the leader
// of a new session, environment inherited, standard streams on /dev/null,
// and does not wait for it.
base::Status relaunch(const std::string& path, const std::vector<std::string>& args);

// restartForUpdate replaces the process image by path with the same argument
// list (argv[0] included) and environment. When that fails it relaunches
// path detached and exits with status 0; it never returns.
[[noreturn]] void restartForUpdate(const std::string& path, const std::vector<std::string>& argv);

// NightlyRestartOptions: the clock and the exit are replaceable for tests.
struct NightlyRestartOptions {
    std::chrono::nanoseconds interval = std::chrono::seconds(60);
    std::function<base::TimePoint()> now = base::Now;
    // Other tasks are still running: leave without static destructors.
    std::function<void(int)> exit = [](int code) { std::quick_exit(code); };
};

// isNightlyRestartMinute: the local time t falls between 03:00:00 and 03:00:59.
bool isNightlyRestartMinute(base::TimePoint t);

// scheduledRestart checks once a minute; at a tick in the 03:00 minute while
// nothing is processing it writes the clean-exit marker and exits with 0.
void scheduledRestart(const base::Context& ctx, const std::string& dataDir, std::function<bool()> isProcessing,
                      NightlyRestartOptions opts = {});

// ManagerSync is what the settings sync needs from consent, preferences,
// branding and the error reporter.
struct ManagerSync {
    std::function<bool()> isAccepted;                  // the owner accepted the data collection terms
    std::function<base::Status()> syncConsent;         // consent manager's SyncWithManager
    std::function<base::Status()> syncPreferences;     // preferences' SyncWithManager
    std::function<void()> fetchBranding;               // branding's FetchFromManager
    std::function<void()> startBrandingRefresh;        // branding's StartPeriodicRefresh
    std::function<void(const base::Error&)> report;    // error reporter's Report
};

struct SyncSchedule {
    int quickAttempts = 3;
    std::chrono::nanoseconds quickWait = std::chrono::seconds(5);
    std::chrono::nanoseconds slowWait = std::chrono::seconds(30);
    std::chrono::nanoseconds maxJitter = std::chrono::seconds(60);
    // sleep waits d; false when ctx ended first.
    std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep =
        [](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
    // jitter is a uniformly random time in [0, max).
    std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter;
};

// syncWithManager waits for the first connection, then syncs consent and
// preferences and fetches the branding until an attempt succeeds: three
// attempts 5 s apart, then every 30 to 90 s. Failures mark the runtime state
// errored; success clears the mark and starts the branding refresh.
void syncWithManager(const base::Context& ctx, const connection::OneShot& connected, const ManagerSync& deps,
                     state::State& st, SyncSchedule sched = {});

// effectiveSchedVRAMMB is the VRAM the engines may plan with under the
// owner's budget (below 1: no budget, and the share reservePct of a unified
// memory is kept back).
int64_t effectiveSchedVRAMMB(int64_t budgetMB, const hw::Info& inventory, int64_t reservePct);

// llamaPortFrom is the explicit port of the engine URL, else "9877".
std::string llamaPortFrom(const std::string& url);

// portForRole is the engine port of role: inference base+1, ingestion
// base+2, every other role the base; a base that is not a decimal integer
// is returned unchanged.
std::string portForRole(const std::string& role, const std::string& base);

}  // namespace morvalin::app
