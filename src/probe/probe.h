#pragma once
// The connectivity probes keep the shared runtime State current: one task
// copies the manager connection's status and the GPU monitor's readings,
// another checks the local engine's health (which may take up to its time
// limit), so that the status provider, the dashboard and the tray read one
// cheap record instead of asking the components.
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

// runReadings stores, each at its own interval (the first time one interval
// after the start), IsConnected, the sent GPU average and the manager link,
// and the monitor's state, utilisation and statistics together with the GPU
// support and driver read once at the start. With equal intervals one
// wake-up serves both.
void runReadings(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds connEvery,
                 std::chrono::nanoseconds gpuEvery);
// runLLM checks the engine's health at once and then every interval.
void runLLM(const base::Context& ctx, state::State& st, const Sources& src, std::chrono::nanoseconds every,
            std::chrono::nanoseconds healthTimeout);

// Start runs the probes over src (the readings on one task, the engine health
// on another) and returns at once.
Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv = {});

// RunAll starts the probes over the process's connection, GPU monitor and
// inference client. The components must outlive the tasks.
Tasks RunAll(const base::Context& ctx, state::State& st, connection::Connection& conn, gpu::Monitor& monitor,
             llm::Client& engine, Intervals iv = {});

}  // namespace morvalin::probe
