// The manager's engine commands against an in-memory manager connection:
// start-engines (order, VRAM checks, persisted desired engines, signature),
// stop-role draining a stand-in engine, and the role model update.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "connection/connection.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/worker_doubles.h"
#include "support/worker_fixture.h"
#include "worker/worker.h"

extern char** environ;

namespace morvalin::worker {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TempDir;
using testing::TestHttpServer;

using testing::FakeConn;
using testing::FakeEngines;
using testing::FakeProber;

// The hash is the first letter of the role repeated 64 times, so one letter is enough to tell in a
// reply whose hash it is. The model path and URL are marked as ignored: the tests expect the
// engine to start from the worker's own models directory, for example models/a.gguf.
protocol::StartEngineEntry server(const std::string& role, int64_t minMB, int64_t kvMB = 0) {
    protocol::StartEngineEntry s;
    s.Role = role;
    s.ModelPath = "/ignored/" + role;
    s.Params.Role = role;
    s.Params.Filename = role + ".gguf";
    s.Params.ModelFileHash = std::string(64, role[0]);
    s.Params.DownloadURL = "http://ignored";
    s.Params.MinVRAMMB = minMB;
    s.Params.KVCacheReserveMB = kvMB;
    return s;
}

class Commands : public testing::WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        manager = *base::Ed25519Generate();
        MakeMonitor();
    }

    // Builds the worker under test with pauses of zero or a few milliseconds. The hardware object
    // stays in the fixture because the worker gets only a pointer to it. A vramMB of 0 sets no
    // budget: a primary that needs 6000 MB is still started.
    void Make(int64_t vramMB = 0, const std::string& managerURL = "", const std::string& role = "") {
        hw::Info info;
        info.VRAMMB = vramMB;
        hardware = std::make_unique<hw::Hardware>(info);
        Deps d = BaseDeps();
        d.hw = hardware.get();
        d.managerHTTPURL = managerURL;
        d.role = role;
        Options o;
        o.vramReclaimWait = 0s;
        o.engineSecondaryPause = 0s;
        o.drainPoll = 5ms;
        o.modelFirstPause = 1ms;
        o.modelMaxPause = 1ms;
        w = std::make_unique<Worker>(d, o);
        // Replaces the real engine start. The attempt is recorded before failRoles is looked at,
        // so Restarted also lists the starts that failed.
        w->SetRestartEngine([this](const std::string& role, const std::string& path, const backend::LlamaParams&) {
            {
                std::lock_guard lk(mu);
                restarts.push_back(role + " " + path);
            }
            if (failRoles.count(role)) return base::Status(base::Fail("engine exited"));
            // restartCount takes mu itself, so the lock above must already be released here or the
            // call would deadlock. The count includes the current attempt, which makes the first
            // port 9001.
            engines.Run(role, base::Base(path), std::to_string(9000 + restartCount()));
            return base::Ok();
        });
        w->SetAssignedRoleCallback([this](const std::string& r) { assigned = r; });
    }
    size_t restartCount() {
        std::lock_guard lk(mu);
        return restarts.size();
    }
    std::vector<std::string> Restarted() {
        std::lock_guard lk(mu);
        std::vector<std::string> roles;
        // Each record is "role path", so the text before the first space is the role: "a
        // /tmp/x/models/a.gguf" gives "a".
        for (auto& r : restarts) roles.push_back(r.substr(0, r.find(' ')));
        return roles;
    }
    // Call it last, once the command is filled in: the signature covers the canonical form of the
    // command, and a signed field changed later makes it invalid. It also gives the connection the
    // public key to check against.
    void Sign(protocol::StartEngines& cmd) {
        conn->SetManagerPublicKey(base::Base64Encode(manager.publicKey));
        cmd.Signature = testing::SignHex(manager, protocol::CanonicalStartEngines(cmd));
    }
    // Entries of the one role_model_ready sent, as "role status hash? port?".
    std::vector<std::string> ReadyEntries() {
        auto r = fake->OfType("role_model_ready");
        // EXPECT is used because ASSERT can't return from a function with a result. The test for
        // an empty list below then protects the access to r[0].
        EXPECT_EQ(r.size(), 1u);
        std::vector<std::string> out;
        if (r.empty()) return out;
        for (auto& e : r[0]["roles"]) {
            // The hash and port are optional in a reply, so a started engine reads "a running a
            // port" and a failed one only "b failed".
            std::string s = e["role"].get<std::string>() + " " + e["status"].get<std::string>();
            if (e.contains("model_hash")) s += " " + e["model_hash"].get<std::string>().substr(0, 1);
            if (e.contains("port")) s += " port";
            out.push_back(s);
        }
        return out;
    }

    base::Ed25519KeyPair manager;
    std::unique_ptr<hw::Hardware> hardware;
    // Guards restarts, which the restart callback writes.
    std::mutex mu;
    std::vector<std::string> restarts;
    // Roles whose start the callback answers with "engine exited"; a test can change the set
    // between two commands.
    std::set<std::string> failRoles;
    std::string assigned;
};

