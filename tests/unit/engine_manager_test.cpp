// The engine manager against the stand-in engine (target fake-llama-server).
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/manager.h"
#include "base/crypto.h"
#include "base/files.h"
#include "llm/client.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/test_http_server.h"

extern char** environ;

using namespace morvalin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvalin::testing::HttpReply;
using morvalin::testing::HttpRequest;
using morvalin::testing::TestHttpServer;

namespace {

// The stand-in engine is built beside this test binary's directory.
std::string fakeEnginePath() {
    // A non-empty variable wins over the derived path. An empty one counts as unset, otherwise the
    // result would be a path starting at the filesystem root.
    if (const char* b = std::getenv("MORVALIN_BUILD_DIR"); b && *b)
        return std::string(b) + "/tools/fake-llama-server/fake-llama-server";
    fs::path self = fs::read_symlink("/proc/self/exe");
    // The first parent_path drops the binary's name, the second its directory. A test binary at
    // /b/tests/unit_test thus gives /b/tools/fake-llama-server/fake-llama-server.
    return (self.parent_path().parent_path() / "tools" / "fake-llama-server" / "fake-llama-server").string();
}

// Polls every 20 ms against the steady clock, so a change of the system time can't shorten or
// stretch the wait. The predicate runs many times and must tolerate that.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline counts a condition that came true during the final sleep,
    // and makes sure the predicate runs at least once even with a limit of zero.
    return pred();
}

// Signal 0 delivers nothing and just tests whether the process exists. A child that has exited but
// has not been reaped still exists, so this turns false only after its parent has waited for it.
// That is why callers often poll for it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }


// Crash reports come from the manager's watcher while the test thread reads them, so both sides
// take the mutex. Get returns a copy, which stays stable while further messages arrive.
struct Reports : backend::ErrorReporter {
    void ReportMessage(const std::string& m) override {
        std::lock_guard lk(mu);
        messages.push_back(m);
    }
    std::vector<std::string> Get() {
        std::lock_guard lk(mu);
        return messages;
    }
    std::mutex mu;
    std::vector<std::string> messages;
};

class EngineManager : public ::testing::Test {
protected:
    void SetUp() override {
        engine = fakeEnginePath();
        ASSERT_TRUE(fs::exists(engine)) << "build the fake-llama-server target first: " << engine;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::path(::testing::TempDir()) / (std::string("engmgr_") + info->name());
        fs::remove_all(root);
        fs::create_directories(root / "models");
        model = (root / "models" / "model.gguf").string();
        ASSERT_TRUE(base::WriteFile(model, std::string(3 * 1048576 + 5, 'm'), 0644));
        control = (root / "control.json").string();
        record = (root / "record.jsonl").string();
        setControl(nlohmann::json::object());
        ::setenv("FAKE_LLAMA_CONTROL", control.c_str(), 1);
        ::setenv("FAKE_LLAMA_RECORD", record.c_str(), 1);
        opts.restartInitial = 100ms;
        opts.restartMax = 400ms;
        // Generous: a loaded machine must not turn a graceful stop into a kill
        // before the engine has recorded its SIGTERM.
        opts.stopGrace = 2s;
        opts.installStopWait = 5s;
        opts.orphanWait = 2s;
        opts.orphanPoll = 20ms;
        // The stand-in's control and record files reach it through the cage.
        opts.engineEnv = {{"FAKE_LLAMA_CONTROL", control}, {"FAKE_LLAMA_RECORD", record}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        opts.engineSharedDir = root.string();
    }
    void TearDown() override {
        mgr.reset();
        ::unsetenv("FAKE_LLAMA_CONTROL");
        ::unsetenv("FAKE_LLAMA_RECORD");
    }

    // The atomic write means that an engine starting at the same moment finds either the old or
    // the new content, not half a file. A failed assertion here leaves just this helper; the
    // calling test runs on.
    void setControl(const nlohmann::json& j) { ASSERT_TRUE(base::WriteFileAtomic(control, j.dump(), 0644)); }

    void makeManager(bool installEngine = true) {
        if (installEngine) {
            fs::create_directories(root / "data" / "backend");
            // Overwriting is needed because one test builds two managers in turn over the same
            // directory.
            fs::copy_file(engine, root / "data" / "backend" / "llama-server", fs::copy_options::overwrite_existing);
        }
        // The server address is a loopback port where normally nothing listens, so tests using
        // this helper can't lean on a server by accident.
        mgr = std::make_unique<backend::Manager>("wk-secret", "http://127.0.0.1:1", (root / "data").string(), opts);
        mgr->SetReporter(&reports);
    }

    // StartRole can return before the engine answers, so a start is followed by this poll. Each
    // request has its own 2 s timeout, within the 20 s that eventually allows.
    bool healthy(const std::string& port) {
        llm::Client c("http://127.0.0.1:" + port, 2s);
        return eventually([&] { return bool(c.Health(base::Context::Background())); });
    }

    // Returns 0 while the role has no running engine, which includes the gap between a crash and
    // its restart.
    int pidOf(const std::string& role) {
        for (auto& i : mgr->RunningInstances())
            if (i.Role == role) return i.PID;
        return 0;
    }

    // Engines of all roles and generations write to the same file, so results are in the order of
    // writing and callers tell engines apart by pid or arguments. A file that does not exist yet
    // gives an empty list.
    std::vector<nlohmann::json> recordEvents(const std::string& event) {
        std::vector<nlohmann::json> out;
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line)) {
            // Exceptions are turned off because an engine may be in the middle of writing a line.
            // Such a fragment is discarded here and found whole by a later call.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }

    std::string engine, model, control, record;
    fs::path root;
    backend::ManagerOptions opts;
    Reports reports;
    std::unique_ptr<backend::Manager> mgr;
};

}  // namespace

