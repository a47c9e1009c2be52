/*
 * Checks that wakelock::Lock keeps one systemd-inhibit process per hold, using a shell script in
 * its place. The script records its arguments and then sleeps or exits, as the test asks. The
 * tests read state changes and the child's pid from the captured log, then probe that pid to see
 * whether the process still exists. LogCapture has to be set up before the first Acquire, or the
 * pid is lost.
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
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;

namespace {

using morvalin::testing::TempDir;

class LogCapture {
public:
    LogCapture() {
        log::SetGlobalLevel(log::Level::Debug);
        log::SetOutputs({std::make_shared<log::LineOutput>([this](std::string_view l) {
            std::lock_guard lk(mu_);
            lines_.push_back(log::Json::parse(l));
        })});
    }
    // The output's callback holds a pointer to this object, so it is removed before the members
    // go.
    ~LogCapture() { log::SetOutputs({}); }
    std::vector<log::Json> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Reading with a default lets lines without a message pass as no match instead of throwing.
    std::vector<log::Json> With(const std::string& message) {
        std::vector<log::Json> out;
        for (auto& l : Lines())
            if (l.value("message", "") == message) out.push_back(l);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<log::Json> lines_;
};

const char* kPrevented = "wakelock: system sleep prevented via systemd-inhibit";
const char* kAllowed = "wakelock: system sleep allowed (systemd-inhibit stopped)";

// fakeInhibitor writes a systemd-inhibit stand-in that records its arguments,
// one per line, and then runs body.
std::string fakeInhibitor(const TempDir& dir, const std::string& body) {
    std::string path = dir / "systemd-inhibit";
    // The arguments go to argv.tmp and are then renamed, so a test that sees argv reads it
    // complete.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "argv.tmp") + "'\nmv '" + (dir / "argv.tmp") +
                         "' '" + (dir / "argv") + "'\n" + body + "\n";
    EXPECT_TRUE(base::WriteFile(path, script, 0755));
    return path;
}

// Signal 0 only probes. A zombie still counts as alive, so false means that the child was also
// reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(WakelockTest, AcquireHoldsOneInhibitorUntilRelease) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(fakeInhibitor(dir, "exec /bin/sleep 1000"));
    lock.Acquire();
    // The lock is already held, so this starts no second process.
    lock.Acquire();
    auto started = logs.With(kPrevented);
    ASSERT_EQ(started.size(), 1u);
    pid_t pid = started[0]["pid"].get<pid_t>();

    while (!base::Exists(dir / "argv")) std::this_thread::yield();
    EXPECT_EQ(*base::ReadFile(dir / "argv"),
              "--what=sleep\n--who=morvalin-client\n--why=processing work units\n--mode=block\nsleep\ninfinity\n");
    EXPECT_TRUE(alive(pid));

    lock.Release();
    EXPECT_EQ(logs.With(kAllowed).size(), 1u);
    while (alive(pid)) std::this_thread::yield();  // killed and reaped

    // Nothing is held any more: the count of messages stays at 1.
    lock.Release();
    EXPECT_EQ(logs.With(kAllowed).size(), 1u);
    lock.Acquire();
    EXPECT_EQ(logs.With(kPrevented).size(), 2u);
    lock.Release();
}

TEST(WakelockTest, ExitedInhibitorStaysHeldUntilRelease) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(fakeInhibitor(dir, "exit 0"));
    lock.Acquire();
    // Release hasn't been called, so the wait below ends only if the exited child is reaped
    // without it.
    pid_t pid = logs.With(kPrevented).at(0)["pid"].get<pid_t>();
    while (alive(pid)) std::this_thread::yield();
    lock.Acquire();
    EXPECT_EQ(logs.With(kPrevented).size(), 1u);
    lock.Release();
    EXPECT_EQ(logs.With(kAllowed).size(), 1u);
}

TEST(WakelockTest, MissingInhibitorOnlyWarns) {
    TempDir dir;
    LogCapture logs;
    wakelock::Lock lock(dir / "systemd-inhibit");
    lock.Release();
    EXPECT_TRUE(logs.Lines().empty());
    lock.Acquire();
    // A failed Acquire doesn't count as held, so this one tries again and gives the second
    // warning.
    lock.Acquire();
    auto warnings = logs.With("wakelock: systemd-inhibit unavailable — system sleep not prevented");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["level"], "warn");
    EXPECT_NE(warnings[0].value("error", ""), "");
    lock.Release();
    EXPECT_TRUE(logs.With(kAllowed).empty());
}

}  // namespace
