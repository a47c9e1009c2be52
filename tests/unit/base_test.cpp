#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/durations.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/sidetasks.h"
#include "base/taskgroup.h"
#include "base/timefmt.h"
#include "base/timer.h"
#include "base/url.h"

using namespace morvalin::base;
using namespace std::chrono_literals;

TEST(RedactURL, HidesOnlyThePassword) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"ws://user:secret@host/ws/worker", "ws://user:***@host/ws/worker"},
        {"wss://user:secret@host:8443", "wss://user:***@host:8443"},
        {"ws://:secret@host/", "ws://:***@host/"},
        {"ws://user:p@ss:w@rd@host/x?y=1", "ws://user:***@host/x?y=1"},
        {"http://user@host/a", "http://user@host/a"},
        {"ws://host/path?to=user:secret@x", "ws://host/path?to=user:secret@x"},
        {"ws://host#a:b@c", "ws://host#a:b@c"},
        {"ws://127.0.0.1:9000/ws/worker", "ws://127.0.0.1:9000/ws/worker"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Error, WrapJoinsWithColon) {
    EXPECT_EQ(Wrap("save private key", Error("disk full")).message, "save private key: disk full");
    // The six input characters become eleven: the quote, the backslash and the newline each turn
    // into two, and a quote is added at both ends.
    EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(Error, KindSurvivesWrappingAndAContextsEndHasItsKind) {
    const Error tooLarge = Wrap("download stopped", Error(ErrorKind::TooLarge, "body larger than the limit"));
    EXPECT_TRUE(tooLarge.Is(ErrorKind::TooLarge));
    EXPECT_EQ(tooLarge.message, "download stopped: body larger than the limit");
    EXPECT_TRUE(Error("no kind given").Is(ErrorKind::Internal));

    auto [parent, cancelParent] = WithTimeout(Context::Background(), 10ms);
    auto [child, cancelChild] = WithCancel(parent);
    auto [cancelled, cancel] = WithCancel(Context::Background());
    EXPECT_EQ(cancelled.Cause(), Error());
    cancel();
    child.Wait();
    // A child ends for its parent's reason: the deadline, not a cancel.
    for (const auto& [ctx, kind] : {std::pair{cancelled, ErrorKind::Cancelled}, std::pair{parent, ErrorKind::TimedOut},
                                    std::pair{child, ErrorKind::TimedOut}}) {
        EXPECT_TRUE(ctx.Cause().Is(kind)) << ctx.Err();
        EXPECT_EQ(ctx.Cause().message, ctx.Err());
    }
    cancelChild();
    cancelParent();
}

// The contexts form a tree: root, then parent, then child and sibling. Cancelling a leaf must
// leave its parent and its sibling running, while cancelling the parent must reach the sibling.
TEST(Context, CancelPropagatesToChildrenNotParents) {
    auto root = Context::Background();
    auto [parent, cancelParent] = WithCancel(root);
    auto [child, cancelChild] = WithCancel(parent);
    auto [sibling, cancelSibling] = WithCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.Done());
    EXPECT_FALSE(parent.Done());
    EXPECT_FALSE(sibling.Done());
    cancelParent();
    EXPECT_TRUE(sibling.Done());
    EXPECT_EQ(sibling.Err(), "context canceled");
    EXPECT_FALSE(root.Done());
}

TEST(Context, TimeoutEndsAndSleepWakesOnCancel) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    ctx.Wait();
    EXPECT_EQ(ctx.Err(), "context deadline exceeded");

    auto [c2, cancel2] = WithCancel(Context::Background());
    std::thread t([&] { cancel2(); });
    // SleepFor returns false when the context ends before the time is up. The hour makes a missed
    // wake-up plain, and the check holds whether the cancel comes before or during the sleep.
    EXPECT_FALSE(c2.SleepFor(std::chrono::hours(1)));
    t.join();
}

