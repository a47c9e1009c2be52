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
#include <thread>
#include <utility>

#include "base/sidetasks.h"

namespace morvalin::server {

// LatestValue<T> calls fn on a task of its own, one call at a time. Get
// starts a call when none is under way, waits up to wait for it, and returns
// its result, or the last value got when the call takes longer (T{} before
// any).
template <class T>
class LatestValue {
public:
    explicit LatestValue(std::chrono::milliseconds wait) : st_(std::make_shared<State>()), wait_(wait) {}

    T Get(std::function<T()> fn) {
        std::unique_lock lk(st_->mu);
        const uint64_t want = st_->started + (st_->busy ? 0 : 1);
        if (!st_->busy) {
            st_->busy = true;
            ++st_->started;
            try {
                std::thread([st = st_, fn = std::move(fn)] {
                    T v = fn();
                    std::lock_guard l(st->mu);
                    st->value = std::move(v);
                    st->finished = st->started;
                    st->busy = false;
                    st->cv.notify_all();
                }).detach();
            } catch (const std::exception&) {
                st_->busy = false;
                --st_->started;
                return st_->value;
            }
        }
        st_->cv.wait_for(lk, wait_, [&] { return st_->finished >= want; });
        return st_->value;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool busy = false;
        uint64_t started = 0, finished = 0;
        T value{};
    };
    std::shared_ptr<State> st_;
    const std::chrono::milliseconds wait_;
};

}  // namespace morvalin::server