TEST(StartEnginesOrder, PrimaryThenEmbeddingThenByFallingCost) {
    auto names = [](const std::vector<protocol::StartEngineEntry>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.Role);
        return out;
    };
    std::vector<protocol::StartEngineEntry> servers = {server("b", 100), server("embedding", 1),
                                                       server("tester", 5000), server("c", 300), server("a", 50)};
    // With a as primary the order is a, embedding, then c with 300 before b with 100. The tester
    // entry is left out despite its 5000, because it counts only when it is the primary itself, as
    // in the second check.
    EXPECT_EQ(names(StartEnginesOrder("a", servers)), (std::vector<std::string>{"a", "embedding", "c", "b"}));
    EXPECT_EQ(names(StartEnginesOrder("tester", servers)),
              (std::vector<std::string>{"tester", "embedding", "c", "b", "a"}));
}

TEST_F(Commands, StartEnginesPersistsDesiredEnginesAndStartsInOrder) {
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    // Deliberately not in starting order: the saved list must keep the order of the command, so b
    // comes first and a is at index 3, while the engines start as a, embedding, c, b.
    cmd.Servers = {server("b", 100), server("embedding", 10), server("c", 300), server("a", 50, 5)};
    cmd.Servers[3].Params.ContextSize = 8192;
    cmd.Servers[3].Params.ParallelSlots = 4;
    cmd.Servers[3].Params.GPULayers = 99;
    cmd.Servers[3].Params.EndpointType = "chat";
    cmd.Servers[3].Params.FlashAttention = true;
    cmd.Servers[3].Params.UBatchSize = 512;
    cmd.Servers[3].Params.BatchSize = 2048;
    cmd.Servers[3].Params.Sidecars = {{"proj.gguf", "http://x/proj", "--mmproj"}};
    Sign(cmd);
    // Far more than the 415 MB that all four engines need together, so no engine is skipped for
    // lack of memory.
    w->SetAvailableVRAMMB(100000);
    w->EnginesForTest().handleStartEngines(ctx, cmd);

    auto desired = store->DesiredEngines();
    ASSERT_EQ(desired.size(), 4u);
    EXPECT_EQ(desired[0].Role, "b");
    const auto& a = desired[3];
    EXPECT_EQ(a.Role, "a");
    EXPECT_EQ(a.Filename, "a.gguf");
    EXPECT_EQ(a.FileHash, std::string(64, 'a'));
    EXPECT_EQ(a.MinVRAMMB, 50);
    EXPECT_EQ(a.KVCacheReserveMB, 5);
    EXPECT_EQ(a.Params, (backend::LlamaParams{8192, 4, 99, "chat", true, 512, 2048,
                                              {{"proj.gguf", "http://x/proj", "--mmproj"}}}));

    EXPECT_EQ(Restarted(), (std::vector<std::string>{"a", "embedding", "c", "b"}));
    // The path is built from the models directory and the file name, not from the ModelPath in the
    // command.
    EXPECT_EQ(restarts[0], "a " + (tmp / "models/a.gguf"));
    EXPECT_EQ(assigned, "a");
    EXPECT_EQ(w->SharedForTest().Role(), "a");
    EXPECT_EQ(ReadyEntries(), (std::vector<std::string>{"a running a port", "embedding running e port",
                                                        "c running c port", "b running b port"}));
    auto hash = fake->OfType("llm_hash_report");
    ASSERT_EQ(hash.size(), 1u);
    // Only the assigned role is reported by hash, not each engine that was started.
    EXPECT_EQ(hash[0]["llm_hash"], protocol::ComputeLLMHash("a", std::string(64, 'a')));
    EXPECT_EQ(fake->Statuses(), (std::vector<std::string>{"starting", "available"}));
    // The counter is above zero while a command is changing engines. It must come back to zero, or
    // the worker would look busy for good.
    EXPECT_EQ(w->SharedForTest().engineActuating.load(), 0);
}

