/*
 * Derives one status code and one reason line from the shared State on demand, and tells handlers
 * when either changes. Worker picks the code by a fixed order of checks, Compute hides it while
 * offline, and Reason adds the manager link, consent and transfers. poll compares both with the
 * last ones seen and hands the notifications to run: Start gives it the serial queue, Poll a
 * direct call. mu_ guards the registered callbacks and the setup flag, lastMu_ the remembered
 * status; neither is held while a callback runs.
 */
#include "status/provider.h"

#include <cstdio>
#include <ctime>

#include "base/timer.h"
#include "log/logger.h"

namespace morvalin::status {

namespace {

// clockText is the local time of day, "14:03:27".
std::string clockText(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm; plain localtime shares one buffer, which concurrent
    // Reason() calls could overwrite.
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// megabytes is "12.3 MB".
std::string megabytes(int64_t bytes) {
    char buf[32];
    // A megabyte is 1024 * 1024 bytes here: 13107200 bytes give "12.5 MB".
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

std::string capitalised(std::string s) {
    // Changes ASCII letters only and ignores the locale, so text that starts with a digit or a
    // UTF-8 character stays as it is.
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

}  // namespace

std::string WorkerLabel(const std::string& code) {
    static const std::map<std::string, std::string> labels = {
        {"ready", "Ready"},
        {"paused", "Paused"},
        {"errored", "Error"},
        {"gpu_busy", "GPU Busy"},
        {"updating", "Updating"},
        {"processing", "Processing"},
        {"gpu_unsupported", "GPU Unsupported"},
        {"llm_unreachable", "LLM Unreachable"},
    };
    auto it = labels.find(code);
    // "disconnected" from Compute() has no entry and would show as the bare code; Label() passes
    // Worker() instead.
    return it == labels.end() ? code : it->second;
}

Provider::Provider(state::State& st, std::chrono::nanoseconds pollInterval) : st_(st), pollInterval_(pollInterval) {}

// notify copies the list before it calls anyone, so a handler added during a round first hears the
// next change. Add handlers before Start to be sure they hear the initial status.
void Provider::AddHandler(ChangeHandler h) {
    std::unique_lock lk(mu_);
    handlers_.push_back(std::move(h));
}

void Provider::AddReasonHandler(ReasonHandler h) {
    std::unique_lock lk(mu_);
    reasonHandlers_.push_back(std::move(h));
}

void Provider::SetConsentCheck(std::function<bool()> accepted) {
    std::unique_lock lk(mu_);
    consentAccepted_ = std::move(accepted);
}

void Provider::SetPauseExplainer(std::function<std::string()> explain) {
    std::unique_lock lk(mu_);
    pauseExplainer_ = std::move(explain);
}

// Nothing in this class clears the flag again, so Reason() answers "setup" for the rest of the
// Provider's life.
void Provider::SetUnconfigured() {
    std::unique_lock lk(mu_);
    unconfigured_ = true;
}

std::string Provider::Connection() const { return st_.Connected() ? "Connected" : "Offline"; }

std::string Provider::Worker() const {
    // Pausing stops the engines, so "paused" must win over "llm_unreachable";
    // a unit in flight reads "processing" even if the owner's load turned the
    // GPU busy meanwhile.
    if (st_.Paused()) return "paused";
    // The first match wins. A fresh State has no GPU result yet, so it falls through to
    // "gpu_unsupported" until SetGPU reports support.
    if (st_.Updating()) return "updating";
    if (!st_.GPUSupported().first) return "gpu_unsupported";
    if (!st_.LLMReachable().first) return "llm_unreachable";
    if (st_.Processing()) return "processing";
    if (st_.GPUState() == gpu::State::Busy) return "gpu_busy";
    if (st_.Errored().first) return "errored";
    return "ready";
}

// poll watches this value, so pausing while offline changes Worker() and Label() but calls no
// change handler.
std::string Provider::Compute() const { return st_.Connected() ? Worker() : "disconnected"; }

std::string Provider::Label() const { return Connection() + " — " + WorkerLabel(Worker()); }

StatusReason Provider::Reason() const {
    std::function<bool()> consent;
    std::function<std::string()> explainPause;
    bool unconfigured;
    {
        std::shared_lock lk(mu_);
        // The callbacks are copied out and called after the lock is dropped, so they may take
        // their time or call this Provider's setters without a deadlock.
        consent = consentAccepted_;
        explainPause = pauseExplainer_;
        unconfigured = unconfigured_;
    }
    if (unconfigured)
        return {"setup", "No manager URL yet — enter the one you were given on the dashboard; the worker then "
                         "restarts and connects."};
    if (!st_.Connected()) {
        const auto link = st_.Link();
        // An empty lastError means no dial has failed since the last working connection, so the
        // line below says "connecting" and not that the manager is unreachable.
        if (!link.lastError.empty())
            return {"manager_unreachable", "No connection to the manager at " + link.url + ": " + link.lastError +
                                               " — next try at " + clockText(link.nextTry) +
                                               ". Check the address and that the manager is running."};
        return {"connecting", link.url.empty() ? "Connecting to the manager…"
                                               : "Connecting to the manager at " + link.url + "…"};
    }
    if (consent && !consent())
        return {"consent_needed",
                "Waiting for your consent — no work is taken until you accept data collection on the dashboard."};
    const std::string code = Worker();
    if (code == "paused" && explainPause)
        if (std::string why = explainPause(); !why.empty()) return {code, std::move(why)};
    if (code == "paused") return {code, "Paused by you — no work is taken until you resume (dashboard or tray menu)."};
    // A unit in flight means nothing holds the worker back, so this returns before the transfer
    // check. The codes after it, even "ready", give way to a running transfer.
    if (code == "processing") return {};
    // An engine build or a model on its way explains an engine that is not there yet.
    if (const auto t = st_.CurrentTransfer(); !t.what.empty()) {
        if (t.installing) return {"installing", "Installing " + t.what + "…"};
        return {"downloading", "Downloading " + t.what + " — " + megabytes(t.bytes) + " so far…"};
    }
    if (code == "updating") return {code, "Installing an update from the manager — work resumes when it is done."};
    if (code == "gpu_unsupported") {
        const auto reason = st_.GPUSupported().second;
        // The GPU tools are looked for once, at start: a new one needs a restart.
        if (reason.empty()) return {code, "Looking for a GPU monitoring tool…"};
        // The reason is written as a fragment to be continued: "install the driver" becomes
        // "Install the driver; then restart the worker."
        return {code, capitalised(reason) + "; then restart the worker."};
    }
    if (code == "llm_unreachable")
        return {code, "The local engine does not answer (" + st_.LLMReachable().second +
                          ") — it starts once the manager has sent the engine and a model."};
    if (code == "gpu_busy")
        return {code, "Held back while your own programs use the GPU (" + std::to_string(st_.GPUUtilization()) +
                          " % load) — work resumes once the load stays low."};
    if (code == "errored") return {code, st_.Errored().second + " — the worker tries again by itself."};
    // Reached with "ready": the empty code says there is nothing to explain.
    return {};
}

// Not the same as Worker() == "ready": updating, GPU support and the errored flag are not looked
// at here.
bool Provider::IsAvailable() const {
    return st_.Connected() && st_.LLMReachable().first && st_.GPUState() == gpu::State::Available &&
           !st_.Paused() && !st_.Processing();
}

void Provider::Start(const base::Context& ctx) {
    std::string first = Compute();
    std::string reason = Reason().text;
    {
        // The starting values are stored before the timer runs, so the first poll does not report
        // them as a change. Reason handlers get no initial call.
        std::lock_guard lk(lastMu_);
        last_ = first;
        lastReason_ = std::move(reason);
    }
    // Posted before the timer job exists, so the initial status is first in the queue. This task
    // and the timer job hold this, so the Provider must outlive ctx and the queued work.
    handlerQueue_.Post([this, first] { notify("", first, true); });
    // The poll only reads the state; whatever the handlers do waits on the queue.
    base::Timer::Default().Every(ctx, base::Timer::Clock::now() + pollInterval_, pollInterval_,
                                 base::Timer::Run::Quick, [this] {
                                     poll([this](std::function<void()> fn) {
                                         if (!handlerQueue_.Post(std::move(fn)))
                                             log::Warn().Msg("status change handlers dropped: no task available");
                                     });
                                 });
}

void Provider::Run(const base::Context& ctx) {
    Start(ctx);
    ctx.Wait();
    // The poll's job went with ctx; what it handed on finishes first.
    handlerQueue_.Idle();
}

void Provider::Poll() {
    // Calls the handlers inline on the caller's thread, past the queue.
    poll([](std::function<void()> fn) { fn(); });
}

void Provider::poll(const std::function<void(std::function<void()>)>& run) {
    const std::string now = Compute();
    const std::string reason = Reason().text;
    std::string prev;
    bool changed = false, reasonChanged = false;
    {
        std::lock_guard lk(lastMu_);
        if (now != last_) {
            changed = true;
            // With last_ "ready" and now "paused", prev becomes "ready" and handlers get ("ready",
            // "paused"). The next poll finds them equal and stays quiet. A status that comes and
            // goes between two polls is not reported.
            prev = std::exchange(last_, now);
        }
        if (reason != lastReason_) {
            reasonChanged = true;
            lastReason_ = reason;
        }
    }
    // Runs after lastMu_ is released, because Poll() calls handlers right here and one that polled
    // again would lock the mutex twice. Status handlers go before reason handlers.
    if (changed) run([this, prev, now] { notify(prev, now, false); });
    if (reasonChanged) run([this] { notifyReason(); });
}

void Provider::notifyReason() {
    std::vector<ReasonHandler> hs;
    {
        std::shared_lock lk(mu_);
        hs = reasonHandlers_;
    }
    for (auto& h : hs) h();
}

void Provider::notify(const std::string& from, const std::string& to, bool initial) {
    // initial only changes the log line; the handlers are called the same way, with an empty from.
    if (initial) {
        log::Debug().Str("status", to).Msg("initial worker status");
    } else {
        log::Debug().Str("from", from).Str("to", to).Msg("worker status changed");
    }
    std::vector<ChangeHandler> hs;
    {
        std::shared_lock lk(mu_);
        hs = handlers_;
    }
    for (auto& h : hs) h(from, to);
}

}  // namespace morvalin::status
