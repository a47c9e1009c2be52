// The sync response and the model update command against an in-memory
// manager connection, a loopback file server and a recording engine
// restarter: loading order, primary role, orphan clean-up, verified and
// mismatching files, secondaries, supersession and cancellation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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
#include "workerstate/workerstate.h"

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
using testing::FakeReporter;
using testing::FakeState;
using testing::FakeUpdater;

// One call of the restart hook. It shows that the worker asked for a launch, not that an engine is
// running: the hook leaves the set of running engines as it was.
struct Restart {
    std::string role, path;
    backend::LlamaParams params;
};

// The loopback manager serving model files with byte ranges; a name in
// "blocked" is held until released.
class FileServer {
public:
    FileServer()
        : srv([this](const HttpRequest& r) { return serve(r); }) {}
    // A request still waiting in serve() could keep the server from shutting down, so blocked
    // names are released before the members are destroyed.
    ~FileServer() { Release(); }
    void Set(const std::string& name, std::string data) {
        std::lock_guard lk(mu);
        files[name] = std::move(data);
    }
    // Must come before the request it is meant to hold, since serve() looks at the set when the
    // request arrives and whenever it is woken.
    void Block(const std::string& name) {
        std::lock_guard lk(mu);
        blocked.insert(name);
    }
    void Release() {
        std::lock_guard lk(mu);
        blocked.clear();
        cv.notify_all();
    }
    // Fetched lists the file names asked for.
    std::vector<std::string> Fetched() {
        std::vector<std::string> out;
        // Read from the server's own request list, so a name counts as soon as it is asked for,
        // even if it is still blocked or ends in a 404. Tests use this both to see that a download
        // has begun and to prove that none was made.
        for (auto& r : srv.Requests()) out.push_back(r.target.substr(r.target.rfind('/') + 1));
        return out;
    }
    std::string URL() const { return srv.URL(); }

private:
    HttpReply serve(const HttpRequest& r) {
        std::string name = r.target.substr(r.target.rfind('/') + 1);
        std::unique_lock lk(mu);
        // The wait gives up the mutex, so one blocked name does not keep other files from being
        // served. Whether the file exists is looked up only after the wait.
        cv.wait(lk, [&] { return !blocked.count(name); });
        HttpReply rep;
        if (!files.count(name)) {
            rep.status = 404;
            return rep;
        }
        rep.body = files[name];
        return rep;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> files;
    std::set<std::string> blocked;

public:
    // Declared after the mutex, the condition variable and the maps: the handler uses them, so the
    // server has to be built last and destroyed first.
    TestHttpServer srv;
};

// waitUntil polls a condition that another task makes true.
bool waitUntil(const std::function<bool()>& cond) {
    // 4000 rounds of 5 ms make a limit of at least 20 s, with one last check after the final
    // sleep. A timeout returns false, so callers need to assert the result.
    for (int i = 0; i < 4000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// The cost goes into MinVRAMMB alone; a test that wants a KV cache reserve sets it afterwards. An
// empty hash means that the manager names none. The context size of 4096 is what later checks on
// stored params compare with.
protocol::SyncModel model(std::string role, std::string file, int64_t cost, std::string hash = "") {
    protocol::SyncModel m;
    m.Role = std::move(role);
    m.Filename = std::move(file);
    m.MinVRAMMB = cost;
    m.ModelFileHash = std::move(hash);
    m.ContextSize = 4096;
    m.EndpointType = "chat";
    return m;
}

// Adds a file server and a recording restart hook to the common worker fixture. A test prepares
// hwReport, updater, the monitor or the engines first, then calls MakeWorker, then hands responses
// or commands straight to the provisioning part. Only the supersession test runs the real loop.
class SyncFixture : public testing::WorkerTest {
protected:
    void SetUp() override {
        // Twenty characters, longer than the sixteen that the install log shows, so that the
        // shortening can be seen.
        engines.hash = "0123456789abcdef0123";
        WorkerTest::SetUp();
    }
    // Work is stopped first and blocked downloads are let go next, so no request is left hanging
    // in serve() when the base class tears down.
    void TearDown() override {
        stop();
        files.Release();
        WorkerTest::TearDown();
    }

    // Without an inference client a sync goes on to "available" after the launch; the test of the
    // readiness wait is the one that passes a client.
    void MakeWorker(Options o = {}, llm::Client* inference = nullptr) {
        Deps d = WithFakeState(BaseDeps());
        d.llm = inference;
        d.managerHTTPURL = files.URL();
        d.workerKey = "wk";
        d.roleAssignmentPath = data / "role-assignment.json";
        d.downloadManifestPath = data / "downloaded-models.json";
        d.hw = hwReport.get();
        d.updater = updater;
        o.modelFirstPause = 1ms;
        o.modelMaxPause = 1ms;
        o.readyPoll = 1ms;
        // A value of 15 s is taken to mean that the test did not set a pause. Any other value is
        // kept, such as the hour in the cancellation test.
        if (o.secondaryPause == std::chrono::seconds(15)) o.secondaryPause = 1ms;
        w = std::make_unique<Worker>(d, o);
        // The lock is needed because secondaries are started from a background task while the test
        // reads the list. The hook reports success but marks nothing as running, so a test that
        // needs a running engine has to say so itself.
        w->SetRestartEngine([this](const std::string& role, const std::string& path, const backend::LlamaParams& p) {
            std::lock_guard lk(mu);
            restarts.push_back({role, path, p});
            return base::Status{};
        });
    }
    std::vector<Restart> Restarts() {
        std::lock_guard lk(mu);
        return restarts;
    }
    std::vector<std::string> RestartedRoles() {
        std::vector<std::string> out;
        for (auto& r : Restarts()) out.push_back(r.role);
        return out;
    }
    // Serve registers a model file on the manager and answers its hash.
    std::string Serve(const std::string& name, const std::string& content) {
        // Setting a name again replaces its content, which lets a test repair a file between two
        // syncs. For a mismatch a test serves one content and passes some other hash to model().
        files.Set(name, content);
        return base::Sha256Hex(content);
    }

    // MakeWorker hands both this and the updater over as raw pointers, so they must be set before
    // it is called. Left empty, there is no hardware VRAM figure and no client updater.
    std::unique_ptr<hw::Hardware> hwReport;
    BinaryUpdater* updater = nullptr;
    FileServer files;
    std::mutex mu;
    std::vector<Restart> restarts;
};

// ---- pure parts ----------------------------------------------------------------------

TEST(SyncOrder, CostliestFirstThenEmbeddingThenTheRestWithoutTester) {
    // A leads with 8000, the embedding model comes second although it costs only 500, then C with
    // 5000 and B with 2000. The tester would be costliest at 9000, so it has to be dropped before
    // the first place is given out.
    std::vector<protocol::SyncModel> ms = {model("A", "a", 8000), model("embedding", "e", 500), model("B", "b", 2000),
                                           model("C", "c", 5000), model("tester", "t", 9000)};
    std::vector<std::string> roles;
    for (auto& m : LoadingOrder(ms)) roles.push_back(m.Role);
    EXPECT_EQ(roles, (std::vector<std::string>{"A", "embedding", "C", "B"}));

    // Here the embedding model is also the costliest one left, and it must not be listed twice.
    roles.clear();
    for (auto& m : LoadingOrder({model("embedding", "e", 1), model("tester", "t", 1)}))
        roles.push_back(m.Role);
    EXPECT_EQ(roles, (std::vector<std::string>{"embedding"}));
    // Cost counts the KV cache reserve as well.
    auto big = model("X", "x", 100);
    // X costs 100 + 9000 = 9100 and so goes ahead of A with 8000.
    big.KVCacheReserveMB = 9000;
    EXPECT_EQ(LoadingOrder({model("A", "a", 8000), big})[0].Role, "X");
}

TEST(SyncOrder, PrimaryRoleDerivation) {
    struct Case {
        std::string assigned;
        std::optional<protocol::RoleAssignment> ra;
        std::string want;
    };
    // An assigned role wins outright. Otherwise the fields are tried from the last to the first,
    // that is user, admin, manager, passing over "auto" and empty ones: {"embedding", "ingestion",
    // "auto"} gives "ingestion". The manager's field is the last resort and is returned as it is,
    // even when it says "auto".
    std::vector<Case> cases = {
        {"inference", protocol::RoleAssignment{"embedding", "tester", "chat"}, "inference"},
        {"", protocol::RoleAssignment{"embedding", "auto", ""}, "embedding"},
        {"", protocol::RoleAssignment{"embedding", "ingestion", "auto"}, "ingestion"},
        {"", protocol::RoleAssignment{"embedding", "ingestion", "chat"}, "chat"},
        {"", protocol::RoleAssignment{"auto", "", ""}, "auto"},
        {"", std::nullopt, ""},
    };
    for (auto& c : cases) {
        protocol::SyncResponse r;
        r.AssignedRole = c.assigned;
        r.RoleAssignment = c.ra;
        EXPECT_EQ(PrimaryRole(r), c.want) << c.assigned;
    }
}

TEST(SyncOrder, LaunchParamsCompareTheSevenScalarsOnly) {
    // The seven values follow the field order of LlamaParams, with the sidecar list as the eighth.
    // A difference in sidecars alone does not count as changed launch parameters.
    backend::LlamaParams a{4096, 2, 99, "chat", true, 512, 2048, {}};
    auto b = a;
    b.Sidecars.push_back({"mmproj.gguf", "", "--mmproj"});
    EXPECT_TRUE(sameLaunchParams(a, b));
    // Each round changes a single field of a fresh copy, so a field left out of the comparison
    // fails under its own index. A new scalar parameter needs a case here and a higher loop limit.
    for (int i = 0; i < 7; ++i) {
        auto c = a;
        switch (i) {
            case 0: c.ContextSize = 8192; break;
            case 1: c.ParallelSlots = 4; break;
            case 2: c.GPULayers = 0; break;
            case 3: c.EndpointType = "embedding"; break;
            case 4: c.FlashAttention = false; break;
            case 5: c.UBatchSize = 256; break;
            case 6: c.BatchSize = 1024; break;
        }
        EXPECT_FALSE(sameLaunchParams(a, c)) << i;
    }
}

// ---- clean-up and role assignment ---------------------------------------------------------

TEST_F(SyncFixture, CleanupDeletesOnlyDownloadedModelFilesNotKept) {
    // What may be deleted is decided by the record of the worker's own downloads, not by what lies
    // in the directory. A file goes only if it is in that record and not on the list to keep.
    MakeWorker();
    for (auto n : {"keep.gguf", "old.gguf", "evil.gguf", "mine.gguf", "mmproj-x.gguf", "part.gguf.tmp",
                   "keep.gguf.sha256", "notes.txt"})
        ASSERT_TRUE(base::WriteFile(models / n, "x", 0644));
    // A directory whose name ends like a model file must survive the clean-up too.
    ASSERT_TRUE(base::MkdirAll(models / "dir.gguf", 0755));
    // Nothing is deleted before the worker has downloaded anything itself.
    w->FilesForTest().cleanupModels({});
    EXPECT_TRUE(base::Exists(models / "old.gguf"));
    // mine.gguf is left out of the record on purpose: it stands for a file that somebody else put
    // there.
    for (auto n : {"keep.gguf", "old.gguf", "evil.gguf", "mmproj-x.gguf"}) w->FilesForTest().RecordDownloadedForTest(n);
    // A name with a directory part protects nothing; the owner's own
    // mine.gguf was never downloaded and stays, like a listed sidecar.
    w->FilesForTest().cleanupModels({"keep.gguf", "../evil.gguf", "", "mmproj-x.gguf"});
    for (auto n : {"keep.gguf", "mine.gguf", "mmproj-x.gguf", "part.gguf.tmp", "keep.gguf.sha256", "notes.txt",
                   "dir.gguf"})
        EXPECT_TRUE(base::Exists(models / n)) << n;
    EXPECT_FALSE(base::Exists(models / "old.gguf"));
    EXPECT_FALSE(base::Exists(models / "evil.gguf"));
    EXPECT_EQ(logs->With("sync: deleted orphaned model file").size(), 2u);
    // Deleted names leave the record as well, so a file placed later under such a name is not
    // taken for a download of the worker.
    EXPECT_EQ(w->FilesForTest().DownloadedForTest(), (std::set<std::string>{"keep.gguf", "mmproj-x.gguf"}));
}

// A permanent failure ends the attempts, since asking again would bring the same answer. Server
// errors, a refused byte range and errors without an HTTP status, such as a full disk or a refused
// connection, may pass and stay open to a retry.
TEST(SyncDownload, PermanentAnswersAreTheManagersForbiddenMissingAndGone) {
    struct Case {
        base::Error err;
        bool permanent;
    } cases[] = {
        {httpc::StatusError("download failed", 404), true},
        {httpc::StatusError("download failed", 403), true},
        {httpc::StatusError("download failed", 410), true},
        {httpc::StatusError("download failed", 500), false},
        {httpc::StatusError("download failed", 416), false},
        {base::Error("download interrupted: write: No space left on device"), false},
        {base::Error("download request failed: Connection refused"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelFiles::PermanentDownloadFailure(c.err), c.permanent) << c.err.message;
}

// ---- the sync response ---------------------------------------------------------------------

TEST_F(SyncFixture, PrimaryIsDownloadedVerifiedStoredAndStarted) {
    MakeWorker();
    std::string h = Serve("inf.gguf", "inference model bytes");
    ASSERT_TRUE(base::WriteFile(models / "stale.gguf", "x", 0644));
    // Being recorded as a download and absent from the response makes this file an orphan, so the
    // sync must remove it.
    w->FilesForTest().RecordDownloadedForTest("stale.gguf");
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.RoleAssignment = protocol::RoleAssignment{"inference", "auto", "auto"};
    r.Models = {model("inference", "inf.gguf", 0, h)};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);

    EXPECT_EQ(*base::ReadFile(models / "inf.gguf"), "inference model bytes");
    EXPECT_FALSE(base::Exists(models / "stale.gguf"));
    auto rec = store->GetModel("inference");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Path, models / "inf.gguf");
    EXPECT_EQ(rec->FileHash, h);
    EXPECT_EQ(rec->Params.ContextSize, 4096);
    ASSERT_EQ(Restarts().size(), 1u);
    EXPECT_EQ(Restarts()[0].path, models / "inf.gguf");
    // The order matters to the manager: "updating" comes before any work, the new LLM hash before
    // "available", and the engine report closes the sync.
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{"updating", "llm:" + protocol::ComputeLLMHash("inference", h),
                                                       "available", "engine_report"}));
    EXPECT_FALSE(st.updating);

    auto ra = base::ReadFile(data / "role-assignment.json");
    ASSERT_TRUE(ra);
    // Compared byte for byte, so key order, indentation and the missing final newline are all part
    // of the expected format.
    EXPECT_EQ(*ra, "{\n  \"role_by_manager\": \"inference\",\n  \"role_by_admin\": \"auto\",\n  \"role_by_user\": \"auto\"\n}");
    struct stat sb {};
    ASSERT_EQ(::stat((data / "role-assignment.json").c_str(), &sb), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must allow
    // the owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The same response again (a replay, or the manager saying it once more)
// while its engine runs on its model is not acted on; a changed one is.
TEST_F(SyncFixture, TheSameResponseAgainChangesNothingWhileItsEngineRuns) {
    MakeWorker();
    std::string h = Serve("inf.gguf", "inference model bytes");
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 0, h)};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    ASSERT_EQ(Restarts().size(), 1u);
    // The restart hook does not mark the engine as running, so the test does. Without this the
    // second response would be acted on again, as the last step below shows.
    engines.Run("inference", "inf.gguf", "8082");
    // Comparing the length proves that the repeated response sends nothing at all, not even
    // "updating".
    const size_t trail = fake->Trail().size();

    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_EQ(Restarts().size(), 1u);
    EXPECT_EQ(fake->Trail().size(), trail);
    EXPECT_EQ(logs->With("sync_response: identical to the last one acted on, and its result still stands — "
                            "nothing changed")
                  .size(),
              1u);

    auto changed = r;
    // One changed launch parameter is enough to make it a different response. From here on the
    // changed one is the response that later ones are compared with.
    changed.Models[0].ContextSize = 8192;
    w->ProvisioningForTest().handleSyncResponse(ctx, changed);
    EXPECT_EQ(Restarts().size(), 2u);
    // Once its engine is gone, the same response is acted on again.
    engines.StopRole("inference");
    w->ProvisioningForTest().handleSyncResponse(ctx, changed);
    EXPECT_EQ(Restarts().size(), 3u);
}

// Both rounds download and store the secondary model. It is launched only when the user's field
// says "auto"; with a role chosen by the user it is just cached for later.
TEST_F(SyncFixture, SecondariesStartOnlyWhenTheUserLeftTheRoleToTheManager) {
    for (std::string byUser : {"auto", "inference"}) {
        SCOPED_TRACE(byUser);
        engines.running.clear();
        {
            std::lock_guard lk(mu);
            restarts.clear();
        }
        std::string hi = Serve("inf.gguf", "i"), he = Serve("emb.gguf", "e");
        // The files of the last round are removed so that this one has to download them again.
        std::filesystem::remove(models / "inf.gguf");
        std::filesystem::remove(models / "emb.gguf");
        store = workerstate::Store::Empty(data.path(), std::nullopt);
        MakeWorker();
        // 10000 covers 4000 for the primary and 1000 for the secondary, so VRAM is not what
        // decides between the two rounds.
        w->SetAvailableVRAMMB(10000);
        protocol::SyncResponse r;
        r.AssignedRole = "inference";
        r.RoleAssignment = protocol::RoleAssignment{"inference", "", byUser};
        r.Models = {model("inference", "inf.gguf", 4000, hi), model("embedding", "emb.gguf", 1000, he)};
        w->ProvisioningForTest().handleSyncResponse(ctx, r);
        // Secondaries are handled by a background task that outlives handleSyncResponse, so their
        // results have to be waited for.
        ASSERT_TRUE(waitUntil([&] { return store->GetModel("embedding").has_value(); }));
        EXPECT_TRUE(base::Exists(models / "emb.gguf"));
        if (byUser == "auto") {
            ASSERT_TRUE(waitUntil([&] { return Restarts().size() == 2; }));
            EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference", "embedding"}));
        } else {
            ASSERT_TRUE(waitUntil([&] { return !logs->With("sync: secondary model pre-cached").empty(); }));
            EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));
        }
        // Ends the background task and drops the worker before the next round replaces the store
        // beneath it.
        w.reset();
    }
}