TEST_F(EngineManager, StartsServesAndReplacesARoleQuietly) {
    setControl({{"stdout_lines", {"first line of the engine"}}});
    makeManager();
    std::vector<std::pair<std::string, std::string>> started;
    mgr->SetOnRoleStarted([&](const std::string& r, const std::string& p) { started.emplace_back(r, p); });

    std::string want = std::to_string(morvalin::testing::UnusedPort());
    backend::LlamaParams params;
    params.ContextSize = 2048;
    auto port = mgr->StartRole("inference", want, model, params);
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_EQ(*port, want);
    ASSERT_TRUE(healthy(*port));
    EXPECT_EQ(mgr->URLForRole("inference"), "http://127.0.0.1:" + want);
    EXPECT_FALSE(mgr->URLForRole("embedding"));
    auto inst = mgr->RunningInstances();
    ASSERT_EQ(inst.size(), 1u);
    EXPECT_EQ(inst[0].Model, "model.gguf");
    EXPECT_EQ(inst[0].ModelSizeMB, 3);
    int firstPid = inst[0].PID;
    EXPECT_GT(firstPid, 0);
    EXPECT_EQ(started, (decltype(started){{"inference", want}}));

    auto starts = recordEvents("start");
    ASSERT_EQ(starts.size(), 1u);
    auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv.back(), "--metrics");
    // Its environment is the cage's: the build's libraries, its own home,
    // and none of the worker's settings.
    EXPECT_EQ(starts[0]["ld_library_path"].get<std::string>(), mgr->BackendDir());

    // Starting the role again replaces the engine: SIGTERM, no restart, no report.
    auto again = mgr->StartRole("inference", want, model, params);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(eventually([&] { return !alive(firstPid); }));
    ASSERT_TRUE(healthy(*again));
    std::this_thread::sleep_for(opts.restartInitial * 4);  // room for a wrong restart to show
    EXPECT_TRUE(reports.Get().empty());
    ASSERT_EQ(mgr->RunningInstances().size(), 1u);
    EXPECT_NE(pidOf("inference"), firstPid);
    auto signals = recordEvents("signal");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0]["pid"], firstPid);
    EXPECT_EQ(signals[0]["signal"], "SIGTERM");
    EXPECT_EQ(recordEvents("start").size(), 2u);

    // Each start truncates the role's log file.
    auto log = base::ReadFile(mgr->BackendDir() + "/llama-server-inference.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->find("first line of the engine"), log->rfind("first line of the engine"));

    mgr->StopAll();
    EXPECT_FALSE(mgr->IsRunning());
}

TEST_F(EngineManager, RefusesBadNamesAndMissingBinary) {
    makeManager(false);
    // The role name is acceptable here, so the start gets as far as looking for the binary.
    auto r = mgr->StartRole("inference", "0", model, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "llama-server binary not found at " + mgr->BinaryPath());
    // The binary is still missing, yet the error is about the role. Names must therefore be
    // checked before anything else, as they become part of file names such as
    // llama-server-inference.log.
    for (const char* role : {"../evil", "a/b", "", ".."}) {
        auto bad = mgr->StartRole(role, "0", model, {});
        ASSERT_FALSE(bad) << role;
        EXPECT_TRUE(bad.error().message.starts_with("invalid role")) << bad.error().message;
    }
    backend::LlamaParams p;
    // The sidecar name climbs out of the model directory. It too has to be refused ahead of the
    // missing binary, before any download or write.
    p.Sidecars = {{"../../etc/cron.d/x", "http://127.0.0.1:1/x", "--mmproj"}};
    auto sc = mgr->StartRole("inference", "0", model, p);
    ASSERT_FALSE(sc);
    EXPECT_TRUE(sc.error().message.starts_with("invalid sidecar file name")) << sc.error().message;
    // A default-constructed directory iterator is the end iterator, so equality means the
    // directory has no entries.
    EXPECT_EQ(fs::directory_iterator(mgr->BackendDir()), fs::directory_iterator());  // nothing written
}

