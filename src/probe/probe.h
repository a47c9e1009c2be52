#pragma once
// The connectivity probes keep the shared runtime State current: they copy
// the manager connection's status and the GPU monitor's readings, and check
// the local engine's health (which may take up to its time limit), so that the status provider, the dashboard and the tray read one
// cheap record instead of asking the components.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "gpu/gpu.h"
#include "state/state.h"
#include "base/thread_annotations.h"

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

// Tasks holds the probes, which run on the process's timer: the readings on
// the timer task itself (they only copy values), the engine health check on
// the process's pool, so that a check that hangs holds up nothing else. They
// end when the context given to Start ends; the destructor waits for that,
// so end the context first (or keep the handle for the life of the process).
class Tasks {
public:
    Tasks() = default;
    Tasks(Tasks&&) = default;
    Tasks& operator=(Tasks&&) = default;
    ~Tasks() { Wait(); }
    // Wait drops the probes' jobs and waits for a check under way.
    void Wait();

private:
    friend Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv);
    struct Checks {
        std::mutex mu;
        std::condition_variable cv;
        int running GUARDED_BY(mu) = 0;
    };
    std::vector<base::Timer::Id> jobs_;
    std::shared_ptr<Checks> checks_;
};

// Start runs the probes over src and returns at once. The connection and
// GPU readings each come at their own interval (the first time one interval
// after the start; with equal intervals one wake-up serves both), with the
// GPU support and driver read once, here; the engine's health is checked at
// once and then every interval, each check cut off after its time limit, and
// a check still under way when the next is due makes that one be skipped.
Tasks Start(const base::Context& ctx, state::State& st, Sources src, Intervals iv = {});

// RunAll starts the probes over the process's connection, GPU monitor and
// inference client. The components must outlive the tasks.
Tasks RunAll(const base::Context& ctx, state::State& st, connection::Connection& conn, gpu::Monitor& monitor,
             llm::Client& engine, Intervals iv = {});

}  // namespace morvalin::probe
