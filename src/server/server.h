#pragma once
// Server is the worker's local dashboard: a small HTTP/1.1 server on the
// loopback interface that serves the embedded pages and a JSON API under
// "/api/". The owner's browser and the tray's "Open Dashboard" item are its
// only clients. Requests run on tasks of their own; event streams pin no
// thread: they wait on the server's I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "browser/browser.h"
#include "gpu/gpu.h"
#include "hw/hwinfo.h"
#include "server/background.h"
#include "server/http.h"
#include "base/thread_annotations.h"

namespace morvalin::consent {
class Manager;
}
namespace morvalin::workerconfig {
class Manager;
}
namespace morvalin::branding {
class Manager;
}
namespace morvalin::autostart {
class Manager;
}
namespace morvalin::log {
class Buffer;
}

namespace morvalin::server {

// StatusProvider is everything the dashboard reads from the status provider.
class StatusProvider {
public:
    virtual ~StatusProvider() = default;
    virtual std::string Connection() const = 0;
    virtual std::string Fingerprint() const = 0;
    virtual std::pair<std::string, std::string> GPUDriverInfo() const = 0;
    virtual int64_t GPUSentAvg() const = 0;
    virtual gpu::State GPUState() const = 0;
    virtual gpu::GPUStats GPUStats() const = 0;
    virtual std::pair<bool, std::string> GPUSupported() const = 0;
    virtual int64_t GPUUtilization() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsPaused() const = 0;
    virtual bool IsProcessing() const = 0;
    virtual std::pair<bool, std::string> LLMReachable() const = 0;
    virtual std::string Label() const = 0;
    virtual std::string Model() const = 0;
    virtual std::string Quantisation() const = 0;
    virtual void SetPaused(bool paused) = 0;
    virtual int64_t UnitsProcessed() const = 0;
    virtual std::map<std::string, int64_t> UnitsProcessedByRole() const = 0;
    virtual std::chrono::nanoseconds Uptime() const = 0;
    virtual std::string Worker() const = 0;
    // Reason is why nothing happens now, as (code, text); both empty when nothing holds the worker back.
    virtual std::pair<std::string, std::string> Reason() const = 0;
};

// InstanceInfo is one running engine instance as the dashboard shows it.
struct InstanceInfo {
    std::string Role;
    std::string Port;
    std::string Model;
    std::string Engine;      // left out when empty
    int64_t PID = 0;
    int64_t UsedVRAMMB = 0;  // left out when 0
    int64_t SlotsBusy = 0;
    int64_t SlotsTotal = 0;  // left out when 0
};

// EngineInfo is one installed engine build.
struct EngineInfo {
    std::string Name;
    std::string Version;
};

nlohmann::ordered_json ToJSON(const InstanceInfo& in);
nlohmann::ordered_json ToJSON(const EngineInfo& e);

struct Options {
    std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
    // Open requests get this long to finish once the run is cancelled.
    std::chrono::milliseconds shutdownGrace = std::chrono::seconds(3);
    // Event streams open at once (logs and status events); more get 503.
    size_t maxStreams = kDefaultMaxStreams;
    // The hardware inventory to show; collected from the machine when absent.
    std::optional<hw::Info> hwInfo;
    // The share of a unified memory kept back from the default VRAM budget.
    int64_t unifiedReservePct = hw::kDefaultUnifiedReservePct;
    // The page files, path below the root ("static/index.html") to bytes; the
    // files compiled into the program when absent.
    const std::map<std::string, std::string_view>* files = nullptr;
    // Runs once the listening socket is open, with its address (tests ask
    // for port 0 and learn the port here).
    std::function<void(const std::string& boundAddr)> onListening;
    // The eligible roles are asked of the manager at most once this long,
    // however often a page (or an image of another site) loads them.
    std::chrono::milliseconds rolesCacheFor = std::chrono::seconds(60);

