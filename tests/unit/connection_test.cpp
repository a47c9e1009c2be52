// Tests of the manager connection with an in-memory WebSocket: dispatch
// policies, the handshake modes, the heartbeat, the reconnect delays and key
// pinning. The real socket stack is covered end to end, and here where the
// link's own thread dispatches what it reads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "log/logger.h"
#include "support/captured_log.h"

namespace morvalin::connection {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// ---- in-memory WebSocket ---------------------------------------------------------

class FakeConn : public WsConn {
public:
    base::Result<std::string> Read() override {
        auto m = inbound.Recv();
        if (!m) return base::Fail("use of closed network connection");
        return *m;
    }
    // The attempt is counted before failWrites is looked at, so a refused message raises
    // writeAttempts but never reaches written. The failed-heartbeat test depends on that
    // difference to count sends that left no text behind.
    base::Status WriteText(std::string_view d) override {
        std::lock_guard lk(mu);
        ++writeAttempts;
        if (failWrites) return base::Fail("write: broken pipe");
        written.emplace_back(d);
        cv.notify_all();
        return base::Ok();
    }
    // Only the code is recorded. The inbound channel stays open, so a Read in progress keeps
    // waiting, and a test can look at the close code while the connection is still up.
    base::Status WriteClose(uint16_t code) override {
        std::lock_guard lk(mu);
        closeCodes.push_back(code);
        return base::Ok();
    }
    // The flag is set before the channel is closed, so whoever wakes from Read because of this
    // close already sees dropped as true. Closing the channel is what turns a blocked Read into an
    // error.
    void Drop() override {
        dropped = true;
        inbound.Close();
    }
    // Any name other than the manager key header gives an empty string. A test that leaves
    // managerKey empty therefore plays a manager that presents no key.
    std::string ResponseHeader(const std::string& name) const override {
        return name == "X-Manager-Public-Key" ? managerKey : "";
    }
    // WaitWritten waits for a written message whose text contains needle.
    std::string WaitWritten(const std::string& needle) {
        // The search starts at the oldest message, so text written before this call counts and the
        // earliest match is returned. There is no timeout: a message that never comes hangs the
        // test instead of failing it.
        std::unique_lock lk(mu);
        std::string found;
        cv.wait(lk, [&] {
            // The return inside the loop uses the comma operator: it copies the match into found
            // and then yields true. The copy is made under the lock, so the result stays valid
            // while the connection goes on appending.
            for (auto& w : written)
                if (w.find(needle) != std::string::npos) return found = w, true;
            return false;
        });
        return found;
    }
    size_t CountWritten(const std::string& needle) {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& w : written) n += w.find(needle) != std::string::npos;
        return n;
    }

    // Tests feed messages with TrySend from their own thread, and the connection takes them out
    // through Read. The capacity of 100 is far above the one or two messages a test queues, so
    // TrySend finds room.
    base::Chan<std::string> inbound{100};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> written;
    std::vector<uint16_t> closeCodes;
    int writeAttempts = 0;
    bool failWrites = false;
    // Atomic because tests read it without taking mu while the connection's thread may be setting
    // it.
    std::atomic<bool> dropped{false};
    // Read without a lock by ResponseHeader, so a test has to set it before Start launches the
    // thread that dials.
    std::string managerKey;
};

// FakeDialer hands out the queued connections in turn; without one left, the
// dial fails.
class FakeDialer : public Dialer {
public:
    // Headers are recorded before the queue is checked, so refused dials leave an entry too. A
    // test that needs several connections must call Add once for each; after the last one the loop
    // sees "connection refused" on every further attempt.
    base::Result<std::unique_ptr<WsConn>> Dial(const base::Context&, const std::string&, const Headers& h) override {
        std::lock_guard lk(mu);
        dialHeaders.push_back(h);
        if (conns.empty()) return base::Fail("dial tcp: connection refused");
        auto c = conns.front();
        conns.pop_front();
        return std::unique_ptr<WsConn>(new Forward(c));
    }
    // The connection owns and destroys the WsConn it gets from Dial, but tests still need to
    // inspect the fake afterwards. This wrapper is what gets destroyed, while the shared pointer
    // keeps the FakeConn alive for the test.
    struct Forward : WsConn {
        explicit Forward(std::shared_ptr<FakeConn> c) : c(std::move(c)) {}
        base::Result<std::string> Read() override { return c->Read(); }
        base::Status WriteText(std::string_view d) override { return c->WriteText(d); }
        base::Status WriteClose(uint16_t code) override { return c->WriteClose(code); }
        void Drop() override { c->Drop(); }
        std::string ResponseHeader(const std::string& n) const override { return c->ResponseHeader(n); }
        std::shared_ptr<FakeConn> c;
    };
    std::shared_ptr<FakeConn> Add() {
        auto c = std::make_shared<FakeConn>();
        std::lock_guard lk(mu);
        conns.push_back(c);
        return c;
    }
    std::mutex mu;
    std::deque<std::shared_ptr<FakeConn>> conns;
    std::vector<Headers> dialHeaders;
};

// The key pair is new on each call, while the fingerprint is a fixed run of 64 characters not
// derived from the key. Tests compare against the identity's own fields and must not expect the
// two to match.
identity::Identity testIdentity() {
    auto kp = base::Ed25519Generate();
    return identity::Identity{kp->privateKey, kp->publicKey, std::string(64, 'f')};
}