// With no VRAM figure from any source, a secondary that costs something cannot be shown to fit and
// is skipped. One with cost 0 needs no proof and goes through.
TEST_F(SyncFixture, SecondaryWithoutAnyKnownVRAMIsSkipped) {
    MakeWorker();  // no monitor, no hardware report, no VRAM from the connect
    std::string hi = Serve("inf.gguf", "i"), he = Serve("emb.gguf", "e"), hf = Serve("free.gguf", "f");
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 4000, hi), model("embedding", "emb.gguf", 1000, he),
                model("chat", "free.gguf", 0, hf)};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    // The embedding model comes before chat in loading order, so once chat is stored the decision
    // on embedding has been made as well.
    ASSERT_TRUE(waitUntil([&] { return store->GetModel("chat").has_value(); }));
    w.reset();  // the secondaries task has ended
    auto skip = logs->With("sync: skipping secondary server — insufficient VRAM budget (live unavailable)");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].fields["role"], "embedding");
    // What is committed by then is the primary's 4000; the skipped model adds nothing.
    EXPECT_EQ(skip[0].fields["committed_mb"], 4000);
    EXPECT_FALSE(base::Exists(models / "emb.gguf"));
}

// The live figure of 1500 is compared with each secondary in turn: embedding needs 1000 and is
// taken, chat needs 2000 and is skipped.
TEST_F(SyncFixture, MeasuredFreeVRAMDecidesEachSecondary) {
    gpu::Monitor::Options mo;
    mo.interval = 1h;
    monitor = std::make_unique<gpu::Monitor>(std::make_shared<FakeProber>(1500), mo);
    MakeWorker();
    w->SetAvailableVRAMMB(1);  // the figure of the last connect no longer counts
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 9000, Serve("inf.gguf", "i")),
                model("embedding", "emb.gguf", 1000, Serve("emb.gguf", "e")),
                model("chat", "chat.gguf", 2000, Serve("chat.gguf", "c"))};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    // Chat is decided after embedding, so once its log line is there the embedding file can be
    // checked without a further wait.
    ASSERT_TRUE(waitUntil([&] {
        return !logs->With("sync: skipping secondary server — insufficient live VRAM headroom").empty();
    }));
    auto skip = logs->With("sync: skipping secondary server — insufficient live VRAM headroom")[0];
    EXPECT_EQ(skip.fields["role"], "chat");
    EXPECT_EQ(skip.fields["free_vram_mb"], 1500);
    EXPECT_TRUE(base::Exists(models / "emb.gguf"));
    // The VRAM check comes before the download, so a skipped model costs neither traffic nor disk
    // space.
    EXPECT_FALSE(base::Exists(models / "chat.gguf"));
}

