#include "probe/probe.h"

#include "connection/connection.h"
#include "gpu/monitor.h"
#include "llm/client.h"
#include "log/logger.h"

namespace morvalin::probe {

void Tasks::Wait() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace {

void readConnection(state::State& st, const Sources& src) {
    st.SetConnected(src.isConnected(), src.gpuAvg());
    if (src.managerLink) st.SetManagerLink(src.managerLink());
}

void readGPU(state::State& st, const Sources& src, const gpu::Support& support, const gpu::Driver& driver) {
    st.SetGPU(src.gpuState(), src.gpuUtilization(), src.gpuStats(), support.supported, support.reason, driver.name,
              driver.version);
}

}  // namespace

void runReadings(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds connEvery,
                 std::chrono::nanoseconds gpuEvery) {
    using Clock = std::chrono::steady_clock;
    const gpu::Support support = src.gpuSupported();
    const gpu::Driver driver = src.gpuDriver();
    const auto start = Clock::now();
    auto nextConn = start + connEvery, nextGPU = start + gpuEvery;
    // A reading that ran late moves its next one on instead of catching up.
    auto advance = [](Clock::time_point& next, std::chrono::nanoseconds every, Clock::time_point now) {
        next += every;
        if (next <= now) next = now + every;
    };
    while (ctx.SleepFor(std::min(nextConn, nextGPU) - Clock::now())) {
        const auto now = Clock::now();
        if (now >= nextConn) {
            readConnection(st, src);
            advance(nextConn, connEvery, now);
        }
        if (now >= nextGPU) {
            readGPU(st, src, support, driver);
            advance(nextGPU, gpuEvery, now);
        }
    }
}

void runLLM(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every,
            std::chrono::nanoseconds healthTimeout) {
    do {
        auto [hctx, cancel] = base::WithTimeout(ctx, healthTimeout);
        auto ok = src.health(hctx);
        cancel();
        if (ctx.Done()) return;
        if (!ok) {
            st.SetLLM(false, ok.error().message);
            log::Debug().Err(ok.error()).Msg("llama-server unreachable");
        } else {
            st.SetLLM(true, "");
        }
    } while (ctx.SleepFor(every));
}

Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv) {
    auto shared = std::make_shared<const Sources>(std::move(src));
    Tasks t;
    t.Add(std::thread([ctx, &st, shared, iv] { runReadings(ctx, st, *shared, iv.connection, iv.gpu); }));
    t.Add(std::thread([ctx, &st, shared, iv] { runLLM(ctx, st, *shared, iv.llm, iv.healthTimeout); }));
    return t;
}

Tasks RunAll(const base::Context& ctx, state::State& st, connection::Connection& conn, gpu::Monitor& monitor,
             llm::Client& engine, Intervals iv) {
    Sources src{
        .isConnected = [&conn] { return conn.IsConnected(); },
        .gpuAvg = [&conn] { return conn.GetGPUAvg(); },
        .gpuSupported = [&monitor] { return monitor.GPUSupported(); },
        .gpuDriver = [&monitor] { return monitor.GPUDriverInfo(); },
        .gpuState = [&monitor] { return monitor.GetState(); },
        .gpuUtilization = [&monitor] { return monitor.GetUtilization(); },
        .gpuStats = [&monitor] { return monitor.Stats(); },
        .health = [&engine](const base::Context& c) { return engine.Health(c); },
        .managerLink =
            [&conn] {
                auto f = conn.LastFailure();
                return state::ManagerLink{conn.URL(), f.error, f.nextTry};
            },
    };
    return Start(ctx, st, std::move(src), iv);
}

}  // namespace morvalin::probe
