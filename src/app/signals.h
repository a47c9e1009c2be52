#pragma once
// The run context ends on SIGINT or SIGTERM, or when its stop function is
// called. No other signal is handled.
#include <thread>

#include "base/context.h"

namespace morvalin::app {

// BlockTermSignals blocks SIGINT and SIGTERM for the calling thread and every
// thread started after it, so that only the watch receives them. Call it first
// in main.
void BlockTermSignals();

class SignalWatch {
public:
    explicit SignalWatch(const base::Context& parent);
    ~SignalWatch();
    const base::Context& Context() const { return ctx_; }
    // Cancel ends the run context (as a signal would).
    void Cancel() { cancel_(); }
    // Stop stops watching for signals; the context is left as it is.
    void Stop();

private:
    base::Context ctx_;
    base::CancelFunc cancel_;
    std::jthread thread_;
    int wakeFd_[2] = {-1, -1};
};

}  // namespace morvalin::app
