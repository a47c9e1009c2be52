// The engine reconciler: the plan on a table of cases, and one pass against
// a fake engine manager, a loopback engine and a real state store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "log/logger.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/worker_doubles.h"
#include "worker/worker.h"

namespace morvalin::worker {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TempDir;
using testing::TestHttpServer;

// The plan weighs an engine by MinVRAMMB plus KVCacheReserveMB: 6000 with a reserve of 1000 no
// longer fits a budget of 6000, while 4000 with 1000 does. Without a file name the role gives it,
// so desired("a", 0) needs ModelFile("a.gguf") before it can start.
workerstate::DesiredEngine desired(const std::string& role, int64_t minMB, int64_t kvMB = 0,
                                   const std::string& file = "") {
    workerstate::DesiredEngine d;
    d.Role = role;
    d.Filename = file.empty() ? role + ".gguf" : file;
    d.MinVRAMMB = minMB;
    d.KVCacheReserveMB = kvMB;
    return d;
}

// The first field is the settled flag, fixed at true, so a case varies only health and the memory
// figures. A measurement of 0 counts as no measurement, which keeps the defaults out of the
// comparison with the weights.
ObservedEngine settled(bool healthy, int64_t measured = 0, int64_t weights = 0, bool trusted = false) {
    return ObservedEngine{true, healthy, measured, weights, trusted};
}
const ObservedEngine kYoung{false, true, 0, 0, false};

// The whole action list is compared, so a case pins the order of the actions as well as their set.
// A budget of 0 means that no figure is known, not that nothing fits.
struct PlanCase {
    std::string name;
    std::vector<workerstate::DesiredEngine> desired;
    std::map<std::string, ObservedEngine> observed;
    int64_t budget;
    std::vector<ReconcileAction> want;
};

// The budget starts from what the kept engines leave. In "budget fills in desired order" a runs
// and takes 6000 of 10000, b takes 3000 of the remaining 4000, and c needs 2000 where 1000 is
// left. In "a kill frees its cost" a is not deducted, so b's 3000 fits into 8000.
TEST(PlanReconcile, Table) {
    // The starvation limit is strict and uses integer division: 3000 is below 7000 / 2 = 3500 and
    // is killed, 3500 is not below it and stays. Weights of 7001 also give 3500, so a measurement
    // of 3500 stays there too.
    const std::vector<PlanCase> cases = {
        {"no desired engines leaves running ones alone", {}, {{"a", settled(false)}, {"x", kYoung}}, 0, {}},
        {"missing within budget is started", {desired("a", 4000, 1000)}, {}, 6000, {{"start", "a"}}},
        {"missing over budget is skipped", {desired("a", 6000, 1000)}, {}, 6000, {}},
        {"budget fills in desired order",
         {desired("a", 6000), desired("b", 3000), desired("c", 2000)},
         {{"a", settled(true)}},
         10000,
         {{"start", "b"}}},
        {"no budget figure starts everything",
         {desired("a", 60000), desired("b", 30000)},
         {},
         0,
         {{"start", "a"}, {"start", "b"}}},
        {"an engine of cost 0 starts whatever the budget",
         {desired("a", 9000), desired("b", 0)},
         {{"a", settled(true)}},
         9000,
         {{"start", "b"}}},
        {"unsettled and unhealthy is left alone", {desired("a", 100)}, {{"a", kYoung}}, 0, {}},
        {"settled and unhealthy is killed, not started in the same pass",
         {desired("a", 100)},
         {{"a", settled(false)}},
         0,
         {{"kill", "a"}}},
        {"trusted measurement under half the weights is killed",
         {desired("a", 100)},
         {{"a", settled(true, 3000, 7000, true)}},
         0,
         {{"kill", "a"}}},
        {"trusted measurement at half the weights stays",
         {desired("a", 100)},
         {{"a", settled(true, 3500, 7000, true)}},
         0,
         {}},
        {"half of odd weights is truncated", {desired("a", 100)}, {{"a", settled(true, 3500, 7001, true)}}, 0, {}},
        {"untrusted measurement never kills",
         {desired("a", 100)},
         {{"a", settled(true, 10, 7000, false)}},
         0,
         {}},
        {"zero measurement never kills", {desired("a", 100)}, {{"a", settled(true, 0, 7000, true)}}, 0, {}},
        {"a kill frees its cost for the starts",
         {desired("a", 6000), desired("b", 3000)},
         {{"a", settled(false)}},
         8000,
         {{"kill", "a"}, {"start", "b"}}},
        {"surplus engine is stopped", {desired("a", 100)}, {{"a", kYoung}, {"old", kYoung}}, 0, {{"stop", "old"}}},
        {"kills, then starts, then stops",
         {desired("a", 100), desired("b", 100)},
         {{"a", settled(false)}, {"z", settled(false)}},
         0,
         {{"kill", "a"}, {"start", "b"}, {"stop", "z"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(planReconcile(c.desired, c.observed, c.budget), c.want) << c.name;
}

// ---- one pass ----------------------------------------------------------------------------

using testing::FakeEngines;
using testing::FakeProber;

// A test fills the store, the fake engines and the model files, calls Make, then drives single
// passes by hand. No loop runs in the background, so each pass sees exactly the state the test has
// set up.
class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base::MkdirAll(tmp / "models", 0755));
        store = workerstate::Store::Empty(tmp.path(), std::nullopt);
        // The handler reads healthStatus on each request, so a test can turn the engine unhealthy
        // between two passes. The status is atomic because requests need not be answered on the
        // test's own thread.
        engine = std::make_unique<TestHttpServer>([this](const HttpRequest& r) {
            HttpReply rep;
            if (r.target == "/slots") {
                rep.body = "[]";
            } else {
                rep.status = healthStatus.load();
            }
            return rep;
        });
        gpu::Monitor::Options mo;
        // An hour between samples keeps periodic polling from changing the GPU figures in the
        // middle of a test.
        mo.interval = 1h;
        auto prober = std::make_shared<FakeProber>();
        // This is the pid under which the "starved" engine is registered further down, which ties
        // the GPU's per-process figure to that engine. The "fine" engine uses pid 1 and so has no
        // such figure.
        prober->busyPID = 4242;
        monitor = std::make_unique<gpu::Monitor>(prober, mo);
        // Never connected: the status reports of a stop-role fail quietly.
        id = testing::NewIdentity();
        conn = std::make_unique<connection::Connection>("ws://127.0.0.1:9/ws", "wk", id, "m", "q", "", "",
                                                        connection::Options{});
    }

    // Builds the worker last, from raw pointers to the fixture's members. With vramMB left at 0
    // there is no budget figure, so the plan starts missing engines whatever they cost.
    void Make(int64_t vramMB = 0) {
        hw::Info info;
        info.VRAMMB = vramMB;
        hardware = std::make_unique<hw::Hardware>(info);
        Deps d;
        d.conn = conn.get();
        d.monitor = monitor.get();
        d.engines = &engines;
        d.stateStore = store.get();
        d.hw = hardware.get();
        d.modelsDir = tmp / "models";
        Options o;
        o.reconcileStartPause = startPause;
        o.drainPoll = 1ms;
        w = std::make_unique<Worker>(d, o);
        // Launches are recorded, not carried out, and nothing is added to the fake engines. A role
        // that was "started" is therefore still missing on the next pass.
        w->SetRestartEngine([this](const std::string& role, const std::string& path, const backend::LlamaParams& p) {
            std::lock_guard lk(mu);
            starts.push_back(role + " " + path + " " + std::to_string(p.ContextSize));
            return startResult;
        });
    }
    // The content is the same for every file, so the hash test can state the right hash as
    // Sha256Hex("gguf").
    void ModelFile(const std::string& name) { ASSERT_TRUE(base::WriteFile(tmp / ("models/" + name), "gguf", 0644)); }
    std::vector<std::string> Starts() {
        std::lock_guard lk(mu);
        return starts;
    }
    std::string Port() const { return std::to_string(engine->Port()); }

    TempDir tmp;
    std::unique_ptr<workerstate::Store> store;
    std::unique_ptr<TestHttpServer> engine;
    std::atomic<int> healthStatus{200};
    std::unique_ptr<gpu::Monitor> monitor;
    identity::Identity id;
    std::unique_ptr<connection::Connection> conn;
    std::unique_ptr<hw::Hardware> hardware;
    // Engines answer on the loopback engine; stops can be held so that a
    // stop-role command stays under way.
    FakeEngines engines{"", "/"};
    // Make copies this into the worker's options; a test that wants another pause must set it
    // before calling Make.
    std::chrono::nanoseconds startPause = 30s;
    std::mutex mu;
    std::vector<std::string> starts;
    base::Status startResult = base::Ok();
    // Declared last so that it is destroyed first: the worker holds raw pointers to the store,
    // monitor, connection, hardware and engines above.
    std::unique_ptr<Worker> w;
};

// This engine is old enough to count as settled, answers 503 and is on no list, so it would be
// killed or stopped if an empty desired set were taken literally. An empty set means there is
// nothing to reconcile.
TEST_F(Reconcile, WithoutDesiredEnginesNothingIsTouched) {
    engines.Add("inference", 500s, Port());
    healthStatus = 503;
    Make();
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_TRUE(engines.Stopped().empty());
    EXPECT_TRUE(Starts().empty());
}

TEST_F(Reconcile, StartsAMissingEngineWithItsModelAndParameters) {
    auto d = desired("inference", 1000, 0, "m.gguf");
    d.Params.ContextSize = 4096;
    store->SetDesiredEngines({d});
    ModelFile("m.gguf");
    // A budget of 8000 covers the cost of 1000, so the start is not held back and the recorded
    // path and context size can be checked.
    Make(8000);
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(Starts(), std::vector<std::string>{"inference " + (tmp / "models/m.gguf") + " 4096"});
}

// Every launch returns an error here, so an entry in Starts() is an attempt and not a success. A
// missing file is no attempt and does not begin a pause.
TEST_F(Reconcile, AFailedStartWaitsOutThePauseAndAMissingFileIsLookedForEveryPass) {
    store->SetDesiredEngines({desired("a", 0), desired("b", 0)});
    ModelFile("a.gguf");
    startResult = base::Fail("boom");
    Make();
    auto ctx = base::Context::Background();
    w->ReconcilerForTest().PassForTest(ctx);
    w->ReconcilerForTest().PassForTest(ctx);
    // a failed once and waits its 30 s; b has no file yet and is not paused.
    EXPECT_EQ(Starts().size(), 1u);
    ModelFile("b.gguf");
    // This pass adds only b's entry, since a is still within its 30 s. The size is asserted before
    // the second element is read.
    w->ReconcilerForTest().PassForTest(ctx);
    ASSERT_EQ(Starts().size(), 2u);
    EXPECT_TRUE(Starts()[1].starts_with("b "));
}

TEST_F(Reconcile, ThePausePerRoleIsATunable) {
    store->SetDesiredEngines({desired("a", 0)});
    ModelFile("a.gguf");
    // With no pause the second pass tries again at once, because the recording hook leaves the
    // role missing.
    startPause = 0s;
    Make();
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(Starts().size(), 2u);
}

// The uptimes bracket the settling time: 121 s is judged and 100 s is not. Every desired role has
// its model file, so a start that does not happen in the first pass cannot be put down to a
// missing file.
TEST_F(Reconcile, KillsSettledFaultyEnginesAndStopsSurplusOnes) {
    store->SetDesiredEngines({desired("sick", 0), desired("starved", 0), desired("young", 0), desired("fine", 0)});
    for (auto f : {"sick.gguf", "starved.gguf", "young.gguf", "fine.gguf"}) ModelFile(f);
    engines.Add("sick", 121s);                      // no URL: its health probe fails
    engines.Add("starved", 500s, Port(), 4242, 7000);  // GPU says 3000 MB of 7000 MB weights
    engines.Add("young", 100s);                     // unhealthy too, but not settled
    engines.Add("fine", 500s, Port(), 1, 7000);     // resident memory only: never judged
    engines.Add("surplus", 10s, Port());
    Make();
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    auto stopped = engines.Stopped();
    // Sorted because the test fixes which engines are stopped, not in what order.
    std::sort(stopped.begin(), stopped.end());
    EXPECT_EQ(stopped, (std::vector<std::string>{"sick", "starved", "surplus"}));
    // Killed engines are started again on the next pass, not this one.
    EXPECT_TRUE(Starts().empty());
    // The two killed roles are now missing and get started, while the surplus one is not desired
    // and stays away. A kill does not begin the start pause, or this pass would launch nothing.
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    auto again = Starts();
    std::sort(again.begin(), again.end());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0].starts_with("sick ") && again[1].starts_with("starved ")) << again[0] << again[1];
}

