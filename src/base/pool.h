#pragma once
// Pool runs functions that may block (an HTTP request, a tool run, a
// dashboard request) on threads it keeps for a while after their last job,
// so that work which comes every few seconds finds a thread waiting instead
// of starting one each time, and a quiet process keeps none. A job never
// waits for another one: when every thread is busy a new one starts, up to
// the pool's limit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include "base/thread_annotations.h"

namespace morvalin::base {

class Pool {
public:
    // maxThreads bounds the threads at once; an idle thread ends after linger.
    explicit Pool(size_t maxThreads = 256, std::chrono::nanoseconds linger = std::chrono::seconds(30));
    // The destructor waits for the running jobs and ends every thread.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Post runs fn on a thread of the pool and returns at once; false (fn
    // dropped) when the pool is at its limit or no thread can be started.
    bool Post(std::function<void()> fn);
    // Threads is the number of threads alive now (tests).
    size_t Threads() const;

    // Default is the process's pool; it lives until the process ends.
    static Pool& Default();

private:
    struct Worker {
        std::condition_variable cv;
        std::function<void()> job;
    };
    void run(std::shared_ptr<Worker> w);

    const size_t max_;
    const std::chrono::nanoseconds linger_;
    mutable std::mutex mu_;
    std::condition_variable ended_;
    // Idle threads, the one idle most recently last: it gets the next job, so
    // that the others reach their linger time and end.
    std::vector<std::shared_ptr<Worker>> idle_ GUARDED_BY(mu_);
    size_t threads_ GUARDED_BY(mu_) = 0;
    bool stop_ GUARDED_BY(mu_) = false;
};

// Serial runs the functions posted to it in order, one at a time, on the
// threads of a pool; nothing runs while the queue is empty. It must outlive
// what it runs: the destructor waits for that.
class Serial {
public:
    explicit Serial(Pool& pool = Pool::Default()) : pool_(pool) {}
    ~Serial() { Idle(); }
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;
    // Post queues fn; false when the pool could not take the queue's turn
    // (fn is then dropped with whatever waited behind it).
    bool Post(std::function<void()> fn);
    // Idle waits until everything posted so far has run.
    void Idle();

private:
    void drain();
    Pool& pool_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace morvalin::base
