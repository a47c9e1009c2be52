#pragma once
// Chan is a bounded queue between tasks. Send waits for room (or the end of a
// context), TrySend never waits, Recv waits for a value, Close wakes every
// waiter. Select waits on several channels and a context at once.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/pool.h"
#include "base/thread_annotations.h"

namespace morvalin::base {

// Notifier is what a Select sleeps on; channels poke every notifier that is
// registered with them when a value arrives or they close. One made with a
// function calls it on every poke instead (Listen), on the poking task, so
// the function must not block.
class Notifier {
public:
    Notifier() = default;
    explicit Notifier(std::function<void()> onPoke) : onPoke_(std::move(onPoke)) {}
    void Poke() {
        if (onPoke_) return onPoke_();
        {
            std::lock_guard lk(mu_);
            poked_ = true;
        }
        cv_.notify_all();
    }
    // Wait until poked (and clear the flag).
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&]() REQUIRES(mu_) { return poked_; });
        poked_ = false;
    }

private:
    const std::function<void()> onPoke_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool poked_ GUARDED_BY(mu_) = false;
};

template <typename T>
class Chan {
public:
    explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    size_t Capacity() const { return cap_; }
    size_t Len() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

    // Send waits for room; false when the context ended or the channel is closed.
    bool Send(const Context& ctx, T v) {
        {
            std::unique_lock lk(mu_);
            if (closed_) return false;
            if (q_.size() < cap_) {
                push(lk, std::move(v));
                return true;
            }
        }
        // Register the wake-up before taking the lock: OnDone runs the callback
        // at once when the context has already ended.
        uint64_t h = ctx.OnDone([this] {
            std::lock_guard g(mu_);
            notFull_.notify_all();
        });
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || q_.size() < cap_ || ctx.Done(); });
        bool ok = !closed_ && q_.size() < cap_;
        if (ok) {
            push(lk, std::move(v));
        } else {
            lk.unlock();
        }
        ctx.RemoveOnDone(h);
        return ok;
    }

    // TrySend adds v only when there is room at once.
    bool TrySend(T v) {
        std::unique_lock lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        push(lk, std::move(v));
        return true;
    }

    // Offer adds v only when there is room at once, and takes it (moves from
    // it) only then: a caller that finds the channel full still holds v and
    // can wait for room elsewhere.
    bool Offer(T& v) {
        std::unique_lock lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        push(lk, std::move(v));
        return true;
    }

    // Recv waits for a value; empty when the context ended or the channel is
    // closed and drained.
    std::optional<T> Recv(const Context& ctx) {
        {
            std::unique_lock lk(mu_);
            if (!q_.empty() || closed_) return pop(lk);
        }
        uint64_t h = ctx.OnDone([this] {
            std::lock_guard g(mu_);
            notEmpty_.notify_all();
        });
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || !q_.empty() || ctx.Done(); });
        auto v = pop(lk);
        ctx.RemoveOnDone(h);
        return v;
    }

    // Recv without a context waits until a value arrives or the channel closes.
    std::optional<T> Recv() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
        return pop(lk);
    }

    std::optional<T> TryRecv() {
        std::unique_lock lk(mu_);
        return pop(lk);
    }

    void Close() {
        std::set<std::shared_ptr<Notifier>> ns;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            ns = notifiers_;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        for (auto& n : ns) n->Poke();
    }

    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    // Used by Select.
    void AddNotifier(const std::shared_ptr<Notifier>& n) {
        std::lock_guard lk(mu_);
        notifiers_.insert(n);
    }
    void RemoveNotifier(const std::shared_ptr<Notifier>& n) {
        std::lock_guard lk(mu_);
        notifiers_.erase(n);
    }

private:
    // push and pop end by unlocking lk, which the analysis cannot follow.
    void push(std::unique_lock<std::mutex>& lk, T v) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
        q_.push_back(std::move(v));
        auto ns = notifiers_;
        lk.unlock();
        notEmpty_.notify_one();
        for (auto& n : ns) n->Poke();
    }

    std::optional<T> pop(std::unique_lock<std::mutex>& lk) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        notFull_.notify_one();
        return v;
    }

    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> q_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    std::set<std::shared_ptr<Notifier>> notifiers_ GUARDED_BY(mu_);
};

