// Included first in every file the thread-safety check (make tsa) reads:
// parse-only stand-ins for the C++20 stop tokens, std::jthread and the
// stop-token wait of std::condition_variable_any and floating-point
// std::from_chars, which libc++ 14 lacks.
// Nothing here is ever linked; the program's builds use libstdc++.
#pragma once
#pragma clang system_header

// libc++ 14 annotates std::mutex, std::lock_guard and std::scoped_lock but
// not std::shared_mutex, std::unique_lock or std::shared_lock: its own are
// renamed while its headers are read, and annotated ones that derive from
// them take the names, so that the check follows every lock and unlock.
#define unique_lock __tsa_libcxx_unique_lock
#define shared_lock __tsa_libcxx_shared_lock
#define condition_variable_any __tsa_libcxx_condition_variable_any
#define shared_mutex __tsa_libcxx_shared_mutex
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#undef unique_lock
#undef shared_lock
#undef condition_variable_any
#undef shared_mutex

#include <atomic>
#include <chrono>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace std {

// libc++'s std::shared_mutex wraps an annotated base without being one.
class __attribute__((capability("shared_mutex"))) shared_mutex : public __tsa_libcxx_shared_mutex {
    using base = __tsa_libcxx_shared_mutex;

public:
    void lock() __attribute__((acquire_capability())) { base::lock(); }
    bool try_lock() __attribute__((try_acquire_capability(true))) { return base::try_lock(); }
    void unlock() __attribute__((release_capability())) { base::unlock(); }
    void lock_shared() __attribute__((acquire_shared_capability())) { base::lock_shared(); }
    bool try_lock_shared() __attribute__((try_acquire_shared_capability(true))) { return base::try_lock_shared(); }
    void unlock_shared() __attribute__((release_shared_capability())) { base::unlock_shared(); }
};

template <class M>
class __attribute__((scoped_lockable)) unique_lock : public __tsa_libcxx_unique_lock<M> {
    using base = __tsa_libcxx_unique_lock<M>;

public:
    unique_lock() noexcept = default;
    explicit unique_lock(M& m) __attribute__((acquire_capability(m))) : base(m) {}
    unique_lock(M& m, defer_lock_t t) noexcept __attribute__((locks_excluded(m))) : base(m, t) {}
    unique_lock(M& m, adopt_lock_t t) __attribute__((requires_capability(m))) : base(m, t) {}
    unique_lock(M& m, try_to_lock_t t) __attribute__((try_acquire_capability(true, m))) : base(m, t) {}
    unique_lock(unique_lock&&) noexcept = default;
    unique_lock& operator=(unique_lock&&) noexcept = default;
    ~unique_lock() __attribute__((release_capability())) {}
    void lock() __attribute__((acquire_capability())) { base::lock(); }
    bool try_lock() __attribute__((try_acquire_capability(true))) { return base::try_lock(); }
    void unlock() __attribute__((release_capability())) { base::unlock(); }
};
template <class M>
unique_lock(M&) -> unique_lock<M>;

template <class M>
class __attribute__((scoped_lockable)) shared_lock : public __tsa_libcxx_shared_lock<M> {
    using base = __tsa_libcxx_shared_lock<M>;

public:
    shared_lock() noexcept = default;
    explicit shared_lock(M& m) __attribute__((acquire_shared_capability(m))) : base(m) {}
    shared_lock(M& m, defer_lock_t t) noexcept __attribute__((locks_excluded(m))) : base(m, t) {}
    shared_lock(M& m, adopt_lock_t t) __attribute__((requires_shared_capability(m))) : base(m, t) {}
    shared_lock(shared_lock&&) noexcept = default;
    shared_lock& operator=(shared_lock&&) noexcept = default;
    ~shared_lock() __attribute__((release_capability())) {}
    void lock() __attribute__((acquire_shared_capability())) { base::lock(); }
    void unlock() __attribute__((release_shared_capability())) { base::unlock(); }
};
template <class M>
shared_lock(M&) -> shared_lock<M>;

// libc++ 14 parses integers only.
from_chars_result from_chars(const char* first, const char* last, float& v, chars_format f = chars_format::general);
from_chars_result from_chars(const char* first, const char* last, double& v, chars_format f = chars_format::general);
from_chars_result from_chars(const char* first, const char* last, long double& v,
                             chars_format f = chars_format::general);

