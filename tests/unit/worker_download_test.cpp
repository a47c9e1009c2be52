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

// The step 7 shares no factor with 26, so the text runs through all 26 letters before it repeats:
// a, h, o, v, c and so on. A part joined at a wrong offset therefore differs from the expected
// bytes, unless the shift is a multiple of 26. Only lower-case letters occur, which lets tests
// mark foreign bytes with 'X' or '#'.
std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// serveRanged answers a GET with the whole body (200) or, for "Range:
// bytes=N-", with the rest from N (206).
HttpReply serveRanged(const HttpRequest& r, const std::string& body) {
    HttpReply rep;
    // Header names are looked up in lower case, here and in every assertion on a recorded request.
    auto it = r.headers.find("range");
    if (it == r.headers.end()) {
        rep.body = body;
        return rep;
    }
    // substr(6) drops "bytes=" and stoul stops at the dash, so "bytes=1000-" gives 1000. An offset
    // equal to the body's size yields an empty rest, and a larger one makes substr throw.
    size_t from = std::stoul(it->second.substr(6));
    rep.status = 206;
    rep.body = body.substr(from);
    // The last position in Content-Range is inclusive, hence size - 1: a 5000-byte body served
    // from 1000 gives "bytes 1000-4999/5000".
    rep.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size())});
    return rep;
}

// RecordingTransfers keeps every progress report of a download.
struct RecordingTransfers : state::TransferTracker {
    std::mutex mu;
    std::vector<std::pair<std::string, int64_t>> calls;
    // The lock covers the writes. Tests read calls without it, so they must do so only after
    // downloadModel has returned.
    void SetTransfer(std::string what, int64_t bytes, bool) override {
        std::lock_guard lk(mu);
        calls.emplace_back(std::move(what), bytes);
    }
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_shared<CapturedLog>();
        // Log output goes to capture so that tests can check messages and their fields. TearDown
        // sets an empty list again, so that a later test does not log into this fixture's capture.
        log::SetOutputs({capture});
    }
    void TearDown() override { log::SetOutputs({}); }

    // The worker gets a raw pointer to the fixture's transfers, so it must not outlive the
    // fixture; tests hold it in a local variable. No manifest path is set here, which is why the
    // tests about hashes fill in their own Deps.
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

// setStateField rewrites one "key value" line of a kept hash state.
void setStateField(const std::string& path, const std::string& key, const std::string& value) {
    std::string text = base::ReadFile(path).value_or("");
    const size_t at = text.find("\n" + key + " ");
    ASSERT_NE(at, std::string::npos) << key;
    const size_t from = at + key.size() + 2;
    text.replace(from, text.find('\n', from) - from, value);
    ASSERT_TRUE(base::WriteFile(path, text, 0600));
}

