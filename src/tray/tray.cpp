#include "tray/tray.h"

#include "base/exec.h"
#include "log/logger.h"
#include "status/provider.h"

namespace morvalin::tray {

namespace {

const char* const kTitle = "Morvalin Worker";

std::string tooltip(const std::string& rest) { return std::string(kTitle) + " — " + rest; }

// xdgOpen starts the desktop opener with the URL as its only argument and
// does not wait for it.
base::Status xdgOpen(const std::string& url) {
    auto pid = base::Spawn("xdg-open", {"xdg-open", url});
    if (!pid) return base::Fail(pid.error());
    base::Reap(*pid);
    return base::Ok();
}

// The starting visibility must agree with pauseVisible_ and resumeVisible_: Pause is shown, Resume
// hidden. Without a backend URL its item is left out altogether, which isVisible mirrors.
std::vector<MenuItem> menuItems(bool withBackend) {
    std::vector<MenuItem> items;
    items.push_back({kOpenDashboard, "Open Dashboard", "Open the worker dashboard in your browser"});
    if (withBackend) items.push_back({kOpenBackend, "Open Backend", "Open the cluster manager admin page"});
    items.push_back({kSeparator1, "", "", true});
    items.push_back({kPause, "Pause", "Stop accepting work units"});
    items.push_back({kResume, "Resume", "Resume accepting work units", false, false});
    items.push_back({kRestart, "Restart", "Restart the worker daemon"});
    items.push_back({kSeparator2, "", "", true});
    items.push_back({kQuit, "Quit", "Stop the worker daemon"});
    return items;
}

}  // namespace

std::pair<bool, std::string> ProviderAdapter::GPUSupported() const { return p_.GPUSupported(); }
bool ProviderAdapter::IsPaused() const { return p_.IsPaused(); }
std::pair<bool, std::string> ProviderAdapter::LLMReachable() const { return p_.LLMReachable(); }
std::string ProviderAdapter::Label() const { return p_.Label(); }
std::string ProviderAdapter::Reason() const { return p_.Reason().text; }

// status is kept by reference and must outlive the tray. Options left empty fall back to the D-Bus
// service and xdg-open.
Tray::Tray(const StatusProvider& status, std::string dashURL, std::string adminURL, Options opts)
    : status_(status),
      dashURL_(std::move(dashURL)),
      adminURL_(std::move(adminURL)),
      blinkInterval_(opts.blinkInterval),
      service_(opts.service ? std::move(opts.service) : NewDBusService()),
      open_(opts.open ? std::move(opts.open) : xdgOpen),
      life_(base::Context::Background()) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = ctx;
    endLife_ = cancel;
}

Tray::~Tray() {
    // Ending life_ comes first: it releases a click waiting on a full request queue and wakes a
    // sleeping blink. Joining before that could wait forever.
    endLife_();
    clicks_.Close();
    stopBlink();
    if (clickTask_.joinable()) clickTask_.join();
}

std::unique_ptr<Tray> New(const StatusProvider& status, const std::string& dashURL, const std::string& adminURL) {
    return std::make_unique<Tray>(status, dashURL, adminURL);
}

void Tray::Run() {
    // onClick must not block the service's loop, so it only tries to queue the id; the click task
    // does the work.
    service_->Run([this] { onReady(); }, [this](int id) { (void)clicks_.TrySend(id); });
    onExit();
}

void Tray::Quit() {
    // The exchange lets a single caller through, even if the click task and another task ask at
    // the same moment.
    if (quitRequested_.exchange(true)) return;
    service_->Quit();
}

void Tray::onReady() {
    // Held for the whole start-up: once ready_ is set, UpdateStatus may pass its check, but it
    // waits here until the pending code has been applied. The newer code therefore lands last.
    std::lock_guard apply(applyMu_);
    service_->SetTooltip(kTitle);
    service_->SetIcon(Icon::Ready);
    std::string pending;
    {
        std::lock_guard lk(pendingMu_);
        ready_ = true;
        pending = std::exchange(pendingStatus_, "");
    }
    // The local lock named apply hides the method, hence the explicit this.
    if (!pending.empty()) this->apply(pending);
    service_->SetMenu(menuItems(!adminURL_.empty()));
    // Clicks reported before this task starts stay in the queue until it reads them.
    clickTask_ = std::jthread([this] { clickLoop(); });
    log::Info().Msg("system tray ready");
}

void Tray::onExit() { log::Info().Msg("system tray exiting"); }

void Tray::UpdateStatus(const std::string&, const std::string& next) {
    {
        std::lock_guard lk(pendingMu_);
        if (!ready_) {
            // Only the latest code is kept; earlier ones would be overwritten on screen anyway.
            pendingStatus_ = next;
            return;
        }
    }
    // pendingMu_ is already released here. onReady takes applyMu_ first and pendingMu_ second, so
    // holding both in the opposite order could deadlock.
    std::lock_guard lk(applyMu_);
    apply(next);
}

void Tray::UpdateReason() {
    {
        std::lock_guard lk(pendingMu_);
        if (!ready_) return;  // the pending code is applied, with its reason, once ready
    }
    std::lock_guard lk(applyMu_);
    // With no code applied yet, the plain title set by onReady stays.
    if (!applied_.empty()) service_->SetTooltip(tooltipFor(applied_));
}

