// The thread-safety check reads this file first and expects a warning on
// each line marked "warns" and nowhere else: should the annotations or the
// lock types ever stop reaching clang (a macro that expands to nothing, a
// lock guard without its attributes), the check fails instead of passing
// everything.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

class Canary {
public:
    int Guarded() {
        std::lock_guard lk(mu_);
        return n_;
    }
    int Unlocked() { return n_; }  // warns
    int Unique() {
        std::unique_lock lk(mu_);
        int v = n_;
        lk.unlock();
        return v + n_;  // warns
    }
    void SharedWrite() {
        std::shared_lock lk(smu_);
        s_ = 1;  // warns
    }
    int SharedRead() {
        std::shared_lock lk(smu_);
        return s_;
    }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&]() REQUIRES(mu_) { return n_ > 0; });
        cv_.wait(lk, [&] { return n_ > 1; });  // warns
    }
    void Locked() REQUIRES(mu_) { ++n_; }
    void CallUnlocked() { Locked(); }  // warns

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ GUARDED_BY(mu_) = 0;
    mutable std::shared_mutex smu_;
    int s_ GUARDED_BY(smu_) = 0;
};
