/*
 * Checks the logger from level parsing and line formats to its outputs: the in-memory ring with
 * its subscribers, the rotating log file and the limiter for repeated messages. The logger is one
 * object for the whole process, so tests that change its outputs, hooks, level or exit function
 * use the LogTest fixture, which resets these and removes its temporary directory. An entry goes
 * through level filter and hooks to the outputs, and the tests look at it there, mostly through a
 * Buffer or the files on disk. Time is passed in or supplied by a clock function, so rotation and
 * limits are tested without long waits.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "log/buffer.h"
#include "log/logfile.h"
#include "log/logger.h"
#include "log/ratelimit.h"
#include "support/captured_log.h"

using namespace morvalin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every test leaves the process logger as it found it: no outputs, no hooks,
// info level, the real exit function.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/logtest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The locals of the test are already destroyed here, and hooks or line callbacks may refer to
    // them, so they are dropped before anything else can log.
    void TearDown() override {
        log::SetOutputs({});
        log::ClearHooks();
        log::SetExitFunc(nullptr);
        log::SetGlobalLevel(log::Level::Info);
        ::unsetenv("LOG_LEVEL");
        fs::remove_all(dir);
    }
    std::string path(const std::string& name) const { return base::Join(dir, name); }
    void put(const std::string& name, const std::string& data) const {
        ASSERT_TRUE(base::WriteFile(path(name), data, 0644));
    }
    // The marker text keeps a missing file apart from an empty one, which reads as "".
    std::string read(const std::string& name) const {
        auto r = base::ReadFile(path(name));
        return r ? *r : "<missing>";
    }
    std::string dir;
};

// An output that always fails.
struct ThrowingOutput : log::Output {
    void WriteEntry(const log::Entry&, const std::string&) override { throw std::runtime_error("disk gone"); }
};

// Today's date at the given local time, since the rotation window is defined by the local clock.
base::TimePoint localTime(int hour, int min, int sec) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Lets mktime work out whether summer time applies; the value copied from now could be wrong
    // for another hour of a day on which the clocks change.
    tm.tm_isdst = -1;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

}  // namespace

TEST(LogLevel, ParseAndCanonicalNames) {
    // Names match in any case and numbers must fit a signed byte, so 127 and -128 pass while 128
    // and -129 do not. A number with a name comes back as that name, "3" as "error". Blanks and
    // trailing characters are refused.
    struct Case {
        const char* text;
        bool ok;
        int level;
        const char* name;
    } cases[] = {
        {"WARN", true, 2, "warn"},    {"Info", true, 1, "info"},        {"trace", true, -1, "trace"},
        {"PANIC", true, 5, "panic"},  {"disabled", true, 7, "disabled"}, {"", true, 6, ""},
        {"-1", true, -1, "trace"},    {"3", true, 3, "error"},          {"127", true, 127, "127"},
        {"-128", true, -128, "-128"}, {"128", false, 0, ""},            {"-129", false, 0, ""},
        {"verbose", false, 0, ""},    {"1x", false, 0, ""},             {" info", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto l = log::ParseLevel(c.text);
        ASSERT_EQ(l.has_value(), c.ok) << c.text;
        // A refused text has no level to look at.
        if (!c.ok) continue;
        EXPECT_EQ(static_cast<int>(*l), c.level) << c.text;
        EXPECT_EQ(log::LevelName(*l), c.name) << c.text;
    }
}

TEST(LogLevel, MinimumFromEnvironmentText) {
    EXPECT_EQ(log::MinimumLevelFrom("WARN"), log::Level::Warn);
    EXPECT_EQ(log::MinimumLevelFrom("verbose"), log::Level::Info);
    // ParseLevel accepts the empty text and gives 6, so this case needs its own handling; taken as
    // a minimum, 6 would hide even panics.
    EXPECT_EQ(log::MinimumLevelFrom(""), log::Level::Info);
    EXPECT_EQ(log::MinimumLevelFrom("Debug"), log::Level::Debug);
}

TEST_F(LogTest, NoLevelAsMinimumLetsNothingThrough) {
    auto buf = std::make_shared<log::Buffer>();
    log::SetOutputs({buf});
    log::SetGlobalLevel(log::Level::NoLevel);
    log::Error().Msg("hidden");
    log::Panic().Msg("hidden too");  // dropped, so it does not throw either
    log::SetGlobalLevel(log::Level::Warn);
    log::Info().Msg("below warn");
    log::Warn().Msg("shown");
    auto lines = buf->GetAll();
    // One line proves both steps: the two entries under the first minimum and the one below warn
    // are gone.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"shown\""), std::string::npos);
}

TEST_F(LogTest, InitLoggerTakesTheGivenLevelAndFeedsBufferThenExtras) {
    // The process's own LOG_LEVEL no longer reaches the logger directly.
    ::setenv("LOG_LEVEL", "debug", 1);
    auto buf = std::make_shared<log::Buffer>();
    auto extra = std::make_shared<log::Buffer>();
    log::initLogger({log::Level::Warn, false}, buf, {extra});
    EXPECT_EQ(log::GlobalLevel(), log::Level::Warn);
    log::Info().Msg("dropped");
    log::Warn().Str("k", "v").Msg("kept");
    ASSERT_EQ(buf->GetAll().size(), 1u);
    // The same formatted line reaches both, so equal contents are enough to show that the extra
    // output is fed.
    EXPECT_EQ(buf->GetAll(), extra->GetAll());

    // A default configuration gives info although LOG_LEVEL still says debug.
    log::initLogger({}, buf);
    EXPECT_EQ(log::GlobalLevel(), log::Level::Info);
}

TEST_F(LogTest, JsonLineKeyOrderAndEscaping) {
    auto buf = std::make_shared<log::Buffer>();
    log::SetOutputs({buf});
    // The caller field is checked against this number, so the log call has to stay on the very
    // next line, and on a single one.
    const int line = __LINE__ + 1;
    log::Warn().Str("path", "a\"b\\c\n\x01").Int("count", -3).Bool("ok", true).Err(base::Error("boom")).Dur("took", 1500ms).Any("obj", {{"z", 1}, {"a", 2}}).Msg("say \"hi\"");

    auto lines = buf->GetAll();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& raw = lines[0];
    EXPECT_NE(raw.find(R"("path":"a\"b\\c\n\u0001")"), std::string::npos) << raw;
    EXPECT_NE(raw.find(R"("message":"say \"hi\"")"), std::string::npos) << raw;

    auto j = log::Json::parse(raw);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The level comes first, then the fields in the order of the calls, then time, caller and
    // message. This works because log::Json keeps keys in the order they are read.
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "path", "count", "ok", "error", "took", "obj", "time", "caller",
                                              "message"}));
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["error"], "boom");
    // A duration is written as a plain number of milliseconds.
    EXPECT_EQ(j["took"], 1500);
    EXPECT_EQ(j["caller"], "log_test.cpp:" + std::to_string(line));
    EXPECT_TRUE(base::ParseRFC3339(j["time"].get<std::string>()).has_value()) << j["time"];
    EXPECT_EQ(j["time"].get<std::string>().find('.'), std::string::npos) << "whole seconds only";
}

TEST(LogConsole, LevelTagAndPrettyValues) {
    log::Entry e{log::Level::Info, log::Json::object(), "2024-05-01T10:00:00Z", "main.cpp:7", "hello"};
    // The level is padded to five characters, so the columns line up whatever the level. The first
    // flag turns colour on, the second pretty printing.
    EXPECT_NE(log::FormatConsoleLine(e, false, false).find("| INFO  |"), std::string::npos);
    e.level = log::Level::Error;
    EXPECT_NE(log::FormatConsoleLine(e, false, false).find("| ERROR |"), std::string::npos);
    e.level = log::Level::Warn;
    const std::string plain = log::FormatConsoleLine(e, false, false);
    EXPECT_NE(plain.find("| WARN  |"), std::string::npos);
    EXPECT_EQ(plain.find("\x1b["), std::string::npos) << "no colour when asked for none";

    // One field is an object, one a string that holds JSON, and one ordinary text. Pretty printing
    // indents the first two and leaves the third as it is; flat output keeps them on one line.
    e.fields = {{"obj", {{"a", 1}}}, {"body", R"({"b":[1]})"}, {"text", "not json"}};
    const std::string pretty = log::FormatConsoleLine(e, false, true);
    EXPECT_NE(pretty.find("obj=\n  {\n    \"a\": 1\n  }"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("body=\n  {\n    \"b\": [\n      1\n    ]\n  }"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("text=not json"), std::string::npos) << pretty;
    const std::string flat = log::FormatConsoleLine(e, false, false);
    EXPECT_NE(flat.find(R"(obj={"a":1})"), std::string::npos) << flat;
    EXPECT_NE(flat.find(R"(body={"b":[1]})"), std::string::npos) << flat;
}

TEST_F(LogTest, HookSeesCallerAndFailingOutputDoesNotStopOthers) {
    auto buf = std::make_shared<log::Buffer>();
    // The failing output comes first, so the buffer gets its line only if the exception is caught
    // per output.
    log::SetOutputs({std::make_shared<ThrowingOutput>(), buf});
    std::string seenCaller;
    log::AddHook([&](const log::Entry& e) { seenCaller = e.caller; });
    log::Info().Msg("still written");
    // rfind with position 0 is a "starts with" test; the line number is left open so that edits
    // above do not matter.
    EXPECT_EQ(seenCaller.rfind("log_test.cpp:", 0), 0u) << seenCaller;
    ASSERT_EQ(buf->GetAll().size(), 1u);
}

TEST_F(LogTest, FatalRunsHookThenWritesThenExitsWithOne) {
    std::vector<std::string> order;
    // Output, hook and exit function all append to one vector, so its order is the order in which
    // they ran.
    auto rec = std::make_shared<log::LineOutput>([&](std::string_view line) { order.push_back("write " + std::string(line)); });
    log::SetOutputs({rec});
    log::AddHook([&](const log::Entry& e) {
        if (e.level == log::Level::Fatal) order.push_back("hook " + e.message);
    });
    // Replacing the exit function is what lets Fatal return here instead of ending the test
    // process.
    log::SetExitFunc([&](int code) { order.push_back("exit " + std::to_string(code)); });
    log::Fatal().Msg("configuration error");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "hook configuration error");
    EXPECT_EQ(order[1].rfind("write {\"level\":\"fatal\"", 0), 0u) << order[1];
    EXPECT_EQ(order[2], "exit 1");
}

TEST(LogBuffer, WriteStripsLineFeedsAndReportsFullLength) {
    log::Buffer b;
    // The count covers the stripped line feeds too, so a caller that compares it with what it
    // passed sees a full write. A write of nothing but line feeds is counted but stores no line,
    // and a feed in the middle stays: "two", feed, "parts", feed is 10 bytes.
    EXPECT_EQ(b.Write("line\n\n").value(), 6u);
    EXPECT_EQ(b.Write("\n").value(), 1u);
    EXPECT_EQ(b.Write("").value(), 0u);
    EXPECT_EQ(b.Write("two\nparts\n").value(), 10u);
    EXPECT_EQ(b.GetAll(), (std::vector<std::string>{"line", "two\nparts"}));
}

TEST(LogBuffer, FunctionSubscribersGetEveryLaterLineUntilUnsubscribed) {
    log::Buffer b;
    b.Write("before\n");
    std::vector<std::string> got;
    // Subscribing replays nothing, so "before" must be absent, and the lone line feed is not
    // passed on either.
    const uint64_t id = b.SubscribeFn([&](const std::string& l) { got.push_back(l); });
    auto [queueID, q] = b.Subscribe();
    EXPECT_NE(id, queueID);
    b.Write("one\n");
    b.Write("\n");
    b.Write("two\n");
    b.Unsubscribe(id);
    b.Write("three\n");
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    // The queue gets "one", "two" and "three"; removing the function subscriber did not affect it.
    EXPECT_EQ(q->Len(), 3u);  // the queue subscriber is untouched
}

TEST(LogBuffer, RingKeepsLast500AndStalledSubscriberGetsFirst256) {
    log::Buffer b;
    auto [idA, stalled] = b.Subscribe();
    auto [idB, other] = b.Subscribe();
    EXPECT_NE(idA, idB);
    for (int i = 1; i <= 501; ++i) b.Write("line " + std::to_string(i) + "\n");

    auto all = b.GetAll();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), "line 2");
    EXPECT_EQ(all.back(), "line 501");

    EXPECT_EQ(stalled->Len(), 256u);
    // Taking one line makes room for exactly one more, which "after" fills below.
    EXPECT_EQ(stalled->TryRecv().value(), "line 1");

    // Unsubscribe closes the queue: what was queued drains, then it ends.
    b.Unsubscribe(idB);
    b.Unsubscribe(12345);  // unknown: nothing happens
    EXPECT_TRUE(other->Closed());
    b.Write("after\n");
    // Still 256, as a closed queue takes no more lines.
    EXPECT_EQ(other->Len(), 256u);
    while (other->TryRecv()) {
    }
    // On a closed and empty queue this returns at once, although the background context would
    // never end the wait.
    EXPECT_FALSE(other->Recv(base::Context::Background()).has_value());

    // The stalled subscriber lost lines 257..501 but gets new lines once it
    // makes room again.
    std::vector<std::string> rest;
    while (auto l = stalled->TryRecv()) rest.push_back(*l);
    // 255 lines were left, 2 to 256, plus "after".
    ASSERT_EQ(rest.size(), 256u);
    EXPECT_EQ(rest[0], "line 2");
    EXPECT_EQ(rest[254], "line 256");
    EXPECT_EQ(rest[255], "after");
}

TEST_F(LogTest, OpenLogFileAfterCrashOrderlyExitAndFirstStart) {
    // A client.log without a client.clean marker counts as a crash and fills in prevLogPath. A log
    // with content is moved over the previous one, so "run1" is lost once "run2" goes aside. An
    // empty log is not moved, which keeps the older text.
    struct Case {
        const char* name;
        const char* log;    // nullptr: no client.log
        const char* prev;   // nullptr: no client.log.prev
        bool clean;
        bool reported;
        const char* prevAfter;
    } cases[] = {
        {"crash", "run2\n", "run1\n", false, true, "run2\n"},
        {"orderly exit", "run2\n", "run1\n", true, false, "run2\n"},
        {"first start ever", nullptr, nullptr, false, false, nullptr},
        {"crash of the first run", "run1\n", nullptr, false, true, "run1\n"},
        {"empty log is not moved", "", "older\n", false, true, "older\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown runs once for the whole test, so each case starts by clearing the directory
        // itself.
        fs::remove_all(dir);
        fs::create_directory(dir);
        if (c.log) put("client.log", c.log);
        if (c.prev) put("client.log.prev", c.prev);
        if (c.clean) put("client.clean", "ok");

        auto lf = log::openLogFile(dir);
        ASSERT_NE(lf.writer, nullptr);
        EXPECT_EQ(lf.logPath, path("client.log"));
        EXPECT_EQ(lf.prevLogPath, c.reported ? path("client.log.prev") : "");
        // Opening uses the marker up; if it stayed, a crash of this run would later look like an
        // orderly exit.
        EXPECT_FALSE(base::Exists(path("client.clean")));
        EXPECT_EQ(read("client.log"), "");
        EXPECT_EQ(read("client.log.prev"), c.prevAfter ? c.prevAfter : "<missing>");
        struct stat st {};
        ASSERT_EQ(::stat(path("client.log").c_str(), &st), 0);
        // The umask can be read only by setting it, so the lambda sets 0 and puts the old value
        // straight back.
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
        EXPECT_TRUE(lf.writer->Close());
    }
}

TEST_F(LogTest, OpenLogFileWithoutDataDirDisablesFileLogging) {
    auto buf = std::make_shared<log::Buffer>();
    log::SetOutputs({buf});
    // A missing directory is not created; the caller gets a null writer and empty paths, and the
    // reason goes to the outputs already in place.
    auto lf = log::openLogFile(path("not-yet"));
    EXPECT_EQ(lf.writer, nullptr);
    EXPECT_EQ(lf.logPath, "");
    EXPECT_EQ(lf.prevLogPath, "");
    EXPECT_FALSE(base::Exists(path("not-yet")));
    ASSERT_EQ(buf->GetAll().size(), 1u);
    auto j = log::Json::parse(buf->GetAll()[0]);
    EXPECT_EQ(j["message"], "failed to open log file — file logging disabled");
    EXPECT_EQ(j["path"], path("not-yet/client.log"));
    EXPECT_NE(j["error"].get<std::string>().find("no such file"), std::string::npos) << j["error"];
}

TEST_F(LogTest, FailedRotationTurnsFileLoggingOffUntilNextSuccess) {
    auto lf = log::openLogFile(dir);
    ASSERT_NE(lf.writer, nullptr);
    auto buf = std::make_shared<log::Buffer>();
    log::SetOutputs({buf, lf.writer});
    log::Info().Msg("before");

    // Pull the directory away so client.log cannot be reopened.
    const std::string away = dir + ".away";
    // The open descriptor survives the rename, but the path no longer resolves, so reopening has
    // to fail.
    fs::rename(dir, away);
    auto st = lf.writer->Rotate();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("open " + path("client.log")), std::string::npos) << st.error().message;
    log::Info().Msg("during outage");
    // With file logging off the text is dropped but still reported as fully written, 9 characters
    // and a line feed, so the logger sees no failure.
    EXPECT_EQ(lf.writer->Write("discarded\n").value(), 10u);

    fs::rename(away, dir);
    // A successful rotation turns writing on again. It moves the log that holds "before" aside and
    // starts an empty client.log.
    ASSERT_TRUE(lf.writer->Rotate());
    log::Info().Msg("after");
    ASSERT_TRUE(lf.writer->Close());
    EXPECT_TRUE(lf.writer->Close()) << "closing twice is harmless";

    EXPECT_EQ(buf->GetAll().size(), 3u) << "the ring kept logging throughout";
    const std::string prev = read("client.log.prev"), cur = read("client.log");
    EXPECT_NE(prev.find("\"before\""), std::string::npos);
    EXPECT_EQ(prev.find("outage"), std::string::npos);
    EXPECT_EQ(cur.find("outage"), std::string::npos);
    EXPECT_EQ(cur.find("discarded"), std::string::npos);
    EXPECT_NE(cur.find("\"after\""), std::string::npos);
    // Exactly one line: nothing written during the outage was kept back and added later.
    EXPECT_EQ(std::count(cur.begin(), cur.end(), '\n'), 1);
}

TEST_F(LogTest, DailyRotationOnlyInFirstMinuteAfterMidnight) {
    auto lf = log::openLogFile(dir);
    ASSERT_NE(lf.writer, nullptr);
    auto buf = std::make_shared<log::Buffer>();
    log::SetOutputs({buf, lf.writer});
    log::Info().Msg("yesterday");
    // Subscribed after "yesterday", so the queue holds only what comes later.
    auto [id, q] = buf->Subscribe();

    // The clock walks through the minute before and after the window, then
    // lands inside it once, then leaves it for good.
    const std::vector<base::TimePoint> times = {localTime(23, 59, 59), localTime(0, 1, 0), localTime(0, 1, 30),
                                                localTime(0, 0, 59)};
    // The rotation job calls the clock in the background while this test polls the counter, hence
    // the atomic.
    std::atomic<size_t> calls{0};
    // After the four listed times the clock stays at noon. The test waits for at least six calls,
    // so the job has looked at the clock again after the window before rotations are counted.
    auto clock = [&] {
        size_t i = calls++;
        return i < times.size() ? times[i] : localTime(12, 0, 0);
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    log::rotateLogsDaily(ctx, lf.writer, 1ms, clock);

    // A limit for the wait below: if no rotation happens, the test fails after 30 seconds instead
    // of hanging.
    auto [waitCtx, stopWait] = base::WithTimeout(base::Context::Background(), 30s);
    std::string got;
    while (auto line = q->Recv(waitCtx)) {
        if (line->find("daily log rotation") != std::string::npos) {
            got = *line;
            break;
        }
    }
    while (calls < times.size() + 2) std::this_thread::sleep_for(1ms);
    cancel();  // ends the job: no rotation runs after this
    stopWait();

    EXPECT_NE(got.find("daily log rotation: client.log rotated to client.log.prev"), std::string::npos) << got;
    int rotations = 0;
    for (auto& l : buf->GetAll()) rotations += l.find("daily log rotation") != std::string::npos;
    EXPECT_EQ(rotations, 1);
    EXPECT_NE(read("client.log.prev").find("yesterday"), std::string::npos);
    // The message is logged after the switch, so it is found in the new file and not in the one
    // put aside.
    EXPECT_NE(read("client.log").find("rotated to client.log.prev"), std::string::npos);
    buf->Unsubscribe(id);
}

TEST_F(LogTest, CleanExitMarkerAndPreviousLogTail) {
    log::markCleanExit(dir);
    EXPECT_EQ(read("client.clean"), "ok");
    log::markCleanExit(path("missing/dir"));  // errors are ignored

    put("prev", "\n  l1\nl2\nl3\nl4\n\n");
    // Whitespace around the text is trimmed before the lines are counted; otherwise the blank
    // lines at the end would take up the two asked for.
    EXPECT_EQ(log::readPrevLogTail(path("prev"), 2), "l3\nl4");
    // Asking for more lines than there are gives what is there.
    EXPECT_EQ(log::readPrevLogTail(path("prev"), 60), "l1\nl2\nl3\nl4");
    put("empty", "");
    EXPECT_EQ(log::readPrevLogTail(path("empty"), 60), "");
    // A missing file reads like an empty one, so the caller needs no separate check.
    EXPECT_EQ(log::readPrevLogTail(path("nope"), 60), "");
}

// ---- flood limits -------------------------------------------------------------------------

TEST(LogRateLimiter, FirstFewPassThenOneCountPerWindowUntilQuiet) {
    using C = log::RateLimiter::Clock;
    log::RateLimiter rl(3, 60s);
    // Time is an argument of the limiter, so whole windows pass here without waiting.
    const C::time_point t0{};
    std::vector<bool> passed;
    // Ten events one second apart: three pass and seven are counted, the number the summary
    // reports.
    for (int i = 0; i < 10; ++i) passed.push_back(rl.Allow("bad message", t0 + std::chrono::seconds(i)));
    EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
    EXPECT_TRUE(rl.Allow("other message", t0 + 10s)) << "each message has its own count";
    EXPECT_TRUE(rl.TakeDue(t0 + 59s).empty()) << "nothing before the window ends";

    using Due = std::vector<std::pair<std::string, uint64_t>>;
    // The window is over at exactly 60 seconds, not just after it.
    EXPECT_EQ(rl.TakeDue(t0 + 60s), (Due{{"bad message", 7}}));
    EXPECT_TRUE(rl.TakeDue(t0 + 61s).empty()) << "each count is handed out once";
    // Still repeating after the summary: limited from the first event.
    EXPECT_FALSE(rl.Allow("bad message", t0 + 62s));
    EXPECT_EQ(rl.TakeDue(t0 + 120s), (Due{{"bad message", 1}}));
    // A whole quiet window later it passes afresh.
    EXPECT_TRUE(rl.Allow("bad message", t0 + 181s));
}

TEST_F(LogTest, RepeatedWarningsAreLimitedOnEveryOutputWithASummary) {
    auto captured = std::make_shared<morvalin::testing::CapturedLog>();
    log::SetOutputs({captured});
    std::atomic<int64_t> secs{0};
    log::LimitRepeats(std::make_shared<log::RateLimiter>(5, 60s), [&] {
        return log::RateLimiter::Clock::time_point{} + std::chrono::seconds(secs.load());
    });
    // The field i differs in each entry but the message does not, so the limit goes by message
    // text: 5 pass and 995 are counted.
    for (int i = 0; i < 1000; ++i) log::Warn().Int("i", i).Msg("invalid message from manager");
    for (int i = 0; i < 3; ++i) log::Info().Msg("info is never limited");
    EXPECT_EQ(captured->With("invalid message from manager").size(), 5u);
    EXPECT_EQ(captured->With("info is never limited").size(), 3u);
    EXPECT_FALSE(captured->Find("repeated log message suppressed"));

    // Moving the clock alone writes nothing; the next entry is what brings out the overdue
    // summary.
    secs = 61;
    log::Error().Msg("another line");
    auto summary = captured->Find("repeated log message suppressed");
    // Taken off before the first ASSERT that could leave the test, because the clock lambda refers
    // to the local secs and TearDown does not remove the limiter.
    log::LimitRepeats(nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->level, log::Level::Warn);
    EXPECT_EQ(summary->fields["suppressed_message"], "invalid message from manager");
    EXPECT_EQ(summary->fields["suppressed"], 995);
    EXPECT_EQ(captured->With("another line").size(), 1u);
}

TEST_F(LogTest, LogFileRotatesBySizeAndBothFilesStayUnderTwiceTheCap) {
    auto lf = log::openLogFile(dir);
    ASSERT_NE(lf.writer, nullptr);
    const size_t cap = 1000;
    // openLogFile has created the file; a second descriptor on it lets the test build a writer
    // with a small cap of its own.
    const int fd = ::open(path("client.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    log::rotatingFileWriter w(fd, path("client.log"), path("client.log.prev"), cap);
    // With its line feed a line has 100 bytes, so ten fill the cap exactly. The 1000 lines fill it
    // 100 times over, and "last" ends up alone in client.log with its 5 bytes.
    const std::string line(99, 'x');
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.Write(line + "\n"));
    ASSERT_TRUE(w.Write("last\n"));
    const auto cur = fs::file_size(path("client.log")), prev = fs::file_size(path("client.log.prev"));
    EXPECT_LE(cur, cap);
    EXPECT_EQ(prev, cap) << "ten whole lines went aside";
    EXPECT_EQ(read("client.log").substr(read("client.log").size() - 5), "last\n");
    EXPECT_EQ(fs::file_size(path("client.log")) % 100, 5u) << "lines are never split";
}
