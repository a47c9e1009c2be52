// Restart helpers: port arithmetic, the VRAM budget, the settings sync's
// retry schedule with a recording sleep, the 03:00 restart with a scripted
// clock, and relaunch/exec with real processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/restart.h"
#include "base/files.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "support/captured_log.h"

namespace morvalin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LogCapture;

// Owns a fresh directory for one test and deletes it with everything in it when the test's scope
// ends, even when an ASSERT returns early. It is meant as a local: a copy would share the path and
// remove the directory at its own end.
struct TempDir {
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a string literal.
        char tmpl[] = "/tmp/restart_test.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// A URL without a port, a text that is no URL and an empty string give 9877. The bracketed IPv6
// case shows that the colons inside the address are not taken for the port separator.
TEST(RestartPorts, EnginePortPerRole) {
    EXPECT_EQ(llamaPortFrom("http://localhost:9000"), "9000");
    EXPECT_EQ(llamaPortFrom("http://localhost:9877"), "9877");
    EXPECT_EQ(llamaPortFrom("http://localhost"), "9877");
    EXPECT_EQ(llamaPortFrom("http://[::1]:8123/v1"), "8123");
    EXPECT_EQ(llamaPortFrom("not a url"), "9877");
    EXPECT_EQ(llamaPortFrom(""), "9877");

    struct Case {
        std::string role, base, want;
    };
    // Inference gets base + 1 and ingestion base + 2 (9000 gives 9001 and 9002); other roles,
    // unknown ones included, keep the base. A base that is not entirely a number comes back
    // unchanged: "90a" must not be read as 90 and become 92.
    const Case cases[] = {
        {"inference", "9000", "9001"}, {"ingestion", "9000", "9002"}, {"embedding", "9000", "9000"},
        {"tester", "9000", "9000"},    {"other", "9000", "9000"},     {"inference", "9877", "9878"},
        {"ingestion", "9877", "9879"}, {"inference", "abc", "abc"},   {"ingestion", "90a", "90a"},
        {"inference", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(portForRole(c.role, c.base), c.want) << c.role << " " << c.base;
}

TEST(RestartVRAM, BudgetCapsSchedulableVRAM) {
    hw::Info gpu6000;
    gpu6000.VRAMMB = 6000;
    gpu6000.RAMMB = 32000;
    hw::Info unknown;
    unknown.RAMMB = 32000;
    hw::Info unified;
    unified.VRAMMB = 32000;
    unified.RAMMB = 32000;
    EXPECT_EQ(effectiveSchedVRAMMB(8000, gpu6000, 50), 6000);
    EXPECT_EQ(effectiveSchedVRAMMB(4000, gpu6000, 50), 4000);
    EXPECT_EQ(effectiveSchedVRAMMB(4000, unknown, 50), 4000);
    EXPECT_EQ(effectiveSchedVRAMMB(0, gpu6000, 50), 6000);
    EXPECT_EQ(effectiveSchedVRAMMB(-5, unified, 50), 16000);
    EXPECT_EQ(effectiveSchedVRAMMB(6000, gpu6000, 50), 6000);
    // Without a budget the configured share of a unified memory is kept
    // back; an owner's budget is taken as it is.
    EXPECT_EQ(effectiveSchedVRAMMB(0, unified, 25), 24000);
    EXPECT_EQ(effectiveSchedVRAMMB(4000, unified, 25), 4000);
}

// SyncHarness counts every call of the sync's collaborators and records the
// waits it asks for instead of sleeping.
struct SyncHarness {
    // The callbacks capture this, so a harness must stay where it was built and not be copied or
    // moved.
    SyncHarness() {
        deps.isAccepted = [this] { return accepted; };
        deps.syncConsent = [this]() -> base::Status {
            ++consentCalls;
            // The counter goes up before the comparison, so failures are numbered from 1: with
            // consentFailures = 5, calls 1 to 5 fail with "boom 1" to "boom 5" and call 6
            // succeeds.
            if (consentCalls <= consentFailures) return base::Fail("boom " + std::to_string(consentCalls));
            return base::Ok();
        };
        deps.syncPreferences = [this]() -> base::Status {
            ++prefCalls;
            if (prefCalls <= prefFailures) return base::Fail("503 from manager");
            return base::Ok();
        };
        deps.fetchBranding = [this] { ++brandingFetches; };
        deps.startBrandingRefresh = [this] { ++refreshStarts; };
        deps.report = [this](const base::Error& e) { reports.push_back(e.message); };
        // A fixed 7 s replaces the random part, which makes the slow wait exactly 30 + 7 = 37 s.
        // The check inside pins the upper bound that the sync passes in.
        sched.jitter = [](std::chrono::nanoseconds max) {
            EXPECT_EQ(max, 60s);
            return 7s;
        };
        // Besides the duration this stores the errored state as it is during the wait, which could
        // not be seen after a run that ends in success. The result says whether the wait ran its
        // course; the size is taken after the push, so allowedWaits = 1 lets the first wait finish
        // and cuts the second.
        sched.sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
            waits.push_back(d);
            erroredDuringWaits.push_back(st.Errored());
            return waits.size() <= allowedWaits;
        };
        // The sync waits for this signal before its first attempt. Firing it here lets Run go
        // straight through on the test's own thread.
        connected.Fire();
    }
    void Run(const base::Context& ctx = base::Context::Background()) {
        syncWithManager(ctx, connected, deps, st, sched);
    }

    bool accepted = true;
    int consentFailures = 0, prefFailures = 0;
    int consentCalls = 0, prefCalls = 0, brandingFetches = 0, refreshStarts = 0;
    size_t allowedWaits = 100;
    std::vector<std::string> reports;
    std::vector<std::chrono::nanoseconds> waits;
    std::vector<std::pair<bool, std::string>> erroredDuringWaits;
    connection::OneShot connected;
    ManagerSync deps;
    SyncSchedule sched;
    state::State st{"fp", "m", "q"};
};

// Five failures and one success make six attempts with five waits between them. Each attempt runs
// consent, preferences and branding, so all three counters end at 6.
TEST(RestartSync, ConsentFailingFourTimesKeepsErroredThenRetriesSlowlyUntilSuccess) {
    LogCapture logs;
    SyncHarness h;
    h.consentFailures = 5;
    h.Run();
    // Three quick retries 5 s apart, then 30 s plus the random part.
    std::vector<std::chrono::nanoseconds> want = {5s, 5s, 5s, 37s, 37s};
    EXPECT_EQ(h.waits, want);
    ASSERT_EQ(h.erroredDuringWaits.size(), 5u);
    // Index 3 is the fourth wait, the first slow one. The state must still carry the latest
    // failure, "boom 4", at that point.
    EXPECT_EQ(h.erroredDuringWaits[3], std::make_pair(true, std::string("consent sync failed: boom 4")));
    EXPECT_EQ(h.consentCalls, 6);
    EXPECT_EQ(h.prefCalls, 6);  // preferences sync on even when consent failed
    EXPECT_EQ(h.brandingFetches, 6);
    EXPECT_EQ(h.reports.size(), 5u);
    EXPECT_EQ(h.reports.back(), "boom 5");
    // Success clears the mark and starts the refresh once.
    EXPECT_FALSE(h.st.Errored().first);
    EXPECT_EQ(h.refreshStarts, 1);
    auto retries = logs.cap->With("manager sync retry scheduled");
    // Just the two slow waits log this line; the three quick retries don't. The field is in
    // milliseconds, so 37 s appears as 37000.
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].level, log::Level::Debug);
    EXPECT_EQ(retries[0].fields.at("retry_in"), 37000);
    EXPECT_EQ(logs.cap->With("consent sync failed").size(), 5u);
    EXPECT_EQ(logs.cap->With("WebSocket connected — starting manager sync").size(), 1u);
}

