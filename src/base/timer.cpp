#include "base/timer.h"

#include "base/threadname.h"

namespace morvalin::base {

namespace {
constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);
}

Timer::Timer(Pool& pool) : pool_(pool) {}

Timer::~Timer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        jobs_.clear();
        queue_.clear();
        waiting_.clear();
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
    // Runners still on the pool end with the run they are in.
    std::unique_lock lk(mu_);
    ranCv_.wait(lk, [&]() REQUIRES(mu_) { return runners_ == 0; });
}

Timer& Timer::Default() {
    // Never destroyed: tasks that outlive main may still set deadlines.
    static Timer* timer = new Timer();
    return *timer;
}

Timer::Id Timer::At(Clock::time_point t, std::function<void()> fn) {
    return Every(t, std::chrono::nanoseconds::zero(), Run::Quick, std::move(fn));
}

Timer::Id Timer::At(Clock::time_point t, Run how, std::function<void()> fn) {
    return Every(t, std::chrono::nanoseconds::zero(), how, std::move(fn));
}

Timer::Id Timer::Every(Clock::time_point first, std::chrono::nanoseconds interval, Run how,
                       std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (stop_) return 0;
    // The task starts with the first job: a process (or a test) that never
    // sets a time keeps no thread for it.
    if (!task_.joinable()) {
        task_ = std::thread([this] {
            NameThread("timer");
            loop();
        });
        taskId_ = task_.get_id();
    }
    const Id id = nextId_++;
    if (first > Clock::now()) first = onGrid(first, interval);
    Job job;
    job.due = first;
    job.interval = interval;
    job.how = how;
    job.fn = std::make_shared<const std::function<void()>>(std::move(fn));
    jobs_.emplace(id, std::move(job));
    queue_.emplace(first, id);
    // Only a job due before the task's next wake-up needs to wake it; a job
    // that goes away early leaves at most one wake-up for nothing.
    const bool wake = first < sleepUntil_;
    lk.unlock();
    if (wake) cv_.notify_all();
    return id;
}

Timer::Id Timer::Every(const Context& ctx, Clock::time_point first, std::chrono::nanoseconds interval, Run how,
                       std::function<void()> fn) {
    const Id id = Every(first, interval, how, [ctx, fn = std::move(fn)] {
        if (!ctx.Done()) fn();
    });
    ctx.OnDone([this, id] { Cancel(id); });
    return id;
}

void Timer::Cancel(Id id) {
    std::unique_lock lk(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
        // Its place in the queue goes too, so that deadlines cancelled early
        // (most of them) leave nothing behind.
        auto [from, to] = queue_.equal_range(it->second.due);
        for (auto q = from; q != to; ++q)
            if (q->second == id) {
                queue_.erase(q);
                break;
            }
        jobs_.erase(it);
    }
    if (std::this_thread::get_id() == taskId_) return;
    ranCv_.wait(lk, [&]() REQUIRES(mu_) { return running_ != id; });
}

Timer::Clock::time_point Timer::onGrid(Clock::time_point t, std::chrono::nanoseconds interval) const {
    if (interval < kSecond || interval % kSecond != std::chrono::nanoseconds::zero()) return t;
    const std::chrono::nanoseconds step = interval % (5 * kSecond) == std::chrono::nanoseconds::zero() ? 5 * kSecond
                                                                                                      : kSecond;
    const auto since = t - epoch_;
    if (since <= std::chrono::nanoseconds::zero()) return epoch_;
    const auto points = (since + step - std::chrono::nanoseconds(1)) / step;
    return epoch_ + points * step;
}

void Timer::pooled(std::function<void()> run) {
    waiting_.push_back(std::move(run));
    if (runners_ == 0) {
        startRunner();
        return;
    }
    // A runner is busy: look again at the next second whether it moved on.
    if (checkAt_ == Clock::time_point::max()) {
        takenAtCheck_ = taken_;
        checkAt_ = onGrid(Clock::now() + kSecond, kSecond);
    }
}

void Timer::startRunner() {
    ++runners_;
    if (!pool_.Post([this] { runPooled(); })) --runners_;  // no thread: the next check tries again
    if (runners_ == 0 && checkAt_ == Clock::time_point::max()) {
        takenAtCheck_ = taken_;
        checkAt_ = onGrid(Clock::now() + kSecond, kSecond);
    }
}

void Timer::runPooled() {
    std::unique_lock lk(mu_);
    while (!waiting_.empty()) {
        auto run = std::move(waiting_.front());
        waiting_.pop_front();
        ++taken_;
        lk.unlock();
        run();
        run = nullptr;
        lk.lock();
    }
    --runners_;
    ranCv_.notify_all();
}

void Timer::loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        const auto now = Clock::now();
        if (checkAt_ <= now) {
            // Pooled runs that found every runner stuck for a whole second
            // get a thread of their own.
            checkAt_ = Clock::time_point::max();
            if (!waiting_.empty()) {
                if (taken_ == takenAtCheck_ || runners_ == 0) startRunner();
                takenAtCheck_ = taken_;
                if (checkAt_ == Clock::time_point::max()) checkAt_ = onGrid(now + kSecond, kSecond);
            }
            continue;
        }
        const auto firstDue = queue_.empty() ? Clock::time_point::max() : queue_.begin()->first;
        if (firstDue > now) {
            sleepUntil_ = std::min(firstDue, checkAt_);
            if (sleepUntil_ == Clock::time_point::max())
                cv_.wait(lk);
            else
                cv_.wait_until(lk, sleepUntil_);
            continue;
        }
        auto [due, id] = *queue_.begin();
        queue_.erase(queue_.begin());
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.due != due) continue;  // gone or moved
        sleepUntil_ = Clock::time_point::min();                    // awake: nobody needs to wake it
        Job& job = it->second;
        if (job.how == Run::Quick) {
            auto fn = job.fn;
            running_ = id;
            lk.unlock();
            (*fn)();
            fn = nullptr;
            lk.lock();
            running_ = 0;
            ranCv_.notify_all();
        } else if (!job.busy->exchange(true)) {
            pooled([fn = job.fn, busy = job.busy] {
                (*fn)();
                busy->store(false);
            });
        }
        // The job may have been cancelled meanwhile (by itself, too).
        it = jobs_.find(id);
        if (it == jobs_.end()) continue;
        if (it->second.interval.count() == 0) {
            jobs_.erase(it);
            continue;
        }
        const auto interval = it->second.interval;
        auto next = onGrid(due + interval, interval);
        if (const auto later = Clock::now(); next <= later) next = onGrid(later + interval, interval);
        it->second.due = next;
        queue_.emplace(next, id);
    }
}

}  // namespace morvalin::base