// 3000 does not fit the 2000 of the hardware report. The model is turned down before any request
// is made.
TEST_F(SyncFixture, AssignedModelOverTheVRAMBudgetIsSkipped) {
    hw::Info info;
    info.VRAMMB = 2000;
    hwReport = std::make_unique<hw::Hardware>(info);
    MakeWorker();
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 3000, Serve("inf.gguf", "i"))};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_EQ(logs->With("sync: assigned model exceeds VRAM budget — skipping").size(), 1u);
    EXPECT_TRUE(files.Fetched().empty());
    // Skipping for lack of VRAM is not treated as a failure: the worker ends as "available", not
    // as "errored", and no LLM hash is sent.
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{"updating", "available", "engine_report"}));
}

TEST_F(SyncFixture, HashMismatchDeletesTheFileReportsAndTheNextSyncDownloadsAgain) {
    MakeWorker();
    std::string got = Serve("inf.gguf", "tampered bytes");
    // The first value is shorter than the sixteen characters shown in messages and must appear
    // whole; the second is cut from 64 to 16.
    for (std::string expected : {std::string("deadbeef"), std::string(64, 'e')}) {
        SCOPED_TRACE(expected);
        // The first flag asks for the engine to be started, the second says that a new engine
        // build has just been installed.
        EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, false, model("inference", "inf.gguf", 0, expected)),
                  Provisioning::ModelOutcome::Failed);
        // The bad file must go, or a later sync would find it in place and have to judge it again.
        // No record is written and no engine is launched either.
        EXPECT_FALSE(base::Exists(models / "inf.gguf"));
        EXPECT_FALSE(store->GetModel("inference"));
        EXPECT_TRUE(Restarts().empty());
        std::string want = "message: model hash mismatch for role inference: expected " + expected.substr(0, 16) +
                           ", got " + got.substr(0, 16);
        EXPECT_EQ(reporter.Got().back(), want);
        auto e = logs->With("sync: model file hash mismatch").back();
        EXPECT_EQ(e.fields["expected"], expected.substr(0, 16));
        EXPECT_EQ(e.fields["got"], got.substr(0, 16));
    }
    // The manager serves the right bytes now: fetched again, verified, started.
    std::string good = Serve("inf.gguf", "the real model");
    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, false, model("inference", "inf.gguf", 0, good)),
              Provisioning::ModelOutcome::Started);
    EXPECT_EQ(*base::ReadFile(models / "inf.gguf"), "the real model");
    // Two mismatches and one good download make three requests: a mismatch is not fetched again
    // within the same call.
    EXPECT_EQ(files.Fetched().size(), 3u);
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));
}