TEST_F(Reconcile, AnUnhealthyAnswerCountsOnlyForSettledEngines) {
    store->SetDesiredEngines({desired("a", 0)});
    engines.Add("a", 500s, Port());
    Make();
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_TRUE(engines.Stopped().empty());
    // Same engine and same uptime, only the answer changes: health is probed afresh on each pass,
    // not remembered from the last.
    healthStatus = 500;
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"a"});
}

TEST_F(Reconcile, StandsStillWhileAStopRoleCommandRuns) {
    store->SetDesiredEngines({desired("a", 0), desired("b", 0)});
    ModelFile("a.gguf");
    engines.Add("b", 10s);
    engines.Add("surplus", 10s);
    Make();
    // A held stop is recorded but does not return, which keeps handleStopRole in progress on its
    // own thread while the test runs a pass.
    engines.Hold(true);
    auto stop = std::async(std::launch::async, [&] {
        protocol::StopRole cmd;
        cmd.Role = "b";
        w->EnginesForTest().handleStopRole(cmd);
    });
    {
        std::unique_lock lk(engines.mu);
        // Waiting for the recorded stop proves that the command is under way before the pass
        // begins. The scope gives the lock back before the pass and Stopped() use the same double.
        ASSERT_TRUE(engines.cv.wait_for(lk, 20s, [&] { return !engines.stopped.empty(); }));
    }
    // The counter makes the pass stand back. Without it this pass would start a and stop the
    // surplus engine while the command is still changing the set of engines.
    EXPECT_EQ(w->SharedForTest().engineActuating.load(), 1);
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"b"});
    engines.Hold(false);
    stop.get();
    EXPECT_EQ(w->SharedForTest().engineActuating.load(), 0);
    // Once the command is over the reconciler acts again; b left the desired set.
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(engines.Stopped(), (std::vector<std::string>{"b", "surplus"}));
}