    // Uninstall: the pause that lets the answer reach the browser before the
    // work starts; a replacement for the built-in uninstall (absent: built
    // in); how the process ends; where the running executable is (symbolic
    // links resolved) and the owner's home folder. Real ones when absent.
    std::chrono::milliseconds uninstallDelay = std::chrono::milliseconds(300);
    // How long the outcome stays readable (GET /api/uninstall) before the end.
    std::chrono::milliseconds uninstallLinger = std::chrono::milliseconds(3000);
    std::function<void()> uninstall;
    std::function<void(int)> exit;
    std::function<base::Result<std::string>()> executablePath;
    std::function<base::Result<std::string>()> homeDir;
    // Starts the desktop's file manager without waiting for it; the system's
    // when absent.
    std::optional<browser::Launcher> opener;
    // Setup mode: no manager, engines or rules yet. The routes that need them
    // answer 409 "not available in setup mode"; the preferences are kept
    // without consent, for the manager to hear once the owner consents.
    bool setupMode = false;
};

// BuildGoodbyeBody is what the worker sends the manager when the owner
// uninstalls it: {"fingerprint","payload","signature"}, the payload being
// "goodbye:<fingerprint>:<now, RFC 3339 local>" and the signature sign's
// text over the payload's bytes.
base::Result<std::string> BuildGoodbyeBody(const std::string& fingerprint,
                                           const std::function<std::string(std::string_view)>& sign,
                                           base::TimePoint now);

// RulesAPI is how the dashboard reads and changes the owner's rules: get
// gives the settings with what holds now; update takes a JSON text and gives
// the saved settings, or the refused field and why.
struct RulesAPI {
    std::function<nlohmann::ordered_json()> get;
    std::function<std::expected<nlohmann::ordered_json, std::pair<std::string, std::string>>(const std::string&)>
        update;
};

// ActivityFns are what the dashboard shows of the machine's work: the history
// that "/api/history" serves (404 without it), and the recent units and the
// engines per role that the status payload carries (empty lists without them).
struct ActivityFns {
    std::function<nlohmann::ordered_json()> history, recentUnits, engineRoles;
};

// GPUsAPI is how the dashboard lists the machine's GPUs and changes which
// are lent: get gives the list; update takes the JSON text of a change and
// saves it, telling whether anything changed, or why it was refused; changed
// runs after the answer when something did (the engines restart).
struct GPUsAPI {
    std::function<nlohmann::ordered_json()> get;
    std::function<base::Result<bool>(const std::string&)> update;
    std::function<void()> changed;
};

// MetricsResponse answers a scrape: GET (or HEAD) gets render's text in the
// Prometheus text format, any other method 405.
Response MetricsResponse(const Request& req, const std::function<std::string()>& render);

// ServeMetrics is the metrics listener on addr: "/metrics" only, every other
// path 404, read-only, and without the dashboard's Host and Origin rules,
// since scrapers on other machines reach it by whatever name they know it.
// It reads no request body (any method but GET and HEAD, or a body, is
// answered 405 or 413 at once and the connection closed) and holds at most
// kMaxMetricsConnections connections; further ones are closed at once.
// Serves until ctx ends; the error is the listen failure.
inline constexpr size_t kMaxMetricsConnections = 64;
base::Status ServeMetrics(const base::Context& ctx, const std::string& addr, std::function<std::string()> render,
                          std::function<void(const std::string& boundAddr)> onListening = nullptr);

// EnginesHeldNote says in words why engine starts are held; empty when none is.
std::string EnginesHeldNote(const std::vector<std::string>& reasons);

class Server {
public:
    static constexpr size_t kStatusQueueCapacity = 4;
    static constexpr size_t kMaxRecentErrors = 5;

    using PauseNotifier = std::function<void(const std::string&)>;

    // New stores the collaborators (references, never owned; branding and
    // autostart may be absent) and collects the hardware inventory.
    Server(std::string addr, StatusProvider& status, consent::Manager& consent, workerconfig::Manager& config,
           branding::Manager* branding, autostart::Manager* autostart, std::shared_ptr<log::Buffer> logBuf,
           std::string logFilePath, std::string dataDir, Options opts = {});
    // The destructor waits for request tasks still running, then runs the
    // follow-ups still queued.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void SetManagerURL(std::string url);
    // The callback decides whether the URL is kept; its error is the answer.
    void SetManagerURLCallback(std::function<base::Status(const std::string&)> fn);
    void SetGoodbyeCallback(std::function<void()> fn);
    void SetLogLevelSaveCallback(std::function<void(const std::string&)> fn);
    void SetFleetGPUBaseline(int64_t percent);
    void SetUserGPUBaseline(int64_t percent);
    void SetPreventSleep(bool on);
    void SetTopology(std::string api, std::string gateway, std::string console);
    void SetPauseNotifier(PauseNotifier fn);
    void SetLogStreamingNotifier(std::function<void(bool)> fn);
    void SetUserGPUBaselineNotifier(std::function<void(int64_t)> fn);
    void SetPreventSleepNotifier(std::function<void(bool)> fn);
    void SetVRAMBudgetNotifier(std::function<void(int64_t)> fn);
    void SetLLMInstancesFn(std::function<std::vector<InstanceInfo>()> fn);
    void SetEnginesFn(std::function<std::vector<EngineInfo>()> fn);
    // SetEnginesHeldFn gives the reasons why engine starts are held now
    // ("paused", "gpu_busy"); the status says them in words.
    void SetEnginesHeldFn(std::function<std::vector<std::string>()> fn);
    // SetEngineConfinementFn gives the status payload's "engine_confinement"
    // object: what the engines' cage holds on this kernel.
    void SetEngineConfinementFn(std::function<nlohmann::ordered_json()> fn);
    // SetRulesAPI serves "/api/rules"; without it the route answers 404.
    void SetRulesAPI(RulesAPI api);
    // SetGPUsAPI serves "/api/gpus"; without it the route answers 404.
    void SetGPUsAPI(GPUsAPI api);
    // SetPauseReasonsFn gives the status payload's "pause_reasons" list.
    void SetPauseReasonsFn(std::function<nlohmann::ordered_json()> fn);
    // SetMetricsFn gives the text of "/metrics"; without it the path is 404.
    void SetMetricsFn(std::function<std::string()> fn);
    void SetActivityFns(ActivityFns fns);

