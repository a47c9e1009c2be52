// Model downloads against loopback HTTP servers: resuming a partial file with
// a byte range, restarting on a full answer, falling back from a broken
// direct URL to the manager, refusing names that are not plain, keeping the
// bearer token to the manager's origin, and the retry's pauses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "worker/worker.h"

namespace morvalin::worker {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TempDir;
using testing::TestHttpServer;

using testing::CapturedLog;

std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// serveRanged answers a GET with the whole body (200) or, for "Range:
// bytes=N-", with the rest from N (206).
HttpReply serveRanged(const HttpRequest& r, const std::string& body) {
    HttpReply rep;
    auto it = r.headers.find("range");
    if (it == r.headers.end()) {
        rep.body = body;
        return rep;
    }
    size_t from = std::stoul(it->second.substr(6));
    rep.status = 206;
    rep.body = body.substr(from);
    rep.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size())});
    return rep;
}

// RecordingTransfers keeps every progress report of a download.
struct RecordingTransfers : state::TransferTracker {
    std::mutex mu;
    std::vector<std::pair<std::string, int64_t>> calls;
    void SetTransfer(std::string what, int64_t bytes, bool) override {
        std::lock_guard lk(mu);
        calls.emplace_back(std::move(what), bytes);
    }
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_shared<CapturedLog>();
        log::SetOutputs({capture});
    }
    void TearDown() override { log::SetOutputs({}); }

    std::unique_ptr<Worker> MakeWorker(const std::string& managerURL, Options o = {}) {
        Deps d;
        d.transfers = &transfers;
        d.modelsDir = dir.path();
        d.managerHTTPURL = managerURL;
        d.workerKey = "wk-secret";
        return std::make_unique<Worker>(d, o);
    }

    TempDir dir;
    RecordingTransfers transfers;
    std::shared_ptr<CapturedLog> capture;
    base::Context bg = base::Context::Background();
};

TEST_F(DownloadTest, PartialFileResumesWithRangeAndBearer) {
    const std::string body = content(5000);
    TestHttpServer mgr([&](const HttpRequest& r) { return serveRanged(r, body); });
    ASSERT_TRUE(base::WriteFile(dir / "m.gguf.tmp", body.substr(0, 1000), 0644));
    auto w = MakeWorker(mgr.URL() + "/");

    auto path = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, dir / "m.gguf");
    EXPECT_EQ(*base::ReadFile(*path), body);
    EXPECT_FALSE(base::Exists(dir / "m.gguf.tmp"));

    auto reqs = mgr.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/models/download/m.gguf");  // one trailing "/" of the base dropped
    EXPECT_EQ(reqs[0].headers["range"], "bytes=1000-");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer wk-secret");
    ASSERT_EQ(capture->With("resuming model download").size(), 1u);
    EXPECT_EQ(capture->With("resuming model download")[0].fields["offset"], 1000);

    // The owner saw the file grow from the resumed part to its whole size, then the end.
    ASSERT_GE(transfers.calls.size(), 2u);
    EXPECT_EQ(transfers.calls.front().first, "the model m.gguf");
    EXPECT_GT(transfers.calls.front().second, 1000);
    EXPECT_EQ(transfers.calls[transfers.calls.size() - 2], (std::pair<std::string, int64_t>{"the model m.gguf", 5000}));
    EXPECT_EQ(transfers.calls.back(), (std::pair<std::string, int64_t>{"", 0}));
}

TEST_F(DownloadTest, FullAnswerToRangeRestartsFromZero) {
    const std::string body = content(3000);
    TestHttpServer mgr([&](const HttpRequest&) {
        HttpReply r;
        r.body = body;
        return r;
    });
    ASSERT_TRUE(base::WriteFile(dir / "m.gguf.tmp", std::string(1000, 'X'), 0644));
    auto w = MakeWorker(mgr.URL());

    auto path = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*base::ReadFile(*path), body);
    EXPECT_EQ(mgr.Requests().at(0).headers["range"], "bytes=1000-");
}

TEST_F(DownloadTest, BrokenDirectURLLeavesPartialAndManagerResumesIt) {
    const std::string body = content(6000);
    // The direct store promises the whole file and hangs up after 2000 bytes.
    TestHttpServer direct([&](const HttpRequest&) {
        HttpReply r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + body.substr(0, 2000);
        return r;
    });
    TestHttpServer mgr([&](const HttpRequest& r) { return serveRanged(r, body); });
    auto w = MakeWorker(mgr.URL());

    auto path = w->FilesForTest().downloadModel(bg, "m.gguf", direct.URL() + "/files/m.gguf");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*base::ReadFile(*path), body);

    auto d = direct.Requests();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].headers.count("authorization"), 0u);
    EXPECT_EQ(d[0].headers.count("range"), 0u);
    auto m = mgr.Requests();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].headers["range"], "bytes=2000-");
    EXPECT_EQ(m[0].headers["authorization"], "Bearer wk-secret");
    auto warn = capture->With("direct model download failed, falling back to manager");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_TRUE(warn[0].fields["error"].get<std::string>().starts_with("download interrupted: "));
}

