/*
 * Moves readings from the connection, the GPU monitor and the engine into the shared State. RunAll
 * wraps the components in the callbacks of Sources, and Start puts three jobs over those callbacks
 * on the default timer. The two reading jobs copy values, while the health job runs on the pool
 * and counts itself in Checks, where Wait sees whether a check is under way. The context has to
 * end before Wait is called, because a check tests it under the lock before it counts itself.
 */
#include "probe/probe.h"

#include "base/url.h"
#include "connection/connection.h"
#include "gpu/monitor.h"
#include "llm/client.h"
#include "log/logger.h"

namespace morvalin::probe {

void Tasks::Wait() {
    for (auto id : jobs_) base::Timer::Default().Cancel(id);
    jobs_.clear();
    // A default-constructed or moved-from Tasks has no checks_, so there is nothing to wait for.
    if (!checks_) return;
    std::unique_lock lk(checks_->mu);
    checks_->cv.wait(lk, [&]() REQUIRES(checks_->mu) { return checks_->running == 0; });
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

void checkLLM(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds healthTimeout) {
    auto [hctx, cancel] = base::WithTimeout(ctx, healthTimeout);
    auto ok = src.health(hctx);
    cancel();
    // When ctx itself has ended, the result says nothing about the engine and is dropped. Running
    // into the time limit ends hctx alone and is still recorded as a failure.
    if (ctx.Done()) return;
    if (!ok) {
        st.SetLLM(false, ok.error().message);
        log::Debug().Err(ok.error()).Msg("llama-server unreachable");
    } else {
        st.SetLLM(true, "");
    }
}

}  // namespace

Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv) {
    using Run = base::Timer::Run;
    // The three closures share one copy of the callbacks, which lives until the last closure is
    // gone. st is captured by reference and must outlive the jobs.
    auto shared = std::make_shared<const Sources>(std::move(src));
    const gpu::Support support = shared->gpuSupported();
    const gpu::Driver driver = shared->gpuDriver();
    base::Timer& timer = base::Timer::Default();
    Tasks t;
    t.checks_ = std::make_shared<Tasks::Checks>();
    // One common start keeps the connection and GPU jobs due at the same instants when their
    // intervals are equal.
    const auto start = base::Timer::Clock::now();
    t.jobs_.push_back(timer.Every(ctx, start + iv.connection, iv.connection, Run::Quick,
                                  [&st, shared] { readConnection(st, *shared); }));
    t.jobs_.push_back(timer.Every(ctx, start + iv.gpu, iv.gpu, Run::Quick,
                                  [&st, shared, support, driver] { readGPU(st, *shared, support, driver); }));
    t.jobs_.push_back(timer.Every(ctx, start, iv.llm, Run::OnPool,
                                  [ctx, &st, shared, timeout = iv.healthTimeout, checks = t.checks_] {
                                      {
                                          // Checked under the lock Wait takes: no check starts after it.
                                          std::lock_guard lk(checks->mu);
                                          if (ctx.Done()) return;
                                          ++checks->running;
                                      }
                                      checkLLM(ctx, st, *shared, timeout);
                                      std::lock_guard lk(checks->mu);
                                      // The count drops under the lock, so Wait cannot miss the
                                      // change between testing its condition and going to sleep.
                                      --checks->running;
                                      checks->cv.notify_all();
                                  }));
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
                // LastFailure is asked once, so that the error and the next try belong to the same
                // failure.
                auto f = conn.LastFailure();
                return state::ManagerLink{base::RedactURL(conn.URL()), f.error, f.nextTry};
            },
    };
    return Start(ctx, st, std::move(src), iv);
}

}  // namespace morvalin::probe
