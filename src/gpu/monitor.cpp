#include "gpu/monitor.h"

#include <algorithm>
#include <optional>

#include "base/exec.h"
#include "base/timer.h"
#include "gpu/prober_linux.h"
#include "log/logger.h"

namespace morvalin::gpu {

std::string StateString(State s) {
    switch (s) {
        case State::Available:
            return "available";
        case State::Busy:
            return "busy";
    }
    return "unknown";
}

Monitor::Monitor(std::shared_ptr<Prober> prober, Options opts)
    : prober_(std::move(prober)),
      interval_(opts.interval),
      contentionThresh_(opts.contentionThresh),
      resumeDelay_(opts.resumeDelay),
      baselinePoll_(opts.baselinePoll),
      now_(std::move(opts.now)) {}

std::unique_ptr<Monitor> NewMonitor(Monitor::Options opts) {
    // One runner and one prober for the life of the process.
    static base::SystemToolRunner runner;
    return std::make_unique<Monitor>(std::make_shared<LinuxProber>(runner), std::move(opts));
}

void Monitor::Start(const base::Context& ctx) {
    log::Info()
        .Dur("interval", interval_)
        .Int("threshold", contentionThresh_)
        .Dur("resume_delay", resumeDelay_)
        .Msg("GPU monitor started");
    // The job tests ctx and counts itself in under one mutex, before it touches the monitor. Once
    // ctx has ended, a late job uses nothing but its own copy of checks, and one that got in
    // earlier shows in running. A caller of Start alone must keep the monitor alive until such
    // samples are done.
    base::Timer::Default().Every(ctx, base::Timer::Clock::now() + interval_, interval_, base::Timer::Run::OnPool,
                                 [this, ctx, checks = checks_] {
                                     {
                                         std::lock_guard lk(checks->mu);
                                         if (ctx.Done()) return;
                                         ++checks->running;
                                     }
                                     Check(ctx);
                                     std::lock_guard lk(checks->mu);
                                     --checks->running;
                                     checks->cv.notify_all();
                                 });
}

void Monitor::Run(const base::Context& ctx) {
    Start(ctx);
    ctx.Wait();
    std::unique_lock lk(checks_->mu);
    checks_->cv.wait(lk, [&]() REQUIRES(checks_->mu) { return checks_->running == 0; });
}

void Monitor::Check(const base::Context& ctx) {
    auto sample = prober_->Utilization();
    if (!sample) {
        // A failed sample leaves the last reading, the contention count and the resume clock as
        // they were.
        log::Debug().Err(sample.error()).Msg("GPU utilization check failed");
        return;
    }
    int64_t util = *sample;

    // Checks run one at a time, so that changes reach the queue in the order
    // the state changed; a check waiting here holds no state lock.
    std::lock_guard sendLk(sendMu_);
    std::unique_lock lk(mu_);
    lastUtilization_ = util;
    // The worker's own load would pass for contention, so the window and the state stay frozen
    // meanwhile. The count of contended samples is kept, not reset.
    if (processing_.load()) return;

    windowBuf_[windowHead_] = util;
    windowHead_ = (windowHead_ + 1) % kWindowSize;
    // Back at slot 0 means every slot has been written; from then on each sample replaces the
    // oldest.
    if (windowHead_ == 0) windowFull_ = true;

    // With baseline 30 and threshold 15, a reading of 45 leaves 15 and is not contended, while 46
    // leaves 16 and is. The floor of 15 matters for low baselines: with baseline 0 and threshold
    // 5, a reading of 10 does not count.
    int64_t external = std::max<int64_t>(util - baseline_, 0);
    bool contended = util >= 15 && external > contentionThresh_;
    auto now = now_();
    std::optional<StateChange> change;

    if (state_ == State::Available) {
        if (!contended) {
            contentionTicks_ = 0;
        } else if (++contentionTicks_ > 1) {
            // Second contended sample in a row; after a single spike the next calm sample clears
            // the count.
            contentionTicks_ = 0;
            state_ = State::Busy;
            contentionSince_ = now;
            log::Info()
                .Int("utilization", util)
                .Int("baseline", baseline_)
                .Int("external_load", external)
                .Msg("GPU contention detected — transitioning to idle");
            change = StateChange{State::Available, State::Busy};
        }
    } else if (contended) {
        // Each contended sample restarts the delay: with 30 s and contention seen at 0 s and 20 s,
        // the switch back comes at 50 s at the earliest.
        contentionSince_ = now;
    } else if (now - contentionSince_ >= resumeDelay_) {
        contentionTicks_ = 0;
        state_ = State::Available;
        log::Info()
            .Int("utilization", util)
            .Int("baseline", baseline_)
            .Dur("idle_duration", now - contentionSince_)
            .Msg("GPU contention resolved — transitioning to available");
        change = StateChange{State::Busy, State::Available};
    }

    if (!change) return;
    // Announce without the state lock, so readers are not held up while the
    // queue is full.
    lk.unlock();
    // sendMu_ is still held, so the next check waits behind this announcement. GetState can show
    // the new state before the receiver has the change, and the state is not rolled back when ctx
    // ends during the wait.
    StateChangeCh.Send(ctx, *change);
}

State Monitor::GetState() const {
    std::shared_lock lk(mu_);
    return state_;
}

int64_t Monitor::GetUtilization() const {
    std::shared_lock lk(mu_);
    return lastUtilization_;
}

// Works on a copy of the ring, so the sort holds up no check. An empty window gives all zeros.
GPUStats Monitor::Stats() const {
    std::array<int64_t, kWindowSize> buf;
    size_t head;
    bool full;
    {
        std::shared_lock lk(mu_);
        buf = windowBuf_;
        head = windowHead_;
        full = windowFull_;
    }
    size_t n = full ? kWindowSize : head;
    if (n == 0) return {};

    // Oldest first: a full ring starts at head, a filling one at 0.
    std::vector<int64_t> samples;
    samples.reserve(n);
    const size_t first = full ? head : 0;
    for (size_t i = 0; i < n; ++i) samples.push_back(buf[(first + i) % kWindowSize]);

    GPUStats st;
    int64_t sum = 0;
    st.Min = st.Max = samples.front();
    for (int64_t v : samples) {
        sum += v;
        st.Min = std::min(st.Min, v);
        st.Max = std::max(st.Max, v);
    }
    int64_t count = static_cast<int64_t>(n);
    st.Mean = sum / count;
    st.SampleCount = count;

    std::sort(samples.begin(), samples.end());
    // Averaging the lowest 85 percent keeps short peaks out of the baseline. For 10, 20 and 90, k
    // is 3 * 85 / 100 = 2 and the result is 15, against a Mean of 40. The minimum of 1 covers a
    // single sample, where the division gives 0.
    int64_t k = std::max<int64_t>(count * 85 / 100, 1);
    int64_t low = 0;
    for (int64_t i = 0; i < k; ++i) low += samples[static_cast<size_t>(i)];
    st.BaselineMean = low / k;
    return st;
}

// The deadline is tested after a sample has been judged, so even a zero timeout gets one sample,
// and the call can outlast its timeout by a poll and a slow probe.
bool Monitor::WaitForBaseline(const base::Context& ctx, std::chrono::nanoseconds timeout) {
    auto deadline = now_() + timeout;
    while (true) {
        if (!ctx.SleepFor(baselinePoll_)) return false;
        auto sample = prober_->Utilization();
        int64_t util, baseline, thresh;
        {
            std::unique_lock lk(mu_);
            // When the sample fails, the last stored reading is judged instead. The window is left
            // alone, so these readings do not enter Stats.
            if (sample) lastUtilization_ = *sample;
            util = lastUtilization_;
            baseline = baseline_;
            thresh = contentionThresh_;
        }
        int64_t external = std::max<int64_t>(util - baseline, 0);
        if (external <= thresh) {
            log::Debug()
                .Int("utilization", util)
                .Int("baseline", baseline)
                .Int("external_load", external)
                .Msg("GPU returned to baseline after processing");
            return true;
        }
        if (now_() >= deadline) {
            log::Debug()
                .Int("utilization", util)
                .Int("baseline", baseline)
                .Int("external_load", external)
                .Msg("GPU did not return to baseline within timeout — external contention suspected");
            return false;
        }
    }
}

// The fleet value is remembered even while a user value overrides it, so that SetUserBaseline can
// return to it: fleet 20 and user 40 use 40, and a later user value of 0 brings back 20.
void Monitor::SetFleetBaseline(int64_t percent) {
    std::unique_lock lk(mu_);
    fleetBaseline_ = percent;
    if (userBaseline_ <= 0) baseline_ = percent;
}

void Monitor::SetUserBaseline(int64_t percent) {
    std::unique_lock lk(mu_);
    userBaseline_ = percent;
    baseline_ = percent > 0 ? percent : fleetBaseline_;
}

}  // namespace morvalin::gpu