TEST_F(DownloadTest, ManagerFailuresAreReturnedAndKeepThePartial) {
    std::atomic<int> mode{0};
    const std::string body = content(4000);
    TestHttpServer mgr([&](const HttpRequest&) {
        HttpReply r;
        if (mode == 0) {
            r.status = 404;
            r.body = "no such model";
        } else {
            r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body.substr(0, 1500);
        }
        return r;
    });
    auto w = MakeWorker(mgr.URL());

    auto r1 = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message, "download failed: HTTP 404");
    EXPECT_FALSE(base::Exists(dir / "m.gguf.tmp"));

    mode = 1;
    auto r2 = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message.starts_with("download interrupted: ")) << r2.error().message;
    EXPECT_EQ(*base::ReadFile(dir / "m.gguf.tmp"), body.substr(0, 1500));
    EXPECT_FALSE(base::Exists(dir / "m.gguf"));

    // Nothing listens on the manager's address any more.
    std::string gone;
    {
        TestHttpServer tmp([](const HttpRequest&) { return HttpReply{}; });
        gone = tmp.URL();
    }
    auto w2 = MakeWorker(gone);
    auto r3 = w2->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().message.starts_with("download request failed: ")) << r3.error().message;
}

TEST_F(DownloadTest, UnsatisfiableRangeStartsTheNextAttemptFromZero) {
    const std::string body = content(800);
    // The partial file is as long as the whole model: the range cannot be served.
    TestHttpServer mgr([&](const HttpRequest& r) {
        HttpReply rep;
        if (r.headers.count("range")) {
            rep.status = 416;
            return rep;
        }
        rep.body = body;
        return rep;
    });
    ASSERT_TRUE(base::WriteFile(dir / "m.gguf.tmp", body, 0644));
    auto w = MakeWorker(mgr.URL());
    auto first = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "download failed: HTTP 416");
    EXPECT_FALSE(base::Exists(dir / "m.gguf.tmp"));
    auto second = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*base::ReadFile(*second), body);
    auto reqs = mgr.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers["range"], "bytes=800-");
    EXPECT_EQ(reqs[1].headers.count("range"), 0u);
}

// The download hashes the file as it arrives (a resumed one from its first
// byte), so the check that follows finds the hash without reading the file
// again: it is in the manifest once the file is there. An interrupted
// attempt leaves no hash behind, and the attempt that goes on from its part
// hashes the whole file.
TEST_F(DownloadTest, HashOnTheWayIsTheWholeFilesForEveryWayItArrives) {
    const std::string body = content((2 << 20) + 4321);
    const std::string sha = base::Sha256Hex(body);
    struct Case {
        const char* name;
        size_t onDisk;    // the part already in m.gguf.tmp
        size_t cutAfter;  // the first answer hangs up after this many bytes (0: it does not)
    };
    for (const Case& c : {Case{"whole", 0, 0}, Case{"resumed", 1500000, 0}, Case{"interrupted", 0, 700000},
                          Case{"resumed and interrupted", 1000, 1 << 20}}) {
        SCOPED_TRACE(c.name);
        TempDir models;
        std::atomic<int> answers{0};
        TestHttpServer mgr([&](const HttpRequest& r) {
            HttpReply rep = serveRanged(r, body);
            if (answers++ == 0 && c.cutAfter > 0) {
                const std::string head = rep.status == 206 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                                                 std::to_string(c.onDisk) + "-" +
                                                                 std::to_string(body.size() - 1) + "/" +
                                                                 std::to_string(body.size()) + "\r\n"
                                                           : "HTTP/1.1 200 OK\r\n";
                rep.raw = head + "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" +
                          rep.body.substr(0, c.cutAfter);
            }
            return rep;
        });
        if (c.onDisk > 0) {
            ASSERT_TRUE(base::WriteFile(models / "m.gguf.tmp", body.substr(0, c.onDisk), 0644));
        }
        Deps d;
        d.modelsDir = models.path();
        d.managerHTTPURL = mgr.URL();
        d.downloadManifestPath = models / "downloaded.json";
        Worker w(d);

        if (c.cutAfter > 0) {
            auto cut = w.FilesForTest().downloadModel(bg, "m.gguf", "");
            ASSERT_FALSE(cut);
            EXPECT_EQ(*base::ReadFile(models / "m.gguf.tmp"), body.substr(0, c.onDisk + c.cutAfter));
            EXPECT_FALSE(base::Exists(models / "downloaded.json"));
        }
        auto path = w.FilesForTest().downloadModel(bg, "m.gguf", "");
        ASSERT_TRUE(path) << path.error().message;
        ASSERT_EQ(*base::ReadFile(*path), body);
        auto manifest = nlohmann::json::parse(base::ReadFile(models / "downloaded.json").value_or("{}"));
        EXPECT_EQ(manifest["files"]["m.gguf"]["sha256"], sha);
        EXPECT_EQ(manifest["files"]["m.gguf"]["size"], body.size());
        EXPECT_EQ(w.FilesForTest().modelFileHash(*path).value_or("error"), sha);
        EXPECT_EQ(mgr.Requests().size(), c.cutAfter > 0 ? 2u : 1u);
    }
}