TEST_F(SyncFixture, PrimaryThatCannotRunEndsTheSyncAtOnceWithErrored) {
    Options o;
    o.modelFirstPause = 1h;  // a retry would hang the test
    for (bool engineFails : {false, true}) {
        SCOPED_TRACE(engineFails ? "engine cannot start" : "model missing on the manager");
        MakeWorker(o);
        // The connection double is shared by both rounds, so its trail is emptied to hold only
        // this round's messages.
        fake->Clear();
        std::string hash;
        if (engineFails) {
            // The file is there and right, but no engine can run it.
            hash = Serve("inf.gguf", "bytes");
            // Takes the place of the recording hook, so that the download succeeds and the launch
            // itself is what fails.
            w->SetRestartEngine([](const std::string&, const std::string&, const backend::LlamaParams&) {
                return base::Status(base::Fail("llama-server binary not found at /x"));
            });
        }
        protocol::SyncResponse r;
        r.AssignedRole = "inference";
        r.Models = {model("inference", "inf.gguf", 0, hash)};
        w->ProvisioningForTest().handleSyncResponse(ctx, r);
        auto trail = fake->Trail();
        ASSERT_GE(trail.size(), 3u);
        EXPECT_EQ(trail.front(), "updating");
        // Only the first and the last two messages are fixed, because a round may send others in
        // between. The size check above keeps trail.end() - 2 within the list.
        EXPECT_EQ(std::vector<std::string>(trail.end() - 2, trail.end()),
                  (std::vector<std::string>{"errored", "engine_report"}));
        ASSERT_FALSE(reporter.Got().empty());
        EXPECT_NE(reporter.Got().back().find("sync: primary role inference cannot run"), std::string::npos)
            << reporter.Got().back();
    }
    // The missing file was asked for once (a 404 is not retried), the present one once.
    EXPECT_EQ(files.Fetched(), (std::vector<std::string>{"inf.gguf", "inf.gguf"}));
}

