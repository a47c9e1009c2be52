#include "branding/branding.h"

#include <random>

#include "base/files.h"
#include "httpc/httpc.h"
#include "log/logger.h"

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
        std::unique_lock lk(cssMu_);
        css_ = body;
    }
    if (auto st = base::WriteFileAtomic(cachePath_, body, 0644); !st)
        log::Warn().Err(st.error()).Msg("branding: failed to cache CSS to disk");
    log::Debug().Int("size_bytes", static_cast<int64_t>(body.size())).Msg("branding CSS fetched from manager");
}

void Manager::StartPeriodicRefresh() {
    Stop();
    std::lock_guard lk(refreshMu_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    refresh_ = std::jthread([this, ctx = ctx] { refreshLoop(ctx); });
}

void Manager::Stop() {
    std::jthread task;
    {
        std::lock_guard lk(refreshMu_);
        if (!stop_) return;
        stop_();
        stop_ = nullptr;
        task = std::move(refresh_);
    }
    // The task ends at once: its wait and any fetch in flight end with the stop.
    if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

void Manager::refreshLoop(base::Context ctx) {
    std::mt19937_64 rng(std::random_device{}());
    for (;;) {
        auto spread = opts_.refreshSpread.count();
        std::chrono::milliseconds delay =
            opts_.refreshMin +
            std::chrono::milliseconds(spread > 0 ? std::uniform_int_distribution<int64_t>(0, spread - 1)(rng) : 0);
        log::Debug().Dur("next_refresh", delay).Msg("branding: scheduled next CSS refresh");
        if (!ctx.SleepFor(delay)) return;
        fetch(ctx);
    }
}

}  // namespace morvalin::branding
