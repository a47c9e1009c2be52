/*
 * Runs the HTTP client against small servers inside the test process and checks both ends of the
 * exchange: the result the caller gets and the requests the server recorded. A test gives its
 * server a handler that turns a request into a reply, sends to the server's URL, then compares the
 * result, what the callbacks captured and the server's record. Rules shared by the general and the
 * loopback client run in a loop over both; connection reuse and hand-written answers are tried on
 * the loopback client alone. Handlers run while the client call blocks, so state they change needs
 * a mutex or an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "httpc/httpc.h"
#include "httpc/loopback.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

using namespace morvalin;
using morvalin::testing::HttpReply;
using morvalin::testing::HttpRequest;
using morvalin::testing::TestHttpServer;

namespace {

// The two roads of a request: the general client, and the short one that
// the engines on this machine are called on. What both do, they do alike.
using Send = base::Result<httpc::Response> (*)(const httpc::Request&);
// Tests loop over this table when a rule must hold on both roads. The name goes into SCOPED_TRACE,
// so a failure inside the loop tells which road broke the rule.
const std::pair<const char*, Send> kRoads[] = {{"general", httpc::Do}, {"loopback", httpc::DoLoopback}};

httpc::Request to(const std::string& url) {
    httpc::Request r;
    r.url = url;
    return r;
}

// The body of a GET on the loopback road, or "error: " and the error.
std::string loopbackGet(const std::string& url) {
    auto r = httpc::DoLoopback(to(url));
    return r ? r->body : "error: " + r.error().message;
}

}  // namespace

TEST(Httpc, SendsMethodHeadersBodyAndReturnsAnyStatus) {
    // The status depends on the method (201 for POST, 404 otherwise) and the body is echoed, so
    // the reply itself shows what the server received.
    TestHttpServer srv([](const HttpRequest& r) {
        return HttpReply{r.method == "POST" ? 201 : 404, {{"X-Reply", "yes"}}, "got:" + r.body};
    });
    for (auto [road, send] : kRoads) {
        SCOPED_TRACE(road);
        httpc::Request req;
        req.method = "POST";
        req.url = srv.URL() + "/v1/consent?x=1";
        req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
        req.body = "{\"a\":1}";
        auto r = send(req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 201);
        EXPECT_EQ(r->body, "got:{\"a\":1}");
        // The server sent the name as "X-Reply"; the lookup has to ignore case, as HTTP header
        // names do.
        EXPECT_EQ(r->Header("x-reply"), "yes");
        auto rec = srv.Requests().back();
        EXPECT_EQ(rec.target, "/v1/consent?x=1");
        EXPECT_EQ(rec.headers["authorization"], "Bearer k");
        EXPECT_EQ(rec.headers["host"], "127.0.0.1:" + std::to_string(srv.Port()));
        // An Expect header would ask the server for an interim answer before the body is sent, so
        // neither road may add one, not even to a POST.
        EXPECT_EQ(rec.headers.count("expect"), 0u);

        // The same request object is sent again with only the method and body changed. The 404
        // must come back as an ordinary result with a status, not as an error: errors are kept for
        // transfers that fail.
        req.method = "GET";
        req.body.clear();
        EXPECT_EQ(send(req)->status, 404);
        EXPECT_EQ(srv.Requests().back().body, "");
    }
}

// The number in the target drives the chain: each redirect points to the next number, and /3 ends
// it. From /1 the client makes three requests (/1, /2, /3). From /100 there is no end, so the
// client's own limit must stop it.
TEST(Httpc, FollowsRedirectsAndRefusesTheEleventhRequest) {
    TestHttpServer srv([](const HttpRequest& r) {
        // The target must be a slash and a number, since std::stoi throws on anything else.
        int n = std::stoi(r.target.substr(1));
        if (r.target == "/3") return HttpReply{200, {}, "end"};
        if (n >= 100) return HttpReply{302, {{"Location", "/" + std::to_string(n + 1)}}, ""};
        // These redirects carry a body on purpose. It must not reach onData, which is why the test
        // expects the streamed text to be exactly "end".
        return HttpReply{302, {{"Location", "/" + std::to_string(n + 1)}}, "redirect body"};
    });
    std::string streamed;
    httpc::Request req;
    req.url = srv.URL() + "/1";
    req.onData = [&](std::string_view d) {
        streamed += d;
        return true;
    };
    auto r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed, "end");
    // The result names the URL that finally answered, not the one that was asked for.
    EXPECT_EQ(r->url, srv.URL() + "/3");

    // Ten requests are made, the tenth redirect is refused.
    req.url = srv.URL() + "/100";
    // The request is reused, so the callback of the first run is taken off before the second.
    req.onData = nullptr;
    auto many = httpc::Do(req);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "too many redirects");
    // The first run made 3 requests, the second 10, from /100 to /109. The answer to /109 points
    // to /110, which is not requested.
    EXPECT_EQ(srv.Requests().size(), 3u + 10u);
}

TEST(Httpc, CredentialsStayWithTheOriginTheyWereGivenFor) {
    // The target of the cross-origin redirect has to run first, because the handler of srv builds
    // its Location from this server's URL. The two servers listen on different ports, and a
    // different port is enough to make a different origin.
    TestHttpServer other([](const HttpRequest&) { return HttpReply{200, {}, "elsewhere"}; });
    std::string otherURL = other.URL();
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/same") return HttpReply{302, {{"Location", "/away"}}, ""};
        if (r.target == "/away") return HttpReply{302, {{"Location", otherURL + "/file"}}, ""};
        return HttpReply{404, {}, ""};
    });
    httpc::Request req;
    req.url = srv.URL() + "/same";
    // Two headers with different fates: Authorization must stop at the origin boundary, while
    // Range has to go along, or a resumed download would start from the beginning after a
    // redirect.
    req.headers = {{"Authorization", "Bearer secret"}, {"Range", "bytes=5-"}};
    auto r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "elsewhere");
    auto mine = srv.Requests();
    ASSERT_EQ(mine.size(), 2u);
    // Both requests to srv carry the credential: the hop from /same to /away stays within the
    // origin, so a redirect alone is no reason to drop it.
    for (auto& q : mine) EXPECT_EQ(q.headers["authorization"], "Bearer secret") << q.target;
    auto theirs = other.Requests();
    // The count is asserted before theirs[0] is read, since indexing an empty list would be
    // undefined.
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(theirs[0].headers["range"], "bytes=5-");
}

TEST(Httpc, TheWorkerKeyGoesOnlyToTheManagersOrigin) {
    // The key is added when scheme, host and port all match the manager's. Host case does not
    // matter, and a missing port counts as 443 for https, so the first two rows match. Port 8443,
    // plain http and another host each fail on one part. The host that merely begins with the
    // manager's name shows why the comparison cannot be a string prefix, and a text that is no URL
    // gets no key either.
    struct Case {
        std::string url;
        bool withKey;
    } cases[] = {
        {"https://manager.example/v1/backend/download", true},
        {"https://MANAGER.example:443/x?y=1", true},
        {"https://manager.example:8443/x", false},
        {"http://manager.example/x", false},
        {"https://cdn.example/build.tar.gz", false},
        {"https://manager.example.evil.test/x", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        httpc::Request r;
        r.url = c.url;
        httpc::AddBearerFor(r, "https://manager.example", "wk");
        EXPECT_EQ(r.headers.size(), c.withKey ? 1u : 0u) << c.url;
    }
    // With an empty key no header is added even for the right origin, so no "Bearer" without a
    // token is sent.
    httpc::Request none;
    none.url = "https://manager.example/x";
    httpc::AddBearerFor(none, "https://manager.example", "");
    EXPECT_TRUE(none.headers.empty());
}

TEST(Httpc, TimeoutAndCancellationAreErrors) {
    TestHttpServer srv([](const HttpRequest&) {
        // The answer comes after 300 ms, well past the 50 ms timeout below, so the client must
        // give up while the server is still busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return HttpReply{200, {}, "late"};
    });
    for (auto [road, send] : kRoads) {
        SCOPED_TRACE(road);
        httpc::Request req;
        req.url = srv.URL() + "/slow";
        req.timeout = std::chrono::milliseconds(50);
        auto r = send(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "request timed out");

        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        // The timeout goes back to zero, so that the second send ends through the context and not
        // through the 50 ms limit.
        req.timeout = {};
        req.ctx = ctx;
        // The cancel may land before the send starts or while it waits for the answer; the caller
        // must see the same error in both cases.
        std::thread t([&] { cancel(); });
        auto c = send(req);
        // The join comes before the assertion because a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        t.join();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "context canceled");
    }
}

// The caller hears that its request is out while the server still holds the
// answer (a POST's body is gone), or at the latest when the answer starts
// (a GET has no body to count); once per request either way.
TEST(Httpc, OnSentFiresOnceWhenTheRequestIsOut) {
    std::mutex mu;
    std::condition_variable cv;
    int sent = 0;
    TestHttpServer srv([&](const HttpRequest& r) {
        // A GET is answered without waiting. Its onSent may come as late as the start of the
        // answer, so a handler that waited for it would hold back the very event it waits for.
        if (r.method == "GET") return HttpReply{200, {}, "get"};
        std::unique_lock lk(mu);
        // The handler keeps the answer until the client has reported the request as sent. If
        // onSent fired only once the answer began, this wait would run its full five seconds and
        // the body would read "not heard".
        bool heard = cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent > 0; });
        return HttpReply{200, {}, heard ? "heard" : "not heard"};
    });
    for (auto [road, send] : kRoads) {
        SCOPED_TRACE(road);
        // The count is set back for each road, because a value left from the earlier one would end
        // the handler's wait at once.
        sent = 0;
        httpc::Request req;
        req.method = "POST";
        req.url = srv.URL() + "/v1/chat/completions";
        req.body = std::string(100 << 10, 'b');
        req.onSent = [&] {
            {
                std::lock_guard lk(mu);
                ++sent;
            }
            // The notification comes after the inner block has released the mutex, so the woken
            // handler can take it straight away.
            cv.notify_all();
        };
        auto r = send(req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "heard");
        EXPECT_EQ(sent, 1);

        req.method = "GET";
        req.body.clear();
        sent = 0;
        r = send(req);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "get");
        EXPECT_EQ(sent, 1);
    }
}

TEST(Httpc, ABodyPastTheLimitEndsTheTransferAnnouncedOrArriving) {
    // The server has 3 MiB (3145728 bytes) to send. That is over the 1 MiB limit of the first two
    // requests and under the 4 MiB limit of the last, so the same body serves for refusal and
    // success.
    const std::string endless(3 << 20, 'x');
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/announced")  // the length alone is past the limit
            return HttpReply{200, {}, "", "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + endless};
        // No length at all: the body ends only when the connection does.
        return HttpReply{200, {}, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + endless};
    });
    for (auto [road, send] : kRoads) {
        SCOPED_TRACE(road);
        for (const char* path : {"/announced", "/unannounced"}) {
            SCOPED_TRACE(path);
            size_t seen = 0;
            httpc::Request req;
            req.url = srv.URL() + path;
            req.maxBodyBytes = 1 << 20;
            req.onData = [&](std::string_view d) {
                // Pieces are counted as they are handed over, to show that the limit also holds
                // for a streaming receiver and not just for a body collected in memory.
                seen += d.size();
                return true;
            };
            auto r = send(req);
            ASSERT_FALSE(r);
            EXPECT_TRUE(httpc::IsTooLarge(r.error())) << r.error().message;
            EXPECT_LE(seen, size_t{1} << 20);
            if (std::string(path) == "/announced") {
                // A Content-Length of 10485760 is over the limit of 1048576 before any body is
                // read, so the receiver must get nothing. Without a length the client finds out
                // only on the way, and the receiver may already have been given up to the limit.
                EXPECT_EQ(seen, 0u);
            }
        }
        // Within the limit nothing changes.
        httpc::Request ok;
        ok.url = srv.URL() + "/unannounced";
        ok.maxBodyBytes = 4 << 20;
        auto r = send(ok);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body.size(), endless.size());
    }
}

TEST(Httpc, TheDownloadCapBoundsEveryDownloadsAllowance) {
    morvalin::testing::TempDir dir;
    EXPECT_EQ(httpc::DownloadCap(), httpc::kDefaultDownloadCap);
    // The cap is shared by the whole process, so the order matters: the default is checked before
    // it is changed, and it is put back below so that other tests do not run with 4096 bytes.
    httpc::SetDownloadCap(4096);
    EXPECT_EQ(httpc::DownloadCap(), 4096u);
    // The scratch disk has far more than the margin and 4 KiB free.
    EXPECT_EQ(httpc::DownloadAllowance(dir.path()), 4096u);
    httpc::SetDownloadCap(httpc::kDefaultDownloadCap);
    // With the default cap back, the same directory allows more than 4096 bytes, which shows that
    // the cap, not the disk, set the earlier figure.
    EXPECT_GT(httpc::DownloadAllowance(dir.path()), 4096u);
}

TEST(HttpcLoopback, TellsLoopbackURLs) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/v1/chat/completions", true},
        {"http://127.9.8.7/", true},
        {"http://[::1]:9/x", true},
        {"http://localhost:9877", true},
        {"http://LocalHost:1/health", true},
        {"https://127.0.0.1:8080/", false},  // TLS is the general client's
        {"http://10.0.0.1:8080/", false},
        {"http://128.0.0.1/", false},
        {"http://[::2]:9/", false},
        {"http://engine.example:8080/", false},
        {"http://localhost.example/", false},
        {"http://user@127.0.0.1:8080/", false},
        {"http://127.0.0.1:0/", false},
        {"127.0.0.1:8080", false},
        {"", false},
    };
    for (auto [url, want] : cases) EXPECT_EQ(httpc::IsLoopback(url), want) << url;
    // DoLoopback applies the rule itself and returns an error for another address, so a caller
    // that has not asked IsLoopback first still cannot use it to reach one.
    auto r = httpc::DoLoopback(to("http://10.0.0.1/"));
    ASSERT_FALSE(r);
}

// A connection the server keeps carries the next request; one it does not
// keep (an answer in chunks, which the engine always closes after) is
// replaced at once, so the next request finds one ready either way.
TEST(HttpcLoopback, KeepsConnectionsAndHasOneReadyAfterAnAnswerInChunks) {
    TestHttpServer srv([](const HttpRequest& r) {
        if (r.target == "/stream")
            return HttpReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
        return HttpReply{200, {}, "ok" + r.target};
    });
    auto get = [&](const std::string& path) { return loopbackGet(srv.URL() + path); };
    EXPECT_EQ(get("/a"), "ok/a");
    EXPECT_EQ(get("/b"), "ok/b");
    EXPECT_EQ(get("/stream"), "abcde");
    // The one made for the next request is in the server's queue already;
    // its accepting task takes it when it next runs.
    for (int i = 0; i < 500 && srv.Accepted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv.Accepted(), 2);
    EXPECT_EQ(get("/c"), "ok/c");
    std::vector<int> conns;
    for (const auto& r : srv.Requests()) conns.push_back(r.conn);
    // Connection 0 carried /a, /b and /stream; /c went out on connection 1, opened after the
    // chunked answer. The count stays at 2 below, so /c used the waiting connection and did not
    // open a third.
    EXPECT_EQ(conns, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(srv.Accepted(), 2);
}

// A kept connection the server has closed meanwhile is not used; one it
// closes on the request itself, answering nothing, costs the request nothing:
// it goes again on a new connection, once.
TEST(HttpcLoopback, AKeptConnectionTheServerClosedIsReplaced) {
    std::atomic<int> hangUps{0};
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/then-close")  // keep-alive by its look, closed all the same
            return HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
        // The counter is touched only for this target: the first arrival finds 0 and is hung up
        // on, the second finds 1 and falls through to the normal answer.
        if (r.target == "/hang-up-once" && hangUps++ == 0) return HttpReply{.hangUp = true};
        return HttpReply{200, {}, "ok" + r.target};
    });
    auto get = [&](const std::string& path) { return loopbackGet(srv.URL() + path); };
    EXPECT_EQ(get("/then-close"), "ok");
    EXPECT_EQ(get("/a"), "ok/a");
    EXPECT_EQ(get("/hang-up-once"), "ok/hang-up-once");
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& r : srv.Requests()) seen.emplace_back(r.target, r.conn);
    // Connection 0 is closed after its answer, so /a opens connection 1. /hang-up-once goes out on
    // the kept connection 1, is dropped, and is repeated on connection 2. The server therefore
    // sees that target twice while the caller sees one success.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                        {"/then-close", 0}, {"/a", 1}, {"/hang-up-once", 1}, {"/hang-up-once", 2}}));

    // A server that hangs up on a new connection too is an error, not a loop.
    TestHttpServer rude([](const HttpRequest&) { return HttpReply{.hangUp = true}; });
    auto r = httpc::DoLoopback(to(rude.URL() + "/"));
    ASSERT_FALSE(r);
    // One request, not two: the repeat is for kept connections, and this one was new.
    EXPECT_EQ(rude.Requests().size(), 1u);
}

TEST(HttpcLoopback, AnswersOfEveryShape) {
    struct Case {
        const char* name;
        std::string raw;
        // Zero means no limit, as the rows that return a whole body with it show.
        uint64_t limit;
        std::string want;  // the body, or "error: " and the start of the error
    };
    // The chunked rows also check that a chunk extension (";ext=1") and a trailer stay out of the
    // body. Cut answers must be errors, not short bodies: 2 bytes of an announced 5, or 3 of 9. In
    // the last row the first chunk of 8 fits the limit of 10, and the second brings the total to
    // 16.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;ext=1\r\nhe\r\n3\r\nllo\r\n0\r\nTrail: x\r\n\r\n", 0,
         "hello"},
        {"until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 0, "until the end"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 0, ""},
        {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, "error: "},
        {"cut before the length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, "error: "},
        {"no head", "", 0, "error: "},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "error: "},
        {"announced past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 10,
         "error: body larger than the limit of 10 bytes"},
        {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
         10, "error: body larger than the limit of 10 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer srv([&](const HttpRequest&) {
            // An empty raw text stands for a server that closes without answering.
            return c.raw.empty() ? HttpReply{.hangUp = true} : HttpReply{.raw = c.raw};
        });
        httpc::Request req = to(srv.URL() + "/");
        req.maxBodyBytes = c.limit;
        auto r = httpc::DoLoopback(req);
        std::string got = r ? r->body : "error: " + r.error().message;
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        if (c.want.starts_with("error: ")) {
            // The text alone does not prove a failure, since a body could begin with "error: " as
            // well, so the result itself is checked.
            EXPECT_FALSE(r);
        }
    }
}

TEST(HttpcLoopback, RefusedOrStoppedByTheReceiver) {
    const int port = morvalin::testing::UnusedPort();
    auto refused = httpc::DoLoopback(to("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("failed to connect to 127.0.0.1 port " + std::to_string(port) + ": "))
        << refused.error().message;

    TestHttpServer srv([](const HttpRequest&) {
        return HttpReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"};
    });
    std::vector<std::string> got;
    int status = 0;
    httpc::Request req = to(srv.URL() + "/");
    req.onStatus = [&](int s) { status = s; };
    req.onData = [&](std::string_view d) {
        EXPECT_EQ(status, 200);  // the status is known before any of the body
        got.emplace_back(d);
        // Returning false stops the transfer, so "second" is never handed over although the server
        // has sent it. The caller gets an error, which keeps a stopped transfer apart from a
        // complete one.
        return false;
    };
    auto r = httpc::DoLoopback(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "transfer aborted by receiver");
    EXPECT_EQ(got, (std::vector<std::string>{"first"}));
}

TEST(Httpc, CustomTrustNeedsAtLeastOneCertificate) {
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("httpc_trust_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string junk = (dir / "junk.pem").string();
    ASSERT_TRUE(base::WriteFile(junk, "not a certificate\n", 0644));
    // A readable file without a certificate and a missing file give different errors, so a user
    // can tell a wrong file from a wrong path.
    auto r = httpc::BuildCustomTrust(junk, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to parse TLS CA certificate");
    auto missing = httpc::BuildCustomTrust((dir / "missing.pem").string(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to read TLS CA certificate");

    // A real certificate is accepted even when the system pool is unavailable.
    std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
    // Makes a self-signed certificate, valid for one day, with an unencrypted key so that openssl
    // asks for no passphrase. The openssl tool must be installed for this test.
    std::string cmd = "openssl req -x509 -newkey ed25519 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=test >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bool warned = false;
    // The last argument names a system bundle that does not exist. That is reported through the
    // callback as a warning and does not fail the call, because the custom certificate is enough
    // by itself.
    auto ok = httpc::BuildCustomTrust(cert, [&](const base::Error&) { warned = true; }, (dir / "nosys").string());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(ok->noProxy);
    EXPECT_NE(ok->caBundlePem->find("BEGIN CERTIFICATE"), std::string::npos);
    std::filesystem::remove_all(dir);
}
