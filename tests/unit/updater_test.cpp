// The self-updater against a loopback download server, on a copy of an
// executable in a temporary directory; the rollback monitor with a short
// time limit; the built-in rollback in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "updater/updater.h"

namespace morvalin::updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TempDir;
using testing::TestHttpServer;

// The magic byte sits in its own literal because a hex escape takes every hex digit that follows
// it: written as one literal, the E of ELF would be read as part of the escape.
const std::string kOld = std::string("\x7f") + "ELF old build";
const std::string kNew = std::string("\x7f") + "ELF new build with more bytes";

// A file that can't be opened reads as an empty string, so a lost executable shows up as a failed
// comparison with kOld or kNew, not as an error here. The extra parentheses keep the line from
// being parsed as a function declaration.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ASSERT only leaves put itself, so after a failed write the calling test runs on, already
// marked as failed. Mode 0755 matters: some of these files are scripts that get executed.
void put(const std::string& path, const std::string& data) { ASSERT_TRUE(base::WriteFile(path, data, 0755)); }

std::string sha(const std::string& data) { return base::Sha256Hex(data); }

// Names in dir that a download left behind.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("morvalin-update-")) out.push_back(e.path().string());
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log outputs are global to the process, so the capture goes in before anything under
        // test can log, and TearDown takes it out again. Debug level lets every message reach the
        // capture.
        logs = std::make_shared<testing::CapturedLog>();
        log::SetOutputs({logs});
        log::SetGlobalLevel(log::Level::Debug);
        exe = dir / "morvalin-client";
        put(exe, kOld);
        // The system's view of "the running executable" is a link to the copy.
        ASSERT_EQ(::symlink(exe.c_str(), (dir / "self").c_str()), 0);
    }
    void TearDown() override {
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Info);
    }

    // Serve answers path (query included) with the given reply; others 404.
    void Serve(const std::string& target, HttpReply r) {
        // The server calls handle while the test body may still be changing routes, so both sides
        // take mu. Serving the same target again replaces the earlier reply, which several tests
        // use to change the answer halfway.
        std::lock_guard lk(mu);
        routes[target] = std::move(r);
    }
    HttpReply handle(const HttpRequest& req) {
        std::lock_guard lk(mu);
        // The lookup compares the whole target, query included. A download that asks for another
        // version than the route names therefore gets the 404, which the updater reports as
        // "download returned status 404".
        auto it = routes.find(req.target);
        if (it == routes.end()) return HttpReply{404, {}, "not found", ""};
        return it->second;
    }

    // The default 1.0.0 is below the 2.0.0 that Update offers, so the version check lets the
    // update through unless a test passes another version. Each call builds a new Updater; a test
    // about repeated updates must keep one object.
    Updater Make(std::string version = "1.0.0") {
        Options o;
        o.selfExe = dir / "self";
        o.version = std::move(version);
        return Updater("wk-secret", srv.URL(), o);
    }

    // With both URLs left empty, the only source is the path the updater derives from the
    // manager's URL and the version, here /download/linux/amd64?version=2.0.0.
    protocol::BinaryUpdate Update(std::string sha256, std::string url = "", std::string fallback = "") {
        protocol::BinaryUpdate u;
        u.Type = "binary_update";
        u.Version = "2.0.0";
        u.DownloadURL = std::move(url);
        u.FallbackURL = std::move(fallback);
        u.SHA256 = std::move(sha256);
        return u;
    }

    TempDir dir;
    std::string exe;
    std::shared_ptr<testing::CapturedLog> logs;
    std::mutex mu;
    std::map<std::string, HttpReply> routes;
    // Declared last on purpose: members are destroyed in reverse order, so the server goes before
    // routes and mu, which its handler uses.
    TestHttpServer srv{[this](const HttpRequest& r) { return handle(r); }};
};