TEST_F(EngineManager, CrashIsRestartedOnTheSamePortAndReportedWithTheLogTail) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 100; ++i) lines.push_back("engine says " + std::to_string(i));
    setControl({{"stdout_lines", lines}});
    makeManager();
    std::vector<std::string> aborted;
    std::mutex abortedMu;
    mgr->SetOnRoleCrashAborted([&](const std::string& r) {
        std::lock_guard lk(abortedMu);
        aborted.push_back(r);
    });
    auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_TRUE(port);
    ASSERT_TRUE(healthy(*port));
    int pid = pidOf("inference");
    ::kill(pid, SIGKILL);

    ASSERT_TRUE(eventually([&] { return pidOf("inference") != 0 && pidOf("inference") != pid; }));
    EXPECT_EQ(mgr->URLForRole("inference"), "http://127.0.0.1:" + *port);
    ASSERT_TRUE(healthy(*port));
    // The restart happened on a watcher task that has ended since: the engine lives on.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(alive(pidOf("inference")));

    auto rep = reports.Get();
    ASSERT_EQ(rep.size(), 1u);
    const std::string head = "llama-server [inference] crashed (exit -1):\n";
    ASSERT_TRUE(rep[0].starts_with(head)) << rep[0];
    std::string tail = rep[0].substr(head.size());
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 79);
    EXPECT_NE(tail.find("engine says 100"), std::string::npos);
    EXPECT_EQ(tail.find("engine says 1\n"), std::string::npos);
    // What the dashboard shows of the role: one crash, one restart, the engine's last line.
    auto health = mgr->Health();
    ASSERT_EQ(health.count("inference"), 1u);
    EXPECT_EQ(health["inference"].crashes, 1);
    EXPECT_EQ(health["inference"].restarts, 1);
    EXPECT_EQ(health["inference"].lastError, backend::EngineErrorLine(tail));
    EXPECT_FALSE(health["inference"].lastError.empty());
    EXPECT_FALSE(health["inference"].gaveUp);

    // With the model file gone the restart loop ends and says so.
    fs::remove(model);
    ::kill(pidOf("inference"), SIGKILL);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(abortedMu);
        return !aborted.empty();
    }));
    EXPECT_EQ(aborted, std::vector<std::string>{"inference"});
    EXPECT_FALSE(mgr->IsRunning());
    rep = reports.Get();
    ASSERT_EQ(rep.size(), 3u);
    EXPECT_EQ(rep[2], "llama-server [inference]: model file missing (model.gguf), restart loop aborted");
}

TEST_F(EngineManager, EngineIgnoringSigtermIsKilledAfterTheGrace) {
    // Stopped outright, or replaced by a new engine for the same role: either
    // way the old engine gets its grace before the SIGKILL. A replacement
    // starts only once the old engine is gone (it gets the port back), and
    // the old one is never taken for an orphan meanwhile.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "stopped");
        setControl({{"ignore_sigterm", true}});
        // The captured log is the only place where the two reasons for a SIGKILL, an expired grace
        // and an orphan sweep, can be told apart.
        auto logs = std::make_shared<morvalin::testing::CapturedLog>();
        log::SetOutputs({logs});
        makeManager();
        auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
        ASSERT_TRUE(port);
        ASSERT_TRUE(healthy(*port));
        int pid = pidOf("inference");
        if (replace) {
            // This call blocks until the old engine is gone, about as long as stopGrace. The
            // checks below rely on that and look at the old process without polling.
            auto again = mgr->StartRole("inference", *port, model, {});
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *port);
            EXPECT_NE(pidOf("inference"), pid);
            EXPECT_FALSE(alive(pid));
            EXPECT_TRUE(logs->Find("llama-server did not exit after SIGTERM — sending SIGKILL"));
            EXPECT_FALSE(logs->Find("found orphaned llama-server from previous session — killing"));
        } else {
            // In contrast to a replacement, a stop returns at once: the role no longer counts as
            // running while the process lives on through its grace.
            mgr->StopRole("inference");
            EXPECT_FALSE(mgr->IsRunning());
            // Waiting for the recorded SIGTERM makes sure that the grace has begun. The 500 ms
            // slept next, a quarter of 2 s, then fall well inside it.
            ASSERT_TRUE(eventually([&] { return !recordEvents("signal").empty(); }));
            std::this_thread::sleep_for(opts.stopGrace / 4);
            EXPECT_TRUE(alive(pid)) << "killed before its grace was over";
        }
        log::SetOutputs({});
        ASSERT_TRUE(eventually([&] { return !alive(pid); }));
        auto signals = recordEvents("signal");
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0]["pid"], pid);
        EXPECT_EQ(signals[0]["ignored"], true);
        EXPECT_TRUE(reports.Get().empty());
        // The next round expects exactly one signal. With the record left in place it would find
        // two, its own and the one from this round.
        mgr.reset();
        fs::remove(record);
    }
}