TEST(RestartSync, PreferencesFailureMarksErrored) {
    SyncHarness h;
    h.prefFailures = 1;
    h.Run();
    ASSERT_EQ(h.erroredDuringWaits.size(), 1u);
    // The state text has a prefix naming the failed step, while the report below receives the bare
    // error message.
    EXPECT_EQ(h.erroredDuringWaits[0], std::make_pair(true, std::string("config sync failed: 503 from manager")));
    EXPECT_EQ(h.reports, std::vector<std::string>{"503 from manager"});
    EXPECT_FALSE(h.st.Errored().first);
    EXPECT_EQ(h.refreshStarts, 1);
}

// Without consent neither sync call is made, yet the attempt counts as a success: branding is
// fetched, the refresh starts and no retry is scheduled.
TEST(RestartSync, WithoutConsentFirstAttemptSucceedsWithoutSyncCalls) {
    SyncHarness h;
    h.accepted = false;
    h.Run();
    EXPECT_EQ(h.consentCalls, 0);
    EXPECT_EQ(h.prefCalls, 0);
    EXPECT_EQ(h.brandingFetches, 1);
    EXPECT_EQ(h.refreshStarts, 1);
    EXPECT_TRUE(h.waits.empty());
}

TEST(RestartSync, RunContextEndsTheTaskBeforeConnectionAndDuringAWait) {
    {
        SyncHarness h;
        // This signal is not fired, so the cancelled context is the one thing that can end the
        // wait for the connection. If the sync ignored it, the test would hang.
        connection::OneShot never;
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        cancel();
        syncWithManager(ctx, never, h.deps, h.st, h.sched);
        EXPECT_EQ(h.brandingFetches, 0);
        EXPECT_EQ(h.refreshStarts, 0);
    }
    {
        SyncHarness h;
        h.consentFailures = 100;
        h.allowedWaits = 1;  // the second wait is cut short by the run context
        h.Run();
        // First attempt, a full wait, second attempt, then a wait that is cut short: two calls,
        // and no third attempt. The errored mark stays because no success cleared it.
        EXPECT_EQ(h.consentCalls, 2);
        EXPECT_EQ(h.refreshStarts, 0);
        EXPECT_TRUE(h.st.Errored().first);
    }
}

