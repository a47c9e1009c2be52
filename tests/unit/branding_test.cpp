/*
 * Runs the branding Manager against an in-process HTTP server and a fresh temporary directory, and
 * compares what CSS() returns, what the branding.css cache file holds and what was logged. The
 * fixture keeps one reply: answer() replaces it and handler() hands out a copy for each request,
 * so a test can change the server's answer between two fetches. A cached stylesheet has to be
 * written before the Manager is built, and it stays in force until a fetch succeeds.
 */
#include "branding/branding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/test_http_server.h"

namespace morvalin::branding {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;

class BrandingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/branding-XXXXXX";
        dir = ::mkdtemp(tmpl);
        logs = std::make_unique<testing::LogCapture>();
        captured = logs->cap;
    }
    void TearDown() override {
        logs.reset();
        std::filesystem::remove_all(dir);
    }
    std::string cache() const { return dir + "/branding.css"; }
    void answer(int status, std::string body) {
        // The server handles requests while the test thread is inside a fetch, so both sides take
        // mu before they touch reply.
        std::lock_guard lk(mu);
        reply.status = status;
        reply.body = std::move(body);
    }
    TestHttpServer::Handler handler() {
        return [this](const HttpRequest&) {
            std::lock_guard lk(mu);
            // The copy is made before lk is destroyed, so a reply can't be half changed by
            // answer().
            return reply;
        };
    }

    std::string dir;
    std::unique_ptr<testing::LogCapture> logs;
    std::shared_ptr<testing::CapturedLog> captured;
    std::mutex mu;
    HttpReply reply;
};

TEST_F(BrandingTest, CacheServedBeforeFetchAndReplacedByIt) {
    ASSERT_TRUE(base::WriteFile(cache(), "body{color:red}", 0644));
    TestHttpServer srv(handler());
    answer(200, "body{color:blue}");
    Manager m(dir, srv.URL(), "wk-secret");
    EXPECT_EQ(m.CSS(), "body{color:red}");

    m.FetchFromManager();
    EXPECT_EQ(m.CSS(), "body{color:blue}");
    EXPECT_EQ(*base::ReadFile(cache()), "body{color:blue}");
    struct stat st {};
    ASSERT_EQ(::stat(cache().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto req = srv.Requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/branding/style.css");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer wk-secret");
    EXPECT_TRUE(captured->Has("branding CSS fetched from manager"));

    // An empty stylesheet empties memory and the cache file.
    answer(200, "");
    m.FetchFromManager();
    EXPECT_EQ(m.CSS(), "");
    EXPECT_EQ(*base::ReadFile(cache()), "");
}

TEST_F(BrandingTest, FailuresKeepPreviousStylesheet) {
    ASSERT_TRUE(base::WriteFile(cache(), "old", 0644));
    TestHttpServer srv(handler());
    Manager m(dir, srv.URL(), "k");

    answer(404, "not found");
    m.FetchFromManager();
    EXPECT_EQ(m.CSS(), "old");
    EXPECT_EQ(*base::ReadFile(cache()), "old");
    EXPECT_TRUE(captured->Has("branding: manager returned non-200"));

    // Nothing is expected to listen on loopback port 1, so this fetch fails at the connection,
    // before there is any status to judge.
    Manager down(dir, "http://127.0.0.1:1", "k");
    down.FetchFromManager();
    EXPECT_EQ(down.CSS(), "old");
    EXPECT_TRUE(captured->Has("branding: failed to fetch CSS from manager"));

    // A body cut short by the manager is a read failure, not a new stylesheet.
    HttpReply truncated;
    // The header promises 100 bytes but 5 follow, so the status is a good 200 and only the body
    // read can fail.
    truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nbody{";
    TestHttpServer shortSrv([&](const HttpRequest&) { return truncated; });
    Manager cut(dir, shortSrv.URL(), "k");
    cut.FetchFromManager();
    EXPECT_EQ(cut.CSS(), "old");
    EXPECT_EQ(*base::ReadFile(cache()), "old");
    EXPECT_TRUE(captured->Has("branding: failed to read response"));
}

TEST_F(BrandingTest, OversizedStylesheetIsCut) {
    TestHttpServer srv(handler());
    std::string big(300 * 1024, 'a');
    // A different letter at every 1000th byte makes the content depend on position; with one
    // repeated letter, a piece taken from the wrong place would compare equal.
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = 'b';
    answer(200, big);
    Manager m(dir, srv.URL(), "k");
    m.FetchFromManager();
    ASSERT_EQ(m.CSS().size(), kMaxCSSBytes);
    EXPECT_EQ(m.CSS(), big.substr(0, kMaxCSSBytes));
    EXPECT_EQ(*base::ReadFile(cache()), big.substr(0, kMaxCSSBytes));
}

TEST_F(BrandingTest, CacheWriteFailureStillUpdatesMemory) {
    TestHttpServer srv(handler());
    answer(200, "x{}");
    // The data directory does not exist, so the cache write fails whatever rights the test runs
    // with.
    Manager m(dir + "/missing", srv.URL(), "k");
    m.FetchFromManager();
    EXPECT_EQ(m.CSS(), "x{}");
    EXPECT_TRUE(captured->Has("branding: failed to cache CSS to disk"));
}

TEST_F(BrandingTest, PeriodicRefreshFetchesUntilStopped) {
    TestHttpServer srv(handler());
    answer(200, "v1");
    Manager m(dir, srv.URL(), "k", Options{.refreshMin = 1ms, .refreshSpread = 5ms});
    m.Stop();  // not started: nothing happens
    m.StartPeriodicRefresh();
    ASSERT_TRUE(captured->WaitFor("branding CSS fetched from manager", 2));
    m.Stop();
    EXPECT_EQ(m.CSS(), "v1");
    // After the stop no further fetch is made.
    size_t n = srv.Requests().size();
    EXPECT_TRUE(captured->Has("branding: scheduled next CSS refresh"));
    m.Stop();
    EXPECT_EQ(srv.Requests().size(), n);

    // A refresh waiting out a long delay ends at once on Stop.
    Manager slow(dir, srv.URL(), "k");
    slow.StartPeriodicRefresh();
    slow.Stop();
    // The count is still n, so starting the refresh does not fetch at once: the first fetch comes
    // after the delay.
    EXPECT_EQ(srv.Requests().size(), n);
}

}  // namespace
}  // namespace morvalin::branding