TEST_F(Commands, ATesterServerIsDesiredAndStartedOnlyAsThePrimary) {
    Make();
    // Both rounds use the same worker. The first ends with only a as desired; the second replaces
    // that list with a and tester, so the tester engine is started once in total.
    for (std::string primary : {"a", "tester"}) {
        SCOPED_TRACE(primary);
        protocol::StartEngines cmd;
        cmd.AssignedRole = primary;
        cmd.Servers = {server("a", 10), server("tester", 10)};
        Sign(cmd);
        w->EnginesForTest().handleStartEngines(ctx, cmd);
        std::vector<std::string> roles;
        for (const auto& d : store->DesiredEngines()) roles.push_back(d.Role);
        if (primary == "a")
            EXPECT_EQ(roles, std::vector<std::string>{"a"});
        else
            EXPECT_EQ(roles, (std::vector<std::string>{"a", "tester"}));
    }
    EXPECT_EQ(std::count(restarts.begin(), restarts.end(), "tester " + (tmp / "models/tester.gguf")), 1);
}

TEST_F(Commands, StartEnginesWithABadSignatureIsDropped) {
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 0)};
    Sign(cmd);
    cmd.Servers[0].Params.Filename = "other.gguf";  // no longer what was signed
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    // Rejected before any effect: nothing is saved, started or answered, only logged.
    EXPECT_TRUE(store->DesiredEngines().empty());
    EXPECT_TRUE(Restarted().empty());
    EXPECT_TRUE(fake->OfType("role_model_ready").empty());
    EXPECT_TRUE(logs->Find("push message signature invalid — rejecting"));
}

TEST_F(Commands, SecondariesMustFitTheVRAMBudget) {
    Make();
    // The primary commits 6000 of 8000 MB. The engine "big" would bring that to 9000 and is
    // skipped; "free" needs nothing and starts. A skipped engine is left out of the reply and does
    // not stop the ones after it.
    w->SetAvailableVRAMMB(8000);
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 6000), server("big", 3000), server("free", 0)};
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    EXPECT_EQ(Restarted(), (std::vector<std::string>{"a", "free"}));
    EXPECT_EQ(ReadyEntries(), (std::vector<std::string>{"a running a port", "free running f port"}));
    auto skip = logs->Find("start_engines: skipping secondary — insufficient VRAM budget (live unavailable)");
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->fields["committed_mb"], 6000);
}

TEST_F(Commands, SecondariesMustFitTheLiveFreeVRAM) {
    Make();
    // Free memory as measured now decides here: 2500 MB does not fit in 2000 and is skipped, 1500
    // does fit. That one is then made to fail, which shows the difference in the reply: a skipped
    // engine is missing, a failed one is listed as failed.
    prober->freeMB = 2000;
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 0), server("big", 2500), server("small", 1500)};
    failRoles = {"small"};
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    EXPECT_EQ(Restarted(), (std::vector<std::string>{"a", "small"}));
    EXPECT_EQ(ReadyEntries(), (std::vector<std::string>{"a running a port", "small failed"}));
    EXPECT_TRUE(logs->Find("start_engines: skipping secondary — insufficient live VRAM headroom"));
    EXPECT_TRUE(logs->Find("start_engines: secondary server failed — continuing"));
}