TEST_F(SyncFixture, TheReadinessWaitEndsWhenTheStartedEngineIsGone) {
    // The engine started but exited while loading: it never shows among the
    // running engines, so the wait ends at once instead of after its limit.
    llm::Client client("http://127.0.0.1:1", 1s);
    Options o;
    // An hour makes the difference plain: if the wait ran to its limit, the test would hang
    // instead of passing slowly.
    o.readyLimit = 1h;
    o.readyPoll = 10ms;
    MakeWorker(o, &client);
    // Success without an entry among the running engines is how an engine looks that exited right
    // after its launch.
    w->SetRestartEngine([](const std::string&, const std::string&, const backend::LlamaParams&) { return base::Ok(); });
    std::string h = Serve("inf.gguf", "bytes");
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 0, h)};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_EQ(logs->With("sync: llama-server exited before it was ready").size(), 1u);
    EXPECT_EQ(fake->Trail().back(), "engine_report");
    EXPECT_EQ(fake->Trail()[fake->Trail().size() - 2], "errored");
}

// An engine is left alone only if the file is known, the launch params equal the stored ones, the
// engine runs and its build is unchanged. The hash is still reported, so the manager learns the
// state even when nothing was done.
TEST_F(SyncFixture, KnownFileIsNeitherFetchedNorHashedAndRestartedOnlyWhenNeeded) {
    MakeWorker();
    // The content does not match the recorded hash: hashing it would fail.
    // The manifest's stamp (size and modification time) vouches for it.
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "anything", 0644));
    const std::string h(64, 'a');
    w->FilesForTest().RecordDownloadedForTest("inf.gguf");
    // Has to follow the writing of the file, since the stamp describes the file as it stands at
    // this moment.
    w->FilesForTest().RememberHashForTest(models / "inf.gguf", h);
    auto m = model("inference", "inf.gguf", 0, h);
    store->SetModel("inference", models / "inf.gguf", h, m.Params());
    engines.running.insert("inference");

    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, false, m), Provisioning::ModelOutcome::Started);
    EXPECT_TRUE(Restarts().empty());
    EXPECT_EQ(logs->With("sync: model and params unchanged — no restart needed").size(), 1u);
    EXPECT_EQ(fake->Trail().back(), "llm:" + protocol::ComputeLLMHash("inference", h));

    struct Case {
        std::string name;
        std::function<void(protocol::SyncModel&)> change;
        bool engineUpdated;
    };
    std::vector<Case> cases = {
        {"params", [](protocol::SyncModel& x) { x.ContextSize = 8192; }, false},
        {"engine build", [](protocol::SyncModel&) {}, true},
        {"not running", [this](protocol::SyncModel&) { engines.running.clear(); }, false},
    };
    // Each case must add exactly one restart and leave its own context size in the store. The
    // engine is marked as running before the change is applied, so that the "not running" case can
    // take it away again.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        engines.running.insert("inference");
        auto mm = m;
        c.change(mm);
        size_t before = Restarts().size();
        EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, c.engineUpdated, mm), Provisioning::ModelOutcome::Started);
        ASSERT_EQ(Restarts().size(), before + 1);
        EXPECT_EQ(store->GetModel("inference")->Params.ContextSize, mm.ContextSize);
    }
    // Without start the known file is only acknowledged.
    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, false, true, m), Provisioning::ModelOutcome::Verified);
    // Still the three restarts of the cases above: the call without start adds none, even though
    // it reports a new engine build.
    EXPECT_EQ(Restarts().size(), 3u);
    EXPECT_TRUE(files.Fetched().empty());

    // Changed on disk since it was verified: hashed again, found wrong,
    // deleted and fetched afresh instead of started.
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "something else entirely", 0644));
    std::string good = Serve("inf.gguf", "the real model");
    auto fixed = model("inference", "inf.gguf", 0, good);
    // The stored record already names the right hash, so the record alone would call the file
    // known. It is the stamp that reveals the change on disk.
    store->SetModel("inference", models / "inf.gguf", good, fixed.Params());
    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, false, fixed), Provisioning::ModelOutcome::Started);
    EXPECT_EQ(*base::ReadFile(models / "inf.gguf"), "the real model");
    EXPECT_EQ(files.Fetched(), (std::vector<std::string>{"inf.gguf"}));
}