TEST_F(EngineManager, PauseAndResumeRestoreBothEngines) {
    makeManager();
    backend::LlamaParams a, b;
    // The differing context sizes act as marks: they show later whether each role was resumed with
    // its own parameters or with the other's.
    a.ContextSize = 1111;
    b.ContextSize = 2222;
    b.EndpointType = "embedding";
    auto pa = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, a);
    auto pb = mgr->StartRole("embedding", std::to_string(morvalin::testing::UnusedPort()), model, b);
    ASSERT_TRUE(pa && pb);
    ASSERT_TRUE(healthy(*pa) && healthy(*pb));
    int pidA = pidOf("inference"), pidB = pidOf("embedding");
    mgr->PauseAll();
    EXPECT_FALSE(mgr->IsRunning());
    // The owner resumes later; by then the paused engines are gone and their ports free.
    ASSERT_TRUE(eventually([&] { return !alive(pidA) && !alive(pidB); }));
    mgr->ResumeAll();
    ASSERT_TRUE(healthy(*pa) && healthy(*pb));
    EXPECT_EQ(mgr->URLForRole("inference"), "http://127.0.0.1:" + *pa);
    EXPECT_EQ(mgr->URLForRole("embedding"), "http://127.0.0.1:" + *pb);
    auto starts = recordEvents("start");
    ASSERT_EQ(starts.size(), 4u);
    // Entries 0 and 1 are the original starts, 2 and 3 the resumed ones. The order of the two
    // resumed engines is not assumed, so the --embeddings flag tells which role an entry belongs
    // to.
    for (int i : {2, 3}) {
        auto argv = starts[i]["argv"].get<std::vector<std::string>>();
        auto at = std::find(argv.begin(), argv.end(), "--ctx-size");
        ASSERT_NE(at, argv.end());
        bool emb = std::find(argv.begin(), argv.end(), "--embeddings") != argv.end();
        EXPECT_EQ(*(at + 1), emb ? "2222" : "1111");
    }
    // A second resume starts nothing more.
    mgr->ResumeAll();
    EXPECT_EQ(mgr->RunningInstances().size(), 2u);
}

TEST_F(EngineManager, FullConfinementRequiredRefusesEveryStartWithoutIt) {
    // The cage switched off stands for a kernel without it.
    opts.confine = false;
    opts.requireConfinement = true;
    makeManager();
    EXPECT_FALSE(mgr->EngineConfinement().Full());
    auto r = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "start llama-server: engine confinement is incomplete (none — missing: all "
                                 "(switched off)) and full confinement is required — the engine is not started");
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_TRUE(recordEvents("start").empty());
}

TEST_F(EngineManager, ABuildChangedOnDiskAfterItsRecordIsRefused) {
    makeManager();
    auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_TRUE(port) << port.error().message;
    mgr->StopRole("inference");
    // Same size, other bytes, the modification time put back as it was:
    // the status change time still gives it away.
    const std::string exe = mgr->BinaryPath();
    struct stat before {};
    ASSERT_EQ(::stat(exe.c_str(), &before), 0);
    std::string bytes = *base::ReadFile(exe);
    bytes[bytes.size() / 2] ^= 0x5a;
    ASSERT_TRUE(base::WriteFile(exe, bytes, 0755));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, exe.c_str(), times, 0);
    auto r = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "engine build file changed since install: llama-server");
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_EQ(reports.Get(), std::vector<std::string>{
                                 "llama-server [inference] not started: engine build file changed since install: llama-server"});
}

TEST_F(EngineManager, StrayEngineOfTheBinaryIsKilledOthersAreLeftAlone) {
    makeManager();
    // Same file name and same content as the managed binary, but another path. Only the path can
    // save this engine from the sweep.
    auto other = (root / "elsewhere" / "llama-server").string();
    fs::create_directories(root / "elsewhere");
    fs::copy_file(engine, other);
    auto spawnEngine = [&](const std::string& exe) {
        std::string port = std::to_string(morvalin::testing::UnusedPort());
        std::vector<std::string> args = {exe, "--port", port, "--model", model};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must stay unchanged until the spawn.
        // The list has to end with a null pointer.
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Passing environ on gives these engines the same control and record files. EXPECT is used
        // because the lambda returns a value, which the ASSERT macros don't allow.
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        EXPECT_TRUE(healthy(port));
        return pid;
    };
    pid_t stray = spawnEngine(mgr->BinaryPath());
    pid_t foreign = spawnEngine(other);

    // Starting a role is what triggers the sweep for strays.
    auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_TRUE(port);
    int status = 0;
    // The test is the parent of the stray, so the killed process stays as a zombie until it is
    // reaped here and alive would still say true. Waiting also yields the signal that ended it.
    ASSERT_EQ(::waitpid(stray, &status, 0), stray);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(alive(foreign));
    // With WNOHANG a result of 0 means that the child has not ended. This adds to the check above,
    // which a zombie would pass as well.
    EXPECT_EQ(::waitpid(foreign, &status, WNOHANG), 0);
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, &status, 0);
    ASSERT_TRUE(healthy(*port));
}

