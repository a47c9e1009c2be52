#include "base/context.h"

#include <map>
#include "base/timer.h"
#include "base/thread_annotations.h"

namespace morvalin::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
    std::mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    Error err GUARDED_BY(mu);
    uint64_t nextHandle GUARDED_BY(mu) = 1;
    std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);

    void cancel(const Error& why) {
        std::map<uint64_t, std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            err = why;
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [_, fn] : cbs) fn();
    }
};

}  // namespace detail

Context Context::Background() { return Context(std::make_shared<detail::ContextState>()); }

bool Context::Done() const {
    std::lock_guard lk(state_->mu);
    return state_->done;
}

std::string Context::Err() const {
    std::lock_guard lk(state_->mu);
    return state_->err.message;
}

Error Context::Cause() const {
    std::lock_guard lk(state_->mu);
    return state_->err;
}

void Context::Wait() const {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&]() REQUIRES(state_->mu) { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, d, [&]() REQUIRES(state_->mu) { return state_->done; });
}

bool Context::SleepFor(std::chrono::nanoseconds d) const { return !WaitFor(d); }

uint64_t Context::OnDone(std::function<void()> fn) const {
    {
        std::lock_guard lk(state_->mu);
        if (!state_->done) {
            uint64_t h = state_->nextHandle++;
            state_->callbacks.emplace(h, std::move(fn));
            return h;
        }
    }
    // Called outside the lock, since fn may use this same context.
    fn();
    return 0;
}

void Context::RemoveOnDone(uint64_t handle) const {
    if (handle == 0) return;
    std::lock_guard lk(state_->mu);
    state_->callbacks.erase(handle);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto child = std::make_shared<detail::ContextState>();
    std::weak_ptr<detail::ContextState> weakChild = child;
    std::weak_ptr<detail::ContextState> weakParent = parent.state_;
    uint64_t h = parent.OnDone([weakChild, weakParent] {
        if (auto c = weakChild.lock()) {
            Error why = Cancelled();
            if (auto p = weakParent.lock()) {
                std::lock_guard lk(p->mu);
                why = p->err;
            }
            c->cancel(why);
        }
    });
    CancelFunc cancel = [weakChild, weakParent, h] {
        if (auto c = weakChild.lock()) c->cancel(Cancelled());
        // Detach from the parent so that long-lived parents do not collect
        // callbacks of children that are long gone.
        if (auto p = weakParent.lock()) {
            std::lock_guard lk(p->mu);
            p->callbacks.erase(h);
        }
    };
    return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
    auto [ctx, cancel] = WithCancel(parent);
    std::weak_ptr<detail::ContextState> weak = ctx.state_;
    // The process's timer ends the child at its deadline; the entry goes as
    // soon as the child ends for any other reason.
    Timer& timer = Timer::Default();
    const Timer::Id id = timer.At(Timer::Clock::now() + d, [weak] {
        if (auto s = weak.lock()) s->cancel(DeadlineExceeded());
    });
    ctx.OnDone([&timer, id] { timer.Cancel(id); });
    return {ctx, cancel};
}

std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // As unsigned values, bytes from 0x80 up stay out of the control-character test, so UTF-8 text
    // passes unchanged. Byte 0x1f becomes \x1f: the 1 from its high four bits, the f from its low
    // four.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace morvalin::base
