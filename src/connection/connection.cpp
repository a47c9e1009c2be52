// Connection: dialing, the reconnect loop, the per-connection heartbeat and
// on-connect tasks, and the outbound senders.
#include "connection/connection.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/encoding.h"
#include "base/threadname.h"
#include "base/url.h"
#include "build_info.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace morvalin::connection {

// Keeps one WebSocket to the manager alive. Run dials through connect, which blocks in the read
// loop for as long as the connection lasts, then waits a spread, growing delay and dials again.
// Each connection gets its own heartbeat thread and, when a callback is set, a task that runs it
// once the handshake has fired. The setters store values under mu_; the upgrade headers and the
// senders copy them from there when they next run. Callbacks supplied by the owner are copied out
// under mu_ and called after it is released.
base::Error NotConnectedError() { return base::Error(kNotConnectedText); }

// ---- OneShot ------------------------------------------------------------------

void OneShot::Fire() {
    {
        // Firing again changes nothing: fired_ stays true, so a Wait that begins after Fire
        // returns at once.
        std::lock_guard lk(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool OneShot::Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
}

void OneShot::Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return fired_; });
}

// Waits for Fire or for the end of ctx, whichever comes first. The result is fired_ itself, so a
// shot that has fired gives true even when ctx has ended too.
bool OneShot::Wait(const base::Context& ctx) const {
    uint64_t h = ctx.OnDone([this] {
        // The empty-looking lock matters: without it ctx could end between a waiter's test of
        // ctx.Done() and its going to sleep, and the notification would be lost.
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return fired_ || ctx.Done(); });
    bool fired = fired_;
    // Released before the callback is removed, because that callback takes mu_ itself.
    lk.unlock();
    ctx.RemoveOnDone(h);
    return fired;
}

// ---- construction ---------------------------------------------------------------