int64_t ctimeNs(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// A cut download keeps the SHA-256 state of its part beside it, and the one
// that goes on from the part takes it up instead of reading the part again,
// while the part has the stamp it had when the state was kept. A byte
// changed under a matching stamp shows it: the hash is the original bytes'.
// Any other stamp, or a state that does not read or restore, is ignored and
// the part hashed from disk.
TEST_F(DownloadTest, CutDownloadKeepsItsHashStateForTheResume) {
    const std::string body = content(600000);
    const size_t cutAt = 250000;
    std::string altered = body;
    altered[1000] = '#';
    // alter changes a byte of the part in place and sets its modification
    // time back (or a second later), which leaves only its change time new.
    auto alter = [](const std::string& tmp, int64_t mtimeShift) {
        struct stat st {};
        ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "#", 1, 1000), 1);
        timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += mtimeShift;
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& tmp, const std::string& state)> change;
        bool altered;    // the part on disk no longer holds the bytes that arrived
        bool stateUsed;  // the resume goes on from the kept state
    };
    const Case cases[] = {
        {"untouched", [](const std::string&, const std::string&) {}, false, true},
        {"a byte changed under the same stamp",
         [&](const std::string& tmp, const std::string& state) {
             alter(tmp, 0);
             setStateField(state, "ctime_ns", std::to_string(ctimeNs(tmp)));
         },
         true, true},
        {"a byte changed, modification time set back",
         [&](const std::string& tmp, const std::string&) { alter(tmp, 0); }, true, false},
        {"a byte changed, another modification time",
         [&](const std::string& tmp, const std::string& state) {
             alter(tmp, 1);
             setStateField(state, "ctime_ns", std::to_string(ctimeNs(tmp)));
         },
         true, false},
        {"state unreadable",
         [](const std::string&, const std::string& state) { ASSERT_TRUE(base::WriteFile(state, "\x01garbage", 0600)); },
         false, false},
        {"state of another length",
         [](const std::string&, const std::string& state) { setStateField(state, "bytes", "249999"); }, false, false},
        {"state not hex",
         [](const std::string&, const std::string& state) { setStateField(state, "state", "zz"); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir models;
        capture->Clear();
        std::atomic<int> answers{0};
        TestHttpServer mgr([&](const HttpRequest& r) {
            HttpReply rep = serveRanged(r, body);
            if (answers++ == 0)
                rep.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body.substr(0, cutAt);
            return rep;
        });
        Deps d;
        d.modelsDir = models.path();
        d.managerHTTPURL = mgr.URL();
        d.downloadManifestPath = models / "downloaded.json";
        Worker w(d);
        const std::string tmp = models / "m.gguf.tmp", state = tmp + ".sha256state";

        ASSERT_FALSE(w.FilesForTest().downloadModel(bg, "m.gguf", ""));
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        c.change(tmp, state);

        auto path = w.FilesForTest().downloadModel(bg, "m.gguf", "");
        ASSERT_TRUE(path) << path.error().message;
        const std::string onDisk = *base::ReadFile(*path);
        ASSERT_EQ(onDisk, c.altered ? altered : body);
        const std::string want = base::Sha256Hex(c.stateUsed ? body : onDisk);
        auto manifest = nlohmann::json::parse(base::ReadFile(models / "downloaded.json").value_or("{}"));
        EXPECT_EQ(manifest["files"]["m.gguf"]["sha256"], want);
        auto resumed = capture->With("resuming model download");
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].fields["hashed"], c.stateUsed ? static_cast<int64_t>(cutAt) : 0);
        EXPECT_FALSE(base::Exists(state));
    }
}

// The kept hash state goes with the partial file it belongs to: when the
// server cannot go on from it (416), sends the whole file afresh, when the
// partial file is gone, and when the model file fails its check.
TEST_F(DownloadTest, HashStateGoesWithItsPartialFile) {
    const std::string body = content(3000);
    struct Case {
        const char* name;
        int rangeStatus;  // the answer to a byte range: 416, or 200 with the whole file
        bool partial;     // m.gguf.tmp is there beside the state
    };
    for (const Case& c : {Case{"unsatisfiable range", 416, true}, Case{"whole file instead", 200, true},
                          Case{"partial file gone", 200, false}}) {
        SCOPED_TRACE(c.name);
        TempDir models;
        TestHttpServer mgr([&](const HttpRequest& r) {
            HttpReply rep;
            if (r.headers.count("range")) rep.status = c.rangeStatus;
            if (rep.status == 200) rep.body = body;
            return rep;
        });
        Deps d;
        d.modelsDir = models.path();
        d.managerHTTPURL = mgr.URL();
        Worker w(d);
        const std::string state = models / "m.gguf.tmp.sha256state";
        if (c.partial) {
            ASSERT_TRUE(base::WriteFile(models / "m.gguf.tmp", body.substr(0, 1000), 0644));
        }
        ASSERT_TRUE(base::WriteFile(state, "left over", 0600));
        auto got = w.FilesForTest().downloadModel(bg, "m.gguf", "");
        EXPECT_EQ(bool(got), c.rangeStatus == 200);
        EXPECT_FALSE(base::Exists(state));
    }
    TempDir models;
    Deps d;
    d.modelsDir = models.path();
    Worker w(d);
    ASSERT_TRUE(base::WriteFile(models / "m.gguf", body, 0644));
    ASSERT_TRUE(base::WriteFile(models / "m.gguf.tmp.sha256state", "left over", 0600));
    w.FilesForTest().discardModelFile(models / "m.gguf");
    EXPECT_FALSE(base::Exists(models / "m.gguf"));
    EXPECT_FALSE(base::Exists(models / "m.gguf.tmp.sha256state"));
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
