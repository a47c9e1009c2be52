#pragma once
// What the dashboard hands off so that no answer waits on the manager link:
// base::SideTasks runs the settings' follow-ups (telling the manager, pausing
// the engines) in order on one task of its own, and LatestValue reads a value
// through a call that may block, waiting only briefly and otherwise giving
// the last value it got.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/pool.h"
#include "base/sidetasks.h"
#include "base/thread_annotations.h"

namespace morvalin::server {

// LatestValue<T> calls fn on the process's pool, one call at a time. Get
// returns a value got less than fresh ago as it is; otherwise it starts a
// call when none is under way, waits up to wait for it, and returns its
// result, or the last value got when the call takes longer (T{} before any).
template <class T>
class LatestValue {
public:
    LatestValue(std::chrono::milliseconds wait, std::chrono::milliseconds fresh)
        : st_(std::make_shared<State>()), wait_(wait), fresh_(fresh) {}

    T Get(std::function<T()> fn) {
        std::unique_lock lk(st_->mu);
        if (st_->finished > 0 && !st_->busy && std::chrono::steady_clock::now() - st_->gotAt < fresh_)
            return st_->value;
        const uint64_t want = st_->started + (st_->busy ? 0 : 1);
        if (!st_->busy) {
            st_->busy = true;
            ++st_->started;
            const bool posted = base::Pool::Default().Post([st = st_, fn = std::move(fn)] {
                T v = fn();
                std::lock_guard l(st->mu);
                st->value = std::move(v);
                st->gotAt = std::chrono::steady_clock::now();
                st->finished = st->started;
                st->busy = false;
                st->cv.notify_all();
            });
            if (!posted) {
                st_->busy = false;
                --st_->started;
                return st_->value;
            }
        }
        st_->cv.wait_for(lk, wait_, [&]() REQUIRES(st_->mu) { return st_->finished >= want; });
        return st_->value;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool busy GUARDED_BY(mu) = false;
        uint64_t started GUARDED_BY(mu) = 0;
        uint64_t finished GUARDED_BY(mu) = 0;
        std::chrono::steady_clock::time_point gotAt GUARDED_BY(mu){};
        T value GUARDED_BY(mu){};
    };
    std::shared_ptr<State> st_;
    const std::chrono::milliseconds wait_;
    const std::chrono::milliseconds fresh_;
};

}  // namespace morvalin::server
