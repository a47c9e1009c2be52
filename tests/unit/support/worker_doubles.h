#pragma once
// Stand-ins for the worker's collaborators: the manager's end of the
// connection and a dialer that hands it to a real connection, the state
// trackers, the error reporter, the engine manager, the GPU prober, the
// consent check and the binary updater, plus small helpers to sign pushes
// and answer HTTP requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "test_http_server.h"
#include "worker/worker.h"

namespace morvalin::testing {

// ---- the manager's end of the connection ----------------------------------------------

// FakeConn records every message the worker sends, parsed and as sent; what
// the test puts in inbound is what the worker reads. A message of failType
// is refused with a broken pipe instead of being recorded.
class FakeConn : public connection::WsConn {
public:
    using json = nlohmann::json;

    base::Result<std::string> Read() override {
        auto m = inbound.Recv();
        if (!m) return base::Fail("use of closed network connection");
        return *m;
    }
    base::Status WriteText(std::string_view d) override {
        std::lock_guard lk(mu);
        auto j = json::parse(d, nullptr, false);
        if (failType.size() && j.is_object() && j.value("type", "") == failType) return base::Fail("write: broken pipe");
        raw.emplace_back(d);
        msgs.push_back(j);
        cv.notify_all();
        return base::Ok();
    }
    base::Status WriteClose(uint16_t) override { return base::Ok(); }
    void Drop() override { inbound.Close(); }
    std::string ResponseHeader(const std::string&) const override { return ""; }

    // Wait returns the first message of the type (and id) not taken before.
    json Wait(const std::string& type, const std::string& id = "") {
        using namespace std::chrono_literals;
        std::unique_lock lk(mu);
        json found;
        bool ok = cv.wait_for(lk, 20s, [&] {
            for (size_t i = 0; i < msgs.size(); ++i) {
                auto& m = msgs[i];
                if (taken.count(i) || !m.is_object() || m.value("type", "") != type) continue;
                if (!id.empty() && m.value("id", "") != id) continue;
                taken.insert(i);
                found = m;
                return true;
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no " << type << " message for " << id;
        return found;
    }
    // WaitCount waits until at least n messages were sent.
    bool WaitCount(size_t n) {
        using namespace std::chrono_literals;
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return msgs.size() >= n; });
    }
    std::vector<json> OfType(const std::string& type) {
        std::lock_guard lk(mu);
        std::vector<json> out;
        for (auto& m : msgs)
            if (m.is_object() && m.value("type", "") == type) out.push_back(m);
        return out;
    }
    // RawOf is the text of the first message of the type as it was sent.
    std::string RawOf(const std::string& type) {
        std::lock_guard lk(mu);
        for (size_t i = 0; i < msgs.size(); ++i)
            if (msgs[i].is_object() && msgs[i].value("type", "") == type) return raw[i];
        return "";
    }
    // Statuses are the worker-state labels in the order sent.
    std::vector<std::string> Statuses() {
        std::vector<std::string> out;
        for (auto& m : OfType("worker_state")) out.push_back(m.value("status", ""));
        return out;
    }
    // States lists "status" messages as their state and worker_state
    // messages as "ws:" + status, in order.
    std::vector<std::string> States() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& m : msgs) {
            if (!m.is_object()) continue;
            if (m["type"] == "status") out.push_back(m["state"]);
            if (m["type"] == "worker_state") out.push_back("ws:" + m["status"].get<std::string>());
        }
        return out;
    }
    // Trail lists status messages as their state, LLM hash reports as
    // "llm:" + hash and engine reports as "engine_report", in order.
    std::vector<std::string> Trail() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& m : msgs) {
            if (!m.is_object()) continue;
            if (m["type"] == "status") out.push_back(m["state"]);
            if (m["type"] == "llm_hash_report") out.push_back("llm:" + m["llm_hash"].get<std::string>());
            if (m["type"] == "engine_report") out.push_back("engine_report");
        }
        return out;
    }
    // Clear forgets every message recorded so far.
    void Clear() {
        std::lock_guard lk(mu);
        msgs.clear();
        raw.clear();
        taken.clear();
    }
    void SetFailType(const std::string& t) {
        std::lock_guard lk(mu);
        failType = t;
    }

    base::Chan<std::string> inbound{100};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> raw;
    std::vector<json> msgs;
    std::set<size_t> taken;
    std::string failType;
};