namespace {

// Packs the engine and a library into separate subdirectories and returns the bytes of the
// finished file. The tar.gz form also has a symbolic link, so unpacking of links is covered by
// that format alone.
std::string makeArchive(const fs::path& path, bool zip, const std::string& engineBytes) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    archive_write_open_filename(a, path.c_str());
    auto add = [&](const std::string& name, const std::string& data, const char* link) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        if (link) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, link);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            // The size must be set before the header is written, because libarchive accepts only
            // that many bytes of data for the entry. A link has no data.
            archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        }
        // The engine is deliberately packed without execute permission, so the installer has to
        // set it.
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        if (!link) archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    add("build/bin/llama-server", engineBytes, nullptr);
    add("build/lib/libggml.so.1", "library", nullptr);
    if (!zip) add("build/lib/libggml.so", "", "libggml.so.1");
    // Closing writes the end of the archive and flushes it, so it must come before the file is
    // read back.
    archive_write_close(a);
    archive_write_free(a);
    return *base::ReadFile(path.string());
}

}  // namespace

TEST_F(EngineManager, InstallsBuildsFromTarGzAndZipAndRestartsEngines) {
    std::string engineBytes = *base::ReadFile(engine);
    std::string sha = base::Sha256Hex(engineBytes);
    std::string tgz = makeArchive(root / "b.tar.gz", false, engineBytes);
    std::string zip = makeArchive(root / "b.zip", true, engineBytes);
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/b.tar.gz") return HttpReply{200, {}, tgz};
        if (r.target == "/b.zip") return HttpReply{200, {}, zip};
        // The manager's own copy, in the format of the push's URL.
        if (r.target.starts_with("/v1/backend/download?version=v0")) return HttpReply{200, {}, tgz};
        if (r.target.starts_with("/v1/backend/download?")) return HttpReply{200, {}, zip};
        return HttpReply{404, {}, "no"};
    });
    fs::create_directories(root / "data");
    mgr = std::make_unique<backend::Manager>("wk-secret", srv.URL(), (root / "data").string(), opts);
    auto backendDir = fs::path(mgr->BackendDir());
    // The owner is told how the build arrives, that it is installed, and that it is over.
    std::vector<std::tuple<std::string, int64_t, bool>> transfers;
    mgr->SetOnTransfer([&](const std::string& what, int64_t bytes, bool installing) {
        transfers.emplace_back(what, bytes, installing);
    });

    auto r = mgr->Apply({"v1", srv.URL() + "/b.tar.gz", sha});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    ASSERT_GE(transfers.size(), 3u);
    const auto n = transfers.size();
    EXPECT_EQ(transfers[n - 3], std::make_tuple(std::string("the engine build"), static_cast<int64_t>(tgz.size()), false));
    EXPECT_EQ(transfers[n - 2], std::make_tuple(std::string("the engine build"), int64_t{0}, true));
    EXPECT_EQ(transfers[n - 1], std::make_tuple(std::string(), int64_t{0}, false));
    mgr->SetOnTransfer(nullptr);
    EXPECT_EQ(mgr->CurrentHash(), sha);
    EXPECT_EQ(fs::status(mgr->BinaryPath()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::read_symlink(backendDir / "libggml.so"), "libggml.so.1");
    auto req = srv.Requests().at(0);
    EXPECT_EQ(req.headers["authorization"], "Bearer wk-secret");
    // A build of another origin is never fetched unless the owner names it
    // (the manager's own copy is fetched instead), and then it gets no
    // credentials (the push's URL is not covered by its signature).
    TestHttpServer foreign([&](const HttpRequest&) { return HttpReply{200, {}, tgz}; });
    auto fromManager = mgr->Apply({"v0", foreign.URL() + "/b.tar.gz", ""});
    ASSERT_TRUE(fromManager) << fromManager.error().message;
    EXPECT_EQ(foreign.Requests().size(), 0u);
    EXPECT_TRUE(srv.Requests().back().target.starts_with("/v1/backend/download?version=v0"));
    mgr.reset();
    opts.allowedOrigins = {foreign.URL()};
    mgr = std::make_unique<backend::Manager>("wk-secret", srv.URL(), (root / "data").string(), opts);
    ASSERT_EQ(mgr->Apply({"v0", foreign.URL() + "/b.tar.gz", ""}), true);
    ASSERT_EQ(foreign.Requests().size(), 1u);
    EXPECT_EQ(foreign.Requests()[0].headers.count("authorization"), 0u);

    EXPECT_EQ(mgr->InstalledVersion(), "v0");

    // The same hash again: nothing is downloaded, and the build in place goes
    // by the version it was pushed as this time.
    size_t before = srv.Requests().size();
    r = mgr->Apply({"v1", srv.URL() + "/b.tar.gz", sha});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(srv.Requests().size(), before);
    EXPECT_EQ(mgr->InstalledVersion(), "v1");

    // A running engine is stopped for the install and re-created by RestartAll.
    auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, {});
    ASSERT_TRUE(port);
    ASSERT_TRUE(healthy(*port));
    int oldPid = pidOf("inference");
    r = mgr->Apply({"v2", srv.URL() + "/b.zip", ""});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_FALSE(alive(oldPid));
    ASSERT_TRUE(mgr->RestartAll());
    EXPECT_EQ(mgr->URLForRole("inference"), "http://127.0.0.1:" + *port);
    ASSERT_TRUE(healthy(*port));

    // A failing primary URL falls back to the manager's copy; the .zip name still decides the format.
    r = mgr->Apply({"v3", srv.URL() + "/gone.zip", ""});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(srv.Requests().back().target, "/v1/backend/download?version=v3&os=linux&arch=amd64");
    for (auto& e : fs::directory_iterator(backendDir))
        EXPECT_FALSE(e.path().filename().string().starts_with("backend-archive-")) << e.path();
}