// Joined to the models directory, such a name would point outside it. It is refused before any
// request is made or any path is used for a launch.
TEST_F(SyncFixture, NameThatIsNotPlainIsRefusedEverywhere) {
    MakeWorker();
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "../evil.gguf", 0)};
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_TRUE(files.Fetched().empty());
    EXPECT_TRUE(Restarts().empty());
    EXPECT_EQ(logs->With("sync: refusing model file name that is not a plain name").size(), 1u);
}

TEST_F(SyncFixture, BadSignatureChangesNothing) {
    auto mk = base::Ed25519Generate();
    // Once a manager key is set, a response has to carry a signature that verifies against it.
    conn->SetManagerPublicKey(base::Base64Encode(mk->publicKey));
    MakeWorker();
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.RoleAssignment = protocol::RoleAssignment{"inference", "", ""};
    r.Models = {model("inference", "inf.gguf", 0, Serve("inf.gguf", "i"))};
    // 128 hex digits are the 64 bytes of an Ed25519 signature, so a look at the length alone would
    // not turn this one away.
    r.Signature = std::string(128, '0');
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    // The signature is checked before anything else happens: not even "updating" is sent, and no
    // role assignment is written.
    EXPECT_TRUE(fake->Trail().empty());
    EXPECT_FALSE(base::Exists(data / "role-assignment.json"));
    EXPECT_TRUE(files.Fetched().empty());

    // The same response signed by the pinned key is carried out.
    auto sig = base::Ed25519Sign(mk->privateKey, protocol::CanonicalSyncResponse(r.AssignedRole, r.Models));
    // The signature covers the canonical text of the assigned role and the models, so both must be
    // final before signing; a later change to either would void it.
    r.Signature = base::HexEncode(*sig);
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_TRUE(base::Exists(data / "role-assignment.json"));
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));
}

TEST_F(SyncFixture, CancelDuringTheSecondaryPauseEndsTheTask) {
    Options o;
    o.secondaryPause = 1h;
    MakeWorker(o);
    // Ample VRAM, so the secondary is held up by nothing but the pause.
    w->SetAvailableVRAMMB(100000);
    auto [cmdCtx, cancel] = base::WithCancel(ctx);
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.Models = {model("inference", "inf.gguf", 10, Serve("inf.gguf", "i")),
                model("embedding", "emb.gguf", 10, Serve("emb.gguf", "e"))};
    w->ProvisioningForTest().handleSyncResponse(cmdCtx, r);
    cancel();
    // Destroying the worker waits for its background task. Doing so on another thread lets the
    // test report a task stuck in its pause after 20 s.
    auto ended = std::async(std::launch::async, [&] { w.reset(); });
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(files.Fetched(), (std::vector<std::string>{"inf.gguf"}));
}

// The result set here makes the fake engine manager report a successful install.
TEST_F(SyncFixture, EngineBuildInThePushIsInstalledAndRecorded) {
    engines.result = true;
    MakeWorker();
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.EngineUpdate = protocol::BackendUpdate{"backend_update", "b4000", "http://x/e", "", "ff", ""};
    std::string h = Serve("inf.gguf", "i");
    r.Models = {model("inference", "inf.gguf", 0, h)};
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "i", 0644));
    store->SetModel("inference", models / "inf.gguf", h, r.Models[0].Params());
    // File, record and running engine now all agree with the response, which leaves the new build
    // as the one reason for a restart.
    engines.running.insert("inference");
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_EQ(store->Get().BackendVersion, "b4000");
    auto e = logs->With("sync: engine binary installed");
    ASSERT_EQ(e.size(), 1u);
    // The first sixteen of the twenty characters from SetUp, followed by dots.
    EXPECT_EQ(e[0].fields["hash"], "0123456789abcdef...");
    // A verified, running, unchanged model is restarted for the new build.
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));
}

