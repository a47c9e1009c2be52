#pragma once
// Tray puts the worker's icon with its menu into the desktop's system tray.
// The icon and tooltip follow the status code; the menu opens the dashboard
// and asks for pause, resume, restart and quit on four queues that the
// start-up wiring reads. The tray loop runs on the main task and returning
// from it is what ends the program.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "tray/service.h"

namespace morvalin::status {
class Provider;
}

namespace morvalin::tray {

// StatusProvider is what the tray reads of the runtime status.
class StatusProvider {
public:
    virtual ~StatusProvider() = default;
    virtual std::pair<bool, std::string> GPUSupported() const = 0;  // supported, reason
    virtual bool IsPaused() const = 0;
    virtual std::pair<bool, std::string> LLMReachable() const = 0;  // reachable, error text
    virtual std::string Label() const = 0;
    // Reason is the line that says why nothing happens; empty when nothing holds the worker back.
    virtual std::string Reason() const = 0;
};

// ProviderAdapter lets the tray read the process's status provider.
class ProviderAdapter : public StatusProvider {
public:
    explicit ProviderAdapter(const status::Provider& p) : p_(p) {}
    std::pair<bool, std::string> GPUSupported() const override;
    bool IsPaused() const override;
    std::pair<bool, std::string> LLMReachable() const override;
    std::string Label() const override;
    std::string Reason() const override;

private:
    const status::Provider& p_;
};

// A menu request on one of the four queues.
struct Signal {};

// Menu item ids, top to bottom.
enum MenuID : int {
    kOpenDashboard = 1,
    kOpenBackend,
    kSeparator1,
    kPause,
    kResume,
    kRestart,
    kSeparator2,
    kQuit,
};

struct Options {
    std::chrono::nanoseconds blinkInterval = std::chrono::milliseconds(700);
    // service is the desktop's tray; null means the D-Bus status notifier item.
    std::unique_ptr<Service> service;
    // open shows a URL in the browser without waiting; empty means "xdg-open".
    std::function<base::Status(const std::string& url)> open;
};

class Tray {
public:
    Tray(const StatusProvider& status, std::string dashURL, std::string adminURL, Options opts = {});
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Run runs the tray service loop; it returns once Quit was called.
    void Run();
    // Quit asks the tray loop to end; only the first request counts.
    void Quit();

    base::Chan<Signal>& PauseCh() { return pauseCh_; }
    base::Chan<Signal>& ResumeCh() { return resumeCh_; }
    base::Chan<Signal>& RestartCh() { return restartCh_; }
    base::Chan<Signal>& QuitCh() { return quitCh_; }

    // UpdateStatus is a status change handler; only the new code is used.
    void UpdateStatus(const std::string& previous, const std::string& next);
    // UpdateReason refreshes the tooltip when the reason line changed while
    // the status code stayed (the icon is left as it is).
    void UpdateReason();

private:
    void onReady();
    void onExit();
    void apply(const std::string& code) REQUIRES(applyMu_);
    std::string tooltipFor(const std::string& code) const;
    void blink(Icon first, Icon second);
    void stopBlink();
    void clickLoop();
    void click(int id);
    void openURL(const std::string& url);
    void setVisible(int id, bool visible);
    bool isVisible(int id);

    const StatusProvider& status_;
    const std::string dashURL_;
    const std::string adminURL_;
    base::Chan<Signal> pauseCh_{1}, resumeCh_{1}, restartCh_{1}, quitCh_{1};
    std::atomic<bool> ready_{false};
    std::mutex pendingMu_;
    std::string pendingStatus_ GUARDED_BY(pendingMu_);
    std::mutex blinkMu_;
    base::CancelFunc blinkStop_ GUARDED_BY(blinkMu_);
    std::jthread blinkTask_ GUARDED_BY(blinkMu_);

    const std::chrono::nanoseconds blinkInterval_;
    std::unique_ptr<Service> service_;
    std::function<base::Status(const std::string&)> open_;
    // Applying a code runs on the status poll task and once from onReady;
    // this keeps them in the order the codes arrived.
    std::mutex applyMu_;
    std::string applied_ GUARDED_BY(applyMu_);  // the code last applied
    std::atomic<bool> quitRequested_{false};
    // Clicks travel from the service's loop to the click task.
    base::Chan<int> clicks_{16};
    std::mutex visibleMu_;
    bool pauseVisible_ GUARDED_BY(visibleMu_) = true;
    bool resumeVisible_ GUARDED_BY(visibleMu_) = false;
    // life_ ends when the tray is destroyed; a click waiting on a full queue
    // gives up then.
    base::Context life_;
    base::CancelFunc endLife_;
    std::jthread clickTask_;
};

// New builds the tray on the desktop's status notifier service.
std::unique_ptr<Tray> New(const StatusProvider& status, const std::string& dashURL, const std::string& adminURL);

}  // namespace morvalin::tray
