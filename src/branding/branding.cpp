/*
 * Keeps a stylesheet in memory and on disk, touching either only after the manager answers 200.
 * Direct and periodic refreshes share fetch(). The periodic one is a chain of one-shot timer jobs:
 * a job fetches on the pool, then schedules its successor until stopped. The mutex in the chain's
 * shared Refresh orders scheduling, fetching and stopping.
 */
#include "branding/branding.h"

#include <condition_variable>
#include <random>
#include <tuple>

#include "base/files.h"
#include "base/timer.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::branding {

Manager::Manager(std::string dataDir, std::string managerHTTPURL, std::string workerKey, Options opts)
    : cachePath_(base::Join(dataDir, "branding.css")),
      url_(std::move(managerHTTPURL)),
      workerKey_(std::move(workerKey)),
      opts_(opts) {
    if (auto data = base::ReadFile(cachePath_)) css_ = std::move(*data);
}

Manager::~Manager() { Stop(); }

std::string Manager::CSS() const {
    std::shared_lock lk(cssMu_);
    return css_;
}

void Manager::FetchFromManager() { fetch(std::nullopt); }

void Manager::fetch(const std::optional<base::Context>& ctx) {
    httpc::Request req;
    req.url = url_ + "/v1/branding/style.css";
    req.headers = {{"Authorization", "Bearer " + workerKey_}};
    req.ctx = ctx;

    int status = 0;
    bool cut = false;
    std::string body;
    req.onStatus = [&](int st) { status = st; };
    req.onData = [&](std::string_view chunk) {
        if (status != 200) return true;  // the body of a refusal is not kept
        // The subtraction cannot wrap, as no append goes past the limit. With 250 KiB held, room
        // is 6 KiB: a 16 KiB chunk adds its first 6 KiB and ends the transfer.
        size_t room = kMaxCSSBytes - body.size();
        body.append(chunk.substr(0, room));
        if (chunk.size() >= room) {
            // Enough: the rest of an oversized stylesheet is not read at all.
            cut = true;
            return false;
        }
        return true;
    };
    auto resp = httpc::Do(req);
    // The cut flag tells a deliberately shortened stylesheet, which is kept, from a broken
    // transfer, which is dropped. A failure after a status such as 404 falls through to the
    // non-200 warning.
    if (!resp && !cut) {
        if (status == 0) {
            log::Warn().Err(resp.error()).Msg("branding: failed to fetch CSS from manager");
            return;
        }
        if (status == 200) {
            log::Warn().Err(resp.error()).Msg("branding: failed to read response");
            return;
        }
    }
    if (resp) status = resp->status;
    if (status != 200) {
        log::Warn().Int("status", status).Msg("branding: manager returned non-200");
        return;
    }

    {
        // Only the assignment is locked, so CSS() does not wait for the disk write.
        std::unique_lock lk(cssMu_);
        css_ = body;
    }
    if (auto st = base::WriteFileAtomic(cachePath_, body, 0644); !st)
        log::Warn().Err(st.error()).Msg("branding: failed to cache CSS to disk");
    log::Debug().Int("size_bytes", static_cast<int64_t>(body.size())).Msg("branding CSS fetched from manager");
}

// Refresh is one run of the periodic refresh: its context (a stop cuts a
// fetch in flight), the next job, and whether a fetch is under way.
struct Manager::Refresh {
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::mt19937_64 rng{std::random_device{}()};
    std::mutex mu;
    std::condition_variable cv;
    bool stopped GUARDED_BY(mu) = false;
    bool fetching GUARDED_BY(mu) = false;
    base::Timer::Id job GUARDED_BY(mu) = 0;
};

void Manager::StartPeriodicRefresh() {
    Stop();
    auto r = std::make_shared<Refresh>();
    std::tie(r->ctx, r->cancel) = base::WithCancel(base::Context::Background());
    {
        std::lock_guard lk(refreshMu_);
        refresh_ = r;
    }
    scheduleRefresh(r);
}

void Manager::scheduleRefresh(const std::shared_ptr<Refresh>& r) {
    // Held until r->job is stored, so Stop cannot slip in between and cancel an outdated id.
    std::lock_guard lk(r->mu);
    if (r->stopped) return;
    auto spread = opts_.refreshSpread.count();
    std::chrono::milliseconds delay =
        opts_.refreshMin +
        std::chrono::milliseconds(spread > 0 ? std::uniform_int_distribution<int64_t>(0, spread - 1)(r->rng) : 0);
    log::Debug().Dur("next_refresh", delay).Msg("branding: scheduled next CSS refresh");
    r->job = base::Timer::Default().At(base::Timer::Clock::now() + delay, base::Timer::Run::OnPool, [this, r] {
        {
            std::lock_guard l(r->mu);
            if (r->stopped) return;
            // Set under the same lock as the stopped check, so Stop either prevents this fetch or
            // waits for it.
            r->fetching = true;
        }
        fetch(r->ctx);
        {
            std::lock_guard l(r->mu);
            r->fetching = false;
            r->cv.notify_all();
        }
        scheduleRefresh(r);
    });
}

void Manager::Stop() {
    std::shared_ptr<Refresh> r;
    {
        std::lock_guard lk(refreshMu_);
        r = std::move(refresh_);
    }
    if (!r) return;
    r->cancel();  // a fetch in flight ends at once
    std::unique_lock lk(r->mu);
    r->stopped = true;
    // Cancel does not wait for a pooled run, so the wait below does; it releases r->mu, which the
    // job needs to clear fetching.
    base::Timer::Default().Cancel(r->job);
    r->cv.wait(lk, [&]() REQUIRES(r->mu) { return !r->fetching; });
}

}  // namespace morvalin::branding