class stop_token;

namespace __tsa {
struct stop_state {
    atomic<bool> stopped{false};
};
}  // namespace __tsa

class stop_token {
public:
    stop_token() noexcept = default;
    bool stop_requested() const noexcept { return s_ && s_->stopped.load(); }
    bool stop_possible() const noexcept { return s_ != nullptr; }
    friend bool operator==(const stop_token&, const stop_token&) = default;

private:
    friend class stop_source;
    explicit stop_token(shared_ptr<__tsa::stop_state> s) : s_(std::move(s)) {}
    shared_ptr<__tsa::stop_state> s_;
};

struct nostopstate_t {
    explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_source {
public:
    stop_source() : s_(make_shared<__tsa::stop_state>()) {}
    explicit stop_source(nostopstate_t) noexcept {}
    bool request_stop() noexcept { return s_ && !s_->stopped.exchange(true); }
    bool stop_requested() const noexcept { return s_ && s_->stopped.load(); }
    bool stop_possible() const noexcept { return s_ != nullptr; }
    stop_token get_token() const noexcept { return stop_token(s_); }

private:
    shared_ptr<__tsa::stop_state> s_;
};

template <class F>
class stop_callback {
public:
    template <class C>
    explicit stop_callback(const stop_token&, C&& c) : f_(std::forward<C>(c)) {}
    stop_callback(const stop_callback&) = delete;
    stop_callback& operator=(const stop_callback&) = delete;

private:
    F f_;
};
template <class F>
stop_callback(stop_token, F) -> stop_callback<F>;

class jthread {
public:
    using id = thread::id;
    jthread() noexcept : src_(nostopstate) {}
    template <class F, class... A>
        requires(!is_same_v<remove_cvref_t<F>, jthread>)
    explicit jthread(F&& f, A&&... a) {
        if constexpr (is_invocable_v<decay_t<F>, stop_token, decay_t<A>...>)
            t_ = thread(std::forward<F>(f), src_.get_token(), std::forward<A>(a)...);
        else
            t_ = thread(std::forward<F>(f), std::forward<A>(a)...);
    }
    jthread(jthread&&) noexcept = default;
    jthread& operator=(jthread&& o) noexcept {
        if (joinable()) {
            request_stop();
            join();
        }
        t_ = std::move(o.t_);
        src_ = std::move(o.src_);
        return *this;
    }
    ~jthread() {
        if (joinable()) {
            request_stop();
            join();
        }
    }
    bool joinable() const noexcept { return t_.joinable(); }
    void join() { t_.join(); }
    void detach() { t_.detach(); }
    id get_id() const noexcept { return t_.get_id(); }
    auto native_handle() { return t_.native_handle(); }
    stop_source get_stop_source() noexcept { return src_; }
    stop_token get_stop_token() const noexcept { return src_.get_token(); }
    bool request_stop() noexcept { return src_.request_stop(); }
    static unsigned hardware_concurrency() noexcept { return thread::hardware_concurrency(); }

private:
    stop_source src_;
    thread t_;
};

class condition_variable_any : public __tsa_libcxx_condition_variable_any {
public:
    using __tsa_libcxx_condition_variable_any::wait;
    using __tsa_libcxx_condition_variable_any::wait_for;
    using __tsa_libcxx_condition_variable_any::wait_until;
    template <class L, class P>
    bool wait(L& lock, stop_token st, P pred) {
        while (!st.stop_requested()) {
            if (pred()) return true;
            wait(lock);
        }
        return pred();
    }
    template <class L, class C, class D, class P>
    bool wait_until(L& lock, stop_token st, const chrono::time_point<C, D>& t, P pred) {
        while (!st.stop_requested()) {
            if (pred()) return true;
            if (wait_until(lock, t) == cv_status::timeout) return pred();
        }
        return pred();
    }
    template <class L, class R, class Pe, class P>
    bool wait_for(L& lock, stop_token st, const chrono::duration<R, Pe>& d, P pred) {
        return wait_until(lock, std::move(st), chrono::steady_clock::now() + d, std::move(pred));
    }
};

}  // namespace std