// Returns the first match, with the name compared exactly. The "<absent>" marker keeps a header
// that was not sent apart from one sent with an empty value, a difference the upgrade header test
// checks.
std::string header(const Headers& h, const std::string& name) {
    for (auto& [k, v] : h)
        if (k == name) return v;
    return "<absent>";
}

// Owns a connection wired to a fake dialer, plus the thread that runs it. Nothing runs until
// Start, so tests can call Dispatch directly or prepare the fakes first. The one-hour heartbeat
// default keeps beats out of tests that do not ask for them, and the millisecond reconnect delays
// keep retries short.
struct Fixture {
    explicit Fixture(std::string workerKey = "wk-1", std::string url = "ws://127.0.0.1:9/ws/worker",
                     std::chrono::milliseconds heartbeat = 1h, std::function<void(Options&)> tweak = {})
        : id(testIdentity()), dialer(std::make_shared<FakeDialer>()) {
        Options o;
        o.dialer = dialer;
        o.heartbeatInterval = heartbeat;
        o.reconnectBaseDelay = 1ms;
        o.reconnectMaxDelay = 8ms;
        // Runs after the defaults are set and before the connection is built, so a test can
        // replace the dialer, the delays or the sleep and random functions.
        if (tweak) tweak(o);
        conn = std::make_unique<Connection>(url, workerKey, id, "llama-7b", "q4", "", "", o);
    }
    // The thread uses this object and its connection, so it must be joined before any member is
    // destroyed. Objects that a test's callbacks capture by reference must be declared before the
    // Fixture, so that they outlive this join.
    ~Fixture() { Stop(); }
    void Start() {
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        ctx = c;
        stop = cancel;
        runner = std::thread([this] { conn->Run(ctx); });
    }
    // Works without a prior Start, when stop is empty, and can be called again: after the first
    // join the thread is no longer joinable. Tests call it early to settle the state they check,
    // and the destructor then repeats it.
    void Stop() {
        if (stop) stop();
        if (runner.joinable()) runner.join();
    }
    // Declared first, so it is in place before the connection is built and goes away after the
    // connection is destroyed. Lines logged at either end are captured too.
    LogCapture logs;
    identity::Identity id;
    std::shared_ptr<FakeDialer> dialer;
    std::unique_ptr<Connection> conn;
    base::Context ctx = base::Context::Background();
    base::CancelFunc stop;
    std::thread runner;
};

// ---- dispatch ------------------------------------------------------------------

TEST(ConnectionDispatch, FullWorkQueueWaitsAndNeverDrops) {
    Fixture f;
    auto bg = base::Context::Background();
    for (int i = 0; i < 10; ++i) {
        // Appended, not a chain of +: GCC 12 at -O3 takes the chain for an overflow.
        std::string unit = R"({"type":"work_unit","id":"u)";
        unit += std::to_string(i);
        unit += R"("})";
        ASSERT_TRUE(f.conn->Dispatch(bg, unit));
    }
    // An ended context shows the dispatcher waits instead of forcing the unit in.
    auto [done, cancel] = base::WithCancel(bg);
    // With the context already ended, Dispatch gives up on the full queue at once. It still
    // reports success, and the length staying at ten shows that the unit was not squeezed in.
    cancel();
    ASSERT_TRUE(f.conn->Dispatch(done, R"({"type":"work_unit","id":"late"})"));
    EXPECT_EQ(f.conn->WorkUnitCh.Len(), 10u);

    // This call blocks until the Recv below frees a slot. If the thread only gets going after that
    // Recv, it finds the slot free, so the outcome is the same: u0 is taken out and u1 to u10
    // remain, ten units in order.
    std::thread eleventh([&] { f.conn->Dispatch(bg, R"({"type":"work_unit","id":"u10"})"); });
    EXPECT_EQ(f.conn->WorkUnitCh.Recv(bg)->ID, "u0");
    eleventh.join();
    std::vector<std::string> ids;
    while (auto u = f.conn->WorkUnitCh.TryRecv()) ids.push_back(u->ID);
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.front(), "u1");
    EXPECT_EQ(ids.back(), "u10");
    EXPECT_EQ(f.logs.cap->Entries().size(), 0u) << "work units are received without a log line";
}

