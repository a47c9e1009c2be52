#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "httpc/httpc.h"
#include "support/test_http_server.h"

using namespace morvalin;
using morvalin::testing::HttpReply;
using morvalin::testing::HttpRequest;
using morvalin::testing::TestHttpServer;

TEST(Httpc, SendsMethodHeadersBodyAndReturnsAnyStatus) {
    TestHttpServer srv([](const HttpRequest& r) {
        return HttpReply{r.method == "POST" ? 201 : 404, {{"X-Reply", "yes"}}, "got:" + r.body};
    });
    httpc::Request req;
    req.method = "POST";
    req.url = srv.URL() + "/v1/consent";
    req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    req.body = "{\"a\":1}";
    auto r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got:{\"a\":1}");
    EXPECT_EQ(r->Header("x-reply"), "yes");
    auto rec = srv.Requests().at(0);
    EXPECT_EQ(rec.target, "/v1/consent");
    EXPECT_EQ(rec.headers["authorization"], "Bearer k");
    EXPECT_EQ(rec.headers.count("expect"), 0u);

    req.method = "GET";
    req.body.clear();
    EXPECT_EQ(httpc::Do(req)->status, 404);
}

TEST(Httpc, FollowsRedirectsAndRefusesTheEleventhRequest) {
    TestHttpServer srv([](const HttpRequest& r) {
        int n = std::stoi(r.target.substr(1));
        if (r.target == "/3") return HttpReply{200, {}, "end"};
        if (n >= 100) return HttpReply{302, {{"Location", "/" + std::to_string(n + 1)}}, ""};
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
    EXPECT_EQ(r->url, srv.URL() + "/3");

    // Ten requests are made, the tenth redirect is refused.
    req.url = srv.URL() + "/100";
    req.onData = nullptr;
    auto many = httpc::Do(req);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "too many redirects");
    EXPECT_EQ(srv.Requests().size(), 3u + 10u);
}

TEST(Httpc, CredentialsStayWithTheOriginTheyWereGivenFor) {
    TestHttpServer other([](const HttpRequest&) { return HttpReply{200, {}, "elsewhere"}; });
    std::string otherURL = other.URL();
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/same") return HttpReply{302, {{"Location", "/away"}}, ""};
        if (r.target == "/away") return HttpReply{302, {{"Location", otherURL + "/file"}}, ""};
        return HttpReply{404, {}, ""};
    });
    httpc::Request req;
    req.url = srv.URL() + "/same";
    req.headers = {{"Authorization", "Bearer secret"}, {"Range", "bytes=5-"}};
    auto r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "elsewhere");
    auto mine = srv.Requests();
    ASSERT_EQ(mine.size(), 2u);
    for (auto& q : mine) EXPECT_EQ(q.headers["authorization"], "Bearer secret") << q.target;
    auto theirs = other.Requests();
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(theirs[0].headers["range"], "bytes=5-");
}

TEST(Httpc, TheWorkerKeyGoesOnlyToTheManagersOrigin) {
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
    httpc::Request none;
    none.url = "https://manager.example/x";
    httpc::AddBearerFor(none, "https://manager.example", "");
    EXPECT_TRUE(none.headers.empty());
}

TEST(Httpc, TimeoutAndCancellationAreErrors) {
    TestHttpServer srv([](const HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return HttpReply{200, {}, "late"};
    });
    httpc::Request req;
    req.url = srv.URL() + "/slow";
    req.timeout = std::chrono::milliseconds(50);
    auto r = httpc::Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request timed out");

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req.timeout = {};
    req.ctx = ctx;
    std::thread t([&] { cancel(); });
    auto c = httpc::Do(req);
    t.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "context canceled");
}

// The caller hears that its request is out while the server still holds the
// answer (a POST's body is gone), or at the latest when the answer starts
// (a GET has no body to count); once per request either way.
TEST(Httpc, OnSentFiresOnceWhenTheRequestIsOut) {
    std::mutex mu;
    std::condition_variable cv;
    int sent = 0;
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.method == "GET") return HttpReply{200, {}, "get"};
        std::unique_lock lk(mu);
        bool heard = cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent > 0; });
        return HttpReply{200, {}, heard ? "heard" : "not heard"};
    });
    httpc::Request req;
    req.method = "POST";
    req.url = srv.URL() + "/v1/chat/completions";
    req.body = std::string(100 << 10, 'b');
    req.onSent = [&] {
        {
            std::lock_guard lk(mu);
            ++sent;
        }
        cv.notify_all();
    };
    auto r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "heard");
    EXPECT_EQ(sent, 1);

    req.method = "GET";
    req.body.clear();
    sent = 0;
    r = httpc::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "get");
    EXPECT_EQ(sent, 1);
}

TEST(Httpc, ABodyPastTheLimitEndsTheTransferAnnouncedOrArriving) {
    const std::string endless(3 << 20, 'x');
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/announced")  // the length alone is past the limit
            return HttpReply{200, {}, "", "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + endless};
        // No length at all: the body ends only when the connection does.
        return HttpReply{200, {}, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + endless};
    });
    for (const char* path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        size_t seen = 0;
        httpc::Request req;
        req.url = srv.URL() + path;
        req.maxBodyBytes = 1 << 20;
        req.onData = [&](std::string_view d) {
            seen += d.size();
            return true;
        };
        auto r = httpc::Do(req);
        ASSERT_FALSE(r);
        EXPECT_TRUE(httpc::IsTooLarge(r.error())) << r.error().message;
        EXPECT_LE(seen, size_t{1} << 20);
        if (std::string(path) == "/announced") {
            EXPECT_EQ(seen, 0u);
        }
    }
    // Within the limit nothing changes.
    httpc::Request ok;
    ok.url = srv.URL() + "/unannounced";
    ok.maxBodyBytes = 4 << 20;
    auto r = httpc::Do(ok);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.size(), endless.size());
}

TEST(Httpc, CustomTrustNeedsAtLeastOneCertificate) {
    auto dir = std::filesystem::temp_directory_path() / ("httpc_trust_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string junk = (dir / "junk.pem").string();
    ASSERT_TRUE(base::WriteFile(junk, "not a certificate\n", 0644));
    auto r = httpc::BuildCustomTrust(junk, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to parse TLS CA certificate");
    auto missing = httpc::BuildCustomTrust((dir / "missing.pem").string(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to read TLS CA certificate");

    // A real certificate is accepted even when the system pool is unavailable.
    std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string();
    std::string cmd = "openssl req -x509 -newkey ed25519 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=test >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bool warned = false;
    auto ok = httpc::BuildCustomTrust(cert, [&](const base::Error&) { warned = true; }, (dir / "nosys").string());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(ok->noProxy);
    EXPECT_NE(ok->caBundlePem->find("BEGIN CERTIFICATE"), std::string::npos);
    std::filesystem::remove_all(dir);
}