namespace {

const char* archName() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

// processRandom is the process's one source for the reconnect waits. It is
// seeded with more than one draw of the system's entropy: workers started in
// the same instant must not share a sequence.
double processRandom() {
    static std::mutex mu;
    // The generator is seeded once, on the first call, and changes state with every draw, so the
    // lock covers each draw as well.
    static std::mt19937_64 rng GUARDED_BY(mu) = [] {
        std::random_device dev;
        std::seed_seq seq{dev(), dev(), dev(), dev()};
        return std::mt19937_64(seq);
    }();
    std::lock_guard lk(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

Connection::Connection(std::string url, std::string workerKey, const identity::Identity& id, std::string model,
                       std::string quantisation, std::string nickname, std::string caFile, Options opts)
    : url_(std::move(url)),
      workerKey_(std::move(workerKey)),
      identity_(id),
      model_(std::move(model)),
      quantisation_(std::move(quantisation)),
      opts_(std::move(opts)),
      nickname_(std::move(nickname)) {
    // Defaults for the hooks a caller left empty; drawWait and Run call them without a further
    // test.
    if (!opts_.random) opts_.random = processRandom;
    if (!opts_.sleep)
        opts_.sleep = [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
    DialOptions dial;
    dial.maxMessageBytes = opts_.maxMessageBytes;
    dial.writeTimeout = opts_.writeTimeout;
    dial.idleTimeout = opts_.idleTimeout;
    // A CA file brings its own trust bundle, and with it a direct dial that ignores the proxy
    // environment and a handshake limit of 10 seconds.
    if (!caFile.empty()) {
        auto trust = httpc::BuildCustomTrust(
            caFile,
            [](const base::Error& e) { log::Warn().Err(e).Msg("system cert pool unavailable, starting from empty pool"); },
            opts_.systemBundle);
        if (!trust) {
            auto ev = log::Fatal();
            if (!trust.error().cause.empty()) ev.Err(trust.error().cause);
            ev.Str("path", caFile).Msg(trust.error().message);
            // dialer_ stays null on this path, which connect turns into an error instead of
            // dereferencing it.
            return;  // only reached when the exit function returns (tests)
        }
        caBundle_ = trust->caBundlePem;
        dial.caBundlePem = caBundle_;
        dial.proxyFromEnv = false;
        dial.handshakeTimeout = std::chrono::seconds(10);
    }
    // A dialer given in the options is used as it is; the dial settings gathered above reach only
    // the built-in one.
    dialer_ = opts_.dialer ? opts_.dialer : std::shared_ptr<Dialer>(NewBeastDialer(std::move(dial)));
}

Connection::~Connection() {
    {
        // The lock ends before JoinAll: an on-connect task may still call a sender or getter that
        // needs mu_, and joining it with the lock held would deadlock.
        std::lock_guard lk(mu_);
        if (conn_) conn_->Drop();
        conn_.reset();
    }
    tasks_.JoinAll();
}

// ---- tasks ----------------------------------------------------------------------

void Connection::startTask(std::function<void()> fn) {
    tasks_.Reap();
    tasks_.Start(std::move(fn));
}

// ---- reconnect loop ------------------------------------------------------------

void Connection::Run(const base::Context& ctx) {
    auto delay = opts_.reconnectBaseDelay;
    while (!ctx.Done()) {
        // Returns only once the dial has failed or the connection has ended, so the wait below
        // follows both cases.
        auto st = connect(ctx);
        auto wait = drawWait(delay);
        if (!st) {
            log::Warn().Str("url", base::RedactURL(url_)).Err(st.error()).Dur("retry_in", wait).Msg("connection failed");
            std::lock_guard lk(failureMu_);
            // Stores the time of the next dial next to the error text, using the same drawn wait
            // that the loop then sleeps.
            lastFailure_ = {st.error().message, std::chrono::system_clock::now() + wait};
        }
        if (!opts_.sleep(ctx, wait)) return;
        delay = std::min(delay * 2, opts_.reconnectMaxDelay);
    }
}

// drawWait is the wait before the next dial: uniform in [delay/2, delay].
// The delay itself keeps growing and is capped as before; only the wait is
// spread.
std::chrono::milliseconds Connection::drawWait(std::chrono::milliseconds delay) const {
    // With a delay of 1000 ms, half is 500; a draw of 0.25 gives 500 + 125 = 625 ms. The clamp
    // keeps the range even if a supplied random source strays outside 0 to 1.
    double half = static_cast<double>(delay.count()) / 2;
    double u = std::clamp(opts_.random(), 0.0, 1.0);
    return std::chrono::milliseconds(std::llround(half + u * half));
}

Headers Connection::UpgradeHeaders() {
    HardwareSource hw;
    std::string nickname;
    {
        std::lock_guard lk(mu_);
        hw = hw_;
        nickname = nickname_;
    }
    HardwareSnapshot snap;
    // Called without mu_, so the source may take its time or use this object's setters. With no
    // source set, the hardware headers still go out, holding the snapshot's defaults.
    if (hw) snap = hw();

    Headers h = {
        {"X-Worker-Fingerprint", identity_.Fingerprint},
        {"X-Worker-Public-Key", base::Base64Encode(identity_.PublicKey)},
        {"X-Worker-Model", model_},
        {"X-Worker-Quantisation", quantisation_},
        {"X-Worker-Version", MORVALIN_VERSION},
        {"X-Worker-OS", "linux"},
        {"X-Worker-Arch", archName()},
        {"X-Worker-GPU-UUID", snap.GPUUUID},
        {"X-Worker-GPU-Family", snap.GPUFamilyCode},
        {"X-Worker-VRAM-MB", std::to_string(snap.VRAMMB)},
    };
    if (!nickname.empty()) h.emplace_back("X-Worker-Nickname", nickname);
    if (!workerKey_.empty()) {
        h.emplace_back("Authorization", "Bearer " + workerKey_);
        log::Debug().Msg("handshake: using key-auth mode");
    } else {
        log::Debug().Msg("handshake: using TOFU mode — awaiting challenge from manager");
    }
    // Held to the end of the function. The hashes are read last, so a change made while the
    // hardware source ran is still included.
    std::lock_guard lk(mu_);
    if (!llmHash_.empty()) h.emplace_back("X-Worker-LLM-Hash", llmHash_);
    if (!backendHash_.empty()) h.emplace_back("X-Worker-Backend-Hash", backendHash_);
    // Values come from tools, files and the owner's settings: none may carry
    // a line break into the request.
    for (auto& [name, value] : h) value = base::HeaderValue(value);
    return h;
}

// Runs one connection from dial to disconnect. It has no successful return: a connection that
// worked well still ends with the read loop's error.
base::Status Connection::connect(const base::Context& ctx) {
    if (!dialer_) return base::Fail("no WebSocket dialer");
    auto dialed = dialer_->Dial(ctx, url_, UpgradeHeaders());
    if (!dialed) return std::unexpected(dialed.error());
    std::shared_ptr<WsConn> c = std::move(*dialed);

    std::string presented = c->ResponseHeader("X-Manager-Public-Key");
    if (!presented.empty()) {
        // Checked before conn_ is set, so no sender can reach a manager whose key was refused.
        if (auto st = pinOrVerifyManagerKey(presented); !st) {
            c->Drop();
            return base::FailWrap("manager public key mismatch", st.error());
        }
    }

    {
        std::lock_guard lk(mu_);
        conn_ = c;
    }
    {
        std::lock_guard lk(failureMu_);
        lastFailure_ = {};
    }
    log::Info().Str("url", base::RedactURL(url_)).Msg("connected to cluster manager");
    metrics::Default().ManagerConnected();
    // connected_ marks the first connection in this object's life; later reconnects do not fire it
    // again.
    std::call_once(connOnce_, [this] { connected_.Fire(); });

    // A new shot for each connection, so a task left from an earlier one cannot be released by
    // this handshake. Without a worker key it is still unfired when the read loop starts.
    auto handshake = std::make_shared<OneShot>();
    std::function<void()> onConnect;
    {
        std::lock_guard lk(mu_);
        pendingHandshake_ = handshake;
        if (!workerKey_.empty()) {
            // The manager authenticates the worker key: nothing to await.
            pendingHandshake_.reset();
            handshake->Fire();
        }
        onConnect = onConnect_;
    }
    if (onConnect) {
        // Waiting here instead of in a task would keep connect from reaching the read loop, and
        // with it the manager's messages.
        startTask([handshake, onConnect] {
            handshake->Wait();
            onConnect();
        });
    }

    auto [hbCtx, hbCancel] = base::WithCancel(ctx);
    std::thread heartbeat([this, hbCtx = hbCtx] { heartbeatLoop(hbCtx); });

    // The end of the run context stops a read that is waiting for data.
    uint64_t h = ctx.OnDone([c] { c->Drop(); });
    base::Error err = readLoop(ctx, *c);
    // Removed so that the run context does not hold on to a finished connection through the
    // captured pointer.
    ctx.RemoveOnDone(h);

    {
        std::lock_guard lk(mu_);
        // From here on IsConnected is false and Close finds nothing to close, while c keeps the
        // object alive for the clean-up below.
        conn_.reset();
    }
    log::Info().Err(err).Msg("disconnected from cluster manager");
    // Cancelling ends the heartbeat's sleep, so the join need not last a whole interval. The join
    // itself is required: destroying a joinable std::thread ends the process.
    hbCancel();
    c->Drop();
    heartbeat.join();
    return std::unexpected(err);
}

// ---- heartbeat ------------------------------------------------------------------

base::Status Connection::sendWorkerStateOrHeartbeat() {
    WorkerStateGetter getter;
    {
        std::lock_guard lk(mu_);
        getter = workerStateGetter_;
    }
    if (getter) {
        // The getter may decline by returning nothing; a plain heartbeat then takes its place, so
        // each beat sends something.
        if (auto ws = getter()) {
            ws->Type = protocol::WorkerState::kType;
            return Send(*ws);
        }
    }
    return Send(protocol::Heartbeat{std::string(protocol::Heartbeat::kType)});
}

void Connection::heartbeatLoop(const base::Context& ctx) {
    base::NameThread("heartbeat");
    // Sleeps first, so the first beat comes one interval after connecting. A failed send ends only
    // this loop; connect leaves when its read loop does.
    while (ctx.SleepFor(opts_.heartbeatInterval)) {
        if (auto st = sendWorkerStateOrHeartbeat(); !st) {
            log::Warn().Err(st.error()).Msg("heartbeat send failed");
            return;
        }
    }
}

// ---- senders ----------------------------------------------------------------------

base::Status Connection::SendStatus(const std::string& state) {
    log::Debug().Str("state", state).Msg("sending status update");
    protocol::Status s;
    s.Type = protocol::Status::kType;
    s.State = state;
    {
        // One lock for all four values, released before Send.
        std::lock_guard lk(mu_);
        s.LLMHash = llmHash_;
        s.BackendHash = backendHash_;
        s.BackendVersion = backendVersion_;
        s.GPUAvg = gpuAvg_;
    }
    return Send(s);
}

// Takes its own copy and overwrites Type and ClientVersion, so whatever the caller put there is
// ignored.
base::Status Connection::SendInitialSync(protocol::InitialSync sync) {
    sync.Type = protocol::InitialSync::kType;
    sync.ClientVersion = MORVALIN_VERSION;
    log::Info()
        .Str("client_version", sync.ClientVersion)
        .Int("roles", static_cast<int64_t>(sync.Roles.size()))
        .Str("backend_version", sync.BackendVersion)
        .Msg("sending initial sync to manager");
    return Send(sync);
}

// Sends the hash it is given without storing it; status updates and upgrade headers carry the one
// from SetLLMHash.
base::Status Connection::SendLLMHashReport(const std::string& llmHash) {
    log::Info().Str("llm_hash", llmHash).Msg("sending LLM hash report");
    return Send(protocol::LLMHashReport{std::string(protocol::LLMHashReport::kType), llmHash});
}

base::Status Connection::SendLogStreamingEnabled(bool enabled) {
    return Send(protocol::LogStreamingEnabled{std::string(protocol::LogStreamingEnabled::kType), enabled});
}

base::Status Connection::Close() {
    // The close handshake runs outside the send lock: a sender (the heartbeat,
    // a unit's result) must never wait behind it, and the socket orders the
    // close frame after a write already under way.
    std::shared_ptr<WsConn> c;
    {
        std::lock_guard lk(mu_);
        c = conn_;
    }
    if (!c) return base::Ok();
    // Code 1000 is WebSocket's normal closure. conn_ is left for connect to clear, and Run dials
    // again unless its context has ended.
    return c->WriteClose(1000);
}

// Only breaks the current connection; Run then redials after its usual wait. Between connections
// it does nothing and does not shorten a wait in progress.
void Connection::Reconnect() {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Drop();
}

// Empty before the first failure and again after each successful dial.
DialFailure Connection::LastFailure() const {
    std::lock_guard lk(failureMu_);
    return lastFailure_;
}

bool Connection::IsConnected() {
    std::lock_guard lk(mu_);
    // True as soon as the dial and any key check succeed, which can be before the handshake has
    // fired.
    return conn_ != nullptr;
}

// ---- setters and getters -----------------------------------------------------------

void Connection::SetHardware(HardwareSource hw) {
    std::lock_guard lk(mu_);
    hw_ = std::move(hw);
}
void Connection::SetNickname(std::string nickname) {
    std::lock_guard lk(mu_);
    // Sent only as an upgrade header, so a new name reaches the manager with the next dial.
    nickname_ = std::move(nickname);
}
void Connection::SetLLMHash(std::string h) {
    std::lock_guard lk(mu_);
    llmHash_ = std::move(h);
}
void Connection::SetBackendHash(std::string h) {
    std::lock_guard lk(mu_);
    backendHash_ = std::move(h);
}
void Connection::SetBackendVersion(std::string v) {
    std::lock_guard lk(mu_);
    backendVersion_ = std::move(v);
}
void Connection::SetGPUAvg(int64_t avg) {
    std::lock_guard lk(mu_);
    gpuAvg_ = avg;
}
std::string Connection::GetLLMHash() {
    std::lock_guard lk(mu_);
    return llmHash_;
}
std::string Connection::GetBackendHash() {
    std::lock_guard lk(mu_);
    return backendHash_;
}
std::string Connection::GetBackendVersion() {
    std::lock_guard lk(mu_);
    return backendVersion_;
}
int64_t Connection::GetGPUAvg() {
    std::lock_guard lk(mu_);
    return gpuAvg_;
}
void Connection::SetOnConnect(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Read once per connection: a callback set while connected first runs after the next connect.
    onConnect_ = std::move(fn);
}
void Connection::SetWorkerStateGetter(WorkerStateGetter fn) {
    std::lock_guard lk(mu_);
    // Read again at every beat, so a new getter takes effect on a live connection.
    workerStateGetter_ = std::move(fn);
}

}  // namespace morvalin::connection