TEST(Context, OnDoneRunsOnceEvenWhenAlreadyDone) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int n = 0;
    ctx.OnDone([&] { ++n; });
    cancel();
    // A second cancel must do nothing: the callback has already run, so n stays 1.
    cancel();
    EXPECT_EQ(n, 1);
    // On a context that has already ended the callback runs during OnDone itself. n is a plain int
    // read on the next line, so the callback has to be finished when OnDone returns.
    ctx.OnDone([&] { ++n; });
    EXPECT_EQ(n, 2);
}

TEST(Chan, TrySendRespectsCapacityAndCloseDrains) {
    Chan<int> ch(2);
    EXPECT_TRUE(ch.TrySend(1));
    EXPECT_TRUE(ch.TrySend(2));
    EXPECT_FALSE(ch.TrySend(3));
    // Close refuses new values but keeps the queued ones. The receiver still gets 1 and 2, and
    // only then does nullopt mark the end.
    ch.Close();
    EXPECT_FALSE(ch.TrySend(4));
    EXPECT_EQ(ch.TryRecv(), 1);
    EXPECT_EQ(ch.Recv(Context::Background()), 2);
    EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);
}

TEST(Chan, SendWaitsForRoomAndGivesUpOnCancel) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(1));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> sent{false};
    std::thread t([&] { sent = ch.Send(ctx, 2); });
    std::this_thread::sleep_for(10ms);
    // The one slot holds 1, so Send must still be waiting. A thread that starts late cannot break
    // this check, because sent begins as false; taking the 1 below then makes room for the 2.
    EXPECT_FALSE(sent);
    EXPECT_EQ(ch.TryRecv(), 1);
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(ch.TryRecv(), 2);

    ASSERT_TRUE(ch.TrySend(3));
    // The slot is full again and nobody receives, so this Send can end only through the cancel. It
    // stores false over the earlier true, and a length of 1 shows that the 4 was not queued.
    std::thread t2([&] { sent = ch.Send(ctx, 4); });
    cancel();
    t2.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(ch.Len(), 1u);
}

TEST(Chan, StressManyProducersOneConsumerLosesNothing) {
    // A capacity of 4 against 20000 values keeps the channel full or empty much of the time, which
    // drives the waiting and waking paths on both sides.
    Chan<int> ch(4);
    auto ctx = Context::Background();
    constexpr int producers = 4, per = 5000;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
        ts.emplace_back([&, p] {
            // Each producer owns its own range of 5000 numbers, so no value is sent twice:
            // producer 2 at i = 7 sends 10007. Every value from 0 to 19999 is therefore also a
            // valid index into seen.
            for (int i = 0; i < per; ++i) ASSERT_TRUE(ch.Send(ctx, p * per + i));
        });
    std::vector<int> seen(producers * per, 0);
    for (int i = 0; i < producers * per; ++i) {
        auto v = ch.Recv(ctx);
        ASSERT_TRUE(v);
        seen[*v]++;
    }
    for (auto& t : ts) t.join();
    for (int v : seen) ASSERT_EQ(v, 1);
}