    // Run serves until ctx ends; a listen failure is logged and returned at once.
    base::Status Run(const base::Context& ctx);

    // BroadcastStatus offers a fresh status payload to every event stream
    // without waiting (a status change handler; the codes are not used).
    void BroadcastStatus(const std::string& from, const std::string& to);
    // AddRecentError keeps message among the last five error reports.
    void AddRecentError(const std::string& message);

    // Handle answers one request as the listener would: the shared rules,
    // then the route's handler or the page files.
    StreamReply Handle(const Request& req);

    // StatusPayload is the status object of "/api/status" and of its events.
    std::string StatusPayload() const;

    // The status event streams' subscriber table.
    std::pair<uint64_t, std::shared_ptr<EventQueue>> SubscribeStatus();
    void UnsubscribeStatus(uint64_t id);
    size_t StatusSubscribers() const;

    const std::string& Addr() const { return addr_; }
    // WaitFollowUps returns once every setting's follow-up handed off so far
    // has run.
    void WaitFollowUps() { sideTasks_.Idle(); }

private:
    // Route table and the handlers of the core endpoints (routes.cpp).
    RouteTable buildRoutes();
    Response handleStatus(const Request& req);
    StreamReply handleStatusEvents(const Request& req);
    Response handleGPU(const Request& req);
    Response handleHardwareInfo(const Request& req);
    Response handleHealth(const Request& req);
    Response handleMetrics(const Request& req);
    Response handleHistory(const Request& req);
    // Settings (settings.cpp).
    Response handlePause(const Request& req);
    Response handleConsent(const Request& req);
    Response handleConfig(const Request& req);
    Response handleRoles(const Request& req);
    Response fetchRoles();
    void forgetRoles();
    Response handleVRAMBudget(const Request& req);
    Response handleGPUs(const Request& req);
    Response handleGPUBaseline(const Request& req);
    Response handlePreventSleep(const Request& req);
    Response handleLogStreaming(const Request& req);
    Response handleAutostart(const Request& req);
    Response handleManagerURL(const Request& req);
    Response handleRules(const Request& req);
    // Log, uninstall and file endpoints (maintenance.cpp).
    StreamReply handleLogs(const Request& req);
    Response handleLogsFile(const Request& req);
    Response handleLogLevel(const Request& req);
    Response handleOpenPath(const Request& req);
    Response handleBranding(const Request& req);
    Response handleUninstall(const Request& req);
    void runUninstall();
    void builtinUninstall();
    // Static pages (static.cpp).
    Response serveStatic(const Request& req) const;

    nlohmann::ordered_json hardwareJSON() const;
    // StatusSources is what the status payload is made from, read at once.
    struct StatusSources {
        ActivityFns activity;
        std::function<std::vector<std::string>()> enginesHeld;
        std::function<nlohmann::ordered_json()> confinement, pauseReasons;
        std::string managerURL, api, gateway, console;
        bool connected = false, llmReachable = false, paused = false;
        std::string llmError;
    };
    StatusSources statusSources() const;
    void addLinkAndEngines(nlohmann::ordered_json& j, const StatusSources& src) const;
    void addGPU(nlohmann::ordered_json& j) const;
    void addWork(nlohmann::ordered_json& j, const StatusSources& src) const;
    void addHealth(nlohmann::ordered_json& j, const StatusSources& src) const;
    nlohmann::ordered_json configJSON() const;
    std::vector<InstanceInfo> instances() const;
    std::vector<EngineInfo> engines() const;
    // later runs a setting's follow-up on the side task, so that the answer
    // never waits on what it does (telling the manager, above all).
    void later(std::function<void()> fn);