TEST_F(UpdaterTest, SameVersionDownloadsNothing) {
    auto r = Make("2.0.0").Apply(Update(sha(kNew)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The result has three outcomes: an error, false for "nothing was installed", and true for
    // "the executable was replaced, restart". Here the version offered equals the running one, so
    // it is false.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_TRUE(logs->Find("binary already at target version, skipping update"));
    EXPECT_EQ(slurp(exe), kOld);
}

TEST_F(UpdaterTest, APackagedInstallNeverReplacesItself) {
    // The package manager owns the executable: a fake dpkg that says so.
    TempDir bin;
    // Answers "dpkg -S path" with a line naming the package as the owner of that path. For other
    // arguments the test fails, nothing is printed and the exit status is not zero.
    put(bin / "dpkg", "#!/bin/sh\n[ \"$1\" = -S ] && echo \"morvalin-client: $2\"\n");
    // Copied into a string before setenv changes the variable, since the pointer from getenv need
    // not stay valid after that. The fake directory goes in front of the old value, so it is found
    // before a real dpkg.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    // This route would let the download succeed, so the empty request list below shows that the
    // refusal comes before any request.
    Serve("/download/linux/amd64?version=2.0.0", HttpReply{200, {}, kNew, ""});
    // One Updater serves all three calls: 2.0.0 is refused with an error, 2.0.0 again gives a
    // quiet false, and 2.1.0 is an error again because that version has not been refused yet.
    auto u = Make();
    auto first = u.Apply(Update(sha(kNew)));
    auto again = u.Apply(Update(sha(kNew)));
    auto next = Update(sha(kNew));
    next.Version = "2.1.0";
    auto newer = u.Apply(next);
    ::setenv("PATH", oldPath.c_str(), 1);

    // Refused once per version, for the manager to hear; quiet after that.
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().message.find("installed by the package manager; updates come with the package"),
              std::string::npos) << first.error().message;
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    ASSERT_FALSE(newer.has_value());
    EXPECT_TRUE(srv.Requests().empty()) << "nothing is downloaded";
    EXPECT_EQ(slurp(exe), kOld);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // The log line appears once for all three calls, even though two of them return an error.
    EXPECT_EQ(logs->With("updates come with the package — this install never replaces itself").size(), 1u);
}

// Missing parts count as zero, so v1.0 equals v1.0.0; a leading v is optional, and an -rc1 suffix
// does not stop the comparison. Text without a number, an empty part, an empty string or a number
// too large to hold gives no result instead of a guess.
TEST(CompareVersions, NumbersPartByPart) {
    struct Case {
        const char *a, *b;
        std::optional<int> want;
    } cases[] = {
        {"v0.0.1", "v0.0.94", -1},
        {"v0.0.94", "v0.0.94", 0},
        {"v0.0.100", "v0.0.94", 1},  // as numbers, not as text
        {"v0.10.0", "v0.9.99", 1},
        {"0.0.94", "v0.0.94", 0},
        {"v1.0", "v1.0.0", 0},
        {"v1.0.1", "v1.0", 1},
        {"v0.0.95-rc1", "v0.0.94", 1},
        {"v2", "v10", -1},
        {"nightly", "v0.0.94", std::nullopt},
        {"v0..1", "v0.0.1", std::nullopt},
        {"", "v1", std::nullopt},
        {"v99999999999999999999999", "v1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = CompareVersions(c.a, c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing: a
        // result of 6 becomes 1 - 0 = 1, and -93 becomes 0 - 1 = -1.
        if (got) *got = (*got > 0) - (*got < 0);
        EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    }
}

TEST_F(UpdaterTest, AnOlderVersionIsRefusedBeforeAnyDownload) {
    Serve("/download/linux/amd64?version=2.0.0", HttpReply{200, {}, kNew, ""});
    // The last parts decide: 0 is less than 10, so 2.0.0 is older than v2.0.10. The route above
    // could serve the file, which makes the empty request list meaningful.
    auto r = Make("v2.0.10").Apply(Update(sha(kNew)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "client update refused: 2.0.0 is older than the running v2.0.10");
    EXPECT_TRUE(logs->Find("client update refused: 2.0.0 is older than the running v2.0.10"));
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_EQ(slurp(exe), kOld);
}

TEST_F(UpdaterTest, DerivedManagerPathSwapsInTheNewExecutable) {
    Serve("/download/linux/amd64?version=2.0.0", HttpReply{200, {}, kNew, ""});
    // A backup left by an earlier update must not block the swap. It is overwritten, so .bak
    // always holds the build that ran just before, which is what a rollback has to restore.
    put(exe + ".bak", "an older backup");

    auto r = Make().Apply(Update(sha(kNew)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The worker key goes along as a bearer token when the manager itself is asked. Header names
    // are looked up in lower case.
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer wk-secret");
    // The updater was given the link "self", yet the new bytes and the backup are found at the
    // link's target: the path is resolved before the swap.
    EXPECT_EQ(slurp(exe), kNew);
    EXPECT_EQ(slurp(exe + ".bak"), kOld);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the new file must have
    // exactly 0755 and none of those.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(logs->Find("SHA256 verified"));
    auto done = logs->Find("binary updated successfully — restart required");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->fields["version"], "2.0.0");
}

TEST_F(UpdaterTest, SourcesAreTriedInOrder) {
    // Upstream fails, the fallback serves: the derived path is never asked.
    Serve("/upstream", HttpReply{500, {}, "boom", ""});
    Serve("/fallback", HttpReply{200, {}, kNew, ""});
    auto r = Make().Apply(Update(sha(kNew), srv.URL() + "/upstream", srv.URL() + "/fallback"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);
    auto reqs = srv.Requests();
    // A request to the derived path would be a third entry here, so the count also proves that the
    // search stops at the first source that delivers.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/upstream");
    EXPECT_EQ(reqs[1].target, "/fallback");
    auto warn = logs->Find("upstream download failed, trying manager fallback");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->fields["error"], "download returned status 500");
    EXPECT_EQ(slurp(exe), kNew);
}

TEST_F(UpdaterTest, OtherOriginsAreNeverAskedUnlessNamed) {
    // The download URLs are not signed: another host's are refused and the
    // manager's own path serves the update.
    TestHttpServer other([](const HttpRequest&) { return HttpReply{200, {}, "elsewhere", ""}; });
    Serve("/download/linux/amd64?version=2.0.0", HttpReply{200, {}, kNew, ""});
    auto r = Make().Apply(Update(sha(kNew), other.URL() + "/upstream", other.URL() + "/fallback"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_TRUE(other.Requests().empty());
    auto refused = logs->Find("upstream download failed, trying manager fallback");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->fields["error"],
              "client update download refused: " + other.URL() + "/upstream is not the manager's origin");
    // An origin the owner names is asked, without the worker key.
    put(exe, kOld);
    // The second half names the other server as an allowed origin. The derived path is switched to
    // 404 first, so that no later source can rescue the update and hide what the named origin
    // answered.
    Options o;
    o.selfExe = dir / "self";
    o.version = "1.0.0";
    o.allowedOrigins = {other.URL()};
    Serve("/download/linux/amd64?version=2.0.0", HttpReply{404, {}, "", ""});
    auto named = Updater("wk-secret", srv.URL(), o).Apply(Update(sha(kNew), other.URL() + "/upstream"));
    ASSERT_FALSE(named.has_value());  // it served other bytes than the signed ones
    ASSERT_EQ(other.Requests().size(), 1u);
    // The key belongs to the manager alone; being on the allowed list does not make an origin
    // receive it.
    EXPECT_EQ(other.Requests()[0].headers.count("authorization"), 0u);
}

TEST_F(UpdaterTest, AllSourcesFailing) {
    // No routes are set, so upstream, fallback and derived path each answer 404, which makes three
    // requests. The error returned is that of the last source; the earlier ones only show in the
    // log. The executable is untouched and no .bak appears, because the swap starts only after a
    // complete download.
    auto r = Make().Apply(Update(sha(kNew), srv.URL() + "/upstream", srv.URL() + "/fallback"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "binary download failed: download returned status 404");
    EXPECT_EQ(srv.Requests().size(), 3u);
    EXPECT_TRUE(logs->Find("fallback URL download failed, trying derived manager URL"));
    EXPECT_EQ(slurp(exe), kOld);
    EXPECT_FALSE(base::Exists(exe + ".bak"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(UpdaterLimit, ADownloadIsCutAtItsTimeLimit) {
    TempDir dir;
    put(dir / "prog", kOld);
    ASSERT_EQ(::symlink((dir / "prog").c_str(), (dir / "self").c_str()), 0);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The handler holds its reply until the test sets release, so the request can end only through
    // the time limit. The mutex, condition and flag are declared before the server because the
    // handler uses them by reference and they must outlive it.
    TestHttpServer srv([&](const HttpRequest&) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return HttpReply{200, {}, kNew, ""};
    });
    Options o;
    o.selfExe = dir / "self";
    o.version = "1.0.0";
    o.downloadLimit = 50ms;
    protocol::BinaryUpdate u;
    u.Version = "2.0.0";
    u.SHA256 = sha(kNew);
    auto r = Updater("wk", srv.URL(), o).Apply(u);
    {
        // The handler is let go before the first ASSERT below. A failed ASSERT returns at once,
        // and the server would then be destroyed with its handler still waiting.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "binary download failed: download request failed: request timed out");
    EXPECT_EQ(slurp(dir / "prog"), kOld);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(UpdaterTest, RefusedDownloadsAreDeletedAndTheExecutableIsKept) {
    // The length 4 is needed because the literal contains a zero byte, at which the string would
    // otherwise end. These four bytes are the 4d 5a 90 00 that the expected message prints as the
    // magic.
    const std::string mz = std::string("MZ\x90\x00", 4) + " a windows program";
    // Apart from the mismatch and the empty hash, each body comes with its correct hash, so it
    // passes that check and fails at the one under test. The short body has two bytes, fewer than
    // the four of the magic number.
    struct Case {
        std::string name, body, sha256, error;
    } cases[] = {
        {"sha mismatch", kNew, sha(kOld),
         "SHA256 mismatch: expected " + sha(kOld) + ", got " + sha(kNew)},
        {"windows format", mz, sha(mz),
         "downloaded binary format mismatch for linux: got magic 0x4d5a9000 — refusing to replace running executable"},
        {"too short", "\x7f" "E", sha("\x7f" "E"), "read magic bytes: unexpected EOF"},
        {"no hash", kNew, "", "binary update has no sha256 — refusing to install an unverified executable"},
    };
    // The existing backup must survive each refusal: it may be replaced only when a verified file
    // is ready to go in.
    put(exe + ".bak", "an older backup");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Serve("/download/linux/amd64?version=2.0.0", HttpReply{200, {}, c.body, ""});
        auto r = Make().Apply(Update(c.sha256));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(slurp(exe), kOld);
        EXPECT_EQ(slurp(exe + ".bak"), "an older backup");
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST_F(UpdaterTest, UnknownExecutablePath) {
    // Without the link the path of the running executable can't be found. Only the start of the
    // message is compared, as the rest carries the system's own error text. The updater stops here
    // before it asks any source.
    ASSERT_EQ(::unlink((dir / "self").c_str()), 0);
    auto r = Make().Apply(Update(sha(kNew)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("failed to determine executable path: ")) << r.error().message;
    EXPECT_TRUE(srv.Requests().empty());
}

TEST(SelfReplace, FailedSecondRenamePutsTheOldExecutableBack) {
    TempDir dir;
    std::string exe = dir / "prog";
    put(exe, kOld);
    // The first rename moves prog to prog.bak and succeeds; the second fails because the download
    // does not exist. The first must then be undone, or no executable would be left at the path.
    // That is why .bak is gone afterwards.
    auto st = selfReplace(exe, dir / "missing-download");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "rename new binary into place: no such file or directory");
    EXPECT_EQ(slurp(exe), kOld);
    EXPECT_FALSE(base::Exists(exe + ".bak"));
}

// ---- the rollback monitor --------------------------------------------------------

class RollbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = std::make_shared<testing::CapturedLog>();
        log::SetOutputs({logs});
        log::SetGlobalLevel(log::Level::Debug);
        exe = dir / "morvalin-client";
        // The state after an update and restart: the new build is in place. Tests that want a
        // pending update add the .bak themselves, since its presence is what makes the monitor
        // start.
        put(exe, kNew);
    }
    void TearDown() override {
        // Ends a watch that still depends on ctx. Until SetUpCtx is called, cancel is an empty
        // function, so this call is harmless in the other tests.
        cancel();
        log::SetOutputs({});
        log::SetGlobalLevel(log::Level::Info);
    }
    RollbackConfig Config(std::chrono::nanoseconds timeout) {
        RollbackConfig c;
        c.ExecPath = exe;
        c.Connected = &connected;
        c.Timeout = timeout;
        // Stands in for the built-in rollback, which would replace the test process. It records
        // the paths and fails, so the tests can also see how a failed rollback is reported.
        c.Rollback = [this](const std::string& e, const std::string& b) -> base::Status {
            std::lock_guard lk(mu);
            calls.emplace_back(e, b);
            return base::Fail("restore .bak: permission denied");
        };
        return c;
    }

    TempDir dir;
    std::string exe;
    std::shared_ptr<testing::CapturedLog> logs;
    connection::OneShot connected;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel = [] {};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;
    void SetUpCtx() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }
};

TEST_F(RollbackTest, WithoutBackupNothingIsWatched) {
    // With a limit of 1 ms, a watch started by mistake would soon run the rollback.
    auto watch = ScheduleRollback(ctx, Config(1ms));
    EXPECT_FALSE(watch.Active());
    EXPECT_FALSE(logs->Find("rollback timer started — waiting for new binary to reconnect to manager"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(RollbackTest, FirstConnectionCommitsTheUpdate) {
    put(exe + ".bak", kOld);
    connected.Fire();
    // The limit of one hour means that Wait can only return in reasonable time because the
    // connection committed the update, not because the time ran out.
    auto watch = ScheduleRollback(ctx, Config(1h));
    ASSERT_TRUE(watch.Active());
    watch.Wait();
    EXPECT_FALSE(base::Exists(exe + ".bak"));
    EXPECT_TRUE(logs->Find("binary update committed — .bak removed"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(slurp(exe), kNew);
}

// The watch looks at the connection on the timer's tick: a connection made
// after the start commits the update too, long before the time limit.
TEST_F(RollbackTest, LaterConnectionCommitsTheUpdate) {
    put(exe + ".bak", kOld);
    auto watch = ScheduleRollback(ctx, Config(1h));
    ASSERT_TRUE(watch.Active());
    connected.Fire();
    watch.Wait();
    EXPECT_FALSE(base::Exists(exe + ".bak"));
    EXPECT_TRUE(logs->Find("binary update committed — .bak removed"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(RollbackTest, NoConnectionInTimeRunsTheRollback) {
    put(exe + ".bak", kOld);
    auto watch = ScheduleRollback(ctx, Config(20ms));
    watch.Wait();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, exe);
    EXPECT_EQ(calls[0].second, exe + ".bak");
    auto e = logs->Find("binary update did not reconnect — rolling back to previous version");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fields["bak"], exe + ".bak");
    auto failed = logs->Find("rollback failed — manual recovery required");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fields["error"], "restore .bak: permission denied");
}

TEST_F(RollbackTest, ShutdownLeavesTheBackup) {
    SetUpCtx();
    put(exe + ".bak", kOld);
    auto watch = ScheduleRollback(ctx, Config(1h));
    cancel();
    // Cancelling ends the watch with neither commit nor rollback. The .bak stays, so the next
    // start can still watch the update and decide.
    watch.Wait();
    EXPECT_TRUE(base::Exists(exe + ".bak"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logs->Find("rollback monitor: shutdown signal received, leaving .bak in place"));
}

// The built-in rollback replaces this child process by the restored program,
// a script that prints the arguments and environment it was started with.
int rollbackChild(const std::string& dirPath) {
    std::string exe = dirPath + "/morvalin-client";
    std::string cmdline = dirPath + "/cmdline";
    // On success this call does not return, because the process has become the restored program.
    // The printed line and exit status 3 appear only on failure, and differ from the script's
    // output and its status 7.
    auto st = rollbackToBackup(exe, exe + ".bak", cmdline);
    std::printf("rollback returned: %s\n", st ? "ok" : st.error().message.c_str());
    return 3;
}
// The variable exists for its initializer, which registers the child function before main runs.
// The name must match the one passed to RunChild.
const bool gRollbackChild = testing::RegisterChild("updater-rollback", rollbackChild);

TEST(BuiltInRollback, RestoresTheBackupAndExecutesItWithTheSameArgumentsAndEnvironment) {
    TempDir dir;
    std::string exe = dir / "morvalin-client";
    put(exe, kNew);
    put(exe + ".bak", "#!/bin/sh\necho \"restored args: $* env: $MORVALIN_TEST_CHILD\"\nexit 7\n");
    using namespace std::string_literals;
    // Arguments are separated by zero bytes, as in /proc/self/cmdline. The s suffix keeps them; a
    // plain literal would be cut at the first. The script's $* leaves out the program name, so the
    // output starts with --data-dir.
    put(dir / "cmdline", "morvalin-client\0--data-dir\0/some dir\0"s);

    auto [status, out] = testing::RunChild("updater-rollback", dir.path());
    EXPECT_EQ(status, 7) << out;
    EXPECT_EQ(out, "restored args: --data-dir /some dir env: updater-rollback\n");
    EXPECT_FALSE(base::Exists(exe + ".bak"));
    EXPECT_TRUE(slurp(exe).starts_with("#!/bin/sh"));
}

TEST(BuiltInRollback, MissingBackupFailsWithoutTouchingTheExecutable) {
    TempDir dir;
    std::string exe = dir / "morvalin-client";
    put(exe, kNew);
    // Can run inside the test process: the rename of the missing .bak fails first, so the
    // executable is neither overwritten nor started.
    auto st = rollbackToBackup(exe, exe + ".bak");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "restore .bak: no such file or directory");
    EXPECT_EQ(slurp(exe), kNew);
}

}  // namespace
}  // namespace morvalin::updater