TEST_F(EngineManager, HashMismatchOrBombLeavesTheInstalledBuildWhole) {
    std::string engineBytes = *base::ReadFile(engine);
    std::string tgz = makeArchive(root / "b.tar.gz", false, engineBytes);
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/b.tar.gz") return HttpReply{200, {}, tgz};
        return HttpReply{500, {}, "down"};
    });
    fs::create_directories(root / "data");
    mgr = std::make_unique<backend::Manager>("k", srv.URL(), (root / "data").string(), opts);
    const std::string good = base::Sha256Hex(engineBytes);
    ASSERT_EQ(mgr->Apply({"v1", srv.URL() + "/b.tar.gz", good}), true);
    ASSERT_EQ(mgr->CurrentHash(), good);
    // Has the length of a SHA-256 in hex but belongs to no content used here, so the failure comes
    // from the comparison and not from a malformed value.
    std::string wrong(64, 'a');
    auto r = mgr->Apply({"v2", srv.URL() + "/b.tar.gz", wrong});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SHA256 mismatch: expected " + wrong + ", got " + base::Sha256Hex(engineBytes));
    // The unverified build never replaced the verified one, and nothing of
    // it is left beside the backend directory.
    EXPECT_EQ(base::Sha256Hex(*base::ReadFile(mgr->BinaryPath())), good);
    EXPECT_EQ(mgr->CurrentHash(), good);
    // Looks in both places where an install could leave something: beside the backend directory,
    // where a half-unpacked build would show, and inside it, where downloaded archives have the
    // prefix backend-archive-.
    auto leftovers = [&] {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(root / "data")) out.push_back(e.path().filename().string());
        for (auto& e : fs::directory_iterator(mgr->BackendDir()))
            if (e.path().filename().string().starts_with("backend-archive-")) out.push_back(e.path().string());
        return out;
    };
    EXPECT_EQ(leftovers(), std::vector<std::string>{"backend"});

    // An archive that unpacks past the size limit is refused the same way.
    auto small = opts;
    // Half the engine's size, so the engine entry alone exceeds the limit whatever else is in the
    // archive.
    small.extractMaxBytes = engineBytes.size() / 2;
    // The new manager takes over the same data directory, so the verified build from above is the
    // one that has to survive.
    mgr = std::make_unique<backend::Manager>("k", srv.URL(), (root / "data").string(), small);
    r = mgr->Apply({"v2", srv.URL() + "/b.tar.gz", ""});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("archive unpacks to more than"), std::string::npos) << r.error().message;
    EXPECT_EQ(base::Sha256Hex(*base::ReadFile(mgr->BinaryPath())), good);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"backend"});
    // The hash must differ from the installed build's. With an equal one, Apply would report
    // success without downloading, and the failing URLs would not be tried.
    wrong = std::string(64, 'b');

    // Both downloads failing.
    r = mgr->Apply({"v1", srv.URL() + "/missing.tar.gz", wrong});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "both primary and fallback download failed: download returned status 500");
    for (auto& e : fs::directory_iterator(mgr->BackendDir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("backend-archive-")) << e.path();
}

