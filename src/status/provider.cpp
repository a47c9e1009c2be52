#include "status/provider.h"

#include "log/logger.h"

namespace morvalin::status {

std::string WorkerLabel(const std::string& code) {
    static const std::map<std::string, std::string> labels = {
        {"ready", "Ready"},
        {"paused", "Paused"},
        {"errored", "Error"},
        {"gpu_busy", "GPU Busy"},
        {"updating", "Updating"},
        {"processing", "Processing"},
        {"gpu_unsupported", "GPU Unsupported"},
        {"llm_unreachable", "LLM Unreachable"},
    };
    auto it = labels.find(code);
    return it == labels.end() ? code : it->second;
}

Provider::Provider(state::State& st, std::chrono::nanoseconds pollInterval) : st_(st), pollInterval_(pollInterval) {}

void Provider::AddHandler(ChangeHandler h) {
    std::unique_lock lk(mu_);
    handlers_.push_back(std::move(h));
}

std::string Provider::Connection() const { return st_.Connected() ? "Connected" : "Offline"; }

std::string Provider::Worker() const {
    // Pausing stops the engines, so "paused" must win over "llm_unreachable";
    // a unit in flight reads "processing" even if the owner's load turned the
    // GPU busy meanwhile.
    if (st_.Paused()) return "paused";
    if (st_.Updating()) return "updating";
    if (!st_.GPUSupported().first) return "gpu_unsupported";
    if (!st_.LLMReachable().first) return "llm_unreachable";
    if (st_.Processing()) return "processing";
    if (st_.GPUState() == gpu::State::Busy) return "gpu_busy";
    if (st_.Errored().first) return "errored";
    return "ready";
}

std::string Provider::Compute() const { return st_.Connected() ? Worker() : "disconnected"; }

std::string Provider::Label() const { return Connection() + " — " + WorkerLabel(Worker()); }

bool Provider::IsAvailable() const {
    return st_.Connected() && st_.LLMReachable().first && st_.GPUState() == gpu::State::Available &&
           !st_.Paused() && !st_.Processing();
}

void Provider::Run(const base::Context& ctx) {
    std::string first = Compute();
    {
        std::lock_guard lk(lastMu_);
        last_ = first;
    }
    notify("", first, true);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        next += pollInterval_;
        auto wait = next - std::chrono::steady_clock::now();
        if (wait < std::chrono::nanoseconds::zero()) {
            next = std::chrono::steady_clock::now();
            wait = std::chrono::nanoseconds::zero();
        }
        if (!ctx.SleepFor(wait)) return;
        Poll();
    }
}

void Provider::Poll() {
    std::string now = Compute();
    std::string prev;
    {
        std::lock_guard lk(lastMu_);
        if (now == last_) return;
        prev = std::exchange(last_, now);
    }
    notify(prev, now, false);
}

void Provider::notify(const std::string& from, const std::string& to, bool initial) {
    if (initial) {
        log::Debug().Str("status", to).Msg("initial worker status");
    } else {
        log::Debug().Str("from", from).Str("to", to).Msg("worker status changed");
    }
    std::vector<ChangeHandler> hs;
    {
        std::shared_lock lk(mu_);
        hs = handlers_;
    }
    for (auto& h : hs) h(from, to);
}

}  // namespace morvalin::status