TEST_F(Reconcile, NeitherStartsNorStopsWhileEnginesAreHeldAndLeavesPendingRestartsToTheirWatcher) {
    store->SetDesiredEngines({desired("a", 0), desired("b", 0)});
    ModelFile("a.gguf");
    ModelFile("b.gguf");
    engines.Add("surplus", 10s);
    Make();
    for (const char* reason : {"paused", "gpu_busy"}) {
        SCOPED_TRACE(reason);
        // Each reason suffices alone to suspend both directions: a and b are missing and could
        // start, and the surplus engine could be stopped. The reason is removed at the end of each
        // round, so the second is tested by itself.
        engines.SetHold(reason, true);
        w->ReconcilerForTest().PassForTest(base::Context::Background());
        EXPECT_TRUE(Starts().empty());
        EXPECT_TRUE(engines.Stopped().empty());
        engines.SetHold(reason, false);
    }
    // b's crash watcher owns its restart: only a is started.
    engines.pendingRestarts.insert("b");
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(Starts(), std::vector<std::string>{"a " + (tmp / "models/a.gguf") + " 0"});
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"surplus"});
}

// The recorded hash of a matches the bytes ModelFile writes and that of b does not, so one pass
// shows both outcomes side by side.
TEST_F(Reconcile, AModelFileThatNoLongerMatchesItsHashIsNotStarted) {
    auto d = desired("a", 0);
    d.FileHash = base::Sha256Hex("gguf");
    auto bad = desired("b", 0);
    bad.FileHash = std::string(64, 'f');
    store->SetDesiredEngines({d, bad});
    ModelFile("a.gguf");
    ModelFile("b.gguf");
    Make();
    w->ReconcilerForTest().PassForTest(base::Context::Background());
    EXPECT_EQ(Starts(), std::vector<std::string>{"a " + (tmp / "models/a.gguf") + " 0"});
    // The reconciler only declines to start the file; it does not delete it.
    EXPECT_TRUE(base::Exists(tmp / "models/b.gguf"));
}

}  // namespace
}  // namespace morvalin::worker
