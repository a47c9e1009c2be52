#pragma once
// The dashboard's branding stylesheet: fetched from the manager, kept in
// memory, cached as "branding.css" in the data directory and refreshed every
// 30 to 90 minutes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <memory>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace morvalin::branding {

// The largest stylesheet kept; a longer answer is cut at this length.
constexpr size_t kMaxCSSBytes = 256 * 1024;

struct Options {
    // The refresh delay is drawn uniformly from [refreshMin, refreshMin + refreshSpread).
    std::chrono::milliseconds refreshMin = std::chrono::minutes(30);
    std::chrono::milliseconds refreshSpread = std::chrono::minutes(60);
};

class Manager {
public:
    // New loads the cache file when it can be read; otherwise the stylesheet
    // starts empty.
    Manager(std::string dataDir, std::string managerHTTPURL, std::string workerKey, Options opts = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // FetchFromManager fetches once; failures are logged and keep the
    // stylesheet and its cache as they were.
    void FetchFromManager();
    // StartPeriodicRefresh starts refreshing (a running refresh is stopped
    // first): each refresh is a job of the process's timer, fetched on its
    // pool, so a waiting refresh keeps no thread.
    void StartPeriodicRefresh();
    // Stop ends the refresh if one was started (a fetch in flight is cut and
    // waited for); otherwise nothing happens.
    void Stop();
    std::string CSS() const;

private:
    struct Refresh;
    void fetch(const std::optional<base::Context>& ctx);
    void scheduleRefresh(const std::shared_ptr<Refresh>& r);

    std::string cachePath_;
    std::string url_;
    std::string workerKey_;
    Options opts_;

    mutable std::shared_mutex cssMu_;
    std::string css_ GUARDED_BY(cssMu_);

    std::mutex refreshMu_;
    std::shared_ptr<Refresh> refresh_ GUARDED_BY(refreshMu_);
};

}  // namespace morvalin::branding
