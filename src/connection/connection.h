#pragma once
// Connection keeps the worker's single WebSocket connection to the manager:
// it dials with identifying headers, pins the manager's key, answers the
// challenge handshake, sends a heartbeat every 20 s, serialises every
// outbound message, reads inbound messages into typed queues and reconnects
// with a growing delay (1, 2, 4 ... 60 s) whenever the connection ends; each
// wait is drawn at random from the upper half of the delay.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "connection/ws.h"
#include "identity/identity.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "base/thread_annotations.h"

namespace morvalin::connection {

inline constexpr const char* kNotConnectedText = "not connected to cluster manager";
// NotConnectedError is what a send returns while no connection is open.
base::Error NotConnectedError();

// DialFailure is the last failed try to reach the manager and when the next
// one comes; error is empty while none has failed since the last connection.
struct DialFailure {
    std::string error;
    std::chrono::system_clock::time_point nextTry{};
};

// OneShot is a signal that fires once and stays fired.
class OneShot {
public:
    void Fire();
    bool Fired() const;
    // Wait blocks until fired; true when fired, false when ctx ended first.
    bool Wait(const base::Context& ctx) const;
    void Wait() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ GUARDED_BY(mu_) = false;
};

// Notice is the element of the queues that carry only a request.
struct Notice {};

// HardwareSnapshot is what the handshake reads from the shared hardware
// report: the GPU identifier, the family code and the effective VRAM.
struct HardwareSnapshot {
    std::string GPUUUID;
    std::string GPUFamilyCode;
    int64_t VRAMMB = 0;
};
using HardwareSource = std::function<HardwareSnapshot()>;
using WorkerStateGetter = std::function<std::optional<protocol::WorkerState>()>;

struct Options {
    std::chrono::milliseconds heartbeatInterval{20000};
    std::chrono::milliseconds reconnectBaseDelay{1000};
    std::chrono::milliseconds reconnectMaxDelay{60000};
    // The reconnect loop waits a random time in [d/2, d] for the delay d, so
    // that workers which lost the manager together do not all come back in
    // the same instant. random gives a uniform number in [0, 1] (default: one
    // generator for the process, seeded from the system's entropy); sleep
    // waits (default: the context's SleepFor), false when the context ended
    // first. Both are replaced by tests.
    std::function<double()> random;
    std::function<bool(const base::Context&, std::chrono::milliseconds)> sleep;
    // Replaces the WebSocket dialer (tests); by default one is built from
    // the CA file given to the constructor.
    std::shared_ptr<Dialer> dialer;
    std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    // The largest inbound message (a transcription unit carries its audio,
    // Base64-encoded: 64 MiB holds about twenty minutes of 16 kHz speech).
    size_t maxMessageBytes = 64u << 20;
    // A write that does not finish in this time drops the link.
    std::chrono::milliseconds writeTimeout{30000};
    // A link with no sign of life (message, pong) for this long is dropped and
    // dialled again: three heartbeat periods.
    std::chrono::milliseconds idleTimeout{60000};
};

class Connection {
public:
    // caFile empty: system roots, proxy from the environment, 45 s for the
    // opening handshake. Otherwise the system roots plus the file's
    // certificates, no proxy and 10 s. An unreadable or certificate-less file
    // is fatal, as at start-up.
    Connection(std::string url, std::string workerKey, const identity::Identity& id, std::string model,
               std::string quantisation, std::string nickname, std::string caFile, Options opts = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Run is the reconnect loop; it returns when ctx ends.
    void Run(const base::Context& ctx);

    // Send writes one record as a text message, holding the send lock for
    // the whole write.
    template <class T>
    base::Status Send(const T& msg) {
        std::lock_guard lk(mu_);
        if (!conn_) return std::unexpected(NotConnectedError());
        auto text = protocol::Encode(msg);
        if (!text) return std::unexpected(text.error());
        return conn_->WriteText(*text);
    }

    // Post queues one record behind those sent before it and returns without
    // waiting for its write, for messages that come in quick succession (a
    // stream's chunks); a failed write shows on a later send.
    template <class T>
    base::Status Post(const T& msg) {
        std::lock_guard lk(mu_);
        if (!conn_) return std::unexpected(NotConnectedError());
        auto text = protocol::Encode(msg);
        if (!text) return std::unexpected(text.error());
        return conn_->WriteTextQueued(std::move(*text));
    }

    base::Status SendStatus(const std::string& state);
    // SendInitialSync fixes the type and the client version.
    base::Status SendInitialSync(protocol::InitialSync sync);
    base::Status SendLLMHashReport(const std::string& llmHash);
    base::Status SendLogStreamingEnabled(bool enabled);

    // Close asks the manager to close the connection (close code 1000); no-op
    // while disconnected.
    base::Status Close();
    // Reconnect drops the network connection at once; the loop dials again
    // after its delay.
    void Reconnect();
    bool IsConnected();
    const std::string& URL() const { return url_; }
    // LastFailure is cleared by every connection that gets through.
    DialFailure LastFailure() const;
    // Connected fires on the first successful connection of the process.
    const OneShot& Connected() const { return connected_; }

    void SetHardware(HardwareSource hw);
    void SetNickname(std::string nickname);
    void SetLLMHash(std::string h);
    void SetBackendHash(std::string h);
    void SetBackendVersion(std::string v);
    void SetGPUAvg(int64_t avg);
    std::string GetLLMHash();
    std::string GetBackendHash();
    std::string GetBackendVersion();
    int64_t GetGPUAvg();
    void SetOnConnect(std::function<void()> fn);
    void SetWorkerStateGetter(WorkerStateGetter fn);

    // Manager key pinning.
    void SetManagerPublicKey(const std::string& b64);
    std::optional<std::string> ManagerPublicKey() const;
    std::string NewManagerPublicKeyB64() const;
    // pinOrVerifyManagerKey checks the key presented in the upgrade response.
    base::Status pinOrVerifyManagerKey(const std::string& headerB64);

    // UpgradeHeaders builds the headers of the next dial.
    Headers UpgradeHeaders();

    // Dispatch handles one received message exactly as the read loop does:
    // answers challenges and heartbeats, or puts the decoded record on its
    // queue (waiting queues wait on ctx). An error ends the connection.
    base::Status Dispatch(const base::Context& ctx, std::string_view msg);

    // Inbound queues, shared by every connection of the process.
    base::Chan<protocol::WorkUnit> WorkUnitCh{10};
    base::Chan<protocol::ModelUpdate> ModelUpdateCh{5};
    base::Chan<protocol::SyncResponse> SyncResponseCh{5};
    base::Chan<protocol::BinaryUpdate> BinaryUpdateCh{1};
    base::Chan<protocol::BackendUpdate> BackendUpdateCh{1};
    base::Chan<protocol::EmbeddingRequest> EmbeddingRequestCh{10};
    base::Chan<protocol::TranscriptionRequest> TranscriptionRequestCh{10};
    base::Chan<Notice> RequestEngineReportCh{1};
    base::Chan<Notice> RequestWorkerStateCh{1};
    base::Chan<protocol::RoleModelUpdate> RoleModelUpdateCh{5};
    base::Chan<protocol::StartEngines> StartEnginesCh{5};
    base::Chan<protocol::StopRole> StopRoleCh{5};
    base::Chan<protocol::EngineUpdate> EngineUpdateCh{1};
    base::Chan<Notice> LogStreamingStartCh{1};
    base::Chan<Notice> LogStreamingStopCh{1};
    base::Chan<Notice> LogStreamingDumpCh{1};
    base::Chan<std::string> LogLevelChangeCh{4};
    base::Chan<int64_t> GPUBaselineThresholdCh{4};
    base::Chan<protocol::ClusterTopology> ClusterTopologyCh{1};

private:
    base::Status connect(const base::Context& ctx);
    std::chrono::milliseconds drawWait(std::chrono::milliseconds delay) const;
    // A Job is the part of a message's handling that may wait: an answer to
    // write, or a queue with no room. It runs on the connection's task while
    // the reading is held, so messages keep their order.
    using Job = std::function<base::Status(const base::Context&)>;
    // route handles one message without waiting (decodes it, logs its
    // receipt, queues it where there is room) and gives back what is left to
    // do, or no job. It never writes to the link: the link's I/O thread
    // calls it.
    Job route(std::string_view msg);
    struct Routes;
    template <class T>
    static Job deliver(base::Chan<T>& ch, T&& v);
    base::Error readLoop(const base::Context& ctx, WsConn& c);
    base::Error listenLoop(const base::Context& ctx, WsConn& c);
    void firePendingHandshake();
    base::Status answerChallenge(std::string_view msg);
    base::Status sendWorkerStateOrHeartbeat();
    void heartbeatLoop(const base::Context& ctx);
    base::Status tryRekey(const std::string& key);
    // startTask joins the tasks that have finished, then starts fn.
    void startTask(std::function<void()> fn);

    const std::string url_;
    const std::string workerKey_;
    const identity::Identity& identity_;
    const std::string model_, quantisation_;
    Options opts_;
    std::optional<std::string> caBundle_;  // the dialer's and the proof request's trust with a CA file
    std::shared_ptr<Dialer> dialer_;

    std::mutex mu_;  // held for the whole of each write
    std::string nickname_ GUARDED_BY(mu_);
    HardwareSource hw_ GUARDED_BY(mu_);
    std::string llmHash_ GUARDED_BY(mu_);
    std::string backendHash_ GUARDED_BY(mu_);
    std::string backendVersion_ GUARDED_BY(mu_);
    int64_t gpuAvg_ GUARDED_BY(mu_) = 0;
    std::shared_ptr<WsConn> conn_ GUARDED_BY(mu_);
    std::shared_ptr<OneShot> pendingHandshake_ GUARDED_BY(mu_);
    std::function<void()> onConnect_ GUARDED_BY(mu_);
    WorkerStateGetter workerStateGetter_ GUARDED_BY(mu_);

    // Apart from mu_, which a slow write holds: the probes read this every second.
    mutable std::mutex failureMu_;
    DialFailure lastFailure_ GUARDED_BY(failureMu_);

    mutable std::shared_mutex managerPubKeyMu_;
    std::optional<std::string> managerPubKey_ GUARDED_BY(managerPubKeyMu_);

    OneShot connected_;
    std::once_flag connOnce_;

    base::TaskGroup tasks_;
};

}  // namespace morvalin::connection
