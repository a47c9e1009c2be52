#pragma once
// Context is a cancellation tree: a child ends when its parent ends, when its
// own cancel function is called, or when its deadline passes. Every long-running
// loop takes one and ends with it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::base {

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

class Context {
public:
    // Background is the root that never ends by itself.
    static Context Background();

    // Done reports whether the context has ended.
    bool Done() const;
    // Err is "context canceled" or "context deadline exceeded" once ended, else empty.
    std::string Err() const;
    // Cause is that end as an error of kind Cancelled or TimedOut (an empty
    // error while the context runs).
    Error Cause() const;
    // Wait blocks until the context ends.
    void Wait() const;
    // WaitFor blocks until the context ends or d passes; true when it ended.
    bool WaitFor(std::chrono::nanoseconds d) const;
    // SleepFor sleeps for d; false when the context ended first.
    bool SleepFor(std::chrono::nanoseconds d) const;

    // OnDone registers fn to run once when the context ends (at once when it
    // already has). Returns a handle for RemoveOnDone. fn runs on the task
    // that cancels and must not block.
    uint64_t OnDone(std::function<void()> fn) const;
    void RemoveOnDone(uint64_t handle) const;

    friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

private:
    explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace morvalin::base