TEST(Select, TakesFromAnyReadyChannelAndEndsWithContext) {
    Chan<int> a(1);
    Chan<std::string> b(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::string got;
    b.TrySend("x");
    // Select runs the handler of the one case it took and returns that case's position. Only b
    // holds a value here, so the result is 1.
    int idx = Select(ctx, Case(a, [&](int v) { got = std::to_string(v); }), Case(b, [&](std::string v) { got = v; }));
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(got, "x");

    std::thread t([&] {
        std::this_thread::sleep_for(5ms);
        a.TrySend(7);
    });
    // Both channels are empty at this point, so Select has to block until the thread sends 7 on a,
    // which covers waking up rather than finding a value ready.
    idx = Select(ctx, Case(a, [&](int v) { got = std::to_string(v); }), Case(b, [&](std::string v) { got = v; }));
    t.join();
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(got, "7");

    std::thread t2([&] { cancel(); });
    // Nothing is left in either channel, so only the end of the context can finish this call, and
    // that is reported as -1 with no handler run.
    idx = Select(ctx, Case(a, [&](int) {}), Case(b, [&](std::string) {}));
    t2.join();
    EXPECT_EQ(idx, -1);
}

TEST(Select, StressTwoProducersEveryValueHandledOnce) {
    Chan<int> a(3), b(3);
    auto ctx = Context::Background();
    constexpr int per = 20000;
    std::thread pa([&] {
        for (int i = 0; i < per; ++i) a.Send(ctx, i);
    });
    std::thread pb([&] {
        for (int i = 0; i < per; ++i) b.Send(ctx, i);
    });
    long sumA = 0, sumB = 0;
    int n = 0;
    // Each call handles exactly one value, so 40000 calls must empty both channels. A lost value
    // would leave the last call waiting for good, as the background context does not end and the
    // channels are not closed.
    while (n < 2 * per) {
        Select(ctx, Case(a, [&](int v) { sumA += v; }), Case(b, [&](int v) { sumB += v; }));
        ++n;
    }
    pa.join();
    pb.join();
    // The sum of 0 to 19999 is 20000 * 19999 / 2 = 199990000. Separate sums per channel also catch
    // a value handed to the wrong handler.
    long want = static_cast<long>(per) * (per - 1) / 2;
    EXPECT_EQ(sumA, want);
    EXPECT_EQ(sumB, want);
}

// Functions run one at a time in the order posted, off the poster's thread;
// what is still queued at the end runs before the destructor returns, and
// once the queue is full a post is refused rather than blocking the poster.
TEST(SideTasks, RunInOrderOffThePostersThreadAndFinishBeforeTheEnd) {
    std::vector<int> ran;
    std::atomic<bool> offThread{true};
    const auto poster = std::this_thread::get_id();
    std::atomic<bool> started{false}, release{false};
    {
        SideTasks tasks;
        // The first task occupies the worker until release is set. Waiting for started makes sure
        // it has left the queue; otherwise it could still fill a slot and one of the posts in the
        // loop would be refused.
        ASSERT_TRUE(tasks.Post([&] {
            started = true;
            while (!release.load()) std::this_thread::sleep_for(1ms);
        }));
        while (!started.load()) std::this_thread::sleep_for(1ms);
        for (size_t i = 0; i < SideTasks::kCapacity; ++i)
            ASSERT_TRUE(tasks.Post([&, i] {
                if (std::this_thread::get_id() == poster) offThread = false;
                ran.push_back(static_cast<int>(i));
            }));
        EXPECT_FALSE(tasks.Post([] {}));
        // This has to come before the scope closes: the destructor waits for the queued work, and
        // the first task would otherwise never end.
        release = true;
    }
    // ran has no lock. It can be read here because the destructor has returned, and with it all
    // the tasks that write to it.
    ASSERT_EQ(ran.size(), SideTasks::kCapacity);
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int>(i));
    EXPECT_TRUE(offThread.load());
}

// Tasks run side by side (each waits for the other to begin); Reap joins
// the finished one and leaves the one still running, and JoinAll also waits
// for a task that a task started while it ended.
TEST(TaskGroup, RunSideBySideReapOnlyTheFinishedAndJoinAllAtTheEnd) {
    TaskGroup group;
    std::atomic<int> begun{0};
    std::atomic<bool> releaseSlow{false}, inner{false};
    auto meet = [&] {
        ++begun;
        while (begun.load() < 2) std::this_thread::yield();
    };
    group.Start([&] {
        meet();
        while (!releaseSlow.load()) std::this_thread::sleep_for(1ms);
        group.Start([&] { inner = true; });
    });
    group.Start(meet);
    // Reap would block here if it joined the task that still waits.
    while (group.Held() > 1) {
        group.Reap();
        std::this_thread::yield();
    }
    EXPECT_EQ(group.Held(), 1u);
    EXPECT_EQ(group.Reap(), 0u);
    releaseSlow = true;
    group.JoinAll();
    EXPECT_TRUE(inner.load());
    EXPECT_EQ(group.Held(), 0u);
}

