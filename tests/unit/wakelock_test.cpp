/*
 * Runs the sleep lock against a shell script that takes the place of systemd-inhibit, and judges
 * it by the log lines, the recorded arguments and the life of the child process. Each test passes
 * the path of its own script to the lock, then reads the child's pid from the "prevented" log
 * line. Acquire and Release are expected to be idempotent: a second call in a row starts or stops
 * nothing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "log/logger.h"
#include "wakelock/wakelock.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;

namespace {

using morvalin::testing::LogCapture;
using morvalin::testing::TempDir;

const char* kPrevented = "wakelock: system sleep prevented via systemd-inhibit";
const char* kAllowed = "wakelock: system sleep allowed (systemd-inhibit stopped)";

// fakeInhibitor writes a systemd-inhibit stand-in that records its arguments,
// one per line, and then runs body.
std::string fakeInhibitor(const TempDir& dir, const std::string& body) {
    std::string path = dir / "systemd-inhibit";
    // The arguments are written to argv.tmp and then renamed, so a test that waits for argv to
    // exist never reads a half-written list.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "argv.tmp") + "'\nmv '" + (dir / "argv.tmp") +
                         "' '" + (dir / "argv") + "'\n" + body + "\n";
    EXPECT_TRUE(base::WriteFile(path, script, 0755));
    return path;
}

// Signal 0 only checks that the process exists. A zombie still counts as alive, so waiting for
// false also waits until the child has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(WakelockTest, AcquireHoldsOneInhibitorUntilRelease) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(fakeInhibitor(dir, "exec /bin/sleep 1000"));
    lock.Acquire();
    lock.Acquire();
    auto started = logs.cap->LinesWith(kPrevented);
    ASSERT_EQ(started.size(), 1u);
    pid_t pid = started[0]["pid"].get<pid_t>();

    while (!base::Exists(dir / "argv")) std::this_thread::yield();
    EXPECT_EQ(*base::ReadFile(dir / "argv"),
              "--what=sleep\n--who=morvalin-client\n--why=processing work units\n--mode=block\nsleep\ninfinity\n");
    EXPECT_TRUE(alive(pid));

    lock.Release();
    EXPECT_EQ(logs.cap->LinesWith(kAllowed).size(), 1u);
    while (alive(pid)) std::this_thread::yield();  // killed and reaped

    lock.Release();
    EXPECT_EQ(logs.cap->LinesWith(kAllowed).size(), 1u);
    lock.Acquire();
    EXPECT_EQ(logs.cap->LinesWith(kPrevented).size(), 2u);
    lock.Release();
}

TEST(WakelockTest, ExitedInhibitorStaysHeldUntilRelease) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(fakeInhibitor(dir, "exit 0"));
    lock.Acquire();
    pid_t pid = logs.cap->LinesWith(kPrevented).at(0)["pid"].get<pid_t>();
    while (alive(pid)) std::this_thread::yield();
    // The inhibitor is already gone, but the lock still counts as held, so no second one is
    // started.
    lock.Acquire();
    EXPECT_EQ(logs.cap->LinesWith(kPrevented).size(), 1u);
    lock.Release();
    EXPECT_EQ(logs.cap->LinesWith(kAllowed).size(), 1u);
}

TEST(WakelockTest, MissingInhibitorOnlyWarns) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(dir / "systemd-inhibit");
    lock.Release();
    EXPECT_TRUE(logs.cap->Lines().empty());
    lock.Acquire();
    // A failed start leaves the lock not held, so each Acquire tries again and warns again, and
    // Release has nothing to log.
    lock.Acquire();
    auto warnings = logs.cap->LinesWith("wakelock: systemd-inhibit unavailable — system sleep not prevented");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["level"], "warn");
    EXPECT_NE(warnings[0].value("error", ""), "");
    lock.Release();
    EXPECT_TRUE(logs.cap->LinesWith(kAllowed).empty());
}

}  // namespace
