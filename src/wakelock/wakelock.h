#pragma once
// Lock keeps the machine from sleeping by keeping a systemd-inhibit process
// alive for as long as the inhibition is wanted.
#include <memory>
#include <mutex>
#include <string>
#include "base/thread_annotations.h"

namespace morvalin::wakelock {

class Lock {
public:
    // program is the inhibitor to start, found on the search path unless it
    // holds a "/".
    explicit Lock(std::string program = "systemd-inhibit");
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Acquire starts inhibiting unless an inhibitor is already held (even one
    // that has exited by itself: only Release clears it).
    void Acquire();
    // Release stops the held inhibitor, if any.
    void Release();

    struct Child;

private:
    std::string program_;
    std::mutex mu_;
    std::shared_ptr<Child> held_ GUARDED_BY(mu_);
};

}  // namespace morvalin::wakelock
