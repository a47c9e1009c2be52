// The cost of metrics: rendering "/metrics" for a worker with 10 roles, and
// what recording adds to the worker's own time per unit, on and off in the
// same run. The per-unit case is the recording a chat unit does on its
// road: its meter (clock reads, kind, role, outcome, engine time), the usage
// scan of the engine's answer and the token counts. The target is at most
// 2 µs more per unit with metrics on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"

using namespace morvalin;

namespace {

std::vector<std::string> roles() {
    std::vector<std::string> r;
    for (int i = 0; i < 10; ++i) r.push_back("role-" + std::to_string(i));
    return r;
}

const std::string kAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"fake reply: count me","role":"assistant"}}],)"
    R"("created":1765850000,"id":"chatcmpl-1","model":"m","object":"chat.completion",)"
    R"("usage":{"completion_tokens":3,"prompt_tokens":2,"total_tokens":5}})";

void recordUnit(metrics::Metrics& m, const std::string& role) {
    metrics::UnitMeter meter(metrics::kKindChat, role, m);
    meter.AddEngine(std::chrono::microseconds(800));
    meter.Outcome(metrics::kOutcomeOK);
    if (m.Enabled())
        if (auto u = metrics::FindUsage(kAnswer)) m.Tokens(role, u->prompt, u->completion);
}

void BM_UnitRecording(benchmark::State& state) {
    metrics::Metrics m;
    m.SetEnabled(state.range(0) == 1);
    const auto rs = roles();
    for (const auto& r : rs) recordUnit(m, r);  // the label sets exist, as in a running worker
    size_t i = 0;
    for (auto _ : state) {
        recordUnit(m, rs[i++ % rs.size()]);
        benchmark::ClobberMemory();
    }
    state.SetLabel(m.Enabled() ? "metrics on" : "metrics off");
}
BENCHMARK(BM_UnitRecording)->Arg(0)->Arg(1);

void BM_RenderTenRoles(benchmark::State& state) {
    metrics::Metrics m;
    const auto rs = roles();
    for (const auto& r : rs) {
        for (auto kind : {metrics::kKindChat, metrics::kKindStream})
            for (auto outcome : {metrics::kOutcomeOK, metrics::kOutcomeError, metrics::kOutcomeRejected})
                m.UnitDone(kind, r, outcome, 0.8, 0.0002);
        m.StreamChunk(r);
        m.Tokens(r, 10, 20);
        m.EngineStarted(r);
        m.EngineCrashed(r);
        m.EngineRestarted(r);
    }
    m.SetSnapshotFn([rs] {
        metrics::Snapshot s;
        s.connected = true;
        s.paused = {{"owner", false}, {"gpu_busy", false}};
        s.enginesUp = rs;
        s.gpuUtilizationRatio = 0.3;
        s.gpu.vramUsedBytes = int64_t{4} << 30;
        s.gpu.vramTotalBytes = int64_t{24} << 30;
        s.gpu.temperatureCelsius = 60;
        s.uptimeSeconds = 3600;
        return s;
    });
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = m.Render();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderTenRoles)->Unit(benchmark::kMicrosecond);

}  // namespace