// Each case sends one message more than its queue holds. For stop_role with room for five, six are
// dispatched: five stay queued, the sixth is dropped, and one warning is logged. Queues without a
// warning text must drop the extra message with no warning at all.
TEST(ConnectionDispatch, TryQueuesDropWithWarningOrSilently) {
    struct Case {
        std::string msg;
        std::function<size_t(Connection&)> len;
        size_t capacity;
        std::string warning;  // empty: dropped silently
    };
    std::vector<Case> cases = {
        {R"({"type":"engine_update","version":"b2"})", [](Connection& c) { return c.EngineUpdateCh.Len(); }, 1,
         "engine_update channel full — dropping"},
        {R"({"type":"stop_role","role":"embedding"})", [](Connection& c) { return c.StopRoleCh.Len(); }, 5,
         "stop_role channel full — dropping"},
        {R"({"type":"start_engines","assigned_role":"inference"})",
         [](Connection& c) { return c.StartEnginesCh.Len(); }, 5, "start_engines channel full — dropping"},
        {R"({"type":"role_model_update","roles":[]})", [](Connection& c) { return c.RoleModelUpdateCh.Len(); }, 5,
         "role_model_update channel full — dropping"},
        {R"({"type":"transcription_request","id":"t9"})",
         [](Connection& c) { return c.TranscriptionRequestCh.Len(); }, 10,
         "connection: TranscriptionRequestCh full, dropping"},
        {R"({"type":"log_streaming_start"})", [](Connection& c) { return c.LogStreamingStartCh.Len(); }, 1, ""},
        {R"({"type":"request_worker_state"})", [](Connection& c) { return c.RequestWorkerStateCh.Len(); }, 1, ""},
        {R"({"type":"log_level_change","level":"debug"})", [](Connection& c) { return c.LogLevelChangeCh.Len(); },
         4, ""},
        {R"({"type":"gpu_baseline_threshold","threshold":40})",
         [](Connection& c) { return c.GPUBaselineThresholdCh.Len(); }, 4, ""},
        {R"({"type":"cluster_topology","api_url":"https://a"})",
         [](Connection& c) { return c.ClusterTopologyCh.Len(); }, 1, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.msg);
        Fixture f;
        auto bg = base::Context::Background();
        // Dispatch has to succeed for the dropped message as well, since a failed Dispatch ends
        // the connection.
        for (size_t i = 0; i < c.capacity + 1; ++i) ASSERT_TRUE(f.conn->Dispatch(bg, c.msg));
        EXPECT_EQ(c.len(*f.conn), c.capacity);
        size_t warnings = 0;
        // Counts warnings whatever their text, so a silent queue cannot pass by logging a
        // differently worded one.
        for (auto& e : f.logs.cap->Entries()) warnings += e.level == log::Level::Warn;
        if (c.warning.empty()) {
            EXPECT_EQ(warnings, 0u);
        } else {
            auto w = f.logs.cap->With(c.warning);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].level, log::Level::Warn);
        }
    }
}

TEST(ConnectionDispatch, ReceiptLogsCarryTheirKeys) {
    Fixture f;
    auto bg = base::Context::Background();
    f.conn->Dispatch(bg, R"({"type":"stop_role","role":"embedding"})");
    // The raw string runs over two lines; the line break and the spaces are plain JSON whitespace.
    // The message has a binary_update but no engine_update, which is why the log fields expected
    // below are true and false.
    f.conn->Dispatch(bg, R"({"type":"sync_response","assigned_role":"inference","models":[{"role":"a"}],
                            "binary_update":{"version":"v2"}})");
    f.conn->Dispatch(bg, R"({"type":"transcription_request","id":"t1"})");
    // With t1 already queued, the ten t2 messages make eleven for a queue of ten. Only the last
    // one is dropped, so there is a single warning and it carries the id t2.
    for (int i = 0; i < 10; ++i) f.conn->Dispatch(bg, R"({"type":"transcription_request","id":"t2"})");

    auto stop = f.logs.cap->With("received stop_role from manager");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].fields["role"], "embedding");
    auto sync = f.logs.cap->With("received sync response from manager");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].fields["assigned_role"], "inference");
    EXPECT_EQ(sync[0].fields["models"], 1);
    EXPECT_EQ(sync[0].fields["binary_update"], true);
    EXPECT_EQ(sync[0].fields["engine_update"], false);
    auto full = f.logs.cap->With("connection: TranscriptionRequestCh full, dropping");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].fields["id"], "t2");
    EXPECT_EQ(f.conn->SyncResponseCh.TryRecv()->Models.size(), 1u);
}

// The cases cover text that does not parse, an empty message, a known type with a field of the
// wrong JSON type, and a type nobody knows. All of them must give one warning and a successful
// Dispatch, so that a single bad message cannot cost the connection.
TEST(ConnectionDispatch, BadInputIsLoggedAndNeverEndsTheConnection) {
    struct Case {
        std::string msg, warning;
    };
    std::vector<Case> cases = {
        {R"({"type":"work_unit",)", "invalid message from manager"},
        {"", "invalid message from manager"},
        {R"({"type":"work_unit","id":5})", "invalid work_unit message"},
        {R"({"type":"stop_role","role":["x"]})", "invalid stop_role message"},
        {R"({"type":"gpu_baseline_threshold","threshold":"high"})", "invalid gpu_baseline_threshold message"},
        {R"({"type":"brand_new_thing"})", "unknown message type from manager"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // A new fixture for each case keeps the log empty at the start, so the count of one
        // belongs to this message alone.
        Fixture f;
        EXPECT_TRUE(f.conn->Dispatch(base::Context::Background(), c.msg));
        auto w = f.logs.cap->With(c.warning);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].level, log::Level::Warn);
        // A message that fails to decode must not reach its queue half filled. These are the
        // queues of the message types the table spoils.
        EXPECT_EQ(f.conn->WorkUnitCh.Len() + f.conn->StopRoleCh.Len() + f.conn->GPUBaselineThresholdCh.Len(), 0u);
    }
    Fixture f;
    f.conn->Dispatch(base::Context::Background(), R"({"type":"brand_new_thing"})");
    EXPECT_EQ(f.logs.cap->With("unknown message type from manager")[0].fields["type"], "brand_new_thing");
}

// ---- handshake, heartbeat, reconnect ------------------------------------------------

TEST(ConnectionHandshake, SendBeforeConnectingAndCloseWhileDisconnected) {
    // Start is not called, so there is no open connection for any of the calls below. Sending is
    // an error in that state, while Close succeeds because there is nothing to close.
    Fixture f;
    auto st = f.conn->SendStatus("available");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "not connected to cluster manager");
    EXPECT_TRUE(f.conn->Close());
    EXPECT_FALSE(f.conn->IsConnected());
    // A challenge that cannot be answered ends the connection.
    auto r = f.conn->Dispatch(base::Context::Background(), R"({"type":"challenge","nonce":"AAAA"})");
    // Unlike a malformed message, an unanswerable challenge makes Dispatch fail. The nonce itself
    // decodes, so the error comes from the send and names the missing connection as its cause.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "TOFU challenge-response failed: not connected to cluster manager");
}

