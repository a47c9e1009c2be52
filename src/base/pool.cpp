#include "base/pool.h"

#include <system_error>
#include <thread>

#include "base/threadname.h"

namespace morvalin::base {

Pool::Pool(size_t maxThreads, std::chrono::nanoseconds linger) : max_(maxThreads), linger_(linger) {}

Pool::~Pool() {
    std::unique_lock lk(mu_);
    stop_ = true;
    for (auto& w : idle_) w->cv.notify_one();
    ended_.wait(lk, [&]() REQUIRES(mu_) { return threads_ == 0; });
}

Pool& Pool::Default() {
    // Never destroyed: detached jobs may still run while the process exits.
    // Its threads linger a little longer than the timer's five-second jobs
    // (the health check, the GPU sample, the rules) come apart, so one thread
    // serves those for good and the ones a burst started end soon after it.
    static Pool* pool = new Pool(256, std::chrono::seconds(6));
    return *pool;
}

size_t Pool::Threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

bool Pool::Post(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (stop_) return false;
    if (!idle_.empty()) {
        auto w = std::move(idle_.back());
        idle_.pop_back();
        w->job = std::move(fn);
        lk.unlock();
        w->cv.notify_one();
        return true;
    }
    if (threads_ >= max_) return false;
    auto w = std::make_shared<Worker>();
    w->job = std::move(fn);
    ++threads_;
    try {
        std::thread([this, w] {
            NameThread("pool");
            run(w);
        }).detach();
    } catch (const std::system_error&) {
        --threads_;
        return false;
    }
    return true;
}

void Pool::run(std::shared_ptr<Worker> w) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (w->job) {
            auto job = std::move(w->job);
            w->job = nullptr;
            lk.unlock();
            job();
            job = nullptr;  // what the job holds goes before the thread is offered again
            lk.lock();
            if (stop_) break;
            idle_.push_back(w);
        }
        // Woken by a job, the pool's end, or the linger time.
        const bool woken = w->cv.wait_for(lk, linger_, [&]() REQUIRES(mu_) { return w->job != nullptr || stop_; });
        if (w->job) continue;
        if (!woken || stop_) {
            std::erase(idle_, w);
            break;
        }
    }
    --threads_;
    ended_.notify_all();
}

bool Serial::Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    if (running_) return true;
    running_ = true;
    if (pool_.Post([this] { drain(); })) return true;
    running_ = false;
    q_.clear();
    idle_.notify_all();
    return false;
}

void Serial::drain() {
    std::unique_lock lk(mu_);
    while (!q_.empty()) {
        auto fn = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
    }
    running_ = false;
    idle_.notify_all();
}

void Serial::Idle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&]() REQUIRES(mu_) { return !running_; });
}

}  // namespace morvalin::base