TEST_F(EngineManager, SidecarsAreFetchedWhenEmptyAndNeverFailTheStart) {
    setControl({{"extra_flags", {"--lora", "--control-vector"}}, {"check_files", false}});
    TestHttpServer srv([](const HttpRequest& r) {
        if (r.target == "/lora.bin") return HttpReply{200, {}, "lora weights"};
        return HttpReply{404, {}, "no"};
    });
    makeManager();
    auto dir = fs::path(model).parent_path();
    ASSERT_TRUE(base::WriteFile((dir / "lora.bin").string(), "", 0644));  // empty: fetched again
    backend::LlamaParams p;
    // Three cases in one start: a sidecar that downloads, one whose server answers 404, and one
    // without a URL. The last two must not stop the engine from starting.
    p.Sidecars = {{"lora.bin", srv.URL() + "/lora.bin", "--lora"},
                  {"cv.bin", srv.URL() + "/missing", "--control-vector"},
                  {"absent.bin", "", ""}};
    auto port = mgr->StartRole("inference", std::to_string(morvalin::testing::UnusedPort()), model, p);
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_EQ(*base::ReadFile((dir / "lora.bin").string()), "lora weights");
    EXPECT_FALSE(fs::exists(dir / "cv.bin"));
    // The temporary name is checked as well, so that a failed download leaves no partial file that
    // could be taken for a sidecar.
    EXPECT_FALSE(fs::exists(dir / "cv.bin.tmp"));
    // The sidecar server is not the manager's own origin, so the request must not carry the
    // worker's credentials.
    EXPECT_EQ(srv.Requests().at(0).headers.count("authorization"), 0u);
    ASSERT_TRUE(healthy(*port));
}

TEST_F(EngineManager, HeldStartsAreRecordedAndEachStartsOnceWhenTheLastHoldEnds) {
    makeManager();
    backend::LlamaParams older, newer;
    older.ContextSize = 1111;
    newer.ContextSize = 3333;
    const std::string port = std::to_string(morvalin::testing::UnusedPort());
    auto p = mgr->StartRole("inference", port, model, older);
    ASSERT_TRUE(p);
    ASSERT_TRUE(healthy(*p));
    int first = pidOf("inference");

    // Two independent holds are now in force, this one and the "paused" reason that PauseAll adds.
    // Engines may start only when the last of them has gone.
    mgr->SetHold("gpu_busy", true);
    mgr->PauseAll();
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_EQ(mgr->HoldReasons(), (std::vector<std::string>{"gpu_busy", "paused"}));
    // Nobody starts an engine while held: a sync's start is only recorded,
    // the newest request per role winning.
    auto held = mgr->StartRole("inference", port, model, newer);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().message.find("start deferred"), std::string::npos) << held.error().message;
    auto heldB = mgr->StartRole("embedding", std::to_string(morvalin::testing::UnusedPort()), model, older);
    ASSERT_FALSE(heldB);
    EXPECT_FALSE(mgr->IsRunning());

    // The owner's resume does not override the contention gate that still holds.
    mgr->ResumeAll();
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_EQ(recordEvents("start").size(), 1u);
    // With the last reason lifted, both recorded roles start: the inference role with its newer
    // parameters and the embedding role for the first time.
    mgr->SetHold("gpu_busy", false);
    ASSERT_TRUE(healthy(port));
    EXPECT_EQ(mgr->RunningInstances().size(), 2u);
    // The engine came back on its own port, after the old process had gone.
    EXPECT_EQ(mgr->URLForRole("inference"), "http://127.0.0.1:" + port);
    EXPECT_FALSE(alive(first));
    auto starts = recordEvents("start");
    // One start from before the hold and one for each of the two roles after it.
    ASSERT_EQ(starts.size(), 3u);
    int inference = 0;
    for (auto& st : starts) {
        auto argv = st["argv"].get<std::vector<std::string>>();
        auto at = std::find(argv.begin(), argv.end(), "--port");
        // The roles are told apart by port, as the order in which the two held starts are carried
        // out is not assumed.
        if (at == argv.end() || *(at + 1) != port) continue;
        ++inference;
        auto ctx = std::find(argv.begin(), argv.end(), "--ctx-size");
        // The second start on this port is the one after the hold. A context size of 1111 here
        // would mean that the older request had won.
        if (inference == 2) {
            EXPECT_EQ(*(ctx + 1), "3333");
        }
    }
    EXPECT_EQ(inference, 2);
    // Lifting a hold that is not there starts nothing more.
    mgr->SetHold("gpu_busy", false);
    EXPECT_EQ(recordEvents("start").size(), 3u);
}