// Builds an instant on 1 May 2024 (tm_mon counts from 0) from wall-clock fields in the machine's
// own time zone, so the 03:00 tests hold wherever they run. tm_isdst = -1 lets mktime work out
// whether daylight saving applies.
base::TimePoint localTime(int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(std::mktime(&t)));
}

// Hour and minute decide and seconds don't matter: 03:00:59 still counts, 03:01:00 no longer does.
// 15:00 guards against a 12-hour reading.
TEST(RestartNightly, RestartMinuteIsThreeOClockLocal) {
    EXPECT_TRUE(isNightlyRestartMinute(localTime(3, 0, 0)));
    EXPECT_TRUE(isNightlyRestartMinute(localTime(3, 0, 59)));
    EXPECT_FALSE(isNightlyRestartMinute(localTime(3, 1, 0)));
    EXPECT_FALSE(isNightlyRestartMinute(localTime(2, 59, 59)));
    EXPECT_FALSE(isNightlyRestartMinute(localTime(15, 0, 0)));
}

// runNightly drives scheduledRestart through the given ticks; it returns the
// exit codes asked for. The run ends after the last tick.
std::vector<int> runNightly(const std::string& dir, std::vector<std::pair<base::TimePoint, bool>> ticks) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    size_t i = 0;
    bool processing = false;
    std::vector<int> exits;
    NightlyRestartOptions o;
    o.interval = 1ms;
    // One clock reading stands for one tick and also sets the processing flag for it, so the clock
    // has to be read once per tick and before the idle check. When the script runs out, the
    // context is cancelled and noon is returned, which cannot trigger a restart.
    o.now = [&, cancel = cancel] {
        if (i >= ticks.size()) {
            cancel();
            return localTime(12, 0, 0);
        }
        processing = ticks[i].second;
        return ticks[i++].first;
    };
    // Records the code and returns, unlike a real exit, so the loop gets control back and the test
    // process survives.
    o.exit = [&](int code) { exits.push_back(code); };
    scheduledRestart(ctx, dir, [&] { return processing; }, o);
    return exits;
}