// A job that blocks never waits for another: every busy thread makes the
// pool start one more, up to its limit; idle threads end after their linger
// time, the one idle longest first.
TEST(Pool, NoJobWaitsForAnotherAndIdleThreadsEnd) {
    // At most two threads, each ending after 50 ms without work.
    Pool pool(2, 50ms);
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    // Holds its thread until release is set. The one condition variable serves both directions: it
    // tells the test that a job is inside, and tells the jobs that they may leave.
    auto blocker = [&] {
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    ASSERT_TRUE(pool.Post(blocker));
    ASSERT_TRUE(pool.Post(blocker));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return inside == 2; }));  // both run at once
    }
    // With both threads busy the job is refused at once, not queued behind them.
    EXPECT_FALSE(pool.Post([] {}));  // at the limit
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // Polls for up to about three seconds, since the threads end on their own some time after the
    // 50 ms linger.
    for (int i = 0; i < 3000 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.Threads(), 0u);

    // Jobs that come one after the other reuse one thread.
    Pool reuse(8, 1h);
    // With a linger time of one hour no thread ends during the loop, so the final count equals the
    // number of threads ever started. The pause in each round matters: a post that came before the
    // thread was idle again would start a second one.
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(reuse.Post([&] { ran = true; }));
        while (!ran.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // its thread is back among the idle ones
    }
    EXPECT_EQ(reuse.Threads(), 1u);
}

// The pool may use eight threads, so order and exclusion have to come from Serial alone.
TEST(Pool, SerialRunsInOrderOneAtATime) {
    Pool pool(8, 1s);
    Serial serial(pool);
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(serial.Post([&, i] {
            // Two jobs running at once would bring the counter to 2. The push into ran below has
            // no lock and relies on the same guarantee.
            if (++running > 1) overlap = true;
            ran.push_back(i);
            --running;
        }));
    // Idle returns once the posted jobs have run, which is what makes reading ran afterwards
    // valid.
    serial.Idle();
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlap.load());
}