TEST_F(Commands, APrimaryOverBudgetOrFailingIsAnErrorWithoutReply) {
    struct Case {
        int64_t vram;
        bool fail;
        std::string log;
    };
    // First 6000 MB against a budget of 5000, which is refused before a start; then no budget but
    // an engine that exits. Either way the command ends with the status "errored" and no reply,
    // unlike a failing secondary.
    for (auto c : {Case{5000, false, "start_engines: primary model exceeds VRAM budget — skipping"},
                   Case{0, true, "start_engines: primary server failed to start"}}) {
        Make(c.vram);
        failRoles = c.fail ? std::set<std::string>{"a"} : std::set<std::string>{};
        protocol::StartEngines cmd;
        cmd.AssignedRole = "a";
        cmd.Servers = {server("a", 6000)};
        w->EnginesForTest().handleStartEngines(ctx, cmd);
        EXPECT_TRUE(logs->Find(c.log)) << c.log;
        EXPECT_TRUE(fake->OfType("role_model_ready").empty());
        EXPECT_EQ(fake->Statuses().back(), "errored");
        // The list is saved before the primary is tried, so a failed start does not lose what the
        // manager wants to run.
        EXPECT_EQ(store->DesiredEngines().size(), 1u);
    }
    // The list of restarts is not cleared between the two rounds, so the one entry comes from the
    // second.
    EXPECT_EQ(Restarted(), std::vector<std::string>{"a"});  // the budget check never started it
}

TEST_F(Commands, EverythingRunningIsConfirmedAtOnce) {
    // The command names a.gguf, but the engine runs another file. When all commanded roles are
    // running, the command is confirmed without comparing models, and nothing is stopped or
    // started.
    engines.Run("a", "old-model.gguf", "8850");
    // The port "x" is not a number, so the reply leaves the port out for this engine, while "8850"
    // is sent as the number 8850.
    engines.Run("embedding", "e.gguf", "x");
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 0), server("embedding", 0)};
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    EXPECT_TRUE(Restarted().empty());
    EXPECT_TRUE(engines.Stopped().empty());
    auto r = fake->OfType("role_model_ready");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["roles"], json::parse(R"([{"role":"a","status":"running","port":8850},
                                              {"role":"embedding","status":"running"}])"));
    // There is no "starting" before it, because no engine is touched.
    EXPECT_EQ(fake->Statuses(), std::vector<std::string>{"available"});
}

TEST_F(Commands, AMissingPrimaryStopsEverythingAndStartsTheRestAsSecondaries) {
    engines.Run("b", "b.gguf", "1");
    engines.Run("old", "old.gguf", "2");
    Make();
    protocol::StartEngines cmd;
    // No server in the command has this role, so there is no primary to keep. Even b, which is
    // wanted and already running, is stopped and then started again as a secondary.
    cmd.AssignedRole = "gone";
    cmd.Servers = {server("b", 0), server("c", 0)};
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    auto stopped = engines.Stopped();
    // The order in which the engines are stopped is not part of the contract, so it is sorted
    // away.
    std::sort(stopped.begin(), stopped.end());
    EXPECT_EQ(stopped, (std::vector<std::string>{"b", "old"}));
    EXPECT_TRUE(logs->Find("start_engines: waiting for VRAM reclaim after server shutdown"));
    EXPECT_EQ(Restarted(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(Commands, AnUnchangedPrimaryKeepsRunningAndUnwantedEnginesGo) {
    engines.Run("a", "a.gguf", "1");
    engines.Run("old", "old.gguf", "2");
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    // Engine b is not running yet, so the quick confirmation does not apply and the command goes
    // through the full path. There the primary is compared by model file: a.gguf matches, so it is
    // left alone while "old" is stopped.
    cmd.Servers = {server("a", 0), server("b", 0)};
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"old"});
    EXPECT_EQ(Restarted(), std::vector<std::string>{"b"});
    EXPECT_TRUE(logs->Find("start_engines: primary already running with correct model — skipping restart"));
}

TEST_F(Commands, ACancelledCommandAnswersWithWhatItMadeUnlessCutDuringTheReclaimWait) {
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 0), server("b", 0)};
    auto [cancelled, cancel] = base::WithCancel(ctx);
    // Cancelled before the command begins: no engine is started, but the manager still gets a
    // reply, with an empty list, and the status returns to "available".
    cancel();
    w->EnginesForTest().handleStartEngines(cancelled, cmd);
    EXPECT_TRUE(Restarted().empty());
    EXPECT_EQ(fake->OfType("role_model_ready").at(0)["roles"], json::array());
    EXPECT_EQ(fake->Statuses().back(), "available");

    // Cut during the wait for VRAM after a stop: nothing more is sent.
    engines.Run("old", "old.gguf", "1");
    Options o;
    // Long enough that only the cancellation can end the wait. The engine "old" was added above so
    // that there is something to stop, as the wait follows only a stop.
    o.vramReclaimWait = 1h;
    Deps d;
    d.conn = conn.get();
    d.engines = &engines;
    Worker waiting(d, o);
    auto [cmdCtx, cut] = base::WithCancel(ctx);
    // The handler blocks in the wait, so it needs its own thread. The context is copied into the
    // lambda under a new name, because capturing a structured binding directly is not accepted
    // everywhere.
    auto run = std::async(std::launch::async, [&, c = cmdCtx] { waiting.EnginesForTest().handleStartEngines(c, cmd); });
    // Polls for at most 4000 times 5 ms, about 20 seconds, so that the cut falls inside the wait
    // and not before it.
    for (int i = 0; i < 4000 && !logs->Find("start_engines: waiting for VRAM reclaim after server shutdown"); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(logs->Find("start_engines: waiting for VRAM reclaim after server shutdown"));
    cut();
    run.get();
    // The one reply is from the first half of the test. The last status stays at "starting", yet
    // the counter of running engine changes is back at zero.
    EXPECT_EQ(fake->OfType("role_model_ready").size(), 1u);
    EXPECT_EQ(fake->Statuses().back(), "starting");
    EXPECT_EQ(waiting.SharedForTest().engineActuating.load(), 0);
}

