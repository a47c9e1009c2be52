// The probes copy the connection's status, the GPU monitor's readings and the
// engine's health into the runtime state, with intervals shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "connection/connection.h"
#include "gpu/monitor.h"
#include "llm/client.h"
#include "probe/probe.h"
#include "support/test_http_server.h"

namespace morvalin::probe {
namespace {

using namespace std::chrono_literals;

// eventually polls pred until it holds or a generous deadline passes.
template <class F>
bool eventually(F pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

class FakeProber : public gpu::Prober {
public:
    gpu::Driver DriverInfo() const override { return {"nvidia", "550.1"}; }
    int64_t FreeVRAMMB() const override { return 0; }
    gpu::Support Supported() const override {
        ++supportCalls;
        return {supported.load(), supported.load() ? "" : "no supported GPU found"};
    }
    base::Result<int64_t> Utilization() const override { return util.load(); }
    int64_t VRAMMBForPID(int64_t) const override { return 0; }
    std::atomic<bool> supported{false};
    std::atomic<int64_t> util{77};
    mutable std::atomic<int> supportCalls{0};
};

class RefusingDialer : public connection::Dialer {
public:
    base::Result<std::unique_ptr<connection::WsConn>> Dial(const base::Context&, const std::string&,
                                                            const connection::Headers&) override {
        return base::Fail("dial tcp: connection refused");
    }
};

identity::Identity testIdentity() {
    auto kp = base::Ed25519Generate();
    return identity::Identity{kp->privateKey, kp->publicKey, std::string(64, 'f')};
}

Intervals fast() { return Intervals{1ms, 1ms, 1ms, 2s}; }

TEST(Probe, RunAllCopiesConnectionGPUAndEngineHealthIntoState) {
    std::atomic<bool> healthy{false};
    testing::TestHttpServer engine([&](const testing::HttpRequest& r) {
        testing::HttpReply rep;
        rep.status = (r.target == "/health" && healthy) ? 200 : 503;
        rep.body = "{}";
        return rep;
    });
    auto id = testIdentity();
    connection::Options co;
    co.dialer = std::make_shared<RefusingDialer>();
    connection::Connection conn("ws://127.0.0.1:9/ws/worker", "wk", id, "m", "q", "", "", co);
    conn.SetGPUAvg(42);
    auto prober = std::make_shared<FakeProber>();
    gpu::Monitor monitor(prober, {});
    monitor.Check();  // one sample so utilisation and statistics are non-zero
    llm::Client client(engine.URL());
    state::State st("fp", "m", "q");

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Tasks tasks = RunAll(ctx, st, conn, monitor, client, fast());

    // The engine answers 503: unreachable with the health error's text.
    ASSERT_TRUE(eventually([&] { return st.LLMReachable().second == "llama-server health check returned 503"; }));
    EXPECT_FALSE(st.LLMReachable().first);
    ASSERT_TRUE(eventually([&] { return st.GPUSentAvg() == 42; }));
    EXPECT_FALSE(st.Connected());
    ASSERT_TRUE(eventually([&] { return st.GPUUtilization() == 77; }));
    EXPECT_EQ(st.GPUStats(), monitor.Stats());
    EXPECT_EQ(st.GPUDriverInfo(), std::make_pair(std::string("nvidia"), std::string("550.1")));
    EXPECT_EQ(st.GPUSupported(), std::make_pair(false, std::string("no supported GPU found")));

    // The engine comes back: the next check clears the text. A prober that
    // would now say "supported" is not asked again.
    prober->supported = true;
    healthy = true;
    ASSERT_TRUE(eventually([&] { return st.LLMReachable().first; }));
    EXPECT_EQ(st.LLMReachable().second, "");
    conn.SetGPUAvg(13);
    ASSERT_TRUE(eventually([&] { return st.GPUSentAvg() == 13; }));
    EXPECT_EQ(st.GPUSupported().first, false);
    EXPECT_EQ(prober->supportCalls.load(), 1);

    // A refused dial reaches the state with the URL, the error and the time
    // of the next try (between 0.5 and 1 s after the first failure).
    EXPECT_EQ(st.Link().url, "ws://127.0.0.1:9/ws/worker");
    EXPECT_EQ(st.Link().lastError, "");
    const auto beforeDial = std::chrono::system_clock::now();
    std::thread dialing([&conn, c = ctx] { conn.Run(c); });
    ASSERT_TRUE(eventually([&] { return !st.Link().lastError.empty(); }));
    EXPECT_EQ(st.Link().lastError, "dial tcp: connection refused");
    EXPECT_GE(st.Link().nextTry, beforeDial + 500ms);
    EXPECT_LE(st.Link().nextTry, std::chrono::system_clock::now() + 1s);

    // Cancelling ends every probe task (Wait would hang otherwise).
    cancel();
    tasks.Wait();
    dialing.join();
}

TEST(Probe, StateKeepsInitialValuesUntilTheFirstTicksButEngineIsCheckedAtOnce) {
    state::State st("fp", "m", "q");
    std::atomic<int> healthCalls{0};
    Sources src{
        .isConnected = [] { return true; },
        .gpuAvg = [] { return int64_t{5}; },
        .gpuSupported = [] { return gpu::Support{true, ""}; },
        .gpuDriver = [] { return gpu::Driver{"amdgpu", "6"}; },
        .gpuState = [] { return gpu::State::Busy; },
        .gpuUtilization = [] { return int64_t{90}; },
        .gpuStats = [] { return gpu::GPUStats{}; },
        .health =
            [&](const base::Context&) {
                ++healthCalls;
                return base::Status(base::Fail("llama-server unreachable: connection refused"));
            },
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Ticks an hour apart: only the engine probe's immediate check runs.
    Tasks tasks = Start(ctx, st, src, Intervals{1h, 1h, 1h, 2s});
    ASSERT_TRUE(eventually([&] { return healthCalls.load() == 1 && !st.LLMReachable().second.empty(); }));
    EXPECT_EQ(st.LLMReachable().second, "llama-server unreachable: connection refused");
    EXPECT_FALSE(st.Connected());
    EXPECT_FALSE(st.GPUSupported().first);
    EXPECT_EQ(st.GPUState(), gpu::State::Available);
    cancel();
    tasks.Wait();
    EXPECT_EQ(healthCalls.load(), 1);
}

// The connection and GPU readings share one task but keep their own
// intervals: a short one runs again and again while an hour-long one has not
// run once, whichever of the two is the short one.
TEST(Probe, ReadingsOnOneTaskKeepTheirOwnIntervals) {
    for (bool connectionIsShort : {true, false}) {
        SCOPED_TRACE(connectionIsShort ? "connection every 2 ms" : "GPU every 2 ms");
        state::State st("fp", "m", "q");
        std::atomic<int> connReads{0}, gpuReads{0};
        Sources src{
            .isConnected =
                [&] {
                    ++connReads;
                    return true;
                },
            .gpuAvg = [] { return int64_t{7}; },
            .gpuSupported = [] { return gpu::Support{true, ""}; },
            .gpuDriver = [] { return gpu::Driver{"amdgpu", "6"}; },
            .gpuState =
                [&] {
                    ++gpuReads;
                    return gpu::State::Busy;
                },
            .gpuUtilization = [] { return int64_t{90}; },
            .gpuStats = [] { return gpu::GPUStats{}; },
            .health = [](const base::Context&) { return base::Ok(); },
        };
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        Tasks tasks = Start(ctx, st, src, connectionIsShort ? Intervals{2ms, 1h, 1h, 2s} : Intervals{1h, 2ms, 1h, 2s});
        std::atomic<int>& shortReads = connectionIsShort ? connReads : gpuReads;
        ASSERT_TRUE(eventually([&] { return shortReads.load() >= 5; }));
        cancel();
        tasks.Wait();
        EXPECT_EQ((connectionIsShort ? gpuReads : connReads).load(), 0);
        EXPECT_EQ(st.Connected(), connectionIsShort);
        EXPECT_EQ(st.GPUState(), connectionIsShort ? gpu::State::Available : gpu::State::Busy);
    }
}

TEST(Probe, HangingHealthCheckIsCutOffByItsLimit) {
    state::State st("fp", "m", "q");
    Sources src{
        .isConnected = [] { return false; },
        .gpuAvg = [] { return int64_t{0}; },
        .gpuSupported = [] { return gpu::Support{}; },
        .gpuDriver = [] { return gpu::Driver{}; },
        .gpuState = [] { return gpu::State::Available; },
        .gpuUtilization = [] { return int64_t{0}; },
        .gpuStats = [] { return gpu::GPUStats{}; },
        .health =
            [](const base::Context& c) {
                c.Wait();  // hangs until the check's own limit ends it
                return base::Status(base::Fail(c.Err()));
            },
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Tasks tasks = Start(ctx, st, src, Intervals{1h, 1h, 1h, 5ms});
    ASSERT_TRUE(eventually([&] { return st.LLMReachable().second == "context deadline exceeded"; }));
    cancel();
    tasks.Wait();
}

}  // namespace
}  // namespace morvalin::probe
