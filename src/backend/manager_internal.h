#pragma once
// The manager's per-process records, shared by its implementation files.
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "backend/manager.h"
#include "base/thread_annotations.h"

namespace morvalin::backend {

// Proc is one started engine process. It is reaped by its watcher only; the
// mutex makes a signal and the reaping exclusive, so a pid is never signalled
// after it may have been reused.
struct Manager::Proc {
    pid_t pid = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool reaped GUARDED_BY(mu) = false;
    int exitCode = 0;  // the watcher's own: set and read by the task that reaps

    void Signal(int sig) {
        std::lock_guard lk(mu);
        if (!reaped) ::kill(pid, sig);
    }
    bool WaitDone(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, d, [&]() REQUIRES(mu) { return reaped; });
    }
};

struct Manager::Instance {
    std::shared_ptr<Proc> proc;
    std::string port;
    std::string model;
    LlamaParams params;
    std::chrono::system_clock::time_point startedAt;
};

}  // namespace morvalin::backend