TEST(RestartNightly, RestartsWhenIdleInTheThreeOClockMinuteOnly) {
    LogCapture logs;
    TempDir d;
    const std::string marker = base::Join(d.path, log::kCleanMarkerName);
    // Processing at 03:00 skips that tick; idle later in the minute restarts.
    EXPECT_EQ(runNightly(d.path, {{localTime(2, 59, 30), false}, {localTime(3, 0, 10), true}, {localTime(3, 0, 40), false}}),
              std::vector<int>{0});
    // The marker in the data directory goes with the restart: present after exit code 0 was asked
    // for, absent below where no restart took place.
    EXPECT_TRUE(base::Exists(marker));
    EXPECT_EQ(logs.cap->With("scheduled nightly restart — log file will be reset").size(), 1u);

    TempDir d2;
    // Busy through the whole minute: no restart that night, nor at 03:01.
    EXPECT_TRUE(runNightly(d2.path, {{localTime(3, 0, 0), true}, {localTime(3, 0, 59), true}, {localTime(3, 1, 0), false}})
                    .empty());
    EXPECT_FALSE(base::Exists(base::Join(d2.path, log::kCleanMarkerName)));
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The child can't be waited for once it is detached, so it describes itself in a file: arguments,
// pid, environment, stdin, the state of one descriptor and its stat line.
TEST(RestartRelaunch, StartsADetachedProcessWithArgumentsAndEnvironment) {
    TempDir d;
    const std::string script = base::Join(d.path, "child.sh");
    const std::string out = base::Join(d.path, "out");
    // The script writes to a temporary name and renames it at the end. The file named by out
    // therefore appears complete, and the polling loop below cannot read half of it.
    ASSERT_TRUE(base::WriteFile(script,
                                "#!/bin/sh\n"
                                "{ printf '%s\\n' \"$@\"; echo \"pid=$$\"; echo \"env=$RELAUNCH_TEST_VAR\";\n"
                                "  echo \"stdin=$(readlink /proc/$$/fd/0)\";\n"
                                "  if [ -e /proc/$$/fd/$HELD_FD ]; then echo held=inherited; else echo held=closed; fi;\n"
                                "  cat /proc/$$/stat; } > \"$0.tmp\"\n"
                                "mv \"$0.tmp\" \"" + out + "\"\n",
                                0755));
    // A descriptor of this process that is not close-on-exec, like the
    // manager connection's socket.
    int held[2];
    // pipe() without flags leaves both ends open across exec. HELD_FD tells the script which
    // number to look for, and "held=closed" then shows that relaunch itself kept it from the
    // child.
    ASSERT_EQ(::pipe(held), 0);
    ::setenv("HELD_FD", std::to_string(held[0]).c_str(), 1);
    ::setenv("RELAUNCH_TEST_VAR", "inherited", 1);
    // The space in "/x y" shows that arguments are passed on one by one and not through a shell,
    // which would split it into two.
    ASSERT_TRUE(relaunch(script, {"--data-dir", "/x y", "-v"}));
    ::unsetenv("RELAUNCH_TEST_VAR");
    ::unsetenv("HELD_FD");
    ::close(held[0]);
    ::close(held[1]);
    // Polls for at least 20 s in steps of 1 ms, which leaves a loaded machine time to start the
    // shell.
    for (int i = 0; i < 20000 && !base::Exists(out); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(base::Exists(out));
    std::string text = slurp(out);
    EXPECT_EQ(text.substr(0, text.find("pid=")), "--data-dir\n/x y\n-v\n");
    EXPECT_NE(text.find("env=inherited\n"), std::string::npos);
    EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos);
    EXPECT_NE(text.find("held=closed\n"), std::string::npos) << text;
    // The child leads its own session: field 6 of its stat is its own pid.
    auto pidPos = text.find("pid=") + 4;
    std::string pid = text.substr(pidPos, text.find('\n', pidPos) - pidPos);
    // The command name in stat stands in parentheses and may hold spaces or a ')' itself, so
    // parsing starts after the last one. Skipping ") " leaves state, ppid, pgrp and session,
    // fields 3 to 6.
    std::istringstream stat(text.substr(text.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    stat >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, std::to_string(::getsid(0)));

    // A program that cannot be started has to be reported to the caller as a failure, not lost in
    // the detached child.
    EXPECT_FALSE(relaunch(base::Join(d.path, "missing"), {}));
}

// The running binary's own link comes first, then argv0 with its links resolved, then argv0 as
// given. The second argument replaces the /proc link so that the fallbacks can be reached.
// Expected paths go through canonical as well, since the temporary directory may itself lie behind
// a link.
TEST(RestartExec, ExecPathResolvesLinksAndFallsBackToArgv0) {
    TempDir d;
    EXPECT_EQ(execPath("ignored"), fs::canonical("/proc/self/exe").string());
    const std::string target = base::Join(d.path, "real-binary");
    const std::string link = base::Join(d.path, "link");
    ASSERT_TRUE(base::WriteFile(target, "x", 0755));
    fs::create_symlink(target, link);
    EXPECT_EQ(execPath(link, "/nonexistent/self"), fs::canonical(target).string());
    EXPECT_EQ(execPath("relative-name-that-does-not-exist", "/nonexistent/self"),
              "relative-name-that-does-not-exist");
}

// gtest runs suites whose name ends in DeathTest before the others. The first child's status tells
// the outcomes apart: 7 means the shell took over without the pipe, 8 that it inherited it, 9 that
// the pipe could not be made.
TEST(RestartExecDeathTest, ReplacesTheProcessImageOrRelaunchesAndExits) {
    // In this style gtest starts the test binary anew for each death test instead of just forking,
    // so the child doesn't inherit a process state in which other threads held locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new image's own exit status shows the exec took place.
    // The new image holds none of the old one's descriptors (exit 8 if it does).
    EXPECT_EXIT(
        {
            int held[2];
            if (::pipe(held) != 0) std::_Exit(9);
            restartForUpdate("/bin/sh", {"sh", "-c", "[ -e /proc/$$/fd/" + std::to_string(held[0]) + " ] && exit 8; exit 7"});
        },
        ::testing::ExitedWithCode(7), "");
    // An exec that cannot happen falls back to relaunch and exits with 0.
    EXPECT_EXIT(restartForUpdate("/nonexistent/morvalin-client", {"morvalin-client"}), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace
}  // namespace morvalin::app