TEST(ConnectionHandshake, UpgradeHeaders) {
    // A worker key that is not empty selects key mode and the Authorization header. The GPU and
    // VRAM headers are sent even without hardware data, as an empty string and "0", while the
    // nickname and the hash are left out until they are set.
    Fixture key("wk-secret");
    auto h = key.conn->UpgradeHeaders();
    EXPECT_EQ(header(h, "Authorization"), "Bearer wk-secret");
    EXPECT_EQ(header(h, "X-Worker-Public-Key"), base::Base64Encode(key.id.PublicKey));
    EXPECT_EQ(header(h, "X-Worker-Fingerprint"), key.id.Fingerprint);
    EXPECT_EQ(header(h, "X-Worker-GPU-UUID"), "");
    EXPECT_EQ(header(h, "X-Worker-VRAM-MB"), "0");
    EXPECT_EQ(header(h, "X-Worker-Nickname"), "<absent>");
    EXPECT_EQ(header(h, "X-Worker-LLM-Hash"), "<absent>");
    EXPECT_EQ(key.logs.cap->Count("handshake: using key-auth mode"), 1u);

    // An empty worker key selects challenge mode, where no Authorization header is sent and the
    // manager is expected to issue a challenge instead.
    Fixture tofu("");
    tofu.conn->SetHardware([] { return HardwareSnapshot{"GPU-1", "nvidia-ada", 12288}; });
    tofu.conn->SetNickname("rig");
    tofu.conn->SetLLMHash("abc");
    tofu.conn->SetBackendHash("def");
    h = tofu.conn->UpgradeHeaders();
    EXPECT_EQ(header(h, "Authorization"), "<absent>");
    EXPECT_EQ(header(h, "X-Worker-GPU-UUID"), "GPU-1");
    EXPECT_EQ(header(h, "X-Worker-GPU-Family"), "nvidia-ada");
    EXPECT_EQ(header(h, "X-Worker-VRAM-MB"), "12288");
    EXPECT_EQ(header(h, "X-Worker-Nickname"), "rig");
    EXPECT_EQ(header(h, "X-Worker-LLM-Hash"), "abc");
    EXPECT_EQ(header(h, "X-Worker-Backend-Hash"), "def");
    EXPECT_EQ(tofu.logs.cap->Count("handshake: using TOFU mode — awaiting challenge from manager"), 1u);
}

// Control characters are removed, not replaced, so the text on both sides closes up: "rig", CR,
// LF, "X-Evil: 1" becomes the single value "rigX-Evil: 1". A line break left in place would end
// the header and let the rest pass as a header of its own.
TEST(ConnectionHandshake, UpgradeHeaderValuesNeverCarryControlCharacters) {
    Fixture f("wk-1\r\n");
    f.conn->SetHardware([] { return HardwareSnapshot{"GPU-a\nGPU-b", "RTX\t3090\r", 49152}; });
    f.conn->SetNickname("rig\r\nX-Evil: 1");
    f.conn->SetLLMHash("abc\x7f\x01");
    auto h = f.conn->UpgradeHeaders();
    for (auto& [name, value] : h) {
        SCOPED_TRACE(name);
        // The cast matters where char is signed: a byte of 0x80 or above would be negative there
        // and would wrongly count as below 0x20.
        for (char c : value) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    }
    EXPECT_EQ(header(h, "X-Worker-Nickname"), "rigX-Evil: 1");
    EXPECT_EQ(header(h, "X-Worker-GPU-UUID"), "GPU-aGPU-b");
    EXPECT_EQ(header(h, "X-Worker-GPU-Family"), "RTX3090");
    EXPECT_EQ(header(h, "Authorization"), "Bearer wk-1");
    EXPECT_EQ(header(h, "X-Worker-LLM-Hash"), "abc");
    EXPECT_EQ(header(h, "X-Evil"), "<absent>");
}

