// The worker's handling of engine and client update pushes against an
// in-memory manager connection: signature checks, statuses, the updating
// mark, what is recorded and what is restarted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "support/captured_log.h"
#include "support/worker_doubles.h"
#include "worker/worker.h"

namespace morvalin::worker {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using testing::FakeConn;
using testing::FakeEngines;
using testing::FakeReporter;
using testing::FakeState;
using testing::FakeUpdater;

class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = std::make_shared<testing::CapturedLog>();
        log::SetOutputs({logs});
        log::SetGlobalLevel(log::Level::Debug);
        // Engine builds install, and an install moves to a new hash.
        engines.result = true;
        engines.hashAfterInstall = "b" + std::string(63, '1');
        id = testing::NewIdentity();
        managerKey = *base::Ed25519Generate();

        conn = testing::DialFake(fake, id);
        conn->SetManagerPublicKey(base::Base64Encode(managerKey.publicKey));
        connRunner = testing::StartConnected(*conn, ctx, stop);
        ASSERT_TRUE(conn->IsConnected());

        Deps d;
        d.conn = conn.get();
        d.id = &id;
        d.counter = &st;
        d.processing = &st;
        d.pause = &st;
        d.updatingState = &st;
        d.reporter = &reporter;
        d.engines = &engines;
        d.updater = &updater;
        d.restartFn = [this] { ++restarts; };
        w = std::make_unique<Worker>(d);
    }
    void TearDown() override {
        stop();
        if (loop.joinable()) loop.join();
        connRunner.join();
        w.reset();
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Info);
    }

    // Signs the canonical form of type, version and hash with the manager's key. The type is part
    // of the signed text, so a signature made for one kind of push does not verify for another.
    std::string Sign(const std::string& type, const std::string& version, const std::string& sha) {
        return testing::SignHex(managerKey, protocol::CanonicalUpdate(type, version, sha));
    }
    template <class T>
    T Push(const std::string& type, std::string signature = "sign") {
        T u;
        u.Type = type;
        u.Version = "b4000";
        u.DownloadURL = "https://example.invalid/build.tar.gz";
        u.SHA256 = std::string(64, 'c');
        // The default "sign" is a marker that asks for a valid signature. Any other text is used
        // as it stands, so "" gives a push that has no signature.
        u.Signature = signature == "sign" ? Sign(type, u.Version, u.SHA256) : signature;
        return u;
    }

    std::shared_ptr<testing::CapturedLog> logs;
    std::shared_ptr<FakeConn> fake = std::make_shared<FakeConn>();
    identity::Identity id;
    base::Ed25519KeyPair managerKey;
    std::unique_ptr<connection::Connection> conn;
    base::Context ctx = base::Context::Background();
    base::CancelFunc stop;
    std::thread connRunner, loop;
    FakeState st;
    FakeReporter reporter{/*reportsOnly=*/true};
    FakeEngines engines{"a" + std::string(63, '0')};
    FakeUpdater updater{true};
    std::atomic<int> restarts{0};
    std::unique_ptr<Worker> w;
};

TEST_F(UpdatesTest, PushesWithABadSignatureAreDropped) {
    auto forged = Sign("binary_update", "b9999", std::string(64, 'c'));
    w->UpdatesForTest().handleBinaryUpdate(Push<protocol::BinaryUpdate>("binary_update", forged));
    w->UpdatesForTest().handleBackendUpdate(Push<protocol::BackendUpdate>("backend_update", ""));
    // An engine_update signature does not pass for a backend_update.
    auto eng = Push<protocol::EngineUpdate>("engine_update");
    eng.Signature = Sign("backend_update", eng.Version, eng.SHA256);
    w->UpdatesForTest().handleEngineUpdate(ctx, eng);

    EXPECT_TRUE(updater.applied.empty());
    EXPECT_TRUE(engines.applied.empty());
    EXPECT_TRUE(fake->States().empty());
    EXPECT_TRUE(st.Marks().empty());
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_TRUE(logs->Find("push message signature invalid — rejecting"));
    EXPECT_TRUE(logs->Find("push message has no signature — rejecting"));
}