TEST_F(EngineManager, CrashRestartYieldsToAStartMadeMeanwhile) {
    // The watcher's restart waits for the test at the moment it would start;
    // meanwhile another owner (the reconciler, a sync) starts the role. The
    // watcher must then drop its restart: no second start, no stop of the
    // fresh engine.
    std::mutex mu;
    std::condition_variable cv;
    bool atRestart = false, release = false;
    // Makes the race repeatable by parking the watcher in the hook. Waiting on the condition
    // variable gives up the mutex, so the test can take it, and the release flag covers a
    // notification that comes before the wait begins.
    opts.beforeCrashRestart = [&](const std::string&) {
        std::unique_lock lk(mu);
        atRestart = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    auto logs = std::make_shared<morvalin::testing::CapturedLog>();
    log::SetOutputs({logs});
    makeManager();
    const std::string port = std::to_string(morvalin::testing::UnusedPort());
    ASSERT_TRUE(mgr->StartRole("inference", port, model, {}));
    ASSERT_TRUE(healthy(port));
    ::kill(pidOf("inference"), SIGKILL);
    {
        std::unique_lock lk(mu);
        // From here on the watcher has served its restart delay and stands right before the start,
        // which is the narrowest point for another start to overtake it.
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return atRestart; }));
    }
    EXPECT_TRUE(mgr->RestartPending("inference"));
    auto fresh = mgr->StartRole("inference", port, model, {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, port);
    // The start made here takes over the pending restart, even though the watcher is still parked
    // in the hook.
    EXPECT_FALSE(mgr->RestartPending("inference"));
    int freshPID = pidOf("inference");
    {
        std::lock_guard lk(mu);
        // The flag is set under the mutex so that the watcher can't check it, miss the change and
        // then sleep through the notification.
        release = true;
    }
    cv.notify_all();
    // Dropping a restart has no effect that could be seen from outside, so the log line is the
    // sign that the watcher has made its decision. The checks below would be too early without it.
    ASSERT_TRUE(eventually(
        [&] { return logs->Find("llama-server restart superseded — role was started or stopped meanwhile").has_value(); }));
    log::SetOutputs({});
    ASSERT_TRUE(healthy(port));
    EXPECT_EQ(recordEvents("start").size(), 2u);
    // The first engine died by SIGKILL, which it can't record. A recorded signal could therefore
    // only mean that the fresh engine was told to stop.
    EXPECT_TRUE(recordEvents("signal").empty());
    EXPECT_EQ(pidOf("inference"), freshPID);
    EXPECT_TRUE(alive(freshPID));
}

TEST_F(EngineManager, AnEngineThatKeepsExitingAtStartIsGivenUpWithItsErrorLine) {
    setControl({{"exit_status", 1},
                {"stderr_lines", {"loading model", "error: unknown value for --flash-attn: '--batch-size'"}}});
    opts.maxFailedStarts = 3;
    makeManager();
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> gaveUp;
    mgr->SetOnRoleGaveUp([&](const std::string& role, const std::string& line) {
        std::lock_guard lk(mu);
        gaveUp.emplace_back(role, line);
    });
    backend::LlamaParams params;
    params.FlashAttention = true;
    const std::string port = std::to_string(morvalin::testing::UnusedPort());
    // The start succeeds although the engine is about to exit: success means that the process was
    // launched, not that it serves.
    ASSERT_TRUE(mgr->StartRole("inference", port, model, params));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !gaveUp.empty();
    }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(gaveUp[0].first, "inference");
        EXPECT_EQ(gaveUp[0].second, "error: unknown value for --flash-attn: '--batch-size'");
    }
    // Three failed starts: the first and two restarts, then no more.
    std::this_thread::sleep_for(opts.restartMax * 2);
    EXPECT_EQ(recordEvents("start").size(), 3u);
    EXPECT_FALSE(mgr->IsRunning());
    // The role stays marked after the manager has given up, although no restart is scheduled. The
    // mark goes when the failed starts are cleared.
    EXPECT_TRUE(mgr->RestartPending("inference"));
    auto rep = reports.Get();
    ASSERT_FALSE(rep.empty());
    // The crash reports of the single attempts may come before it, so only the last message is
    // compared.
    EXPECT_EQ(rep.back(),
              "llama-server [inference] failed to start 3 times in a row — giving up until the next sync or engine "
              "update: error: unknown value for --flash-attn: '--batch-size'");

    // The same command line is refused; another one, or a fresh try after a
    // sync, is allowed.
    auto again = mgr->StartRole("inference", port, model, params);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("keeps failing at start"), std::string::npos);
    // The cause is removed before the block is lifted, so the next start meets an engine that
    // stays up.
    setControl(nlohmann::json::object());
    mgr->ClearFailedStarts();
    EXPECT_FALSE(mgr->RestartPending("inference"));
    ASSERT_TRUE(mgr->StartRole("inference", port, model, params));
    ASSERT_TRUE(healthy(port));
}

TEST(EngineLog, ErrorLineIsTheEnginesOwnLastErrorElseTheLastLine) {
    // An error line wins over later text: in the first case the usage line comes last but "error:
    // bad flag" is returned, and "failed to load" in the second case counts as an error too. The
    // third has no error, so the last line is taken with its trailing blanks removed, and an empty
    // tail gives an empty line.
    struct Case {
        std::string tail, want;
    } cases[] = {
        {"load\nerror: bad flag\nusage: ...", "error: bad flag"},
        {"llama_model_load: failed to load model\nmain: exiting", "llama_model_load: failed to load model"},
        {"one\ntwo  ", "two"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(backend::EngineErrorLine(c.tail), c.want) << c.tail;
}