TEST(ConnectionHandshake, KeyModeRunsOnConnectAtOnceAndStillAnswersChallenges) {
    // Declared before the Fixture because the callback fires it from the connection's side. The
    // Fixture is destroyed first and joins its thread while this object still exists.
    OneShot ran;
    Fixture f("wk-1");
    auto fc = f.dialer->Add();
    f.conn->SetOnConnect([&] { ran.Fire(); });
    f.Start();
    // No challenge has been sent at this point, so the callback can only have run because key mode
    // does not wait for one.
    ran.Wait();
    EXPECT_TRUE(f.conn->Connected().Fired());

    std::string nonce = "AAECAwQFBgcICQ==";  // any length is signed as is
    fc->inbound.TrySend(R"({"type":"challenge","nonce":")" + nonce + R"("})");
    auto resp = protocol::Decode<protocol::SignedResponse>(fc->WaitWritten("signed_response"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Nonce, nonce);
    // The signature is checked over the decoded nonce bytes, not over the base64 text that travels
    // in the message.
    EXPECT_TRUE(base::Ed25519Verify(f.id.PublicKey, *base::Base64Decode(nonce), *base::Base64Decode(resp->Signature)));
}

TEST(ConnectionHandshake, ChallengeModeWaitsForTheAnswerBeforeOnConnect) {
    std::atomic<int> onConnectRuns{0};
    OneShot ran;
    Fixture f("");
    auto fc = f.dialer->Add();
    f.conn->SetOnConnect([&] {
        ++onConnectRuns;
        ran.Fire();
    });
    f.Start();
    // A heartbeat round trip proves the read loop runs while onConnect still waits.
    fc->inbound.TrySend(R"({"type":"heartbeat"})");
    fc->WaitWritten(R"("type":"heartbeat")");
    // The answered heartbeat shows that the connection is up and reading, so onConnect had its
    // chance to run. That it has not fired means it is waiting for the challenge.
    EXPECT_FALSE(ran.Fired());
    fc->inbound.TrySend(R"({"type":"challenge","nonce":"bm9uY2U="})");
    ran.Wait();
    fc->WaitWritten("signed_response");
    // Run is joined before the counter is read, so a second call made while the connection was
    // still going would show up in it.
    f.Stop();
    EXPECT_EQ(onConnectRuns.load(), 1);
}

TEST(ConnectionHandshake, BadNonceEndsTheConnectionAndOnConnectStillRunsOnce) {
    OneShot ran;
    Fixture f("");
    auto fc = f.dialer->Add();
    f.conn->SetOnConnect([&] { ran.Fire(); });
    f.Start();
    fc->inbound.TrySend(R"({"type":"challenge","nonce":"!!not*base64!!"})");
    // This failure uses up the only queued connection, and later dials are refused, each with a
    // "connection failed" line of its own. The check below therefore takes the first entry, which
    // belongs to the bad nonce.
    ASSERT_TRUE(f.logs.cap->WaitFor("connection failed"));
    // onConnect runs although the challenge failed, so code waiting on it is released and not left
    // hanging.
    ran.Wait();
    EXPECT_EQ(f.logs.cap->With("connection failed")[0].fields["error"], "TOFU challenge-response failed");
    EXPECT_EQ(f.logs.cap->Count("handshake: invalid nonce encoding"), 1u);
    EXPECT_EQ(fc->CountWritten("signed_response"), 0u);
}

// Starts with no state getter, when a beat is the plain heartbeat message, and then installs a
// getter while the connection is running. At 2 ms between beats, a later one soon picks it up and
// carries the worker state.
TEST(ConnectionHeartbeat, BeatsCarryTheWorkerStateOrAPlainHeartbeat) {
    std::atomic<bool> withState{true};
    Fixture f("wk-1", "ws://127.0.0.1:9/ws/worker", 2ms);
    auto fc = f.dialer->Add();
    f.Start();
    fc->WaitWritten(R"({"type":"heartbeat"})");
    f.conn->SetWorkerStateGetter([&]() -> std::optional<protocol::WorkerState> {
        if (!withState) return std::nullopt;
        protocol::WorkerState ws;
        ws.Status = "available";
        ws.BinaryVersion = "v0.0.94";
        return ws;
    });
    auto ws = protocol::Decode<protocol::WorkerState>(fc->WaitWritten("worker_state"));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->Type, "worker_state");
    EXPECT_EQ(ws->Status, "available");
}

TEST(ConnectionHeartbeat, StopsAtTheFirstFailedSend) {
    Fixture f("wk-1", "ws://127.0.0.1:9/ws/worker", 1ms);
    auto fc = f.dialer->Add();
    // Set before Start, so even the first beat fails and no thread reads the flag while it
    // changes.
    fc->failWrites = true;
    f.Start();
    ASSERT_TRUE(f.logs.cap->WaitFor("heartbeat send failed"));
    // The connection itself lives on: it still reads and answers.
    fc->inbound.TrySend(R"({"type":"heartbeat"})");
    ASSERT_TRUE(f.logs.cap->WaitFor("failed to respond to heartbeat ping"));
    fc->Drop();
    ASSERT_TRUE(f.logs.cap->WaitFor("connection failed"));
    EXPECT_EQ(f.logs.cap->Count("heartbeat send failed"), 1u);
    std::lock_guard lk(fc->mu);
    // At 1 ms between beats, a loop that went on after its failure would have made many more
    // attempts by now. Two means that the beats stopped after the first and that the other attempt
    // was the answer to the manager's heartbeat.
    EXPECT_EQ(fc->writeAttempts, 2) << "one beat and one answer";
}

// WaitRecorder stands in for the clock of the reconnect loop: it records
// every wait instead of sleeping and ends the loop after `steps` waits.
struct WaitRecorder {
    explicit WaitRecorder(size_t steps) : steps(steps) {}
    void Install(Options& o) {
        o.reconnectBaseDelay = 1s;
        o.reconnectMaxDelay = 60s;
        o.sleep = [this](const base::Context&, std::chrono::milliseconds d) {
            std::lock_guard lk(mu);
            waits.push_back(d.count());
            // The wait is stored before the comparison, so the last one is recorded too. With
            // steps at 10, the tenth call sees a size of 10 and returns false, which the loop
            // takes as the order to stop.
            return waits.size() < steps;
        };
    }
    size_t steps;
    std::mutex mu;
    std::vector<int64_t> waits;
};

// The delays of the loop: 1, 2, 4 ... 32 s, then 60 s for ever.
const std::vector<int64_t> kDelays = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};

