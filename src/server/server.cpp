/*
 * Holds the dashboard's shared state and turns it into the status JSON that requests and event
 * streams get. Setters store callbacks and values under a mutex; readers copy what they need under
 * that lock and call the callbacks after releasing it. StatusPayload gathers its sources once,
 * then four steps append their keys to one ordered object. BroadcastStatus offers that text to the
 * queues that SubscribeStatus hands out, and UnsubscribeStatus closes them. Run and Handle use the
 * same route table, which the constructor builds last, and the destructor waits for running
 * requests before any field goes away.
 */
#include "server/server.h"

#include "base/url.h"
#include "build_info.h"
#include "consent/consent.h"
#include "log/logger.h"
#include "server/embedded.h"
#include "workerconfig/workerconfig.h"

namespace morvalin::server {

using nlohmann::ordered_json;

// The order of the assignments is the order in the output, since ordered_json keeps insertion
// order. A field that is left out means unknown or not given, while slots_busy is written even at
// 0: an instance with 0 of 4 slots busy shows both numbers.
ordered_json ToJSON(const InstanceInfo& in) {
    ordered_json j;
    j["role"] = in.Role;
    j["port"] = in.Port;
    j["model"] = in.Model;
    if (!in.Engine.empty()) j["engine"] = in.Engine;
    j["pid"] = in.PID;
    if (in.UsedVRAMMB != 0) j["used_vram_mb"] = in.UsedVRAMMB;
    j["slots_busy"] = in.SlotsBusy;
    if (in.SlotsTotal != 0) j["slots_total"] = in.SlotsTotal;
    return j;
}

ordered_json ToJSON(const EngineInfo& e) {
    ordered_json j;
    j["name"] = e.Name;
    j["version"] = e.Version;
    return j;
}

Server::Server(std::string addr, StatusProvider& status, consent::Manager& consent, workerconfig::Manager& config,
               branding::Manager* branding, autostart::Manager* autostart, std::shared_ptr<log::Buffer> logBuf,
               std::string logFilePath, std::string dataDir, Options opts)
    : addr_(std::move(addr)),
      status_(status),
      consent_(consent),
      config_(config),
      branding_(branding),
      autostart_(autostart),
      logBuf_(std::move(logBuf)),
      logFilePath_(std::move(logFilePath)),
      dataDir_(std::move(dataDir)),
      hwInfo_(opts.hwInfo ? *opts.hwInfo : hw::Collect()),
      opts_(std::move(opts)),
      files_(opts_.files ? opts_.files : &EmbeddedFiles()) {
    uninstallFn_ = opts_.uninstall;
    // buildRoutes reads opts_.setupMode and makes handlers that keep this, so it runs once the
    // other fields are ready.
    routes_ = buildRoutes();
}

// Request tasks may still use this object, so the wait comes before any member is destroyed.
// Members then go in reverse order of declaration: sideTasks_ goes before the mutexes and
// callbacks that its queued work may need.
Server::~Server() { inflight_->WaitIdle(); }

// ---- setters ---------------------------------------------------------------------

void Server::SetManagerURL(std::string url) {
    std::lock_guard lk(mu_);
    // The URL is redacted before it is stored, because the status payload shows managerURL_ as it
    // stands.
    managerURL_ = base::RedactURL(url);
}
void Server::SetManagerURLCallback(std::function<base::Status(const std::string&)> fn) {
    std::lock_guard lk(mu_);
    onManagerURLSet_ = std::move(fn);
}
void Server::SetGoodbyeCallback(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onGoodbye_ = std::move(fn);
}
void Server::SetLogLevelSaveCallback(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(mu_);
    onLogLevelSave_ = std::move(fn);
}
void Server::SetFleetGPUBaseline(int64_t percent) {
    std::lock_guard lk(mu_);
    fleetGPUBaseline_ = percent;
}
void Server::SetUserGPUBaseline(int64_t percent) {
    std::lock_guard lk(mu_);
    userGPUBaseline_ = percent;
}
void Server::SetPreventSleep(bool on) {
    // This flag has a mutex of its own, so reading or changing it never waits for mu_.
    std::lock_guard lk(preventSleepMu_);
    preventSleep_ = on;
}
void Server::SetTopology(std::string api, std::string gateway, std::string console) {
    std::lock_guard lk(mu_);
    topologyAPI_ = std::move(api);
    topologyGateway_ = std::move(gateway);
    topologyConsole_ = std::move(console);
}
void Server::SetPauseNotifier(PauseNotifier fn) {
    std::lock_guard lk(mu_);
    pauseNotify_ = std::move(fn);
}
void Server::SetLogStreamingNotifier(std::function<void(bool)> fn) {
    std::lock_guard lk(mu_);
    onLogStreamingChange_ = std::move(fn);
}
void Server::SetUserGPUBaselineNotifier(std::function<void(int64_t)> fn) {
    std::lock_guard lk(mu_);
    onUserGPUBaselineChange_ = std::move(fn);
}
void Server::SetPreventSleepNotifier(std::function<void(bool)> fn) {
    std::lock_guard lk(mu_);
    onPreventSleepChange_ = std::move(fn);
}
void Server::SetVRAMBudgetNotifier(std::function<void(int64_t)> fn) {
    std::lock_guard lk(mu_);
    onVRAMBudgetChange_ = std::move(fn);
}
void Server::SetLLMInstancesFn(std::function<std::vector<InstanceInfo>()> fn) {
    std::lock_guard lk(mu_);
    llmInstancesFn_ = std::move(fn);
}
void Server::SetEnginesFn(std::function<std::vector<EngineInfo>()> fn) {
    std::lock_guard lk(mu_);
    enginesFn_ = std::move(fn);
}
void Server::SetEnginesHeldFn(std::function<std::vector<std::string>()> fn) {
    std::lock_guard lk(mu_);
    enginesHeldFn_ = std::move(fn);
}
void Server::SetEngineConfinementFn(std::function<nlohmann::ordered_json()> fn) {
    std::lock_guard lk(mu_);
    engineConfinementFn_ = std::move(fn);
}

void Server::SetMetricsFn(std::function<std::string()> fn) {
    std::lock_guard lk(mu_);
    metricsFn_ = std::move(fn);
}

void Server::SetActivityFns(ActivityFns fns) {
    std::lock_guard lk(mu_);
    activity_ = std::move(fns);
}

// Joins one sentence for each reason, in the order given, with "; " between them. A code with no
// wording here is shown as it is: {"gpu_busy", "disk"} gives "Engines wait while your own programs
// use the GPU; Engines held: disk". Repeated codes give repeated sentences.
std::string EnginesHeldNote(const std::vector<std::string>& reasons) {
    std::string note;
    for (const auto& r : reasons) {
        std::string text = r == "paused"     ? "Engines stopped while paused — their GPU memory is free"
                           : r == "gpu_busy" ? "Engines wait while your own programs use the GPU"
                           : r == "consent_needed" ? "Engines wait for your consent"
                                             : "Engines held: " + r;
        note += (note.empty() ? "" : "; ") + text;
    }
    return note;
}

// ---- status ------------------------------------------------------------------------

std::vector<InstanceInfo> Server::instances() const {
    std::function<std::vector<InstanceInfo>()> fn;
    {
        std::lock_guard lk(mu_);
        fn = llmInstancesFn_;
    }
    // Runs on the local copy with mu_ released, so the source may take its own time or locks. With
    // no source the list is empty, which handleGPU tells apart by its own check.
    return fn ? fn() : std::vector<InstanceInfo>{};
}

std::vector<EngineInfo> Server::engines() const {
    std::function<std::vector<EngineInfo>()> fn;
    {
        std::lock_guard lk(mu_);
        fn = enginesFn_;
    }
    // Unlike instances(), this goes through the engines_ cache, so the list can be slightly old; a
    // status request is not held up for long by a slow source.
    return fn ? engines_.Get(std::move(fn)) : std::vector<EngineInfo>{};
}

void Server::later(std::function<void()> fn) {
    // Post refuses work when its queue is full. The follow-up is then lost and only the warning
    // tells of it, since the caller gets no result back.
    if (!sideTasks_.Post(std::move(fn))) log::Warn().Msg("dashboard setting follow-up dropped: too many queued");
}

ordered_json Server::configJSON() const {
    const auto cfg = config_.Get();
    ordered_json j;
    j["nickname"] = cfg.Nickname;
    j["preferred_role"] = cfg.PreferredRole;
    return j;
}

// The inventory was taken at construction, but the driver and its version are asked of the
// provider on each call, so they can change while the rest stays the same.
ordered_json Server::hardwareJSON() const {
    const auto [driver, driverVersion] = status_.GPUDriverInfo();
    ordered_json j;
    j["cpu"] = hwInfo_.CPU;
    j["cpu_cores"] = hwInfo_.CPUCores;
    j["gpu"] = hwInfo_.GPU;
    j["gpu_driver"] = driver;
    j["gpu_driver_version"] = driverVersion;
    j["os"] = hwInfo_.OS;
    j["os_version"] = hwInfo_.OSVer;
    j["ram_mb"] = hwInfo_.RAMMB;
    j["vram_mb"] = hwInfo_.VRAMMB;
    return j;
}

// All fields under mu_ are copied in one locked block, so the three topology addresses come from
// the same SetTopology call. The provider is asked after the lock is released, so its own locking
// cannot tangle with mu_.
Server::StatusSources Server::statusSources() const {
    StatusSources src;
    {
        std::lock_guard lk(mu_);
        src.activity = activity_;
        src.enginesHeld = enginesHeldFn_;
        src.confinement = engineConfinementFn_;
        src.pauseReasons = pauseReasonsFn_;
        src.managerURL = managerURL_;
        src.api = topologyAPI_;
        src.gateway = topologyGateway_;
        src.console = topologyConsole_;
    }
    // These flags are read once for the whole payload. addWork prints them and addHealth decides
    // by them whether to show errors, so the two cannot disagree within one answer.
    src.connected = status_.IsConnected();
    std::tie(src.llmReachable, src.llmError) = status_.LLMReachable();
    src.paused = status_.IsPaused();
    return src;
}

// The payload's keys go in alphabetical order, over the four steps below.
std::string Server::StatusPayload() const {
    const StatusSources src = statusSources();
    ordered_json j;
    addLinkAndEngines(j, src);
    addGPU(j);
    addWork(j, src);
    addHealth(j, src);
    // Texts from the manager and the engines are not always valid UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Server::addLinkAndEngines(ordered_json& j, const StatusSources& src) const {
    const auto consent = consent_.GetState();
    j["config"] = configJSON();
    j["connected"] = src.connected;
    j["connection_status"] = status_.Connection();
    // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
    // array of arrays. An item of another shape would turn the whole value into an array.
    j["consent"] = {{"accepted", consent.Accepted},
                    {"config_preferences", consent.ConfigPreferences},
                    {"hardware_stats", consent.HardwareStats}};
    // What the engines' cage holds on this kernel.
    j["engine_confinement"] = src.confinement ? src.confinement() : ordered_json(nullptr);
    // Each role's engine as a person reads it: model, state, memory, uptime, restarts.
    j["engine_roles"] = src.activity.engineRoles ? src.activity.engineRoles() : ordered_json::array();
    ordered_json engines = ordered_json::array();
    for (const auto& e : this->engines()) engines.push_back(ToJSON(e));
    j["engines"] = std::move(engines);
    // Why no engine runs or starts now, for the owner to read.
    const auto held = src.enginesHeld ? src.enginesHeld() : std::vector<std::string>{};
    // The codes and the sentences come from the same vector, so the note matches the list even if
    // the reasons change meanwhile. With no source the list is empty and the note is an empty
    // string.
    j["engines_held"] = held;
    j["engines_note"] = EnginesHeldNote(held);
}

void Server::addGPU(ordered_json& j) const {
    const auto [gpuSupported, gpuReason] = status_.GPUSupported();
    const auto [driver, driverVersion] = status_.GPUDriverInfo();
    j["fingerprint"] = status_.Fingerprint();
    j["gpu_driver"] = driver;
    j["gpu_driver_version"] = driverVersion;
    j["gpu_state"] = gpu::StateString(status_.GPUState());
    j["gpu_support_reason"] = gpuReason;
    j["gpu_supported"] = gpuSupported;
    j["gpu_utilization"] = status_.GPUUtilization();
    j["hardware"] = hardwareJSON();
}

void Server::addWork(ordered_json& j, const StatusSources& src) const {
    j["llm_error"] = src.llmError;
    ordered_json insts = ordered_json::array();
    for (const auto& in : instances()) insts.push_back(ToJSON(in));
    j["llm_instances"] = std::move(insts);
    j["llm_reachable"] = src.llmReachable;
    j["manager_url"] = src.managerURL;
    j["model"] = status_.Model();
    // Every reason the worker is paused for now: the owner, rules, a hold-down.
    j["pause_reasons"] = src.pauseReasons ? src.pauseReasons() : ordered_json::array();
    j["paused"] = src.paused;
    j["processing"] = status_.IsProcessing();
    j["quantisation"] = status_.Quantisation();
}

void Server::addHealth(ordered_json& j, const StatusSources& src) const {
    // A healthy worker shows no stale errors.
    ordered_json recent = nullptr;
    // Errors are shown if at least one condition fails: a connected worker with a reachable engine
    // that is paused still shows them. They are hidden, not deleted, so they come back when the
    // worker next has trouble. Hidden or empty, the value is null, not an empty array.
    if (!(src.connected && src.llmReachable && !src.paused)) {
        std::lock_guard lk(recentErrorsMu_);
        if (!recentErrors_.empty()) recent = recentErrors_;
    }
    j["recent_errors"] = std::move(recent);
    j["recent_units"] = src.activity.recentUnits ? src.activity.recentUnits() : ordered_json::array();
    j["status_label"] = status_.Label();
    j["topology"] = {{"api_url", src.api}, {"console_url", src.console}, {"gateway_url", src.gateway}};
    // Starting from an explicit object makes the value {} when no role has done work yet; a
    // default ordered_json would print null.
    ordered_json byRole = ordered_json::object();
    for (const auto& [role, n] : status_.UnitsProcessedByRole()) byRole[role] = n;
    j["units_by_role"] = std::move(byRole);
    j["units_processed"] = status_.UnitsProcessed();
    // The cast drops the fraction: an uptime of 1,999 ms shows as 1.
    j["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(status_.Uptime()).count();
    j["version"] = MORVALIN_VERSION;
    j["worker_status"] = status_.Worker();
    // Why nothing happens, and what to do: the line under the status label.
    const auto [reasonCode, reasonText] = status_.Reason();
    j["status_reason"] = {{"code", reasonCode}, {"text", reasonText}};
}

// The queue is shared between the table and the caller, so it outlives whichever lets go first.
// Ids count up from 0 and are not handed out again after a stream ends, so a late
// UnsubscribeStatus cannot remove someone else's entry.
std::pair<uint64_t, std::shared_ptr<EventQueue>> Server::SubscribeStatus() {
    auto q = std::make_shared<EventQueue>(kStatusQueueCapacity);
    std::lock_guard lk(statusSubsMu_);
    const uint64_t id = statusSubsID_++;
    statusSubs_.emplace(id, q);
    return {id, q};
}

void Server::UnsubscribeStatus(uint64_t id) {
    std::shared_ptr<EventQueue> q;
    {
        std::lock_guard lk(statusSubsMu_);
        auto it = statusSubs_.find(id);
        // An unknown id, or a second call with the same one, does nothing. The entry is taken out
        // under the lock and closed after it, so whatever Close wakes does not have to wait for
        // statusSubsMu_.
        if (it == statusSubs_.end()) return;
        q = std::move(it->second);
        statusSubs_.erase(it);
    }
    q->Close();
}

size_t Server::StatusSubscribers() const {
    std::lock_guard lk(statusSubsMu_);
    return statusSubs_.size();
}

void Server::BroadcastStatus(const std::string&, const std::string&) {
    // Built once for all streams and before the lock is taken, so slow callbacks do not block
    // streams from joining or leaving, and the locks that StatusPayload takes are never nested
    // inside statusSubsMu_.
    const std::string payload = StatusPayload();
    std::lock_guard lk(statusSubsMu_);
    for (auto& [id, q] : statusSubs_) q->TryOffer(payload);
}

void Server::AddRecentError(const std::string& message) {
    std::lock_guard lk(recentErrorsMu_);
    recentErrors_.push_back(message);
    // Drops from the front, where the oldest are: the sixth message makes the size 6, so 6 - 5 = 1
    // entry goes. The size check keeps the iterator arithmetic inside the vector.
    if (recentErrors_.size() > kMaxRecentErrors)
        recentErrors_.erase(recentErrors_.begin(), recentErrors_.end() - kMaxRecentErrors);
}

// ---- serving -----------------------------------------------------------------------

StreamReply Server::Handle(const Request& req) {
    // Uses the same table and static fallback as Run but opens no socket, so a request can be
    // answered without a listener.
    return Dispatch(routes_, [this](const Request& r) { return serveStatic(r); }, req);
}

base::Status Server::Run(const base::Context& ctx) {
    HttpOptions http;
    http.readTimeout = opts_.readTimeout;
    http.writeTimeout = opts_.writeTimeout;
    http.shutdownGrace = opts_.shutdownGrace;
    http.maxStreams = opts_.maxStreams;
    log::Info().Str("addr", addr_).Msg("dashboard server starting");
    // Passing inflight_ lets the destructor wait for the requests started here. routes_ is not
    // moved from, unlike the local table in ServeMetrics, because Handle needs it too.
    auto served = Serve(ctx, addr_, routes_, [this](const Request& r) { return serveStatic(r); }, http,
                        inflight_, opts_.onListening);
    if (!served) log::Error().Err(served.error()).Msg("dashboard server error");
    return served;
}

}  // namespace morvalin::server