// Case pairs a channel with the handler that receives its value in a Select.
template <typename T, typename F>
struct SelectCase {
    Chan<T>& ch;
    F fn;
};

template <typename T, typename F>
SelectCase<T, F> Case(Chan<T>& ch, F fn) {
    return SelectCase<T, F>{ch, std::move(fn)};
}

namespace detail {
inline std::minstd_rand& selectRng() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng;
}
}  // namespace detail

// Select waits until one of the channels holds a value, takes it and runs that
// case's handler, returning the case's index. When several are ready one is
// taken at random, so no queue starves another. A closed, drained channel is
// never ready. Returns -1 when the context ends first.
template <typename... Cases>
int Select(const Context& ctx, Cases&&... cases) {
    constexpr size_t n = sizeof...(Cases);
    auto tup = std::forward_as_tuple(cases...);
    auto notifier = std::make_shared<Notifier>();
    std::apply([&](auto&... c) { (c.ch.AddNotifier(notifier), ...); }, tup);
    uint64_t h = ctx.OnDone([notifier] { notifier->Poke(); });

    int chosen = -1;
    while (!ctx.Done()) {
        size_t start = detail::selectRng()() % n;
        for (size_t k = 0; k < n && chosen < 0; ++k) {
            size_t idx = (start + k) % n;
            size_t i = 0;
            std::apply(
                [&](auto&... c) {
                    ((i++ == idx && chosen < 0 ? (void)[&] {
                        if (auto v = c.ch.TryRecv()) {
                            chosen = static_cast<int>(idx);
                            c.fn(std::move(*v));
                        }
                    }()
                                               : (void)0),
                     ...);
                },
                tup);
        }
        if (chosen >= 0) break;
        notifier->Wait();
    }

    ctx.RemoveOnDone(h);
    std::apply([&](auto&... c) { (c.ch.RemoveNotifier(notifier), ...); }, tup);
    return chosen;
}

// Listen hands every value that arrives on the cases' channels to its
// handler, in the order taken, on serial (the process's pool), until ctx
// ends; it returns at once. Unlike a task looping on Select it keeps no
// thread while nothing arrives. The channels must outlive ctx; a value that
// arrives as ctx ends may be left unhandled.
template <typename... Cases>
void Listen(const Context& ctx, Serial& serial, Cases... cases) {
    struct Listener {
        Listener(Context c, Cases... cs) : ctx(std::move(c)), cases(std::move(cs)...) {}
        Context ctx;
        std::tuple<Cases...> cases;
        std::atomic<bool> queued{false};
        std::shared_ptr<Notifier> notifier;
        // drain takes what every channel holds, one value at a time, until
        // all are empty; a poke meanwhile queues another drain.
        void drain() {
            queued = false;
            for (bool took = true; took && !ctx.Done();) {
                took = false;
                std::apply(
                    [&](auto&... c) {
                        (
                            [&] {
                                if (ctx.Done()) return;
                                if (auto v = c.ch.TryRecv()) {
                                    took = true;
                                    c.fn(std::move(*v));
                                }
                            }(),
                            ...);
                    },
                    cases);
            }
        }
    };
    auto l = std::make_shared<Listener>(ctx, std::move(cases)...);
    std::weak_ptr<Listener> weak = l;
    auto post = [&serial, weak] {
        auto self = weak.lock();
        if (!self || self->queued.exchange(true)) return;
        if (!serial.Post([self] { self->drain(); })) self->queued = false;
    };
    l->notifier = std::make_shared<Notifier>(post);
    std::apply([&](auto&... c) { (c.ch.AddNotifier(l->notifier), ...); }, l->cases);
    // The channels keep the listener (through their notifier) until ctx ends.
    auto keep = std::make_shared<std::shared_ptr<Listener>>(l);
    ctx.OnDone([keep] {
        auto self = std::move(*keep);
        if (!self) return;
        std::apply([&](auto&... c) { (c.ch.RemoveNotifier(self->notifier), ...); }, self->cases);
    });
    post();  // values queued before the listener came
}

}  // namespace morvalin::base