TEST(ConnectionLoop, EachWaitIsDrawnFromTheUpperHalfOfADelayThatDoublesToItsCapAndIsNeverReset) {
    // Draws at both ends of the range, inside it and outside it (a faulty
    // source must not stretch or shrink a wait past its bounds).
    const std::vector<double> draws = {0.0, 1.0, 0.25, 0.999, 0.5, -3.0, 7.0, 0.0, 1.0, 0.75};
    WaitRecorder rec(kDelays.size());
    size_t drawn = 0;
    Fixture f("wk-1", "ws://127.0.0.1:9/ws/worker", 1h, [&](Options& o) {
        rec.Install(o);
        // One draw is used for each wait, so draws[i] belongs to kDelays[i]. The lambda holds both
        // variables by reference, which is why they stand before the Fixture.
        o.random = [&] { return draws[drawn++ % draws.size()]; };
    });
    f.dialer->Add();                   // the first dial works ...
    f.dialer->conns.front()->Drop();   // ... and the connection ends at once
    f.Start();
    f.runner.join();  // the recorder ends the loop after its last wait

    // Each value is half the delay plus the draw times that half. A delay of 4000 with 0.25 gives
    // 2000 + 500 = 2500, and 8000 with 0.999 gives 4000 + 3996 = 7996. Draws outside the range are
    // clamped: -3.0 counts as 0 and gives 16000 of 32000, 7.0 counts as 1 and gives the full
    // 60000.
    const std::vector<int64_t> want = {500, 2000, 2500, 7996, 12000, 16000, 60000, 30000, 60000, 52500};
    // The runner has been joined, so the recorder can be read here without its lock.
    EXPECT_EQ(rec.waits, want);
    for (size_t i = 0; i < rec.waits.size(); ++i) {
        EXPECT_GE(rec.waits[i], kDelays[i] / 2) << "step " << i;
        EXPECT_LE(rec.waits[i], kDelays[i]) << "step " << i;
    }
    // The logged retry_in is the wait actually taken.
    auto lines = f.logs.cap->With("connection failed");
    ASSERT_EQ(lines.size(), kDelays.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].fields["retry_in"].get<int64_t>(), rec.waits[i]);
    EXPECT_EQ(f.logs.cap->Count("connected to cluster manager"), 1u);
    EXPECT_EQ(f.logs.cap->Count("disconnected from cluster manager"), 1u);
    // The first line belongs to the connection that opened and ended; from the second on, the
    // dialer has nothing left and refuses.
    EXPECT_EQ(lines[1].fields["error"], "dial tcp: connection refused");
}

TEST(ConnectionLoop, TheProcessRandomSourceSpreadsTheWaitsOfTwoConnections) {
    // Two workers that lost the manager in the same instant: with the
    // default source their waits differ, and every one stays in its range.
    std::vector<std::vector<int64_t>> seen;
    for (int worker = 0; worker < 2; ++worker) {
        WaitRecorder rec(kDelays.size());
        Fixture f("wk-1", "ws://127.0.0.1:9/ws/worker", 1h, [&](Options& o) { rec.Install(o); });
        // No connection was added, so every dial is refused and each pass of the loop goes
        // straight to a wait.
        f.Start();
        f.runner.join();
        ASSERT_EQ(rec.waits.size(), kDelays.size());
        for (size_t i = 0; i < rec.waits.size(); ++i) {
            EXPECT_GE(rec.waits[i], kDelays[i] / 2) << "step " << i;
            EXPECT_LE(rec.waits[i], kDelays[i]) << "step " << i;
        }
        seen.push_back(rec.waits);
    }
    // Each run has ten waits drawn in milliseconds from ranges of 500 to 30000, so two equal lists
    // by chance are practically impossible.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], kDelays) << "the waits are not drawn at all";
}

TEST(ConnectionLoop, ConnectedFiresOnceAndSendsUseTheOpenConnection) {
    Fixture f("wk-1");
    auto first = f.dialer->Add();
    auto second = f.dialer->Add();
    f.Start();
    // Connected is a signal that stays fired, while IsConnected tells whether a connection is open
    // now. SendStatus needs an open one, so the test waits for both.
    f.conn->Connected().Wait();
    while (!f.conn->IsConnected()) std::this_thread::yield();
    f.conn->SetLLMHash("llm1");
    f.conn->SetGPUAvg(37);
    ASSERT_TRUE(f.conn->SendStatus("errored"));
    auto st = protocol::Decode<protocol::Status>(first->WaitWritten(R"("type":"status")"));
    EXPECT_EQ(st->State, "errored");
    EXPECT_EQ(st->LLMHash, "llm1");
    EXPECT_EQ(st->GPUAvg, 37);
    // Close only sends the normal close code, 1000. The fake does not answer it, so the first
    // connection stays in use until Reconnect drops it.
    ASSERT_TRUE(f.conn->Close());
    EXPECT_EQ(first->closeCodes, std::vector<uint16_t>{1000});

    f.conn->Reconnect();
    // The 2 asks for the second such line, the one written when the second fake has been taken
    // into use.
    ASSERT_TRUE(f.logs.cap->WaitFor("connected to cluster manager", 2));
    EXPECT_TRUE(first->dropped);
    EXPECT_TRUE(f.conn->Connected().Fired());
    f.Stop();
    EXPECT_TRUE(second->dropped) << "the end of the run context ends the read";
}

// ---- key pinning -------------------------------------------------------------------