// The timer's jobs: once, periodic like a ticker, ended by Cancel or by their
// context; a quick run under way is waited for by Cancel, a pooled run that
// overruns makes the next tick be skipped, and a pooled job that hangs holds
// up no quick job.
TEST(Timer, OnceEveryCancelAndContext) {
    Timer timer;
    using Clock = Timer::Clock;
    std::atomic<int> once{0}, every{0}, late{0};
    const auto start = Clock::now();
    timer.At(start + 5ms, [&] { ++once; });
    const auto gone = timer.At(start + 200ms, [&] { ++late; });
    timer.Cancel(gone);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The first run is due at once and the next ones 2 ms apart.
    timer.Every(ctx, Clock::now(), 2ms, Timer::Run::Quick, [&] { ++every; });
    for (int i = 0; i < 10000 && (once.load() == 0 || every.load() < 5); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(once.load(), 1);
    EXPECT_GE(every.load(), 5);
    cancel();  // no run after this returns
    const int seen = every.load();
    // Sleeping past the 200 ms mark gives the cancelled job its chance to run by mistake, and
    // gives the ended periodic job time for many more ticks.
    std::this_thread::sleep_until(start + 250ms);
    EXPECT_EQ(every.load(), seen);
    EXPECT_EQ(late.load(), 0);
}

TEST(Timer, HangingPooledJobSkipsItsTicksAndHoldsUpNothing) {
    Pool pool(4, 1s);
    Timer timer(pool);
    using Clock = Timer::Clock;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> blockingRuns{0}, quickRuns{0};
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The first run blocks and keeps its pool thread. Ticks that fall due meanwhile are dropped,
    // neither queued nor started on another thread, so one run and one thread are expected below.
    timer.Every(ctx, Clock::now(), 1ms, Timer::Run::OnPool, [&] {
        ++blockingRuns;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    });
    timer.Every(ctx, Clock::now(), 1ms, Timer::Run::Quick, [&] { ++quickRuns; });
    for (int i = 0; i < 10000 && quickRuns.load() < 20; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(quickRuns.load(), 20);
    EXPECT_EQ(blockingRuns.load(), 1);  // its ticks were dropped while it hung
    EXPECT_EQ(pool.Threads(), 1u);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // release stays true, so later runs no longer block, and the job must pick up again at a
    // following tick.
    for (int i = 0; i < 10000 && blockingRuns.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(blockingRuns.load(), 2);
    cancel();
}

// WithTimeout's deadline is a job of the process's timer: it ends the
// context at its time, never before, and goes away with an early cancel.
TEST(Timer, DeadlinesEndContextsNotBefore) {
    using Clock = Timer::Clock;
    // Taken before the context is made, so its deadline cannot lie earlier than start + 30 ms and
    // the check below is exact.
    const auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    ctx.Wait();
    EXPECT_GE(Clock::now(), start + 30ms);
    EXPECT_EQ(ctx.Err(), "context deadline exceeded");
    // Each round sets a deadline an hour away and cancels it at once; the reason must be the
    // cancel and not the deadline.
    for (int i = 0; i < 1000; ++i) {
        auto [c, stop] = WithTimeout(Context::Background(), 1h);
        stop();
        EXPECT_EQ(c.Err(), "context canceled");
    }
}

TEST(Encoding, HexAndBase64RoundTripAndRejectBadInput) {
    // The explicit length of 3 keeps the leading zero byte, where a plain C string would end.
    // Encoding writes lower case, while decoding below also takes upper case.
    EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
    // Refused for its odd number of digits; the next one has the right length but no hex digits.
    EXPECT_FALSE(HexDecode("abc"));
    EXPECT_FALSE(HexDecode("zz"));
    struct {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.in), c.out);
        EXPECT_EQ(Base64Decode(c.out).value(), c.in);
    }
    // In order: no padding, too little padding, too much padding, a foreign character, leftover
    // bits that are not zero, data after the padding, and a trailing newline. In "Zh==" the h is
    // 33, binary 100001, whose last four bits belong to no byte; only "Zg==" stands for "f".
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zg==Zg==", "Zm8=\n"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Encoding, HeaderValueDropsEveryControlCharacter) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"GPU-6f1c", "GPU-6f1c"},
        {"GPU-a\nGPU-b", "GPU-aGPU-b"},
        {"rig\r\nX-Injected: 1", "rigX-Injected: 1"},
        {"  padded \r\n", "padded"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"tab\there\x7f\x1b[31m", "tabhere[31m"},
        {"\r\n\t", ""},
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},  // UTF-8 stays
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.in), c.want) << c.in;
}

