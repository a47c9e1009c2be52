#pragma once
// The connectivity probes keep the shared runtime State current: one task
// copies the manager connection's status, one the GPU monitor's readings and
// one the local engine's health, so that the status provider, the dashboard
// and the tray read one cheap record instead of asking the components.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gpu/gpu.h"
#include "state/state.h"

namespace morvalin::connection {
class Connection;
}
namespace morvalin::gpu {
class Monitor;
}
namespace morvalin::llm {
class Client;
}

namespace morvalin::probe {

// Sources are the readings the probes copy; RunAll fills them from the real
// components, tests from fakes.
struct Sources {
    std::function<bool()> isConnected;
    std::function<int64_t()> gpuAvg;  // the last GPU availability average sent to the manager
    std::function<gpu::Support()> gpuSupported;
    std::function<gpu::Driver()> gpuDriver;
    std::function<gpu::State()> gpuState;
    std::function<int64_t()> gpuUtilization;
    std::function<gpu::GPUStats()> gpuStats;
    std::function<base::Status(const base::Context&)> health;
    // The manager URL with the last failed dial; none: the link is not copied.
    std::function<state::ManagerLink()> managerLink = nullptr;
};

struct Intervals {
    std::chrono::nanoseconds connection = std::chrono::seconds(1);
    std::chrono::nanoseconds gpu = std::chrono::seconds(1);
    std::chrono::nanoseconds llm = std::chrono::seconds(5);
    // A health check that hangs is cut off after this.
    std::chrono::nanoseconds healthTimeout = std::chrono::seconds(2);
};

// Tasks holds the probe tasks. They end when the context given to RunAll
// ends; the destructor waits for that, so end the context first (or keep the
// handle for the life of the process).
class Tasks {
public:
    Tasks() = default;
    Tasks(Tasks&&) = default;
    Tasks& operator=(Tasks&&) = default;
    ~Tasks() { Wait(); }
    void Add(std::thread t) { threads_.push_back(std::move(t)); }
    // Wait joins every task.
    void Wait();

private:
    std::vector<std::thread> threads_;
};

// runConnection stores IsConnected, the sent GPU average and the manager link
// every interval, the first time one interval after the start.
void runConnection(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every);
// runGPU reads support and driver once, then every interval stores the
// monitor's state, utilisation and statistics together with them.
void runGPU(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every);
// runLLM checks the engine's health at once and then every interval.
void runLLM(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every,
            std::chrono::nanoseconds healthTimeout);

// Start runs the three probes over src as tasks of their own and returns at once.
Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv = {});

// RunAll starts the probes over the process's connection, GPU monitor and
// inference client. The components must outlive the tasks.
Tasks RunAll(const base::Context& ctx, state::State& st, connection::Connection& conn, gpu::Monitor& monitor,
             llm::Client& engine, Intervals iv = {});

}  // namespace morvalin::probe
