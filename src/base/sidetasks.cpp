/*
 * A mutex-guarded queue feeds a single worker thread, which the first accepted Post starts and the
 * destructor joins once the queue has drained.
 */
#include "base/sidetasks.h"

#include <system_error>

namespace morvalin::base {

SideTasks::~SideTasks() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
}

bool SideTasks::Post(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (stop_ || q_.size() >= kCapacity) return false;
        // The new thread blocks on mu_ in run() until this Post has queued fn, so it finds the
        // queue filled.
        if (!task_.joinable()) {
            try {
                task_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        q_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
}

void SideTasks::Idle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&]() REQUIRES(mu_) { return q_.empty() && !running_; });
}

void SideTasks::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&]() REQUIRES(mu_) { return stop_ || !q_.empty(); });
        if (q_.empty()) return;  // stopping with nothing left
        auto fn = std::move(q_.front());
        q_.pop_front();
        // Covers the function already popped but not finished; without it Idle could return early
        // on an empty queue.
        running_ = true;
        lk.unlock();
        fn();
        lk.lock();
        running_ = false;
        if (q_.empty()) idle_.notify_all();
    }
}

}  // namespace morvalin::base