    const std::string addr_;
    StatusProvider& status_;
    consent::Manager& consent_;
    workerconfig::Manager& config_;
    branding::Manager* branding_;
    autostart::Manager* autostart_;
    std::shared_ptr<log::Buffer> logBuf_;
    const std::string logFilePath_;
    const std::string dataDir_;
    hw::Info hwInfo_;
    Options opts_;
    const std::map<std::string, std::string_view>* files_;

    // Callbacks and the values other tasks change while requests read them.
    mutable std::mutex mu_;
    PauseNotifier pauseNotify_ GUARDED_BY(mu_);
    std::string managerURL_ GUARDED_BY(mu_);
    std::string topologyAPI_ GUARDED_BY(mu_);
    std::string topologyGateway_ GUARDED_BY(mu_);
    std::string topologyConsole_ GUARDED_BY(mu_);
    std::function<base::Status(const std::string&)> onManagerURLSet_ GUARDED_BY(mu_);
    std::function<void()> onGoodbye_ GUARDED_BY(mu_);
    std::function<void()> uninstallFn_ GUARDED_BY(mu_);
    nlohmann::ordered_json uninstallReport_ GUARDED_BY(mu_);  // null until an uninstall starts
    std::function<void(const std::string&)> onLogLevelSave_ GUARDED_BY(mu_);
    std::function<void(bool)> onLogStreamingChange_ GUARDED_BY(mu_);
    std::function<void(int64_t)> onUserGPUBaselineChange_ GUARDED_BY(mu_);
    std::function<void(bool)> onPreventSleepChange_ GUARDED_BY(mu_);
    std::function<void(int64_t)> onVRAMBudgetChange_ GUARDED_BY(mu_);
    GPUsAPI gpus_ GUARDED_BY(mu_);
    int64_t fleetGPUBaseline_ GUARDED_BY(mu_) = 0;
    int64_t userGPUBaseline_ = 0;
    std::function<std::vector<InstanceInfo>()> llmInstancesFn_;
    std::function<std::vector<EngineInfo>()> enginesFn_ GUARDED_BY(mu_);
    std::function<std::vector<std::string>()> enginesHeldFn_ GUARDED_BY(mu_);
    std::function<nlohmann::ordered_json()> engineConfinementFn_ GUARDED_BY(mu_);
    RulesAPI rules_ GUARDED_BY(mu_);
    std::function<nlohmann::ordered_json()> pauseReasonsFn_ GUARDED_BY(mu_);
    std::function<std::string()> metricsFn_ GUARDED_BY(mu_);
    ActivityFns activity_ GUARDED_BY(mu_);

    // The last answer of /api/roles and when it was fetched; the lock is
    // held across the fetch, so that loads at once ask the manager once.
    std::mutex rolesMu_;
    std::optional<Response> rolesCached_ GUARDED_BY(rolesMu_);
    std::chrono::steady_clock::time_point rolesAt_ GUARDED_BY(rolesMu_){};
    mutable std::mutex preventSleepMu_;
    bool preventSleep_ GUARDED_BY(preventSleepMu_) = false;

    mutable std::mutex statusSubsMu_;
    std::map<uint64_t, std::shared_ptr<EventQueue>> statusSubs_ GUARDED_BY(statusSubsMu_);
    uint64_t statusSubsID_ GUARDED_BY(statusSubsMu_) = 0;

    mutable std::mutex recentErrorsMu_;
    std::vector<std::string> recentErrors_ GUARDED_BY(recentErrorsMu_);

    std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
    // The engine list is read through the manager connection's lock, which a
    // stalled write holds: the status waits a moment for it, then shows the
    // last list it got. A list got within the last second is shown as it is,
    // so that a page polling hard costs no hand-off per answer.
    mutable LatestValue<std::vector<EngineInfo>> engines_{std::chrono::milliseconds(250), std::chrono::seconds(1)};
    base::SideTasks sideTasks_;
    // Built last: its handlers reach every field above.
    RouteTable routes_;
};

}  // namespace morvalin::server
