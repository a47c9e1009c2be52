/*
 * Each started function gets its own thread and a shared flag set once it returns; Reap and
 * JoinAll move entries out through take under the lock, then join them outside it.
 */
#include "base/taskgroup.h"

#include <algorithm>
#include <iterator>

namespace morvalin::base {

TaskGroup::~TaskGroup() { JoinAll(); }

void TaskGroup::Start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
        fn();
        done->store(true);
    });
    std::lock_guard lk(mu_);
    tasks_.push_back(Task{std::move(done), std::move(t)});
}

std::vector<TaskGroup::Task> TaskGroup::take(bool all) {
    std::vector<Task> taken;
    std::lock_guard lk(mu_);
    // Entries to keep go first: of running, done, running, one is taken; with all, the predicate
    // is false throughout.
    auto it = std::partition(tasks_.begin(), tasks_.end(), [all](const Task& t) { return !all && !t.done->load(); });
    std::move(it, tasks_.end(), std::back_inserter(taken));
    tasks_.erase(it, tasks_.end());
    return taken;
}

size_t TaskGroup::Reap() {
    // Joined outside the lock: a task that is ending may still start another.
    auto finished = take(false);
    for (auto& t : finished) t.thread.join();
    return finished.size();
}

void TaskGroup::JoinAll() {
    // A task's own Start calls return before its join does, so the next take finds what it
    // started.
    for (auto all = take(true); !all.empty(); all = take(true)) {
        for (auto& t : all) t.thread.join();
    }
}

size_t TaskGroup::Held() {
    std::lock_guard lk(mu_);
    return tasks_.size();
}

}  // namespace morvalin::base
