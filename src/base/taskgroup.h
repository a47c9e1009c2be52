#pragma once
// TaskGroup runs each function on a task of its own, side by side, and joins
// them: the finished ones whenever its owner reaps, the rest at the end. It
// is for work that must not wait behind other work (a handshake's follow-up,
// a transcription); SideTasks is the form for work that runs in order.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace morvalin::base {

class TaskGroup {
public:
    TaskGroup() = default;
    // The destructor waits for every task (JoinAll).
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Start runs fn on a new task and returns at once.
    void Start(std::function<void()> fn);
    // Reap joins the tasks that have finished and never waits for one that
    // runs; it gives back how many it joined.
    size_t Reap();
    // JoinAll waits for every task, those the tasks start while it waits too.
    void JoinAll();
    // Held is the number of tasks started and not joined yet.
    size_t Held();

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    // take removes the finished tasks (every task when all) from the group.
    std::vector<Task> take(bool all) EXCLUDES(mu_);

    std::mutex mu_;
    std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace morvalin::base