TEST(ConnectionPinning, PinVerifyAndRefuse) {
    Fixture f("wk-1");
    auto k1 = base::Base64Encode(base::Ed25519Generate()->publicKey);
    auto k2 = base::Base64Encode(base::Ed25519Generate()->publicKey);

    // An Ed25519 public key has 32 bytes, so 31 bytes of valid base64 must be refused. A refused
    // key leaves nothing pinned, and the next valid one still counts as the first.
    auto bad = f.conn->pinOrVerifyManagerKey(base::Base64Encode(std::string(31, 'k')));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid manager public key in response header");
    EXPECT_EQ(f.conn->NewManagerPublicKeyB64(), "");

    // With nothing pinned yet, the first valid key is accepted and kept. The same key again is
    // only verified; a different one is a mismatch.
    ASSERT_TRUE(f.conn->pinOrVerifyManagerKey(k1));
    EXPECT_EQ(f.conn->NewManagerPublicKeyB64(), k1);
    EXPECT_EQ(f.logs.cap->With("manager public key pinned (TOFU)")[0].fields["pubkey"], k1.substr(0, 16) + "...");
    ASSERT_TRUE(f.conn->pinOrVerifyManagerKey(k1));
    EXPECT_EQ(f.logs.cap->Count("manager public key verified (matches pinned)"), 1u);

    auto refused = f.conn->pinOrVerifyManagerKey(k2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "manager public key mismatch: server presented a different public key than the one pinned at first "
              "connect");
    EXPECT_EQ(f.logs.cap->With("manager key mismatch: TLS re-keying failed")[0].fields["error"],
              "re-keying requires a TLS connection (wss://); plain ws:// provides no trust anchor");
    EXPECT_EQ(f.conn->NewManagerPublicKeyB64(), k1);

    f.conn->SetManagerPublicKey("not-base64!");
    EXPECT_EQ(f.logs.cap->With("SetManagerPublicKey: invalid key — ignoring")[0].fields["key"], "not-base64!");
    // Setting a key directly replaces the pinned one without comparing them, unlike a key that
    // arrives in the response header. Invalid text is ignored with a warning, as the call before
    // shows.
    f.conn->SetManagerPublicKey(k2);
    EXPECT_EQ(*f.conn->ManagerPublicKey(), *base::Base64Decode(k2));
}

// The key is pinned before the first dial and the manager presents another. The check must come
// before the connection counts as open: it is dropped, no "connected" line is logged and Connected
// does not fire.
TEST(ConnectionPinning, MismatchRefusesTheConnection) {
    Fixture f("wk-1");
    f.conn->SetManagerPublicKey(base::Base64Encode(base::Ed25519Generate()->publicKey));
    auto fc = f.dialer->Add();
    fc->managerKey = base::Base64Encode(base::Ed25519Generate()->publicKey);
    f.Start();
    ASSERT_TRUE(f.logs.cap->WaitFor("connection failed"));
    f.Stop();
    EXPECT_TRUE(fc->dropped);
    EXPECT_EQ(f.logs.cap->Count("connected to cluster manager"), 0u);
    EXPECT_FALSE(f.conn->Connected().Fired());
    auto err = f.logs.cap->With("connection failed")[0].fields["error"].get<std::string>();
    // The words "manager public key mismatch" appear twice because the connection puts them in
    // front of an inner error that already begins with them.
    EXPECT_TRUE(err.starts_with("manager public key mismatch: manager public key mismatch: server presented")) << err;
}

// ---- the real link, read on its own thread -------------------------------------------

