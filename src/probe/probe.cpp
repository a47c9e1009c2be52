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

void runConnection(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every) {
    while (ctx.SleepFor(every)) {
        st.SetConnected(src.isConnected(), src.gpuAvg());
        if (src.managerLink) st.SetManagerLink(src.managerLink());
    }
}

void runGPU(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every) {
    // Support and driver do not change while the process runs.
    const gpu::Support support = src.gpuSupported();
    const gpu::Driver driver = src.gpuDriver();
    while (ctx.SleepFor(every)) {
        st.SetGPU(src.gpuState(), src.gpuUtilization(), src.gpuStats(), support.supported, support.reason,
                  driver.name, driver.version);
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
    t.Add(std::thread([ctx, &st, shared, iv] { runConnection(ctx, st, *shared, iv.connection); }));
    t.Add(std::thread([ctx, &st, shared, iv] { runGPU(ctx, st, *shared, iv.gpu); }));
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
