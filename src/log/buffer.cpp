/*
 * Keeps the newest log lines in a bounded ring and passes each stored line on to queue and
 * function subscribers. Storing and passing on happen under one exclusive lock, so no line can
 * slip in between the two steps. Both kinds of subscriber draw their ids from one counter, which
 * lets a single Unsubscribe serve them. The last two functions choose the minimum level and
 * install the outputs of the process logger.
 */
#include "log/buffer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace morvalin::log {

base::Result<size_t> Buffer::Write(std::string_view p) {
    const size_t n = p.size();
    std::string_view line = p;
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Line feeds alone store nothing but still count as written; "a\n\n" stores "a" and returns 3.
    if (line.empty()) return n;

    std::string copy(line);
    std::unique_lock lk(mu_);
    entries_.push_back(copy);
    while (entries_.size() > maxSize_) entries_.pop_front();
    // Offered under the lock so every subscriber sees lines in ring order;
    // TrySend never waits, so a slow reader only loses lines.
    for (auto& [id, q] : subs_) q->TrySend(copy);
    for (auto& [id, fn] : fnSubs_) fn(copy);
    return n;
}

std::vector<std::string> Buffer::GetAll() const {
    std::shared_lock lk(mu_);
    return {entries_.begin(), entries_.end()};
}

std::pair<uint64_t, std::shared_ptr<Buffer::Queue>> Buffer::Subscribe() {
    std::unique_lock lk(mu_);
    const uint64_t id = nextID_++;
    auto q = std::make_shared<Queue>(kSubscriberCapacity);
    subs_.emplace(id, q);
    return {id, q};
}

uint64_t Buffer::SubscribeFn(std::function<void(const std::string&)> fn) {
    std::unique_lock lk(mu_);
    const uint64_t id = nextID_++;
    fnSubs_.emplace(id, std::move(fn));
    return id;
}

void Buffer::Unsubscribe(uint64_t id) {
    std::unique_lock lk(mu_);
    // An id belongs to one map only, so a hit here means no queue has it.
    if (fnSubs_.erase(id)) return;
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    // The subscriber may still hold the queue's shared pointer, so erasing the map entry alone
    // would not close it.
    it->second->Close();
    subs_.erase(it);
}

Level MinimumLevelFrom(std::string_view env) {
    std::string t(env);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t.empty()) return Level::Info;
    auto l = ParseLevel(t);
    return l ? *l : Level::Info;
}

void initLogger(const Settings& settings, std::shared_ptr<Buffer> buffer, std::vector<std::shared_ptr<Output>> extras) {
    std::vector<std::shared_ptr<Output>> outputs;
    outputs.push_back(NewConsole(settings.pretty));
    // Null outputs are left out because the logger calls each output without checking it.
    if (buffer) outputs.push_back(std::move(buffer));
    for (auto& o : extras)
        if (o) outputs.push_back(std::move(o));
    SetGlobalLevel(settings.minimum);
    SetOutputs(std::move(outputs));
}

}  // namespace morvalin::log