TEST(Encoding, PemFindsFirstBlockAndSkipsJunk) {
    std::string key(32, '\x07');
    std::string pem = PemEncode("ED25519 PUBLIC KEY", key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN ED25519 PUBLIC KEY-----\n"));
    // Text before the block is skipped and the second block is ignored, so the result must be the
    // key alone.
    auto b = PemDecodeFirst("junk before\n" + pem + PemEncode("OTHER", "x"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, "ED25519 PUBLIC KEY");
    EXPECT_EQ(b->bytes, key);
    EXPECT_FALSE(PemDecodeFirst("no pem here"));
    EXPECT_EQ(PemDecodeAll(pem + pem).size(), 2u);
}

TEST(Durations, ParsesTheTextFormat) {
    // The parts of a text add up: "1h1m1s1ms1us1ns" is 3661 seconds plus 1001001 nanoseconds. A
    // bare "0" needs no unit, and digits may be missing on one side of the point.
    struct {
        const char* in;
        int64_t ns;
    } ok[] = {
        {"0", 0},           {"5s", 5'000'000'000},     {"30s", 30'000'000'000},   {"1m30s", 90'000'000'000},
        {"1.5h", 5'400'000'000'000}, {"-2ms", -2'000'000}, {"+3us", 3'000},      {"3\xC2\xB5s", 3'000},
        {".5s", 500'000'000}, {"1.s", 1'000'000'000},     {"100ns", 100},         {"1h1m1s1ms1us1ns", 3'661'001'001'001},
        {"0.000000001s", 1},  {"-0", 0},
    };
    for (auto& c : ok) {
        auto r = ParseDuration(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message;
        EXPECT_EQ(r->count(), c.ns) << c.in;
    }
    // Covers a missing number, a missing or unknown unit, a space between parts and a doubled
    // sign. 9999999999h is about 3.6e22 ns, beyond the 9.2e18 that 64 bits hold, so it must fail
    // and not wrap around.
    for (const char* bad : {"", "5", "s", ".s", "5x", "1m 30s", "--5s", "9999999999h", "5s3"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
    EXPECT_EQ(ParseDuration("5").error().message, "missing unit in duration \"5\"");
    // Parts that are zero are left out, except that zero itself is written as "0s".
    EXPECT_EQ(FormatDuration(90s), "1m30s");
    EXPECT_EQ(FormatDuration(500ms), "500ms");
    EXPECT_EQ(FormatDuration(0s), "0s");
}

TEST(TimeFormat, UtcFormsAndParsing) {
    // Carries 120 ms of fraction. The plain form drops it, the nano form writes it without
    // trailing zeros as .12, and a whole second gets no fraction at all.
    auto t = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120000000);
    EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatRFC3339Nano(t, true), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(FormatRFC3339Nano(TimePoint(std::chrono::seconds(1700000000)), true), "2023-11-14T22:13:20Z");
    // The offset is subtracted: 23:13:20.12 at +01:00 is 22:13:20.12 UTC, the same instant as t.
    auto p = ParseRFC3339("2023-11-14T23:13:20.12+01:00");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, t);
    // The T between date and time is required, and so is the zone, as the next check shows.
    EXPECT_FALSE(ParseRFC3339("2023-11-14 23:13:20Z"));
    EXPECT_FALSE(ParseRFC3339("2023-11-14T23:13:20"));
}

TEST(TimeFormat, LocalOffsetIsWritten) {
    // TZ belongs to the whole process and the C library reads it again on tzset, so each change is
    // followed by that call and the variable is removed at the end. In November Berlin is one hour
    // ahead; a zero offset is written as Z.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto t = TimePoint(std::chrono::seconds(1700000000));
    EXPECT_EQ(FormatRFC3339(t), "2023-11-14T23:13:20+01:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
    unsetenv("TZ");
    tzset();
}

TEST(Files, AtomicWriteSetsModeAndLeavesNoTemporary) {
    // The process id keeps test programs running at the same time apart, and the removal below
    // clears what an earlier run with the same id left behind.
    auto dir = std::filesystem::temp_directory_path() / ("base_files_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(MkdirAll((dir / "a/b").string(), 0700));
    std::string p = (dir / "a/b/f").string();
    ASSERT_TRUE(WriteFileAtomic(p, "hello", 0600));
    // The second write goes over an existing file, the case where the replacement has to work.
    ASSERT_TRUE(WriteFileAtomic(p, "world", 0600));
    EXPECT_EQ(ReadFile(p).value(), "world");
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists(p + ".tmp"));
    EXPECT_FALSE(ReadFile((dir / "missing").string()));
    std::filesystem::remove_all(dir);
}

TEST(Files, FilesThatBelongTogetherAreReplacedTogetherOrNotAtAll) {
    auto dir = std::filesystem::temp_directory_path() / ("base_files2_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(MkdirAll(dir.string(), 0700));
    const std::string a = (dir / "state").string(), b = (dir / "state.sig").string();
    ASSERT_TRUE(WriteFilesAtomic({{a, "one"}, {b, "sig-one"}}, 0600));
    ASSERT_TRUE(WriteFilesAtomic({{a, "two"}, {b, "sig-two"}}, 0600));
    EXPECT_EQ(ReadFile(a).value(), "two");
    EXPECT_EQ(ReadFile(b).value(), "sig-two");
    // The second file cannot be written: the first keeps its old content.
    auto st = WriteFilesAtomic({{a, "three"}, {(dir / "gone/state.sig").string(), "sig-three"}}, 0600);
    // The directory "gone" was never made, so the second path fails. The first file must not have
    // been replaced by then, although it comes first in the list, and no temporary may stay
    // behind.
    ASSERT_FALSE(st);
    EXPECT_EQ(ReadFile(a).value(), "two");
    EXPECT_FALSE(Exists(a + ".tmp"));
    EXPECT_FALSE(Exists(b + ".tmp"));
    struct stat info {};
    ASSERT_EQ(stat(b.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::filesystem::remove_all(dir);
}

TEST(Files, PlainComponentAndPathParts) {
    // Dots are fine inside a name. Refused are the empty name, the two names that stand for
    // directories, and whatever contains a slash, so a plain component cannot lead out of the
    // directory it is joined to.
    for (const char* ok : {"model.gguf", "a..b", ".hidden"}) EXPECT_TRUE(IsPlainComponent(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "../x"}) EXPECT_FALSE(IsPlainComponent(bad)) << bad;
    EXPECT_EQ(Dir("/a/b/c"), "/a/b");
    EXPECT_EQ(Dir("c"), ".");
    EXPECT_EQ(Base("/a/b/c"), "c");
    EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

TEST(Exec, RunsWithoutShellCapturesOutputAndTimesOut) {
    SystemToolRunner r;
    // The arguments reach echo as they are: the dollar sign, the semicolon and the backquotes
    // would have been interpreted by a shell.
    auto out = r.Run("echo", {"a b", "$HOME;", "`x`"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "a b $HOME; `x`\n");
    EXPECT_EQ(out->exitStatus, 0);
    // A tool that ran and failed still gives a result, with its status and error output. Only a
    // tool that cannot be started, like the missing one below, makes Run itself fail.
    auto fail = r.Run("sh", {"-c", "echo err >&2; exit 3"});
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->exitStatus, 3);
    EXPECT_EQ(fail->err, "err\n");
    EXPECT_FALSE(r.Run("no-such-tool-anywhere", {}));
    ToolOptions slow;
    slow.timeout = 100ms;
    auto hung = r.Run("sleep", {"10"}, slow);
    // Run reports a timeout as a result with timedOut set, whereas Output turns the same case into
    // a failure. Callers of Run have to look at the flag.
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timedOut);
    EXPECT_FALSE(Output(r, "sleep", {"10"}, slow));
    ToolOptions in;
    in.input = "piped";
    EXPECT_EQ(Output(r, "cat", {}, in).value(), "piped");
}

// Sockets of the worker (the dashboard listener, the manager connection) are
// not close-on-exec; a tool or a detached program must not hold them.
TEST(Exec, ChildrenGetNoneOfOurDescriptors) {
    // pipe() sets no close-on-exec flag, so a child would inherit both ends by default. The probe
    // makes the shell look for the read end under its own /proc entry.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(held[0]) + " ]; then echo held; else echo closed; fi";
    SystemToolRunner r;
    EXPECT_EQ(Output(r, "sh", {"-c", probe}).value(), "closed\n");

    auto dir = std::filesystem::temp_directory_path() / ("spawnfd_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string out = (dir / "out").string();
    // Spawn takes the whole argument vector including the program's own name, while Run above is
    // given only the arguments after it.
    auto pid = Spawn("sh", {"sh", "-c", "{ " + probe + "; } > " + out});
    ASSERT_TRUE(pid) << pid.error().message;
    int status = 0;
    // Waiting works only on a direct child, so the returned pid must be one. It also ensures that
    // the output is complete before it is read.
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_EQ(ReadFile(out).value_or(""), "closed\n");
    std::filesystem::remove_all(dir);
    ::close(held[0]);
    ::close(held[1]);
}

TEST(Crypto, Ed25519SignVerifyAndSha256) {
    auto kp = Ed25519Generate();
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->privateKey.size(), 64u);
    // The 64-byte private key ends with the 32-byte public key, so the public half can be taken
    // from it.
    EXPECT_EQ(kp->privateKey.substr(32), kp->publicKey);
    auto sig = Ed25519Sign(kp->privateKey, "msg");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Ed25519Verify(kp->publicKey, "msg", *sig));
    EXPECT_FALSE(Ed25519Verify(kp->publicKey, "msh", *sig));
    // Made ready ahead, the same signature (Ed25519 has one per message), once.
    Ed25519Signer ahead(kp->privateKey);
    EXPECT_EQ(ahead.Sign("msg").value(), *sig);
    EXPECT_EQ(ahead.Sign("msg").error().message, "ed25519: signer already used");
    // A key of the wrong length does not fail in the constructor; the error comes out of Sign.
    EXPECT_EQ(Ed25519Signer("short").Sign("msg").error().message, "ed25519: bad private key length");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    // Different lengths compare as unequal, even when one text begins with the other.
    EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// A digest saved part way and taken up in another stream ends as the one of
// all the bytes, wherever it was cut (inside a block, on its edge); a state
// that is not one after exactly the given bytes is refused and leaves the
// stream as it was.
TEST(Crypto, Sha256StateSavedPartWayGoesOnElsewhere) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31);
    const std::string whole = Sha256Hex(data);
    for (size_t cut : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}}) {
        SCOPED_TRACE(cut);
        Sha256Stream first;
        first.Update(data.data(), cut);
        const std::string state = first.SaveState();
        Sha256Stream next;
        ASSERT_TRUE(next.RestoreState(state, cut));
        next.Update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(next.FinishHex(), whole);
    }
    Sha256Stream s;
    s.Update(data.data(), 100);
    const std::string state = s.SaveState();
    struct Case {
        const char* name;
        std::string state;
        uint64_t bytes;
    };
    for (const Case& c : {Case{"other byte count", state, 99}, Case{"same block, other count", state, 36},
                          Case{"cut short", state.substr(0, state.size() - 1), 100},
                          Case{"other tag", "x" + state.substr(1), 100}, Case{"empty", "", 100}}) {
        SCOPED_TRACE(c.name);
        Sha256Stream t;
        t.Update("abc", 3);
        EXPECT_FALSE(t.RestoreState(c.state, c.bytes));
        EXPECT_EQ(t.FinishHex(), Sha256Hex("abc"));
    }
    // Once finished, a stream has no state to save.
    Sha256Stream done;
    done.FinishHex();
    EXPECT_EQ(done.SaveState(), "");
}

TEST(Exec, SpawnStartsDetachedInANewSession) {
    auto dir = std::filesystem::temp_directory_path() / ("spawn_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string out = (dir / "stat").string();
    // $$ is the shell's own pid, so the record read is that of the spawned process. It goes to a
    // temporary name first and is then renamed, so out appears only when complete.
    auto pid = Spawn("sh", {"sh", "-c", "cat /proc/$$/stat > " + out + ".tmp && mv " + out + ".tmp " + out}, true);
    ASSERT_TRUE(pid) << pid.error().message;
    int status = 0;
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    auto stat = ReadFile(out);
    ASSERT_TRUE(stat);
    // Fields after the command name: state, ppid, pgrp, session.
    auto rest = stat->substr(stat->rfind(')') + 2);
    // The command name is in parentheses and may itself contain spaces or parentheses, so the text
    // is cut after the last closing one. From "42 (sh) S 1 42 42" the rest is "S 1 42 42".
    char state;
    int ppid, pgrp, session;
    ASSERT_EQ(std::sscanf(rest.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
    // A process that starts a new session leads it, so the session id equals its own pid.
    EXPECT_EQ(session, *pid);
    // A program that does not exist is reported to the caller as an error, not as a child that
    // exits early.
    EXPECT_FALSE(Spawn("no-such-program-here", {}));
    std::filesystem::remove_all(dir);
}