// A failed update is reported and the sync goes on with the old binary. A successful one ends the
// sync at once, since the new process will take up the models after its restart.
TEST_F(SyncFixture, ReplacedClientBinaryRestartsBeforeAnythingElse) {
    FakeUpdater up;
    updater = &up;
    std::atomic<int> restartsFn{0};
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.BinaryUpdate = protocol::BinaryUpdate{"binary_update", "v2", "http://x/b", "", "aa", ""};
    r.Models = {model("inference", "inf.gguf", 0, Serve("inf.gguf", "i"))};

    up.result = std::unexpected(base::Error("verify binary: bad hash"));
    MakeWorker();
    // Counts the call in place of a real restart of the process, which would end the test run.
    w->SetRestartFnForTest([&] { ++restartsFn; });
    w->ProvisioningForTest().handleSyncResponse(ctx, r);  // a failed update does not stop the sync
    EXPECT_EQ(reporter.Got(), (std::vector<std::string>{"report: verify binary: bad hash"}));
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));

    up.result = true;
    // Marks where the second response begins in the trail; all it may add is "updating".
    auto before = fake->Trail().size();
    w->ProvisioningForTest().handleSyncResponse(ctx, r);
    EXPECT_EQ(restartsFn, 1);
    auto trail = fake->Trail();
    EXPECT_EQ(std::vector<std::string>(trail.begin() + before, trail.end()), (std::vector<std::string>{"updating"}));
    EXPECT_EQ(Restarts().size(), 1u);
}

TEST_F(SyncFixture, EngineInstalledAfterPreemptionRestartsTheAssignedRoleDirectly) {
    engines.result = true;
    MakeWorker();
    auto [cmdCtx, cancel] = base::WithCancel(ctx);
    // Cancelled before the call, as when a newer command has taken over. The engine is still
    // installed, but the models are no longer worked through, so the assigned role has to be
    // restarted on its own to run the new build.
    cancel();
    protocol::SyncResponse r;
    r.AssignedRole = "inference";
    r.EngineUpdate = protocol::BackendUpdate{"backend_update", "b5", "http://x/e", "", "ff", ""};
    // The assigned role is listed second, so picking the first model of the list would be noticed.
    r.Models = {model("embedding", "emb.gguf", 0), model("inference", "inf.gguf", 0)};
    w->ProvisioningForTest().handleSyncResponse(cmdCtx, r);
    EXPECT_EQ(logs->With("sync: engine installed but model file absent — awaiting next sync to restart").size(), 1u);
    EXPECT_TRUE(Restarts().empty());

    // With the file in place the same call can restart the role straight from the models
    // directory, without a download.
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "i", 0644));
    w->ProvisioningForTest().handleSyncResponse(cmdCtx, r);
    ASSERT_EQ(Restarts().size(), 1u);
    EXPECT_EQ(Restarts()[0].role, "inference");
    EXPECT_EQ(Restarts()[0].path, models / "inf.gguf");
    EXPECT_TRUE(files.Fetched().empty());  // the cancelled sync downloads nothing
}

// With the flag set, the hash in the ".sha256" file next to a model is believed and the model is
// not read. The content here hashes to something else, so a stored hash equal to the cached one
// proves it.
TEST_F(SyncFixture, DevHashCacheVouchesForAFileWithoutRehashing) {
    MakeWorker();
    w->SharedForTest().devHashCache.store(true);
    const std::string cached(64, 'd');
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "content that hashes otherwise", 0644));
    // The blanks and the line break check that the cached hash is trimmed before it is used.
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf.sha256", "  " + cached + "\n", 0600));
    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, true, false, model("inference", "inf.gguf", 0)), Provisioning::ModelOutcome::Started);
    EXPECT_EQ(store->GetModel("inference")->FileHash, cached);
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{"llm:" + protocol::ComputeLLMHash("inference", cached)}));
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));

    // A downloaded file leaves its hash in the cache.
    std::string h = Serve("emb.gguf", "emb");
    // Without start the result is Verified instead of Started, but the cache file is written all
    // the same.
    EXPECT_EQ(w->ProvisioningForTest().ApplySyncModelForTest(ctx, false, false, model("embedding", "emb.gguf", 0, h)),
              Provisioning::ModelOutcome::Verified);
    EXPECT_EQ(*base::ReadFile(models / "emb.gguf.sha256"), h + "\n");
}

// ---- the model update command ----------------------------------------------------------------

protocol::ModelUpdate update(std::string role, std::string file, std::string hash) {
    protocol::ModelUpdate u;
    u.Role = std::move(role);
    u.Filename = std::move(file);
    u.ModelFileHash = std::move(hash);
    // Reported as it is only when the command names no file. Otherwise the worker works out the
    // hash from the role and the file hash.
    u.LLMHash = "manager-llm-hash";
    u.ContextSize = 4096;
    u.EndpointType = "chat";
    return u;
}

TEST_F(SyncFixture, ModelUpdateDownloadsVerifiesAndRestartsOnTheNewFile) {
    MakeWorker();
    engines.running.insert("inference");
    std::string h = Serve("new.gguf", "new model");
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("inference", "new.gguf", h));
    EXPECT_EQ(engines.stopped, (std::vector<std::string>{"inference"}));
    ASSERT_EQ(Restarts().size(), 1u);
    EXPECT_EQ(Restarts()[0].path, models / "new.gguf");
    EXPECT_EQ(store->GetModel("inference")->FileHash, h);
    // There is no "updating" here because the test calls the handler directly; in the supersession
    // test, where the command passes through the loop, one is sent for each command.
    EXPECT_EQ(fake->Trail(),
              (std::vector<std::string>{"llm:" + protocol::ComputeLLMHash("inference", h), "available"}));
}

