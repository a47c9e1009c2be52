/*
 * Exercises a manager that keeps a worker's role, nickname and memory budget in config.json and
 * passes role and nickname on to an HTTP server. Update does both, and a refused request returns
 * an error while the local change stays on disk. FetchEligibleRoles is a separate path that only
 * reads, turning the server's JSON into an optional list. Each test has its own temporary
 * directory, and a second manager made with an empty URL serves to read the saved file back.
 */
#include "workerconfig/workerconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "log/logger.h"
#include "support/test_http_server.h"

namespace morvalin::workerconfig {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;

class WorkerConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/wconfig-XXXXXX";
        root = ::mkdtemp(tmpl);
        // This subdirectory does not exist yet. The first save has to create it, which is what
        // lets a test check its mode.
        dir = root + "/data";
        log::SetOutputs({});
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string file() const { return dir + "/config.json"; }
    std::unique_ptr<Manager> make(const std::string& url) {
        return std::make_unique<Manager>(dir, url, "wk-secret", "fp-1");
    }

    std::string root, dir;
};

HttpReply reply(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST_F(WorkerConfigTest, UpdateSavesFileAndSyncsBody) {
    TestHttpServer srv([](const HttpRequest&) { return reply(200, ""); });
    auto m = make(srv.URL());
    EXPECT_EQ(m->Get(), Config{});

    ASSERT_TRUE(m->Update("embedding", "kitchen-box", 16384));
    // Compared byte for byte: two-space indent, fixed key order and no newline at the end.
    EXPECT_EQ(*base::ReadFile(file()),
              "{\n  \"preferred_role\": \"embedding\",\n  \"nickname\": \"kitchen-box\",\n"
              "  \"vram_budget_mb\": 16384\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. The file is
    // for its owner alone, and so is the directory below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/worker-config");
    EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer wk-secret");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    // The budget is local only; keys in the manager's order.
    EXPECT_EQ(reqs[0].body, R"({"fingerprint":"fp-1","nickname":"kitchen-box","preferred_role":"embedding"})");

    // A budget of 0 leaves its key out, and a new manager reads the file back.
    ASSERT_TRUE(m->Update("auto", "n", 0));
    EXPECT_EQ(*base::ReadFile(file()), "{\n  \"preferred_role\": \"auto\",\n  \"nickname\": \"n\"\n}");
    ASSERT_TRUE(m->Update("inference", "n2", 8000));
    // An empty URL is enough here because loading the file needs no server.
    EXPECT_EQ(make("")->Get(), (Config{"inference", "n2", 8000}));
}

TEST_F(WorkerConfigTest, RejectedSyncKeepsLocalChange) {
    TestHttpServer srv([](const HttpRequest&) { return reply(403, "forbidden"); });
    auto m = make(srv.URL());
    auto st = m->Update("tester", "nick", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "manager returned 403: forbidden");
    EXPECT_EQ(make("")->Get(), (Config{"tester", "nick", 0}));

    // Nothing is expected to listen on port 1, so the request fails before any HTTP status exists.
    // Only the prefix is compared, as the rest of the text depends on the system.
    auto down = make("http://127.0.0.1:1")->SyncWithManager();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("sync config: ")) << down.error().message;
}

TEST_F(WorkerConfigTest, BrokenFileLoadsEmpty) {
    // No manager has saved anything in this test, so the directory must be made by hand before the
    // files are written.
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    // A budget that is no whole 64-bit number is a value of the wrong type.
    for (const char* text : {"{", R"({"nickname": 5})", "null", R"({"nickname": "n", "vram_budget_mb": 1e300})",
                             R"({"vram_budget_mb": 2048.5})", R"({"vram_budget_mb": 18446744073709551615})"}) {
        // One bad value discards the whole file: the 1e300 text has a good nickname, yet the
        // result equals an empty Config. 18446744073709551615 is whole but is 2^64-1, above the
        // signed limit of 9223372036854775807.
        SCOPED_TRACE(text);
        ASSERT_TRUE(base::WriteFile(file(), text, 0600));
        EXPECT_EQ(make("")->Get(), Config{});
    }
}

TEST_F(WorkerConfigTest, FetchEligibleRoles) {
    std::atomic<int> status{200};
    std::string answer;
    std::mutex mu;
    TestHttpServer srv([&](const HttpRequest&) {
        // The handler runs on the server's side while the test changes the reply, so status and
        // text are read and set under one lock and always belong together.
        std::lock_guard lk(mu);
        return reply(status, answer);
    });
    auto set = [&](int st, std::string body) {
        std::lock_guard lk(mu);
        status = st;
        answer = std::move(body);
    };
    auto m = make(srv.URL());

    set(200, R"([{"role":"inference","model":"m.gguf","quantisation":"Q4_K_M","min_vram_mb":8000,)"
             R"("description":"chat","eligible":true},{"role":"embedding","eligible":false}])");
    // The result has two layers: the outer one tells whether the fetch worked, the inner one
    // whether the server sent a list or null. Hence the double dereference below.
    auto roles = m->FetchEligibleRoles();
    ASSERT_TRUE(roles && *roles) << roles.error().message;
    ASSERT_EQ((*roles)->size(), 2u);
    EXPECT_EQ((**roles)[0], (RoleInfo{"inference", "m.gguf", "Q4_K_M", 8000, "chat", true}));
    // Keys missing from the JSON become empty strings and 0.
    EXPECT_EQ((**roles)[1], (RoleInfo{"embedding", "", "", 0, "", false}));
    auto req = srv.Requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/roles?fingerprint=fp-1");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer wk-secret");
    // A GET carries no body, so it must not name a content type.
    EXPECT_EQ(req.headers.count("content-type"), 0u);

    // A null list stays null; an empty one stays empty.
    set(200, "null");
    auto none = m->FetchEligibleRoles();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    set(200, "[]");
    auto empty = m->FetchEligibleRoles();
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());

    struct Case {
        int status;
        std::string body;
        std::string wantPrefix;
    };
    // The first three replies have status 200 and fail in decoding: broken JSON, a string where a
    // number belongs, and an object in place of a list. With 500 the body is not decoded but
    // quoted in the error.
    for (const Case& c : {Case{200, "{not json", "decode roles: "},
                          Case{200, R"([{"min_vram_mb":"lots"}])", "decode roles: "},
                          Case{200, R"({"role":"inference"})", "decode roles: "},
                          Case{500, "boom", "manager returned 500: boom"}}) {
        SCOPED_TRACE(c.body);
        set(c.status, c.body);
        auto r = m->FetchEligibleRoles();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << r.error().message;
    }

    auto down = make("http://127.0.0.1:1")->FetchEligibleRoles();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("fetch roles: ")) << down.error().message;
}

}  // namespace
}  // namespace morvalin::workerconfig
