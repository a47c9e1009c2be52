#pragma once
// SideTasks runs functions in the order posted on one task of its own, so
// the poster never waits for them. The task starts with the first Post: a
// component that never hands anything off costs no thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include "base/thread_annotations.h"

namespace morvalin::base {

class SideTasks {
public:
    // Functions waiting at once; a caller flooding the queue cannot make it
    // grow past this.
    static constexpr size_t kCapacity = 256;

    SideTasks() = default;
    // The destructor runs what is still queued, then ends the task.
    ~SideTasks();
    SideTasks(const SideTasks&) = delete;
    SideTasks& operator=(const SideTasks&) = delete;

    // Post queues fn and returns at once; false (fn dropped) when the queue
    // is full or no task can be had.
    bool Post(std::function<void()> fn);
    // Idle waits until every posted function has run (tests).
    void Idle();

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread task_;
};

}  // namespace morvalin::base