TEST_F(Commands, AModelNameThatIsNotAPlainFileNameIsNeverStarted) {
    Make();
    protocol::StartEngines cmd;
    cmd.AssignedRole = "a";
    cmd.Servers = {server("a", 0), server("b", 0)};
    // The file name is joined to the models directory, so one with path parts could lead outside
    // it. Such an entry is answered as failed without reaching the restart callback, and the
    // primary is not affected.
    cmd.Servers[1].Params.Filename = "../../etc/passwd";
    w->EnginesForTest().handleStartEngines(ctx, cmd);
    EXPECT_EQ(Restarted(), std::vector<std::string>{"a"});
    EXPECT_EQ(ReadyEntries(), (std::vector<std::string>{"a running a port", "b failed"}));
}

// ---- stop role against the stand-in engine ------------------------------------------------------

std::string fakeEnginePath() {
    // An empty variable counts as unset. Otherwise the build directory is taken as two levels
    // above the test program: /build/tests/prog leads to
    // /build/tools/fake-llama-server/fake-llama-server.
    if (const char* b = std::getenv("MORVALIN_BUILD_DIR"); b && *b)
        return std::string(b) + "/tools/fake-llama-server/fake-llama-server";
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools" / "fake-llama-server" / "fake-llama-server").string();
}