// The link's I/O thread dispatches each message as it reads it. A full work
// queue holds the reading: nothing is dropped, nothing behind the waiting unit
// overtakes it (not even a heartbeat, whose answer is written on the
// connection's task), a message too big to decode there goes the same way,
// and the end of the link ends the connection with the peer's close.
TEST(ConnectionSocket, ReadingHoldsBehindAFullQueueAndKeepsTheOrder) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = net::ip::tcp;
    LogCapture logs;
    net::io_context ioc;
    // Port 0 lets the system pick a free port, which is read back below to build the worker's URL.
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const int port = acc.local_endpoint().port();

    std::vector<std::string> sent;
    // Appended, not a chain of +: GCC 12 at -O3 takes the chain for an overflow.
    for (int i = 0; i < 25; ++i) {
        std::string id = "u";
        id += std::to_string(i);
        sent.push_back(id);
    }
    sent.push_back("big");
    sent.push_back("last");
    std::atomic<bool> draining{false};
    std::atomic<int> answeredWhileDraining{-1};  // -1: no answer to the heartbeat came
    // The manager's side uses blocking calls, so ioc is never run. It needs its own thread because
    // its writes may stall once the worker stops reading, and the main thread has to be free to
    // drain the queue.
    std::thread manager([&] {
        tcp::socket sock(ioc);
        acc.accept(sock);
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.accept();
        ws.text(true);
        for (const auto& id : sent) {
            // 300 << 10 is 307200 bytes of content, large enough to take the path for messages
            // that are not decoded on the I/O thread.
            std::string content = id == "big" ? std::string(300 << 10, 'x') : "hi";
            std::string unit = R"({"type":"work_unit","id":")";
            unit += id;
            unit += R"(","model":"m","messages":[{"role":"user","content":")";
            unit += content;
            unit += R"("}]})";
            ws.write(net::buffer(unit));
            // The queue holds u0 to u9 and u10 waits for room, so a heartbeat sent after u12 lies
            // behind units the link must not have read yet.
            if (id == "u12") ws.write(net::buffer(std::string(R"({"type":"heartbeat"})")));
        }
        boost::beast::flat_buffer buf;
        boost::system::error_code ec;
        while (!ec) {
            buf.clear();
            ws.read(buf, ec);
            if (!ec && boost::beast::buffers_to_string(buf.data()).find(R"("type":"heartbeat")") != std::string::npos) {
                // Stores 0 if the answer arrived before draining began and 1 if it came after,
                // while -1 means that none has arrived.
                answeredWhileDraining = draining.load();
                break;
            }
        }
        ws.close(websocket::close_code::normal, ec);
    });

    auto id = testIdentity();
    Options o;
    // An hour between beats means that a heartbeat message from the worker can only be the answer.
    // The equally long reconnect delay keeps the worker from dialing again after the manager
    // closes.
    o.heartbeatInterval = 1h;
    o.reconnectBaseDelay = 1h;
    Connection conn("ws://127.0.0.1:" + std::to_string(port) + "/ws/worker", "wk-1", id, "m", "q", "", "", o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread runner([&conn, ctx = ctx] { conn.Run(ctx); });

    // Ten units fill the queue; the eleventh waits, and the link reads no further.
    while (conn.WorkUnitCh.Len() < conn.WorkUnitCh.Capacity()) std::this_thread::sleep_for(1ms);
    // Gives a link that wrongly reads ahead time to reach the heartbeat and answer it, which the
    // check below would then notice.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answeredWhileDraining.load(), -1) << "the heartbeat behind the full queue was read too early";
    // Set before the first Recv, because each unit taken out lets the link read on and the answer
    // may follow at once.
    draining = true;
    std::vector<std::string> got;
    while (got.size() < sent.size()) {
        auto u = conn.WorkUnitCh.Recv(ctx);
        ASSERT_TRUE(u);
        got.push_back(u->ID);
        if (u->ID == "big") {
            EXPECT_EQ(u->Messages.at(0).Content.size(), size_t{300 << 10});
        }
    }
    // Equal lists show that nothing was lost, repeated or overtaken, including the unit sent right
    // behind the big one.
    EXPECT_EQ(got, sent);
    manager.join();
    EXPECT_EQ(answeredWhileDraining.load(), 1);
    ASSERT_TRUE(logs.cap->WaitFor("disconnected from cluster manager"));
    EXPECT_EQ(logs.cap->With("disconnected from cluster manager")[0].fields["error"], "websocket: close 1000");
    cancel();
    runner.join();
}

// ---- proxy from the environment ------------------------------------------------------

TEST(ConnectionDial, MalformedURLsAreRefusedBeforeAnyConnection) {
    DialOptions o;
    // A proxy set on the machine running the test must not influence the result.
    o.proxyFromEnv = false;
    o.handshakeTimeout = 2s;
    auto dialer = NewBeastDialer(o);
    // The URLs have a port that is not a number, port 0, a port above 65535, a wrong scheme, no
    // host, and no scheme at all. All give the same parse error and not a connection error, which
    // shows that no dial was tried.
    for (const char* url : {"ws://127.0.0.1:12ab/ws", "ws://127.0.0.1:0/ws", "ws://127.0.0.1:70000/ws",
                            "http://127.0.0.1:1/ws", "ws:///ws", "not a url"}) {
        SCOPED_TRACE(url);
        auto c = dialer->Dial(base::Context::Background(), url, {});
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "malformed ws or wss URL");
    }
}

TEST(ConnectionProxy, ChosenFromTheEnvironment) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> env;
        std::string want;  // "host:port" or "" for none
    };
    std::vector<Case> cases = {
        {"wss://mgr.example.com/ws", {{"HTTPS_PROXY", "proxy:3128"}}, "proxy:3128"},
        {"wss://mgr.example.com/ws", {{"http_proxy", "proxy:3128"}}, ""},
        {"ws://mgr.example.com/ws", {{"HTTP_PROXY", "http://p.local"}}, "p.local:80"},
        {"ws://127.0.0.1:8080/ws", {{"HTTP_PROXY", "p:1"}}, ""},
        {"ws://localhost:8080/ws", {{"HTTP_PROXY", "p:1"}}, ""},
        {"wss://mgr.example.com/ws", {{"https_proxy", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
        {"wss://mgr.example.com/ws", {{"https_proxy", "p:1"}, {"no_proxy", ".other.com, *"}}, ""},
        {"wss://mgr.example.com/ws", {{"https_proxy", "p:1"}, {"no_proxy", "ample.com"}}, "p:1"},
        {"wss://mgr.example.com:8443/ws", {{"https_proxy", "p:1"}, {"no_proxy", "mgr.example.com:443"}}, "p:1"},
        {"wss://10.1.2.3/ws", {{"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The environment is passed in as a lookup function, so the cases do not touch the real
        // one. A variable that is not set reads as an empty string.
        auto p = ProxyForURL(c.url, [&](const char* n) {
            auto it = c.env.find(n);
            return it == c.env.end() ? std::string() : it->second;
        });
        EXPECT_EQ(p ? p->host + ":" + p->port : "", c.want);
    }
    auto withAuth = ProxyForURL("wss://m/ws", [](const char* n) {
        return std::string(n) == "HTTPS_PROXY" ? "http://user:pw@p:8080" : "";
    });
    ASSERT_TRUE(withAuth);
    // User and password from the proxy URL are kept as the base64 text that HTTP Basic
    // authentication expects, apart from host and port.
    EXPECT_EQ(withAuth->basicAuth, base::Base64Encode("user:pw"));
}

}  // namespace
}  // namespace morvalin::connection
