#pragma once
// Buffer keeps the last JSON log lines in memory for the dashboard and the log
// stream, and hands every new line to its subscribers without ever waiting on
// them: a subscriber whose queue is full misses lines, the ring keeps them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::log {

class Buffer : public Output {
public:
    static constexpr size_t kDefaultMaxSize = 500;
    static constexpr size_t kSubscriberCapacity = 256;

    using Queue = base::Chan<std::string>;

    explicit Buffer(size_t maxSize = kDefaultMaxSize) : maxSize_(maxSize == 0 ? 1 : maxSize) {}

    // Write stores p without its trailing line feeds (nothing when only line
    // feeds remain) and offers it to every subscriber. It reports the full
    // length of p and never fails.
    base::Result<size_t> Write(std::string_view p);
    // GetAll copies the stored lines, oldest first.
    std::vector<std::string> GetAll() const;
    // Subscribe registers a new queue that receives every later line.
    std::pair<uint64_t, std::shared_ptr<Queue>> Subscribe();
    // SubscribeFn registers a function that receives every later line, called
    // under the ring's lock in ring order; it must never wait and never log.
    // It serves readers that cannot wait on a queue (the dashboard's streams
    // on its I/O thread) without a task of their own.
    uint64_t SubscribeFn(std::function<void(const std::string&)> fn);
    // Unsubscribe removes and closes the queue, or removes the function; an
    // unknown number does nothing.
    void Unsubscribe(uint64_t id);

    void WriteEntry(const Entry&, const std::string& line) override { (void)Write(line); }

private:
    mutable std::shared_mutex mu_;
    std::deque<std::string> entries_ GUARDED_BY(mu_);
    const size_t maxSize_;
    std::map<uint64_t, std::shared_ptr<Queue>> subs_ GUARDED_BY(mu_);
    std::map<uint64_t, std::function<void(const std::string&)>> fnSubs_ GUARDED_BY(mu_);
    uint64_t nextID_ GUARDED_BY(mu_) = 0;
};

// Settings are the minimum level and the console's JSON indentation (the
// configuration reads both from LOG_LEVEL and PRETTY_PRINT).
struct Settings {
    Level minimum = Level::Info;
    bool pretty = false;
};

// initLogger makes the console, buffer and then extras the outputs of the
// process logger and sets the minimum level.
void initLogger(const Settings& settings, std::shared_ptr<Buffer> buffer,
                std::vector<std::shared_ptr<Output>> extras = {});

// MinimumLevelFrom turns a LOG_LEVEL value into the minimum level: lower-cased
// and parsed, with info for an empty or invalid value.
Level MinimumLevelFrom(std::string_view env);

}  // namespace morvalin::log