// OneDialer hands the fake to the first dial and refuses every later one.
class OneDialer : public connection::Dialer {
public:
    explicit OneDialer(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
    base::Result<std::unique_ptr<connection::WsConn>> Dial(const base::Context&, const std::string&,
                                                           const connection::Headers&) override {
        if (used_.exchange(true)) return base::Fail("dial tcp: connection refused");
        return std::unique_ptr<connection::WsConn>(new Forward(c_));
    }
    struct Forward : connection::WsConn {
        explicit Forward(std::shared_ptr<FakeConn> c) : c(std::move(c)) {}
        base::Result<std::string> Read() override { return c->Read(); }
        base::Status WriteText(std::string_view d) override { return c->WriteText(d); }
        base::Status WriteClose(uint16_t code) override { return c->WriteClose(code); }
        void Drop() override { c->Drop(); }
        std::string ResponseHeader(const std::string& n) const override { return c->ResponseHeader(n); }
        std::shared_ptr<FakeConn> c;
    };

private:
    std::shared_ptr<FakeConn> c_;
    std::atomic<bool> used_{false};
};

// NewIdentity is a worker identity with a fresh key pair.
inline identity::Identity NewIdentity() {
    auto kp = base::Ed25519Generate();
    return identity::Identity{kp->privateKey, kp->publicKey, std::string(64, 'a')};
}

// DialFake makes a connection whose one dial reaches fake; heartbeats and
// reconnects are pushed an hour away so that only the test talks.
inline std::unique_ptr<connection::Connection> DialFake(std::shared_ptr<FakeConn> fake, const identity::Identity& id) {
    using namespace std::chrono_literals;
    connection::Options co;
    co.dialer = std::make_shared<OneDialer>(std::move(fake));
    co.heartbeatInterval = 1h;
    co.reconnectBaseDelay = 1h;
    return std::make_unique<connection::Connection>("ws://127.0.0.1:9/ws", "wk", id, "m", "q", "", "", co);
}

// StartConnected gives ctx a fresh cancellable context (stop cancels it),
// runs conn under it on a new thread and waits until it has connected; the
// caller checks IsConnected and joins the thread.
inline std::thread StartConnected(connection::Connection& conn, base::Context& ctx, base::CancelFunc& stop) {
    using namespace std::chrono_literals;
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    std::thread runner([&conn, ctx] { conn.Run(ctx); });
    for (int i = 0; i < 4000 && !conn.IsConnected(); ++i) std::this_thread::sleep_for(5ms);
    return runner;
}

// SignHex is the hex Ed25519 signature of text under the key pair.
inline std::string SignHex(const base::Ed25519KeyPair& key, const std::string& text) {
    return base::HexEncode(*base::Ed25519Sign(key.privateKey, text));
}

inline HttpReply reply(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// ---- collaborators --------------------------------------------------------------------

// FakeState counts units (and their roles) and keeps the processing, paused
// and updating marks; every updating mark is also kept in order.
struct FakeState : state::UnitCounter, state::ProcessingTracker, state::PauseChecker, state::UpdatingTracker {
    void IncrementUnits() override { ++units; }
    void IncrementUnitsForRole(const std::string& role) override {
        std::lock_guard lk(mu);
        roles.push_back(role);
        ++units;
    }
    void SetProcessing(bool b) override { processing = b; }
    bool IsPaused() const override { return paused; }
    void SetPaused(bool b) override { paused = b; }
    void SetUpdating(bool b) override {
        std::lock_guard lk(mu);
        updating = b;
        marks.push_back(b);
    }
    std::vector<bool> Marks() {
        std::lock_guard lk(mu);
        return marks;
    }
    std::mutex mu;
    std::vector<std::string> roles;
    std::vector<bool> marks;
    std::atomic<int> units{0};
    std::atomic<bool> processing{false}, paused{false}, updating{false};
};

// FakeReporter keeps what is reported as "report: ", "message: " or
// "stack: " + text. With reportsOnly it keeps only the text of Report calls.
struct FakeReporter : worker::ErrorReporter {
    explicit FakeReporter(bool reportsOnly = false) : reportsOnly(reportsOnly) {}
    void Report(const base::Error& e) override { add(reportsOnly ? e.message : "report: " + e.message); }
    void ReportMessage(const std::string& t) override {
        if (!reportsOnly) add("message: " + t);
    }
    void ReportWithStack(const base::Error& e, const std::string& stack) override {
        if (reportsOnly) return;
        add("stack: " + e.message);
        std::lock_guard lk(mu);
        lastStack = stack;
    }
    void add(std::string s) {
        std::lock_guard lk(mu);
        got.push_back(std::move(s));
    }
    std::vector<std::string> Got() {
        std::lock_guard lk(mu);
        return got;
    }
    const bool reportsOnly;
    std::mutex mu;
    std::vector<std::string> got;
    std::string lastStack;
};

struct FakeConsent : worker::ConsentChecker {
    bool IsAccepted() const override { return accepted; }
    std::atomic<bool> accepted{true};
};

// FakeEngines is an engine manager whose engines run when the test says so.
// Instances with a port answer on the loopback at that port (plus
// urlSuffix); roles in "running" are listed on port 8081 but have no URL.
// Stops are recorded, and wait while stops are held. Build installs answer
// "result" and, on success, switch the hash to hashAfterInstall if set.
struct FakeEngines : worker::EngineManager {
    explicit FakeEngines(std::string hash = "", std::string urlSuffix = "")
        : hash(std::move(hash)), urlSuffix(std::move(urlSuffix)) {}

    std::optional<std::string> URLForRole(const std::string& role) const override {
        std::lock_guard lk(mu);
        for (auto& i : instances)
            if (i.Role == role && !i.Port.empty()) return "http://127.0.0.1:" + i.Port + urlSuffix;
        return std::nullopt;
    }
    std::vector<backend::LLMInstance> RunningInstances() const override {
        std::lock_guard lk(mu);
        auto out = instances;
        for (auto& r : running) {
            backend::LLMInstance i;
            i.Role = r;
            i.Port = "8081";
            out.push_back(i);
        }
        return out;
    }
    std::string CurrentHash() const override {
        std::lock_guard lk(mu);
        return hash;
    }
    base::Result<std::string> StartRole(const std::string&, const std::string&, const std::string&,
                                        const backend::LlamaParams&) override {
        return base::Fail("not used");
    }
    void StopRole(const std::string& role) override {
        std::unique_lock lk(mu);
        stopped.push_back(role);
        cv.notify_all();
        cv.wait(lk, [&] { return !holdStops; });
        std::erase_if(instances, [&](auto& i) { return i.Role == role; });
        running.erase(role);
    }
    base::Status RestartAll() override { return base::Ok(); }
    base::Result<bool> Apply(const backend::BuildUpdate& u) override {
        std::lock_guard lk(mu);
        applied.push_back(u);
        if (result && *result && !hashAfterInstall.empty()) hash = hashAfterInstall;
        return result;
    }
    void SetHold(const std::string& reason, bool on) override {
        std::lock_guard lk(mu);
        if (on)
            holds.insert(reason);
        else
            holds.erase(reason);
    }
    std::vector<std::string> HoldReasons() const override {
        std::lock_guard lk(mu);
        return {holds.begin(), holds.end()};
    }
    // The fake starts or refuses at once: nothing waits for a hold.
    bool HasDeferredStarts() const override { return false; }
    bool RestartPending(const std::string& role) const override {
        std::lock_guard lk(mu);
        return pendingRestarts.count(role) > 0;
    }
    void ClearFailedStarts() override {
        std::lock_guard lk(mu);
        ++failedStartsCleared;
    }

    void Add(backend::LLMInstance i) {
        std::lock_guard lk(mu);
        instances.push_back(std::move(i));
    }
    // Add an engine of the role started age ago.
    void Add(const std::string& role, std::chrono::seconds age, const std::string& port = "", int pid = 0,
             int64_t sizeMB = 0) {
        std::lock_guard lk(mu);
        instances.push_back({role, port, role + ".gguf", sizeMB, pid, std::chrono::system_clock::now() - age});
    }
    // Run replaces the role's engine with one of the model on the port.
    void Run(const std::string& role, const std::string& model, const std::string& port) {
        std::lock_guard lk(mu);
        std::erase_if(instances, [&](auto& i) { return i.Role == role; });
        instances.push_back({role, port, model, 1, 0, std::chrono::system_clock::now()});
    }
    std::vector<std::string> Stopped() {
        std::lock_guard lk(mu);
        return stopped;
    }
    void Hold(bool on) {
        std::lock_guard lk(mu);
        holdStops = on;
        cv.notify_all();
    }

    mutable std::mutex mu;
    std::condition_variable cv;
    std::string hash;
    const std::string urlSuffix;
    std::vector<backend::LLMInstance> instances;
    std::set<std::string> running;
    std::vector<std::string> stopped;
    bool holdStops = false;
    base::Result<bool> result = false;
    std::string hashAfterInstall;
    std::vector<backend::BuildUpdate> applied;
    std::set<std::string> holds;
    std::set<std::string> pendingRestarts;
    int failedStartsCleared = 0;
};

// FakeProber is a GPU with the free VRAM and utilisation the test sets;
// the process busyPID (none unless set) holds 3000 MB.
struct FakeProber : gpu::Prober {
    explicit FakeProber(int64_t freeMB = 0) : freeMB(freeMB) {}
    gpu::Driver DriverInfo() const override { return {}; }
    int64_t FreeVRAMMB() const override { return freeMB.load(); }
    gpu::Support Supported() const override { return {true, ""}; }
    base::Result<int64_t> Utilization() const override { return util.load(); }
    int64_t VRAMMBForPID(int64_t pid) const override { return pid == busyPID ? 3000 : 0; }
    std::atomic<int64_t> freeMB{0};
    std::atomic<int64_t> util{0};
    int64_t busyPID = -1;
};

// FakeUpdater records each binary update and answers "result".
struct FakeUpdater : worker::BinaryUpdater {
    explicit FakeUpdater(base::Result<bool> result = false) : result(std::move(result)) {}
    base::Result<bool> Apply(const protocol::BinaryUpdate& u) override {
        applied.push_back(u);
        return result;
    }
    base::Result<bool> result;
    std::vector<protocol::BinaryUpdate> applied;
};

}  // namespace morvalin::testing
