// The dashboard's settings endpoints: pause, consent, preferences, eligible
// roles, the VRAM budget, the owner's GPU baseline, keep-awake, log streaming
// consent, start on login and, in setup mode, the manager URL. Each one
// changes its owning component and then tells the start-up wiring through
// its callback; a failed manager sync never fails the request, because the
// local change is saved first and pushed again once the manager is reached.
#include <algorithm>

#include "autostart/autostart.h"
#include "consent/consent.h"
#include "hw/hwinfo.h"
#include "log/logger.h"
#include "server/endpoint.h"
#include "server/server.h"
#include "workerconfig/workerconfig.h"

namespace morvalin::server {

using endpoint::Body;
using endpoint::JSONLine;
using endpoint::MethodNotAllowed;
using nlohmann::ordered_json;

namespace {

// handleVRAMBudget raises any smaller non-zero budget to this and reports it as min_mb, so the
// page can show the same limit the endpoint enforces.
constexpr int64_t kMinVRAMBudgetMB = 1024;

Response invalidJSON() { return Response::Text(400, "invalid JSON"); }

Response statusOK() { return JSONLine({{"status", "ok"}}); }

}  // namespace

// POST pauses and DELETE resumes; the method alone decides, and the body is never read. Repeating
// a request leaves the flag as it was but calls the notifier again.
Response Server::handlePause(const Request& req) {
    bool paused;
    if (req.method == "POST")
        paused = true;
    else if (req.method == "DELETE")
        paused = false;
    else
        return MethodNotAllowed();
    status_.SetPaused(paused);
    // The callback is copied under mu_ and called only after the lock is gone, so a slow callback,
    // or one that comes back into the server, does not hold up others that need mu_. The other
    // handlers with a callback do the same.
    PauseNotifier notify;
    {
        std::lock_guard lk(mu_);
        notify = pauseNotify_;
    }
    // The notifier pauses or resumes the engines and tells the manager; the
    // owner's answer does not wait for it, since a stalled link would hold it.
    if (notify) later([notify, paused] { notify(paused ? "paused" : "available"); });
    // The flag is read back from status_ instead of echoing the request, so the answer shows the
    // state as it stands now, even if another request changed it in between.
    return Response::JSON(status_.IsPaused() ? R"({"paused":true})" : R"({"paused":false})");
}

Response Server::handleConsent(const Request& req) {
    if (req.method == "GET") {
        const auto st = consent_.GetState();
        ordered_json j;
        j["accepted"] = st.Accepted;
        j["hardware_stats"] = st.HardwareStats;
        j["config_preferences"] = st.ConfigPreferences;
        j["log_streaming"] = st.LogStreaming;
        return JSONLine(j);
    }
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    // All three start as false, so a value the parser leaves untouched counts as not granted.
    bool accepted = false, hardwareStats = false, configPreferences = false;
    if (!body || !body->Bool("accepted", accepted) || !body->Bool("hardware_stats", hardwareStats) ||
        !body->Bool("config_preferences", configPreferences))
        return invalidJSON();
    // The two detail flags matter only when consent is given; a revocation ignores them. Either
    // way a failed sync is only logged, and the page still gets ok.
    if (accepted) {
        if (auto st = consent_.Accept(hardwareStats, configPreferences); !st)
            log::Warn().Err(st.error()).Msg("consent sync failed (will retry on next connect)");
    } else {
        if (auto st = consent_.Revoke(); !st) log::Warn().Err(st.error()).Msg("consent revoke sync failed");
    }
    return statusOK();
}

Response Server::handleConfig(const Request& req) {
    if (req.method == "GET") {
        const auto cfg = config_.Get();
        ordered_json j;
        j["preferred_role"] = cfg.PreferredRole;
        j["nickname"] = cfg.Nickname;
        // Zero means the owner has set no budget, so the key is left out; the default that then
        // applies is what handleVRAMBudget reports as default_mb.
        if (cfg.VRAMBudgetMB != 0) j["vram_budget_mb"] = cfg.VRAMBudgetMB;
        return JSONLine(j);
    }
    if (req.method != "POST") return MethodNotAllowed();
    // The set-up page's nickname is kept on this machine; the manager hears
    // it once the owner has consented.
    if (!consent_.IsAccepted() && !opts_.setupMode)
        return Response::Text(403, R"({"error":"consent required before setting configuration"})");
    auto body = Body::Parse(req.body);
    // The page sends only what changed: keys left out keep their values.
    auto cfg = config_.Get();
    // The readers write straight into cfg, which is a copy. If a later key has the wrong type, the
    // half-changed copy is dropped and config_ stays untouched.
    if (!body || !body->String("preferred_role", cfg.PreferredRole) || !body->String("nickname", cfg.Nickname) ||
        !body->Int("vram_budget_mb", cfg.VRAMBudgetMB))
        return invalidJSON();
    if (auto st = config_.Update(cfg.PreferredRole, cfg.Nickname, cfg.VRAMBudgetMB); !st)
        log::Warn().Err(st.error()).Msg("config sync failed (will retry on next connect)");
    forgetRoles();  // what the machine may take follows the budget
    return statusOK();
}

// rolesMu_ stays held during the fetch, so requests arriving together wait for one answer and
// share it while it is fresh. The fallback list from a failed fetch is cached for the same time as
// a real one.
Response Server::handleRoles(const Request& req) {
    if (req.method != "GET") return MethodNotAllowed();
    std::lock_guard lk(rolesMu_);
    // Read after the lock is taken, so time spent waiting counts towards the age of the cached
    // answer. The age runs from the start of a fetch: with a 30 s limit, a fetch that took 5 s is
    // reused for 25 s after it ends.
    const auto now = std::chrono::steady_clock::now();
    if (rolesCached_ && now - rolesAt_ < opts_.rolesCacheFor) return *rolesCached_;
    rolesCached_ = fetchRoles();
    rolesAt_ = now;
    return *rolesCached_;
}

// Waits for a fetch in progress and then drops its result, so the next handleRoles asks again
// whatever the age of the cache.
void Server::forgetRoles() {
    std::lock_guard lk(rolesMu_);
    rolesCached_.reset();
}

// Called with rolesMu_ held by handleRoles. It always yields an answer to cache: the tester entry
// alone when the fetch fails, null when there is no list, otherwise an array.
Response Server::fetchRoles() {
    auto roles = config_.FetchEligibleRoles();
    if (!roles) {
        log::Warn().Err(roles.error()).Msg("failed to fetch roles from manager");
        // Any machine can run the connectivity tester.
        ordered_json tester;
        tester["description"] = "Connectivity testing — minimal model for any hardware";
        tester["eligible"] = true;
        tester["min_vram_mb"] = 512;
        tester["model"] = "SmolLM2-135M-Instruct";
        tester["quantisation"] = "Q4_K_M";
        tester["role"] = "tester";
        return JSONLine(ordered_json::array({tester}));
    }
    // The fetch worked but brought no list. That is sent as null, which the page can tell apart
    // from an empty array.
    if (!*roles) return JSONLine(ordered_json(nullptr));
    ordered_json list = ordered_json::array();
    for (const auto& r : **roles) {
        ordered_json j;
        j["role"] = r.Role;
        j["model"] = r.Model;
        j["quantisation"] = r.Quantisation;
        j["min_vram_mb"] = r.MinVRAMMB;
        j["description"] = r.Description;
        j["eligible"] = r.Eligible;
        list.push_back(std::move(j));
    }
    return JSONLine(list);
}

Response Server::handleVRAMBudget(const Request& req) {
    if (req.method == "GET") {
        const int64_t vram = hwInfo_.VRAMMB, ram = hwInfo_.RAMMB;
        ordered_json j;
        j["budget_mb"] = config_.Get().VRAMBudgetMB;
        j["default_mb"] = hw::SchedulableVRAMMB(vram, ram, opts_.unifiedReservePct);
        j["min_mb"] = kMinVRAMBudgetMB;
        j["ram_mb"] = ram;
        j["total_mb"] = vram;
        // The machine counts as unified when VRAM is at least 90% of RAM, multiplied out to stay
        // in integers. With 16384 MB of RAM, 15000 MB of VRAM gives 1500000 >= 1474560, so true;
        // 12288 MB gives 1228800, so false. Without the ram > 0 test, an unknown RAM size of 0
        // would pass as unified.
        j["unified"] = ram > 0 && vram * 100 >= ram * 90;
        return JSONLine(j);
    }
    if (req.method != "POST") return MethodNotAllowed();
    if (!consent_.IsAccepted()) return Response::Text(403, R"({"error":"consent required"})");
    auto body = Body::Parse(req.body);
    int64_t budget = 0;
    if (!body || !body->Int("budget_mb", budget)) return Response::Text(400, R"({"error":"invalid JSON"})");
    // 0 goes back to the default; anything else is at least the minimum and
    // never more than the machine has.
    if (budget != 0) {
        // The cap comes after the minimum so that the machine's size wins. On an 8192 MB machine
        // 500 becomes 1024, a negative value also becomes 1024, and 20000 becomes 8192. When the
        // VRAM size is 0, no cap is applied.
        budget = std::max(budget, kMinVRAMBudgetMB);
        if (hwInfo_.VRAMMB > 0 && hwInfo_.VRAMMB < budget) budget = hwInfo_.VRAMMB;
    }
    // Update takes all three settings together, so the current role and nickname are passed back
    // unchanged.
    const auto cfg = config_.Get();
    forgetRoles();
    if (auto st = config_.Update(cfg.PreferredRole, cfg.Nickname, budget); !st)
        log::Warn().Err(st.error()).Msg("vram budget: config sync failed (applies on next connect)");
    std::function<void(int64_t)> notify;
    {
        std::lock_guard lk(mu_);
        notify = onVRAMBudgetChange_;
    }
    // Runs even when the sync failed, since the budget also applies locally. The lambda holds its
    // own copies because the locals are gone once the handler returns.
    if (notify) later([notify, budget] { notify(budget); });
    ordered_json j;
    // The adjusted budget goes back, which may differ from the number the page sent.
    j["budget_mb"] = budget;
    j["status"] = "ok";
    return JSONLine(j);
}

Response Server::handleGPUBaseline(const Request& req) {
    if (req.method == "GET") {
        ordered_json j;
        // One lock covers both reads, so the pair belongs to the same moment.
        std::lock_guard lk(mu_);
        j["fleet_baseline"] = fleetGPUBaseline_;
        j["user_baseline"] = userGPUBaseline_;
        return JSONLine(j);
    }
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    int64_t baseline = 0;
    if (!body || !body->Int("user_baseline", baseline)) return invalidJSON();
    // Both ends are allowed. A value outside is refused, not clamped as the VRAM budget is.
    if (baseline < 0 || baseline > 100) return Response::Text(400, "user_baseline must be 0–100");
    std::function<void(int64_t)> notify;
    {
        std::lock_guard lk(mu_);
        userGPUBaseline_ = baseline;
        notify = onUserGPUBaselineChange_;
    }
    // Called directly rather than through later, so the answer waits for it.
    if (notify) notify(baseline);
    return JSONLine({{"user_baseline", baseline}});
}

Response Server::handlePreventSleep(const Request& req) {
    if (req.method == "GET") {
        std::lock_guard lk(preventSleepMu_);
        return JSONLine({{"enabled", preventSleep_}});
    }
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    bool enabled = false;
    if (!body || !body->Bool("enabled", enabled)) return invalidJSON();
    {
        // The flag has its own mutex, released before mu_ is taken below; the two are never held
        // together here, so no lock order arises. A GET during the callback already sees the new
        // value.
        std::lock_guard lk(preventSleepMu_);
        preventSleep_ = enabled;
    }
    log::Info().Bool("enabled", enabled).Msg("prevent-sleep toggled");
    std::function<void(bool)> notify;
    {
        std::lock_guard lk(mu_);
        notify = onPreventSleepChange_;
    }
    // Saved and applied before the answer: nothing here reaches the manager.
    if (notify) notify(enabled);
    return JSONLine({{"enabled", enabled}});
}

Response Server::handleLogStreaming(const Request& req) {
    if (req.method == "GET") return JSONLine({{"enabled", consent_.GetState().LogStreaming}});
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    bool enabled = false;
    if (!body || !body->Bool("enabled", enabled)) return invalidJSON();
    if (auto st = consent_.SetLogStreaming(enabled); !st)
        log::Warn().Err(st.error()).Msg("log-streaming consent sync failed");
    std::function<void(bool)> notify;
    {
        std::lock_guard lk(mu_);
        notify = onLogStreamingChange_;
    }
    if (notify) later([notify, enabled] { notify(enabled); });
    return JSONLine({{"enabled", enabled}});
}

Response Server::handleAutostart(const Request& req) {
    if (req.method == "GET") {
        // autostart_ may be null. GET then reports an empty path with enabled and supported false,
        // and POST is refused before the pointer is used.
        const std::string exe = autostart_ ? autostart_->ExecPath() : "";
        ordered_json j;
        j["binary_path"] = exe;
        j["data_dir"] = dataDir_;
        j["enabled"] = autostart_ && autostart_->IsEnabled();
        j["executable"] = exe;
        j["supported"] = autostart_ && autostart_->IsSupported();
        return JSONLine(j);
    }
    if (req.method != "POST") return MethodNotAllowed();
    if (!autostart_ || !autostart_->IsSupported())
        return Response::Text(400, R"({"error":"autostart not supported on this platform"})");
    auto body = Body::Parse(req.body);
    bool enabled = false;
    if (!body || !body->Bool("enabled", enabled)) return invalidJSON();
    auto st = enabled ? autostart_->Enable() : autostart_->Disable();
    if (!st) {
        log::Error().Err(st.error()).Msg(enabled ? "failed to enable autostart" : "failed to disable autostart");
        // The page parses this answer: the error text (systemctl's output,
        // with its quotes and line feeds) must stay valid JSON.
        const ordered_json err{{"error", st.error().message}};
        // By default dump throws on bytes that are not valid UTF-8, which command output may
        // contain; replace puts a substitute character there instead.
        return Response::Text(500, err.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }
    log::Info().Msg(enabled ? "autostart enabled" : "autostart disabled");
    // The state is asked for again after the change, and the answer carries what was found. A
    // mismatch is logged but still answered with ok, so the page must go by enabled.
    const bool actual = autostart_->IsEnabled();
    if (actual != enabled)
        log::Warn().Bool("requested", enabled).Bool("actual", actual).Msg("autostart state mismatch after toggle");
    ordered_json j;
    j["enabled"] = actual;
    j["status"] = "ok";
    return JSONLine(j);
}

Response Server::handleManagerURL(const Request& req) {
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    std::string url;
    if (!body || !body->String("url", url)) return invalidJSON();
    if (url.empty()) return Response::Text(400, R"({"error":"url is required"})");
    // Unlike the other callbacks this one returns a status, so it runs before the answer, and its
    // failure reaches the page as a 400 with the error text.
    std::function<base::Status(const std::string&)> onSet;
    {
        std::lock_guard lk(mu_);
        onSet = onManagerURLSet_;
    }
    // Setup mode stores it for the next start; in normal mode nobody listens.
    if (onSet) {
        if (auto st = onSet(url); !st)
            return Response::Text(400, nlohmann::json({{"error", st.error().message}}).dump(
                                           -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return statusOK();
}

}  // namespace morvalin::server