// A file changed after its download is hashed again, not taken for the one
// that arrived: even when its size and modification time are set back, or
// another file of the same size and times takes its name.
TEST_F(DownloadTest, FileChangedAfterItsDownloadIsNotTakenAsVerified) {
    const std::string body = content(300000);
    std::string altered = body;
    altered[150000] = '#';
    TestHttpServer mgr([&](const HttpRequest& r) { return serveRanged(r, body); });
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"rewritten in place", [&](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, altered, 0644)); }},
        {"rewritten in place, times set back",
         [&](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "#", 1, 150000), 1);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"replaced, times copied",
         [&](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             ASSERT_TRUE(base::WriteFile(p + ".new", altered, 0644));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir models;
        Deps d;
        d.modelsDir = models.path();
        d.managerHTTPURL = mgr.URL();
        d.downloadManifestPath = models / "downloaded.json";
        Worker w(d);
        auto path = w.FilesForTest().downloadModel(bg, "m.gguf", "");
        ASSERT_TRUE(path) << path.error().message;
        c.change(*path);
        ASSERT_EQ(*base::ReadFile(*path), altered);
        EXPECT_EQ(w.FilesForTest().modelFileHash(*path).value_or("error"), base::Sha256Hex(altered));
    }
}

TEST_F(DownloadTest, NamesThatAreNotPlainAreRefusedBeforeAnyRequest) {
    TestHttpServer mgr([](const HttpRequest&) { return HttpReply{}; });
    auto w = MakeWorker(mgr.URL());
    for (std::string name : {"a/b.gguf", "..", ".", "", "../up.gguf"}) {
        auto r = w->FilesForTest().downloadModel(bg, name, mgr.URL() + "/direct");
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().message.find("not a plain name"), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(mgr.Requests().empty());
}

TEST_F(DownloadTest, ExistingFileIsReturnedWithoutRequest) {
    TestHttpServer mgr([](const HttpRequest&) { return HttpReply{}; });
    ASSERT_TRUE(base::WriteFile(dir / "m.gguf", "old content", 0644));
    auto w = MakeWorker(mgr.URL());
    auto r = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(*base::ReadFile(*r), "old content");
    EXPECT_TRUE(mgr.Requests().empty());
    EXPECT_EQ(capture->With("model file already exists, skipping download").size(), 1u);
}

TEST_F(DownloadTest, BearerTokenStaysWithTheManagersOrigin) {
    const std::string body = content(1200);
    TestHttpServer store([&](const HttpRequest& r) { return serveRanged(r, body); });
    TestHttpServer mgr([&](const HttpRequest& r) {
        HttpReply rep;
        rep.status = 302;
        rep.headers.push_back({"Location", r.target == "/v1/models/download/m.gguf" ? "/blob/m.gguf"
                                                                                      : store.URL() + "/s/m.gguf"});
        return rep;
    });
    auto w = MakeWorker(mgr.URL());
    auto r = w->FilesForTest().downloadModel(bg, "m.gguf", "");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*base::ReadFile(*r), body);

    auto m = mgr.Requests();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].target, "/blob/m.gguf");
    EXPECT_EQ(m[1].headers["authorization"], "Bearer wk-secret");  // same origin keeps it
    auto s = store.Requests();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].headers.count("authorization"), 0u);
}

TEST_F(DownloadTest, RetryPausesDoubleUpToTheLongestAndEndOnSuccess) {
    auto w = MakeWorker("");
    int calls = 0;
    auto st = w->FilesForTest().RetryForTest(bg, "sync model: inference", 1h, 2ms, 6ms, [&](const base::Context&) -> base::Status {
        if (++calls < 5) return base::Fail("boom " + std::to_string(calls));
        return base::Ok();
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(calls, 5);
    auto warns = capture->With("sync model: inference: failed, retrying");
    ASSERT_EQ(warns.size(), 4u);
    std::vector<int> pauses, attempts;
    for (auto& e : warns) {
        pauses.push_back(e.fields["retry_in"].get<int>());
        attempts.push_back(e.fields["attempt"].get<int>());
    }
    EXPECT_EQ(pauses, (std::vector<int>{2, 4, 6, 6}));
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(warns[0].fields["error"], "boom 1");
}

TEST_F(DownloadTest, RetryEndsWithCancellationAndCutsAnAttemptAtItsLimit) {
    auto w = MakeWorker("");
    auto [ctx, cancel] = base::WithCancel(bg);
    int calls = 0;
    auto st = w->FilesForTest().RetryForTest(ctx, "model download", 1h, 1ms, 1ms, [&](const base::Context&) -> base::Status {
        if (++calls == 3) cancel();
        return base::Fail("still failing");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "context canceled");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(capture->With("model download: failed, retrying").size(), 2u);

    // An attempt that never returns on its own is ended by its time limit.
    calls = 0;
    st = w->FilesForTest().RetryForTest(bg, "model download", 20ms, 1ms, 1ms, [&](const base::Context& a) -> base::Status {
        if (++calls == 1) {
            a.Wait();
            return base::Fail(a.Err());
        }
        return base::Ok();
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace morvalin::worker