// The running engine is stopped before the new file has been verified, so a bad download leaves
// the role without an engine. The record still names the old file and hash, and the worker reports
// itself "available" again.
TEST_F(SyncFixture, ModelUpdateMismatchLeavesTheRoleStoppedAndTheRecordAlone) {
    MakeWorker();
    engines.running.insert("inference");
    store->SetModel("inference", models / "old.gguf", "oldhash", {});
    std::string got = Serve("new.gguf", "corrupt");
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("inference", "new.gguf", "abc"));
    EXPECT_EQ(engines.stopped, (std::vector<std::string>{"inference"}));
    EXPECT_TRUE(Restarts().empty());
    EXPECT_EQ(store->GetModel("inference")->FileHash, "oldhash");
    EXPECT_EQ(reporter.Got(), (std::vector<std::string>{"message: model file hash mismatch: expected abc, got " +
                                                        got.substr(0, 16)}));
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{"available"}));
}

// Unlike the sync, this command does not look at whether the engine runs: with a known file and
// equal params it only answers.
TEST_F(SyncFixture, ModelUpdateOfAKnownFileRestartsOnlyOnChangedParams) {
    MakeWorker();
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "not what the hash says", 0644));
    const std::string h(64, 'b');
    // Verified before as it stands now (same size and modification time).
    w->FilesForTest().RememberHashForTest(models / "inf.gguf", h);
    auto u = update("inference", "inf.gguf", h);
    store->SetModel("inference", models / "inf.gguf", h, u.Params());

    // Unchanged: answered, nothing restarted even though no engine runs.
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, u);
    EXPECT_TRUE(Restarts().empty());
    std::string llm = "llm:" + protocol::ComputeLLMHash("inference", h);
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{llm, "available"}));

    // The context size is a launch parameter, so the same file now needs a restart and the store
    // takes over the new value.
    u.ContextSize = 16384;
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, u);
    ASSERT_EQ(Restarts().size(), 1u);
    EXPECT_EQ(Restarts()[0].params.ContextSize, 16384);
    EXPECT_EQ(store->GetModel("inference")->Params.ContextSize, 16384);
    EXPECT_TRUE(files.Fetched().empty());
    EXPECT_TRUE(engines.stopped.empty());
}

// With no file to check there is nothing to hash, so the manager's own value is sent back
// unchanged and no engine is touched.
TEST_F(SyncFixture, ModelUpdateWithoutFileReportsTheManagersHash) {
    MakeWorker();
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("inference", "", ""));
    EXPECT_EQ(fake->Trail(), (std::vector<std::string>{"llm:manager-llm-hash", "available"}));
    EXPECT_TRUE(Restarts().empty());

    // A name with a directory part is never fetched.
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("inference", "../x.gguf", "abc"));
    EXPECT_TRUE(files.Fetched().empty());
    EXPECT_TRUE(engines.stopped.empty());
}

// The cached hash equals the one in the command, which is enough to accept the file although its
// content does not match.
TEST_F(SyncFixture, ModelUpdateTrustsAMatchingDevHashCache) {
    MakeWorker();
    w->SharedForTest().devHashCache.store(true);
    engines.running.insert("inference");
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf", "whatever", 0644));
    const std::string h(64, 'c');
    ASSERT_TRUE(base::WriteFile(models / "inf.gguf.sha256", h + "\n", 0600));
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("inference", "inf.gguf", h));
    // With the file already in place the handler does not stop the role first, as it does before a
    // download; it goes straight to the restart hook.
    EXPECT_TRUE(engines.stopped.empty());
    EXPECT_EQ(RestartedRoles(), (std::vector<std::string>{"inference"}));
    EXPECT_EQ(store->GetModel("inference")->FileHash, h);

    // A download writes the cache file for the next time.
    std::string h2 = Serve("two.gguf", "two");
    w->ProvisioningForTest().ApplyModelUpdateForTest(ctx, update("embedding", "two.gguf", h2));
    EXPECT_EQ(*base::ReadFile(models / "two.gguf.sha256"), h2 + "\n");
}

TEST_F(SyncFixture, NewerModelUpdateOfTheSameRoleSupersedesTheOlder) {
    MakeWorker();
    StartLoop();
    // Blocked before the command is sent, so the first download cannot finish before the second
    // command arrives.
    files.Block("slow.gguf");
    Serve("slow.gguf", "slow");
    std::string h = Serve("fast.gguf", "fast");
    ASSERT_TRUE(conn->ModelUpdateCh.Send(ctx, update("inference", "slow.gguf", "")));
    // Waits until the first download has reached the server. Otherwise the second command might
    // replace one that had not yet begun, and no download would be cancelled.
    ASSERT_TRUE(waitUntil([&] { return files.Fetched().size() == 1; }));
    ASSERT_TRUE(conn->ModelUpdateCh.Send(ctx, update("inference", "fast.gguf", h)));
    // The fast file gets through while the slow one is still held: the newer command does not wait
    // for the older request to be answered.
    ASSERT_TRUE(waitUntil([&] { return Restarts().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !logs->With("model download cancelled (superseded or shutdown)").empty(); }));
    EXPECT_EQ(Restarts()[0].path, models / "fast.gguf");
    auto trail = fake->Trail();
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "updating"), 2);
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "available"), 1);  // the superseded one sends none
    // The loop is told to stop first, then the held request is let go, and only then is the thread
    // joined, so the join does not depend on a request that nobody releases.
    stop();
    files.Release();
    loop.join();
}

}  // namespace
}  // namespace morvalin::worker