// Runs the fake llama-server as a real child process, so that draining is tested over HTTP. A
// control file tells it whether to hold its requests. The destructor kills and reaps the child, so
// it is gone before a test's temporary directory, which is declared in the fixture.
class StandInEngine {
public:
    StandInEngine(const std::string& dir, int port) : control_(dir + "/control.json"), port_(port) {
        std::string model = dir + "/m.gguf";
        (void)base::WriteFile(model, "gguf", 0644);
        // Written before the spawn, so the control file is there when the engine starts.
        SetHold(true);
        std::string bin = fakeEnginePath();
        std::vector<std::string> args = {bin, "--host", "127.0.0.1", "--port", std::to_string(port),
                                         "--model",  model, "--parallel", "2"};
        // These pointers lead into the strings in args, which must not change or go away until the
        // spawn has returned. The same holds for envp and envs.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs = {"FAKE_LLAMA_CONTROL=" + control_};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("FAKE_LLAMA_")) envs.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        started_ = ::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
    }
    ~StandInEngine() {
        if (!started_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool Healthy() {
        // Gives up after 1000 tries with pauses of 10 ms, so at least 10 seconds. A started
        // process may not be listening yet, hence the wait before the first real request.
        for (int i = 0; i < 1000; ++i) {
            httpc::Request r;
            r.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
            r.timeout = 1s;
            if (auto resp = httpc::Do(r); resp && resp->status == 200) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Replaced atomically, because the engine may read the file at any moment and must not find
    // half of it.
    void SetHold(bool on) { (void)base::WriteFileAtomic(control_, json{{"hold_requests", on}}.dump(), 0644); }
    // Post starts one chat request that stays in flight while requests are held.
    std::future<int> Post() {
        // The future of std::async waits in its destructor, so it must be declared after the
        // engine, whose members the lambda uses. If a test leaves early while requests are held,
        // the timeout of 60 seconds bounds that wait.
        return std::async(std::launch::async, [this] {
            httpc::Request r;
            r.method = "POST";
            r.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
            r.body = R"({"messages":[{"role":"user","content":"hi"}]})";
            r.headers = {{"Content-Type", "application/json"}};
            r.timeout = 60s;
            auto resp = httpc::Do(r);
            return resp ? resp->status : -1;
        });
    }
    bool started() const { return started_; }

private:
    std::string control_;
    int port_;
    pid_t pid_ = 0;
    bool started_ = false;
};

// Lets a short-lived server pick a port. The server is destroyed on return, which leaves the port
// to the engine.
int freePort() {
    TestHttpServer s([](const HttpRequest&) { return HttpReply{}; });
    return s.Port();
}

TEST_F(Commands, StopRoleDrainsInFlightRequestsBeforeStopping) {
    ASSERT_TRUE(std::filesystem::exists(fakeEnginePath())) << "build the fake-llama-server target first";
    int port = freePort();
    StandInEngine eng(tmp.path(), port);
    ASSERT_TRUE(eng.started());
    ASSERT_TRUE(eng.Healthy());
    engines.Run("inference", "m.gguf", std::to_string(port));
    engines.Run("embedding", "e.gguf", "1");
    store->SetDesiredEngines({{"inference", "m.gguf"}, {"embedding", "e.gguf"}});
    Make();
    auto first = eng.Post();
    auto second = eng.Post();
    // Stopping before both requests occupy a slot could find the engine idle and prove nothing.
    // The engine was started with --parallel 2, so both run at the same time.
    for (int i = 0; i < 2000 && w->fetchEngineSlots(port).first != 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w->fetchEngineSlots(port).first, 2);

    // Runs on its own thread because it blocks until the drain ends, which needs the
    // SetHold(false) further down.
    auto stopping = std::async(std::launch::async, [&] { w->EnginesForTest().handleStopRole({"stop_role", "inference"}); });
    // The drain sees both requests in flight and keeps polling.
    bool sawTwo = false;
    for (int i = 0; i < 2000 && !sawTwo; ++i) {
        auto e = logs->Find("stop_role: waiting for in-flight requests");
        sawTwo = e && e->fields["slots_busy"] == 2;
        if (!sawTwo) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sawTwo);
    EXPECT_TRUE(engines.Stopped().empty());
    // During the drain the counter is 1, and the role has already left the desired engines, so the
    // saved state no longer asks for it while it is being stopped.
    EXPECT_EQ(w->SharedForTest().engineActuating.load(), 1);
    EXPECT_EQ(store->DesiredEngines(), (std::vector<workerstate::DesiredEngine>{{"embedding", "e.gguf"}}));

    // Both requests now finish with 200, which is the purpose of the drain: the engine is stopped
    // only after they have their answers.
    eng.SetHold(false);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    stopping.get();
    EXPECT_TRUE(logs->Find("stop_role: drain complete"));
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"inference"});
    EXPECT_TRUE(logs->Find("stop_role: llama-server stopped"));
    EXPECT_EQ(w->SharedForTest().engineActuating.load(), 0);
    EXPECT_FALSE(fake->OfType("worker_state").empty());
}

TEST_F(Commands, ADrainThatTimesOutForcesTheStop) {
    ASSERT_TRUE(std::filesystem::exists(fakeEnginePath())) << "build the fake-llama-server target first";
    int port = freePort();
    StandInEngine eng(tmp.path(), port);
    ASSERT_TRUE(eng.started());
    ASSERT_TRUE(eng.Healthy());
    engines.Run("inference", "m.gguf", std::to_string(port));
    Make();
    auto held = eng.Post();
    for (int i = 0; i < 2000 && w->fetchEngineSlots(port).first != 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w->fetchEngineSlots(port).first, 1);
    // The request stays in flight past the drain limit.
    Options o;
    o.drainLimit = 50ms;
    o.drainPoll = 10ms;
    Deps d;
    d.conn = conn.get();
    d.engines = &engines;
    // A second worker with a drain limit of 50 ms; the one from Make is used only to read the
    // slots. The request is held much longer than that, so the limit must end the drain.
    Worker quick(d, o);
    quick.EnginesForTest().stopRoleGracefully("inference");
    EXPECT_TRUE(logs->Find("stop_role: drain timeout — forcing stop"));
    EXPECT_EQ(engines.Stopped(), std::vector<std::string>{"inference"});
    // The engines object only records the stop and the child process lives on, so the held request
    // can still be answered with 200 once it is released.
    eng.SetHold(false);
    EXPECT_EQ(held.get(), 200);
}

// ---- role model update ----------------------------------------------------------------------------

TEST_F(Commands, RoleModelUpdateDownloadsMissingModels) {
    TestHttpServer files([](const HttpRequest& r) {
        HttpReply rep;
        if (r.target == "/models/new.gguf") {
            rep.body = "weights";
        } else {
            rep.status = 404;
        }
        return rep;
    });
    Make(0, files.URL());
    ASSERT_TRUE(base::WriteFile(tmp / "models/have.gguf", "old", 0644));
    protocol::RoleModelUpdate upd;
    auto entry = [&](const std::string& role, const std::string& file) {
        protocol::RoleModelEntry e;
        e.Role = role;
        e.Filename = file;
        e.ModelFileHash = std::string(64, role[0]);
        e.DownloadURL = files.URL() + "/models/" + file;
        return e;
    };
    // One entry for each outcome: a file already present, one to download, one the server answers
    // with 404, and a name that leaves the models directory. A failed role does not stop the
    // others, and the reply keeps the order of the entries.
    upd.Roles = {entry("have", "have.gguf"), entry("new", "new.gguf"), entry("lost", "lost.gguf"),
                 entry("evil", "../evil.gguf")};
    conn->SetManagerPublicKey(base::Base64Encode(manager.publicKey));
    upd.Signature = testing::SignHex(manager, protocol::CanonicalRoleModelUpdate(upd));
    // Puts an "available" on record first, so that the list of statuses shows the change to
    // "updating" and back.
    w->sendWorkerState("available");
    w->EnginesForTest().handleRoleModelUpdate(ctx, upd);
    EXPECT_EQ(ReadyEntries(), (std::vector<std::string>{"have ready h", "new ready n", "lost failed", "evil failed"}));
    EXPECT_EQ(base::ReadFile(tmp / "models/new.gguf").value_or(""), "weights");
    // This is where models/../evil.gguf would have ended up.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/evil.gguf"));
    // "updating" lasts for the downloads only.
    EXPECT_EQ(fake->Statuses(), (std::vector<std::string>{"available", "updating", "available"}));
}

TEST_F(Commands, RoleModelUpdateOfAFailingPrimaryIsAnErrorWithoutReply) {
    TestHttpServer files([](const HttpRequest&) { return HttpReply{404, {}, "", ""}; });
    // The third argument makes a the worker's own role. Its model is therefore the primary, and
    // the failed download ends in "errored" without a reply, where other roles would just be
    // listed as failed.
    Make(0, files.URL(), "a");
    protocol::RoleModelUpdate upd;
    protocol::RoleModelEntry e;
    e.Role = "a";
    e.Filename = "a.gguf";
    e.DownloadURL = files.URL() + "/a.gguf";
    upd.Roles = {e};
    w->EnginesForTest().handleRoleModelUpdate(ctx, upd);
    EXPECT_TRUE(logs->Find("role_model_update: primary role model failed"));
    EXPECT_TRUE(fake->OfType("role_model_ready").empty());
    EXPECT_EQ(fake->Statuses(), (std::vector<std::string>{"updating", "errored"}));
}

}  // namespace
}  // namespace morvalin::worker