// Pause outranks every code, and an unknown code reads as Ready. For "processing" with the reason
// "Waiting", the result is "Morvalin Worker — Processing", then "Waiting" on a second line.
std::string Tray::tooltipFor(const std::string& code) const {
    std::string tip;
    if (status_.IsPaused()) {
        tip = tooltip(status_.Label());
    } else if (code == "gpu_busy") {
        tip = tooltip("GPU Busy");
    } else if (code == "updating") {
        tip = tooltip("Updating");
    } else if (code == "processing") {
        tip = tooltip("Processing");
    } else if (code == "disconnected") {
        tip = tooltip("Connecting…");
    } else if (code == "gpu_unsupported") {
        // These two already name their reason.
        return tooltip("GPU Unsupported: " + status_.GPUSupported().second);
    } else if (code == "llm_unreachable") {
        return tooltip("LLM Unreachable: " + status_.LLMReachable().second);
    } else {
        tip = tooltip("Ready");
    }
    // The same line the dashboard shows under its status label.
    const std::string reason = status_.Reason();
    return reason.empty() ? tip : tip + "\n" + reason;
}

// The caller holds applyMu_. The code is remembered first so that UpdateReason can rebuild the
// tooltip later.
void Tray::apply(const std::string& code) {
    applied_ = code;
    const std::string tip = tooltipFor(code);
    auto show = [&](Icon icon) {
        // The blink must be over before the fixed icon is set, or its task could replace that
        // icon.
        stopBlink();
        service_->SetIcon(icon);
        service_->SetTooltip(tip);
    };
    if (status_.IsPaused()) {
        show(Icon::Paused);
    } else if (code == "gpu_busy") {
        show(Icon::Busy);
    } else if (code == "updating") {
        // blink sets the first icon itself and replaces a running blink, so only the tooltip
        // remains to be set.
        blink(Icon::Paused, Icon::Ready);
        service_->SetTooltip(tip);
    } else if (code == "processing") {
        show(Icon::Processing);
    } else if (code == "disconnected") {
        blink(Icon::Disconnected, Icon::Ready);
        service_->SetTooltip(tip);
    } else if (code == "gpu_unsupported" || code == "llm_unreachable") {
        show(Icon::Busy);
    } else {
        show(Icon::Ready);
    }
}

void Tray::blink(Icon first, Icon second) {
    std::lock_guard lk(blinkMu_);
    if (blinkStop_) blinkStop_();
    if (blinkTask_.joinable()) blinkTask_.join();
    auto [ctx, stop] = base::WithCancel(life_);
    blinkStop_ = stop;
    service_->SetIcon(first);
    // ctx = ctx: clang 14 cannot capture a structured binding by name.
    blinkTask_ = std::jthread([this, ctx = ctx, first, second] {
        bool showSecond = true;
        while (ctx.SleepFor(blinkInterval_)) {
            service_->SetIcon(showSecond ? second : first);
            showSecond = !showSecond;
        }
    });
}

void Tray::stopBlink() {
    std::lock_guard lk(blinkMu_);
    if (blinkStop_) {
        // Cancel before joining; the task watches its context, not the jthread's stop token.
        blinkStop_();
        blinkStop_ = nullptr;
    }
    // Waiting for the task means no blink icon can follow the icon shown next.
    if (blinkTask_.joinable()) blinkTask_.join();
}

void Tray::clickLoop() {
    while (auto id = clicks_.Recv(life_)) click(*id);
}

bool Tray::isVisible(int id) {
    std::lock_guard lk(visibleMu_);
    if (id == kPause) return pauseVisible_;
    if (id == kResume) return resumeVisible_;
    // Unknown ids count as visible and end in click's default case, where nothing happens.
    return id != kOpenBackend || !adminURL_.empty();
}

void Tray::setVisible(int id, bool visible) {
    {
        std::lock_guard lk(visibleMu_);
        (id == kPause ? pauseVisible_ : resumeVisible_) = visible;
    }
    // Called after visibleMu_ is released, so the lock covers just the flags. Only Pause and
    // Resume may be passed, since any other id would change Resume's flag.
    service_->SetVisible(id, visible);
}

void Tray::click(int id) {
    // A hidden item cannot be clicked: a host that still reports one (a stale
    // menu) is not obeyed, so Pause never counts twice in a row.
    if (!isVisible(id)) return;
    switch (id) {
        case kOpenDashboard:
            openURL(dashURL_);
            break;
        case kOpenBackend:
            openURL(adminURL_);
            break;
        case kPause:
            // The items swap before the signal is sent, so a second Pause click queued behind this
            // one finds the item hidden and is dropped.
            setVisible(kPause, false);
            setVisible(kResume, true);
            (void)pauseCh_.Send(life_, Signal{});
            break;
        case kResume:
            setVisible(kResume, false);
            setVisible(kPause, true);
            (void)resumeCh_.Send(life_, Signal{});
            break;
        // The signal goes out before Quit, so the request is already queued when Run returns.
        case kRestart:
            (void)restartCh_.Send(life_, Signal{});
            Quit();
            break;
        case kQuit:
            (void)quitCh_.Send(life_, Signal{});
            Quit();
            break;
        default:
            break;
    }
}

void Tray::openURL(const std::string& url) {
    // A failed opener is only logged; the click task carries on with the next click.
    if (auto st = open_(url); !st) log::Warn().Err(st.error()).Msg("failed to open browser");
}

}  // namespace morvalin::tray
