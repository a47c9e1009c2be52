// The log streaming task against a real log ring, driven through its signal
// queues, with a recording sender (and once over a real, unconnected
// manager connection).
#include <gtest/gtest.h>

#include <thread>

#include "app/logstream.h"
#include "base/crypto.h"
#include "log/logger.h"
#include "support/captured_log.h"

namespace morvalin::app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using connection::Notice;

std::string line(const std::string& msg) {
    return R"({"level":"info","time":"2024-05-01T10:00:00Z","message":")" + msg + R"("})";
}

// Fixture runs the task over its own queues; the sender records every entry
// it accepts and fails while failNext holds entries to refuse.
struct Fixture {
    Fixture() {
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        ctx = c;
        stop = cancel;
        task = std::thread([this] {
            streamLogs(ctx, {startCh, stopCh, dumpCh},
                       [this](const protocol::LogEntry& e) -> base::Status {
                           if (failNext.TryRecv()) return base::Fail("not connected to cluster manager");
                           sent.TrySend(e);
                           return base::Ok();
                       },
                       ring);
        });
    }
    ~Fixture() {
        stop();
        task.join();
    }
    // next is the message of the next accepted entry.
    std::string next() {
        auto [c, cancel] = base::WithTimeout(base::Context::Background(), 20s);
        auto e = sent.Recv(c);
        cancel();
        return e ? e->Message : "<nothing sent>";
    }
    // startWithDump queues a dump and then a start: the dump is handled only
    // once the new subscription exists, so what follows is streamed.
    void startWithDump() {
        ASSERT_TRUE(dumpCh.TrySend(Notice{}));
        ASSERT_TRUE(startCh.TrySend(Notice{}));
    }

    log::Buffer ring{500};
    base::Chan<Notice> startCh{1}, stopCh{1}, dumpCh{1};
    base::Chan<protocol::LogEntry> sent{1000};
    base::Chan<bool> failNext{10};
    base::Context ctx = base::Context::Background();
    base::CancelFunc stop;
    std::thread task;
};

TEST(LogStream, DumpWaitsForStartThenNewLinesStreamAndStopEndsTheStream) {
    Fixture f;
    (void)f.ring.Write(line("before-1"));
    (void)f.ring.Write(line("before-2"));
    // The dump queued before the start is handled right after it, oldest first.
    f.startWithDump();
    EXPECT_EQ(f.next(), "before-1");
    EXPECT_EQ(f.next(), "before-2");
    // New lines stream one by one.
    (void)f.ring.Write(line("new-1"));
    EXPECT_EQ(f.next(), "new-1");
    // A dump while streaming sends the whole ring and streaming goes on.
    ASSERT_TRUE(f.dumpCh.TrySend(Notice{}));
    for (auto want : {"before-1", "before-2", "new-1"}) EXPECT_EQ(f.next(), want);
    (void)f.ring.Write(line("new-2"));
    EXPECT_EQ(f.next(), "new-2");

    // Stop: a line written afterwards is not streamed; the next start (with a
    // dump to show the subscription is back) sends the ring and then only
    // later lines.
    ASSERT_TRUE(f.stopCh.TrySend(Notice{}));
    while (f.stopCh.Len() != 0) std::this_thread::yield();
    (void)f.ring.Write(line("while-stopped"));
    f.startWithDump();
    for (auto want : {"before-1", "before-2", "new-1", "new-2", "while-stopped"}) EXPECT_EQ(f.next(), want);
    (void)f.ring.Write(line("after-restart"));
    EXPECT_EQ(f.next(), "after-restart");
}

TEST(LogStream, SendFailureStopsTheStreamUntilTheNextStart) {
    LogCapture logs;
    Fixture f;
    (void)f.ring.Write(line("a"));

    // A failing dump stops the stream.
    ASSERT_TRUE(f.failNext.TrySend(true));
    f.startWithDump();
    ASSERT_TRUE(logs.cap->WaitFor("log dump: send failed — stopping"));

    // Restarted, a failing line send stops it as well.
    f.startWithDump();
    EXPECT_EQ(f.next(), "a");
    ASSERT_TRUE(f.failNext.TrySend(true));
    (void)f.ring.Write(line("b"));
    ASSERT_TRUE(logs.cap->WaitFor("log streaming: send failed — stopping"));

    // Nothing flows until the next start; then the ring (with the lost line)
    // and later lines.
    (void)f.ring.Write(line("c"));
    f.startWithDump();
    for (auto want : {"a", "b", "c"}) EXPECT_EQ(f.next(), want);
    (void)f.ring.Write(line("d"));
    EXPECT_EQ(f.next(), "d");
}

class RefusingDialer : public connection::Dialer {
public:
    base::Result<std::unique_ptr<connection::WsConn>> Dial(const base::Context&, const std::string&,
                                                            const connection::Headers&) override {
        return base::Fail("dial tcp: connection refused");
    }
};

TEST(LogStream, RunsOnTheConnectionQueuesAndStopsWhileDisconnected) {
    LogCapture logs;
    auto kp = base::Ed25519Generate();
    identity::Identity id{kp->privateKey, kp->publicKey, std::string(64, 'f')};
    connection::Options o;
    o.dialer = std::make_shared<RefusingDialer>();
    connection::Connection conn("ws://127.0.0.1:9/ws/worker", "wk", id, "m", "q", "", "", o);
    log::Buffer ring;
    (void)ring.Write(line("x"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread task([&, c = ctx] { RunLogStreaming(c, conn, ring); });
    ASSERT_TRUE(conn.LogStreamingDumpCh.TrySend(Notice{}));
    ASSERT_TRUE(conn.LogStreamingStartCh.TrySend(Notice{}));
    ASSERT_TRUE(logs.cap->WaitFor("log dump: send failed — stopping"));
    cancel();
    task.join();
}

TEST(LogStream, EntryFromLine) {
    struct Case {
        std::string line;
        int64_t ts;
        std::string level, message;
    };
    const Case cases[] = {
        {R"({"level":"warn","n":1,"time":"2024-05-01T10:00:00Z","message":"disk low"})", 1714557600000, "warn",
         "disk low"},
        {R"({"level":"info","time":"2024-05-01T12:00:00+02:00","message":"m"})", 1714557600000, "info", "m"},
        {R"({"level":"debug","message":"no time"})", 0, "debug", "no time"},
        {"not json at all", 0, "", ""},
        {R"(["an","array"])", 0, "", ""},
    };
    for (const auto& c : cases) {
        auto e = logEntryFromLine(c.line);
        EXPECT_EQ(e.Type, "log_entry") << c.line;
        EXPECT_EQ(e.Ts, c.ts) << c.line;
        EXPECT_EQ(e.Level, c.level) << c.line;
        EXPECT_EQ(e.Message, c.message) << c.line;
        EXPECT_EQ(e.Fields, c.line);
    }
}

}  // namespace
}  // namespace morvalin::app
