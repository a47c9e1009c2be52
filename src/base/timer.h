#pragma once
// Timer is the one task that keeps time for the whole process: the periodic
// jobs (the status poll, the probes, the GPU monitor, the rules, the GPU
// average, log rotation, the rollback watch, the branding refresh) and the
// deadlines of WithTimeout. It sleeps until the earliest thing due, so jobs
// that share a tick share its wake-up.
//
// Jobs marked Quick run on the timer task itself and must return at once.
// The others may block (an HTTP health check, a GPU tool): they run in the
// order due on one thread of the pool at a time, so that the jobs of one tick
// cost one wake-up, and a job never waits long behind another: when the
// pooled work has not moved on for a whole second (one job holds its thread),
// the timer hands what waits to another thread of the pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/pool.h"
#include "base/thread_annotations.h"

namespace morvalin::base {

class Timer {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    enum class Run { Quick, OnPool };

    explicit Timer(Pool& pool = Pool::Default());
    // The destructor drops every job and ends the task (pooled runs under way
    // finish on their own).
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // At runs fn once at t on the timer task; fn must not block.
    Id At(Clock::time_point t, std::function<void()> fn);
    // At runs fn once at t, on the pool unless how is Quick.
    Id At(Clock::time_point t, Run how, std::function<void()> fn);
    // Every runs fn at first and then every interval, like a ticker: a run
    // that ends late, or one not yet done when the next is due, makes the
    // ticks it missed be dropped, not bunched up. A job whose interval is a
    // whole number of seconds keeps to the timer's grid, one second apart (five
    // for an interval of a multiple of five seconds), so that such jobs share
    // their wake-ups: a tick comes up to one grid step late, never early, and a
    // first time already due runs at once.
    Id Every(Clock::time_point first, std::chrono::nanoseconds interval, Run how, std::function<void()> fn);
    // Every with a context: the job ends when ctx ends.
    Id Every(const Context& ctx, Clock::time_point first, std::chrono::nanoseconds interval, Run how,
             std::function<void()> fn);
    // Cancel drops the job. A quick run under way on the timer task is
    // waited for (unless Cancel is called from that run); a pooled run is not.
    void Cancel(Id id);

    // Default is the process's timer; it lives until the process ends.
    static Timer& Default();

private:
    struct Job {
        Clock::time_point due;
        std::chrono::nanoseconds interval{0};  // 0: once
        Run how = Run::Quick;
        std::shared_ptr<const std::function<void()>> fn;
        // A pooled run waiting or under way: the next tick is dropped.
        std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    };
    void loop();
    // onGrid is t, or for a whole-second interval the next grid point from t on.
    Clock::time_point onGrid(Clock::time_point t, std::chrono::nanoseconds interval) const;
    // pooled queues a run for the pool's threads (mu_ held).
    void pooled(std::function<void()> run) REQUIRES(mu_);
    // runPooled takes the queued runs one after the other (a pool thread).
    void runPooled();
    // startRunner hands the queued runs to one more pool thread (mu_ held).
    void startRunner() REQUIRES(mu_);

    Pool& pool_;
    const Clock::time_point epoch_ = Clock::now();
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable ranCv_;
    std::map<Id, Job> jobs_ GUARDED_BY(mu_);
    // Due times in order.
    std::multimap<Clock::time_point, Id> queue_ GUARDED_BY(mu_);
    Id nextId_ GUARDED_BY(mu_) = 1;
    // The time the task sleeps until (max: no job), so that only an earlier
    // job needs to wake it.
    Clock::time_point sleepUntil_ GUARDED_BY(mu_) = Clock::time_point::max();
    Id running_ GUARDED_BY(mu_) = 0;
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread task_;
    std::thread::id taskId_;

    // Pooled runs waiting, the threads taking them, how many were taken so
    // far, and when the timer next looks whether they move on.
    std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
    int runners_ GUARDED_BY(mu_) = 0;
    uint64_t taken_ GUARDED_BY(mu_) = 0;
    uint64_t takenAtCheck_ GUARDED_BY(mu_) = 0;
    Clock::time_point checkAt_ GUARDED_BY(mu_) = Clock::time_point::max();
};

}  // namespace morvalin::base