TEST_F(UpdatesTest, AcceptedBinaryUpdateFromTheQueueIsAppliedAndRestarts) {
    // Run takes pushes from the connection's channels, so this test covers the path from queue to
    // handler that the others skip.
    loop = std::thread([this] { w->Run(ctx); });
    auto u = Push<protocol::BinaryUpdate>("binary_update");
    ASSERT_TRUE(conn->BinaryUpdateCh.Send(ctx, u));
    ASSERT_TRUE(fake->WaitCount(1));
    // The mark is cleared once the restart callback returns.
    for (int i = 0; i < 2000 && st.Marks().size() < 2; ++i) std::this_thread::sleep_for(5ms);

    // The wait above ends at the second mark or after 2000 rounds of 5 ms, about ten seconds. Once
    // both marks are there the handler is past its restart callback, and the plain vector in
    // updater can be read from this thread.
    ASSERT_EQ(restarts.load(), 1);
    ASSERT_EQ(updater.applied.size(), 1u);
    EXPECT_EQ(updater.applied[0], u);
    // No "available" follows a successful replacement, as the process is about to restart.
    EXPECT_EQ(fake->States(), std::vector<std::string>{"updating"});
    EXPECT_EQ(st.Marks(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(logs->Find("received binary update notification"));
    EXPECT_TRUE(logs->Find("binary replaced — triggering restart"));
}

TEST_F(UpdatesTest, BinaryUpdateWithoutReplacementEndsAvailable) {
    struct Case {
        std::string name;
        base::Result<bool> result;
        std::vector<std::string> reported;
    } cases[] = {
        {"already current", false, {}},
        {"failed", base::Fail("binary download failed: download returned status 404"),
         {"binary download failed: download returned status 404"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Clear();
        reporter.got.clear();
        updater.result = c.result;
        w->UpdatesForTest().handleBinaryUpdate(Push<protocol::BinaryUpdate>("binary_update"));
        EXPECT_EQ(fake->States(), (std::vector<std::string>{"updating", "available"}));
        EXPECT_EQ(reporter.got, c.reported);
        EXPECT_EQ(restarts.load(), 0);
    }
    EXPECT_TRUE(logs->Find("binary update failed"));
    EXPECT_EQ(st.Marks().back(), false);
}

TEST_F(UpdatesTest, UnsignedUpdateIsInstalledWhileNoManagerKeyIsPinned) {
    // A connection that never pinned a key takes pushes unchecked.
    auto unpinned = std::make_unique<connection::Connection>("ws://127.0.0.1:9/ws", "wk", id, "m", "q", "", "");
    Deps d;
    d.conn = unpinned.get();
    d.updater = &updater;
    updater.result = false;
    Worker other(d);
    other.UpdatesForTest().handleBinaryUpdate(Push<protocol::BinaryUpdate>("binary_update", ""));
    EXPECT_EQ(updater.applied.size(), 1u);
}

TEST_F(UpdatesTest, BackendUpdateRecordsTheBuildAndRestartsEngines) {
    std::vector<std::string> restartsAll;
    w->SetRestartAllEngines([&]() -> base::Status {
        restartsAll.push_back("all");
        return base::Ok();
    });
    w->UpdatesForTest().handleBackendUpdate(Push<protocol::BackendUpdate>("backend_update"));

    ASSERT_EQ(engines.applied.size(), 1u);
    EXPECT_EQ(engines.applied[0].Version, "b4000");
    EXPECT_EQ(engines.applied[0].SHA256, std::string(64, 'c'));
    EXPECT_EQ(conn->GetBackendHash(), engines.hash);
    EXPECT_EQ(conn->GetBackendVersion(), "b4000");
    EXPECT_EQ(restartsAll.size(), 1u);
    EXPECT_EQ(fake->States(), (std::vector<std::string>{"updating", "available"}));
    EXPECT_EQ(st.Marks(), (std::vector<bool>{true, false}));
    auto installed = logs->Find("backend: binary installed — restarting llama-server");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->fields["hash"], "b111111111111111...");
    EXPECT_TRUE(logs->Find("backend: llama-server restarted with new binary"));
}

TEST_F(UpdatesTest, BackendUpdateWhoseEngineRestartFailsBeforeAnyModelOnlyLogs) {
    bool llmStarted = false;
    w->SetRestartAllEngines([] { return base::Status(base::Fail("no engines to restart")); });
    w->SetRestartEngine([&](const std::string&, const std::string&, const backend::LlamaParams&) {
        llmStarted = true;
        return base::Status(base::Ok());
    });
    w->UpdatesForTest().handleBackendUpdate(Push<protocol::BackendUpdate>("backend_update"));
    EXPECT_FALSE(llmStarted);
    auto later = logs->Find("backend: binary installed — llama-server will start after first model update");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->fields["error"], "no engines to restart");
    EXPECT_EQ(fake->States(), (std::vector<std::string>{"updating", "available"}));
}

TEST_F(UpdatesTest, EngineUpdateOutcomes) {
    struct Case {
        std::string name;
        base::Result<bool> result;
        bool recorded;
        std::string version;  // reported afterwards
        std::string last;
    } cases[] = {
        // The build in place is the one pushed: it goes by the push's version
        // (a kill may have come between its install and the state's save).
        {"already installed", false, false, "b4000", "ws:available"},
        {"new build", true, true, "b4000", "ws:available"},
        {"install failed", base::Fail("both primary and fallback download failed: boom"), false, "", "ws:errored"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Clear();
        conn->SetBackendHash("before");
        conn->SetBackendVersion("");
        engines.result = c.result;
        auto u = Push<protocol::EngineUpdate>("engine_update");
        w->UpdatesForTest().handleEngineUpdate(ctx, u);
        EXPECT_EQ(fake->States(), (std::vector<std::string>{"ws:updating", c.last}));
        EXPECT_EQ(conn->GetBackendHash(), c.recorded ? engines.hash : "before");
        EXPECT_EQ(conn->GetBackendVersion(), c.version);
        EXPECT_EQ(w->SharedForTest().CurrentStatus(), c.last.substr(3));
    }
    EXPECT_EQ(reporter.got, std::vector<std::string>{"both primary and fallback download failed: boom"});
    EXPECT_TRUE(logs->Find("engine_update: binary installed"));
    EXPECT_TRUE(logs->Find("engine_update: binary download/install failed"));
}

TEST_F(UpdatesTest, WithoutInstallersUpdatesAreOnlyLogged) {
    Deps d;
    d.conn = conn.get();
    Worker bare(d);
    bare.UpdatesForTest().handleBinaryUpdate(Push<protocol::BinaryUpdate>("binary_update"));
    bare.UpdatesForTest().handleBackendUpdate(Push<protocol::BackendUpdate>("backend_update"));
    bare.UpdatesForTest().handleEngineUpdate(ctx, Push<protocol::EngineUpdate>("engine_update"));
    EXPECT_TRUE(fake->States().empty());
    EXPECT_TRUE(logs->Find("received binary update but no updater configured"));
    EXPECT_TRUE(logs->Find("received backend update but no backend manager configured"));
    EXPECT_TRUE(logs->Find("received engine_update but no backend manager configured"));
}

}  // namespace
}  // namespace morvalin::worker
