// The engines' cage against no cage, in one run: the real engine started by
// the engine manager (backend::Manager::StartRole, probe included) until its
// /health answers 200, then one completion of a fixed length whose speed the
// engine itself reports (timings.predicted_per_second). Rounds alternate
// caged and uncaged starts, each on a manager of its own, so both see the
// same machine load; medians are printed with their ratios.
//   usage: engine_cage BUILD_DIR MODEL [ROUNDS]
// BUILD_DIR holds the unpacked engine build (llama-server and its libraries).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/manager.h"
#include "httpc/httpc.h"
#include "log/logger.h"

namespace fs = std::filesystem;
using namespace morvalin;
using Clock = std::chrono::steady_clock;

namespace {

// The vector comes by value, so sorting leaves the caller's order alone. An even count gives the
// upper middle value: of 4 samples, index 2. Empty input gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Sample {
    double startMs = 0;
    double tokensPerSecond = 0;
};

// A transport error, a timeout or a status other than 200 all count as not ready yet, so the
// caller simply asks again.
bool healthy(const std::string& base) {
    httpc::Request r;
    r.url = base + "/health";
    r.timeout = std::chrono::seconds(2);
    auto resp = httpc::Do(r);
    return resp && resp->status == 200;
}

// Times one engine start and one completion. A failure comes back as nullopt, which main counts
// before going on with the next run.
std::optional<Sample> once(const fs::path& data, const std::string& model, bool confine, int port) {
    backend::ManagerOptions opts;
    opts.confine = confine;
    backend::Manager mgr("", "http://127.0.0.1:1", data.string(), opts);
    backend::LlamaParams params;
    params.ContextSize = 512;
    params.ParallelSlots = 1;
    // Taken before StartRole, so the start figure and the 60-second limit both include the
    // manager's own work.
    auto t0 = Clock::now();
    auto started = mgr.StartRole("chat", std::to_string(port), model, params);
    if (!started) {
        std::fprintf(stderr, "engine_cage: start failed: %s\n", started.error().message.c_str());
        return std::nullopt;
    }
    const std::string base = "http://127.0.0.1:" + *started;
    while (!healthy(base)) {
        if (Clock::now() - t0 > std::chrono::seconds(60)) {
            std::fprintf(stderr, "engine_cage: not healthy within 60 s\n");
            return std::nullopt;
        }
        // The pause bounds the precision: a start can read about 2 ms late, plus the probe's own
        // time.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Sample s;
    s.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    httpc::Request r;
    r.method = "POST";
    r.url = base + "/completion";
    r.headers.emplace_back("Content-Type", "application/json");
    // With ignore_eos the model goes on to the full 24 tokens even where it would have ended
    // sooner, which keeps the runs comparable.
    r.body = nlohmann::json{{"prompt", "Once upon a time"}, {"n_predict", 24}, {"ignore_eos", true},
                            {"cache_prompt", false}}
                 .dump();
    r.timeout = std::chrono::seconds(120);
    auto resp = httpc::Do(r);
    if (!resp || resp->status != 200) {
        std::fprintf(stderr, "engine_cage: completion failed: %s\n",
                     resp ? ("HTTP " + std::to_string(resp->status)).c_str() : resp.error().message.c_str());
        return std::nullopt;
    }
    try {
        // A missing key throws just as malformed text does, and either makes this a failed run.
        s.tokensPerSecond = nlohmann::json::parse(resp->body).at("timings").at("predicted_per_second").get<double>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // The next run asks for the same port, so this engine is stopped before the sample is handed
    // back.
    mgr.StopAll();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: engine_cage BUILD_DIR MODEL [ROUNDS]\n");
        return 2;
    }
    log::SetGlobalLevel(log::Level::Warn);
    // Text that is no number gives 0: only the warm-up runs, the vectors stay empty and the exit
    // code is 1.
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char tmpl[] = "/tmp/engine_cage.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path data = tmpl;
    fs::copy(argv[1], data / "backend", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Lands in 20000 to 39999: process 45123 gets 25123.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    std::vector<double> startCaged, startFree, tpsCaged, tpsFree;
    int failed = 0;
    // The first round of each warms the page cache and the engine probe.
    for (int i = -1; i < rounds; ++i) {
        // Swaps which mode goes first: round 0 starts caged, round 1 uncaged. In the warm-up, -1 %
        // 2 is -1, so uncaged goes first.
        for (bool confine : {i % 2 == 0, i % 2 != 0}) {
            auto s = once(data, argv[2], confine, port);
            if (!s) {
                ++failed;
                continue;
            }
            std::fprintf(stderr, "  %s: start %.1f ms, %.1f tokens/s%s\n", confine ? "caged  " : "uncaged",
                         s->startMs, s->tokensPerSecond, i < 0 ? " (warm-up)" : "");
            if (i < 0) continue;
            (confine ? startCaged : startFree).push_back(s->startMs);
            (confine ? tpsCaged : tpsFree).push_back(s->tokensPerSecond);
        }
    }
    std::error_code ec;
    fs::remove_all(data, ec);
    // One failed run, even a warm-up, fails the whole bench. The speed vectors grow together with
    // the start vectors, so checking these two is enough.
    if (failed > 0 || startCaged.empty() || startFree.empty()) {
        std::fprintf(stderr, "engine_cage: %d runs failed\n", failed);
        return 1;
    }
    const double sc = median(startCaged), sf = median(startFree), tc = median(tpsCaged), tf = median(tpsFree);
    std::printf("start to healthy: caged %.1f ms, uncaged %.1f ms, ratio %.3f (%d rounds)\n", sc, sf, sc / sf, rounds);
    std::printf("tokens per second: caged %.1f, uncaged %.1f, ratio %.3f\n", tc, tf, tc / tf);
    std::printf("ROW\tstart_ms\t%.1f\t%.1f\t%.3f\nROW\ttps\t%.1f\t%.1f\t%.3f\n", sc, sf, sc / sf, tc, tf, tc / tf);
    return 0;
}
