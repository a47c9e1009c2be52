// Dashboard endpoints: the settings (pause, consent, preferences, roles,
// VRAM budget, GPU baseline, keep-awake, log streaming, autostart, manager
// URL) and the maintenance ones (live log, log file, log level, open-path,
// branding, uninstall), through the server's own dispatch and, for the log
// stream, over a real socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "base/exec.h"
#include "base/files.h"
#include "branding/branding.h"
#include "consent/consent.h"
#include "log/buffer.h"
#include "log/logger.h"
#include "server/server.h"
#include "support/captured_log.h"
#include "support/fixed_status.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "workerconfig/workerconfig.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace morvalin::server {
namespace {

using morvalin::testing::TempDir;

using morvalin::testing::FixedStatus;

using morvalin::testing::CapturedLog;

// The manager's HTTP side: every request recorded, answered with one status.
struct FakeManager {
    // Atomic because the test changes it while the server's own thread reads it for the next
    // answer.
    std::atomic<int> status{200};
    std::string roles = "[]";
    // Declared after the status and the roles, which its handler reads, so it is built last and
    // destroyed first and no request can meet a dead member.
    testing::TestHttpServer http{[this](const testing::HttpRequest& r) {
        testing::HttpReply rep;
        rep.status = status;
        rep.body = r.target.starts_with("/v1/roles") ? roles : "{}";
        return rep;
    }};
    // Matches by prefix, so a request with a query string or a longer path counts as well. Each
    // comparison adds 0 or 1.
    int count(const std::string& target) {
        int n = 0;
        for (const auto& r : http.Requests()) n += r.target.starts_with(target);
        return n;
    }
};

// Only the two memory sizes are set, as the budget's limits and the unified-memory answer depend
// on them.
hw::Info machine(int64_t vramMB, int64_t ramMB) {
    hw::Info h;
    h.VRAMMB = vramMB;
    h.RAMMB = ramMB;
    return h;
}

// ScopedPath puts dir first on PATH for one test.
class ScopedPath {
public:
    // PATH is replaced as a whole, so programs outside dir cannot be found while this object
    // lives. The old value is copied before the change because the pointer from getenv may no
    // longer be valid after setenv.
    explicit ScopedPath(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", dir.c_str(), 1);
    }
    // Restores the saved text even when a failed assertion leaves the test early. A PATH that was
    // not set at all comes back as an empty one.
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// A failed write ends only this helper, not the calling test, but it is still reported as a fatal
// failure. The mode 0755 is needed so that the file can be run from PATH.
void writeExecutable(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(path, text, 0755));
}

// Shared setup for the endpoint tests: a temporary data folder, a fake manager over HTTP, captured
// logging and a server that is built on demand. Tests set the optional members first, build the
// server with make(), then send requests with call(), which goes straight to the server's dispatch
// without a socket.
class EndpointsTest : public ::testing::Test {
protected:
    // The log outputs and the level are global to the process, so both are taken over here and the
    // level is remembered for TearDown.
    void SetUp() override {
        captured = std::make_shared<CapturedLog>();
        log::SetOutputs({captured});
        savedLevel = log::GlobalLevel();
        rebuildManagers(manager.http.URL());
    }
    // The server goes first, while its managers and the log capture still exist. Then the global
    // log state is put back, so that a test that changed the level does not affect the next one.
    void TearDown() override {
        srv.reset();
        log::SetGlobalLevel(savedLevel);
        log::SetOutputs({});
    }
    // Ends the server before replacing the managers, because it was built with references to the
    // old ones. The next make() or call() builds a new server on the new managers.
    void rebuildManagers(const std::string& url) {
        srv.reset();
        consentMgr = std::make_unique<consent::Manager>(data.path(), url, "key", "fp-1", false, hw::Info{});
        prefs = std::make_unique<workerconfig::Manager>(data.path(), url, "key", "fp-1");
    }
    // Builds a new server from the current members, so a log file, log buffer, branding or
    // autostart manager must be set before this call. Without hardware in the options the machine
    // has 16384 MB of VRAM and 65536 MB of RAM. The returned reference ends with the next make()
    // or reset.
    Server& make(Options opts = {}) {
        if (!opts.hwInfo) opts.hwInfo = machine(16384, 65536);
        srv = std::make_unique<Server>("127.0.0.1:0", status, *consentMgr, *prefs, brandingMgr, autostartMgr, logBuf,
                                       logFile, data.path(), std::move(opts));
        return *srv;
    }
    // Builds a request by hand and returns the answer of the dispatch. Without an origin no Origin
    // header is sent, as from a program that is not a browser. A server with default options is
    // built if the test has not made one.
    Response call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& origin = "") {
        Request r;
        r.method = method;
        r.target = target;
        // The target is split at the first question mark. If there is none, substr with npos gives
        // the whole target as the path and the query stays empty.
        const auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        r.headers = {{"Host", "127.0.0.1:9876"}};
        if (!origin.empty()) r.headers.emplace_back("Origin", origin);
        r.body = body;
        if (!srv) make();
        auto out = srv->Handle(r);
        // There is no connection here that could close, so the follow-up meant for that moment is
        // run by hand.
        if (out.onClose) out.onClose();
        return out.response;
    }
    // A missing file gives a text that is not JSON, so a test that parses it fails visibly.
    std::string file(const std::string& name) { return base::ReadFile(data / name).value_or("<missing>"); }

    TempDir data;
    FakeManager manager;
    FixedStatus status;
    std::shared_ptr<CapturedLog> captured;
    log::Level savedLevel = log::Level::Info;
    std::unique_ptr<consent::Manager> consentMgr;
    std::unique_ptr<workerconfig::Manager> prefs;
    branding::Manager* brandingMgr = nullptr;
    autostart::Manager* autostartMgr = nullptr;
    std::shared_ptr<log::Buffer> logBuf;
    std::string logFile;
    // Declared last so that it is destroyed first, before the managers, the status and the data
    // folder it was built with.
    std::unique_ptr<Server> srv;
};

// ---- shared rules ---------------------------------------------------------------------

TEST_F(EndpointsTest, MethodsAndCrossOriginHeadersPerRoute) {
    // Sends each route one method it does not serve, then an OPTIONS request where the route lists
    // its methods. The table keeps the per-route differences: some name the dashboard's origin
    // without listing methods, and some send neither header.
    struct Case {
        std::string path, refused;  // a method the route does not serve
        bool origin;                // names the dashboard's origin
        std::string methods;        // listed methods; OPTIONS answered 200
    } cases[] = {
        {"/api/pause", "GET", true, ""},
        {"/api/consent", "PUT", true, "GET, POST, OPTIONS"},
        {"/api/config", "DELETE", true, "GET, POST, OPTIONS"},
        {"/api/roles", "POST", true, ""},
        {"/api/vram-budget", "PUT", false, ""},
        {"/api/gpu-baseline", "DELETE", false, ""},
        {"/api/prevent-sleep", "PUT", true, "GET, POST, OPTIONS"},
        {"/api/log-streaming", "PUT", true, "GET, POST, OPTIONS"},
        {"/api/autostart", "PUT", true, "GET, POST, OPTIONS"},
        {"/api/manager-url", "GET", true, "POST, OPTIONS"},
        {"/api/logs-file", "POST", false, ""},
        {"/api/log-level", "PUT", false, ""},
        {"/api/open-path", "GET", false, ""},
        {"/api/uninstall", "PUT", false, ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.refused, c.path);
        EXPECT_EQ(r.status, 405) << c.path;
        EXPECT_EQ(r.body, "method not allowed\n") << c.path;
        // The origin header must be there on the refusal too, or the dashboard's page could not
        // read the answer. Routes without it must give an empty value.
        EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), c.origin ? "http://127.0.0.1:9876" : "") << c.path;
        EXPECT_EQ(r.Get("Access-Control-Allow-Methods"), c.methods) << c.path;
        EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), c.methods.empty() ? "" : "Content-Type") << c.path;
        if (!c.methods.empty()) {
            // The body would accept the consent if OPTIONS were handled like POST. The checks
            // after the loop show that it was not.
            auto opt = call("OPTIONS", c.path, R"({"accepted":true})");
            EXPECT_EQ(opt.status, 200) << c.path;
            EXPECT_EQ(opt.body, "") << c.path;
        }
    }
    // The OPTIONS requests changed nothing.
    EXPECT_FALSE(consentMgr->IsAccepted());
    // Consent must be missing on disk as well as in memory.
    EXPECT_FALSE(base::Exists(data / "consent.json"));
}

// Requests that carry another site's origin must be refused before they have an effect. Consent is
// given first, so that the refusal of the config change cannot come from missing consent.
TEST_F(EndpointsTest, ForeignOriginChangesNothing) {
    (void)consentMgr->Accept(true, true);
    int notified = 0;
    make().SetPauseNotifier([&](const std::string&) { ++notified; });
    for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"POST", "/api/pause", ""},
             {"POST", "/api/consent", "{}"},
             {"POST", "/api/config", R"({"nickname":"x"})"},
             {"POST", "/api/log-level", R"({"level":"error"})"},
         }) {
        EXPECT_EQ(call(method, path, body, "http://evil.example").status, 403) << path;
    }
    EXPECT_FALSE(status.IsPaused());
    // Notifiers run after the answer, on another thread. Waiting first makes sure that a
    // notification queued by mistake would be counted.
    srv->WaitFollowUps();
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(consentMgr->IsAccepted());
    EXPECT_EQ(prefs->Get().Nickname, "");
    // The level is global to the process, so it is compared with the one saved in SetUp.
    EXPECT_EQ(log::GlobalLevel(), savedLevel);
}

// ---- settings ---------------------------------------------------------------------------

TEST_F(EndpointsTest, PauseSetsTheFlagBeforeNotifyingAndAnswersTheReadBack) {
    // Keeps the announced word together with the flag as it stood at that moment, which shows
    // whether the flag was set first.
    std::vector<std::pair<std::string, bool>> seen;
    make().SetPauseNotifier([&](const std::string& s) { seen.emplace_back(s, status.IsPaused()); });
    auto p = call("POST", "/api/pause");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.Get("Content-Type"), "application/json");
    EXPECT_EQ(p.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:9876");
    EXPECT_EQ(p.body, R"({"paused":true})");
    // This wait is needed before the DELETE: otherwise the flag could be cleared before the first
    // notifier reads it, and the pair would be paused with false.
    srv->WaitFollowUps();
    EXPECT_EQ(call("DELETE", "/api/pause").body, R"({"paused":false})");
    srv->WaitFollowUps();
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"paused", true}, {"available", false}}));
}

// Checks the route without and with its callbacks. The server only passes the text of the body on
// and wraps the result; the callbacks here stand for the real rules.
TEST_F(EndpointsTest, RulesReadAndChangeThroughTheirAPI) {
    Server& srv = make();
    // With no callbacks set the route answers 404, while the status still carries pause_reasons as
    // an empty list, so a reader can rely on the key.
    EXPECT_EQ(call("GET", "/api/rules").status, 404);  // nothing wired
    EXPECT_EQ(json::parse(srv.StatusPayload())["pause_reasons"], json::array());
    std::vector<std::string> bodies;
    RulesAPI api;
    api.get = [] { return nlohmann::ordered_json{{"hold_down_s", 60}}; };
    // The error side is a pair of field and message. The server joins both into the error text and
    // also returns the field by itself, so the page can mark the right input.
    api.update = [&](const std::string& body)
        -> std::expected<nlohmann::ordered_json, std::pair<std::string, std::string>> {
        bodies.push_back(body);
        if (body.find("bad") != std::string::npos) 
            return std::unexpected(std::pair<std::string, std::string>{"hours.windows", "unknown day \"Mox\""});
        return nlohmann::ordered_json{{"hold_down_s", 5}};
    };
    srv.SetRulesAPI(api);
    srv.SetPauseReasonsFn([] { return nlohmann::ordered_json::array({{{"kind", "battery"}, {"text", "on battery"}}}); });

    EXPECT_EQ(call("GET", "/api/rules").body, "{\"hold_down_s\":60}\n");
    for (const char* method : {"PUT", "POST"}) {
        auto r = call(method, "/api/rules", R"({"hold_down_s":5})");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "{\"hold_down_s\":5}\n") << method;
    }
    auto bad = call("PUT", "/api/rules", "bad");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body),
              json::parse(R"({"error":"hours.windows: unknown day \"Mox\"","field":"hours.windows"})"));
    EXPECT_EQ(call("DELETE", "/api/rules").status, 405);
    EXPECT_EQ(call("PUT", "/api/rules", R"({"hold_down_s":1})", "http://evil.example").status, 403);
    // One for PUT, one for POST and one for the bad body. The DELETE and the request from another
    // origin add nothing.
    EXPECT_EQ(bodies.size(), 3u);  // the refused origin never reached it
    EXPECT_EQ(json::parse(srv.StatusPayload())["pause_reasons"][0]["kind"], "battery");
}

// Follows consent through acceptance, bad bodies and a manager that refuses the sync. The local
// state and the saved file decide; a failed sync gives a warning in the log but the same answer to
// the caller.
TEST_F(EndpointsTest, ConsentAcceptRevokeAndBadBodies) {
    auto g = call("GET", "/api/consent");
    EXPECT_EQ(g.body, R"({"accepted":false,"hardware_stats":false,"config_preferences":false,"log_streaming":false})"
                      "\n");
    auto a = call("POST", "/api/consent", R"({"accepted":true,"hardware_stats":true,"config_preferences":false,"x":1})");
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(a.Get("Content-Type"), "application/json");
    // The fields are accepted, hardware stats, config preferences and log streaming, in that
    // order. The unknown key x in the body is ignored.
    EXPECT_EQ(consentMgr->GetState(), (consent::State{true, true, false, false}));
    EXPECT_EQ(json::parse(file("consent.json"))["accepted"], true);
    EXPECT_EQ(manager.count("/v1/consent"), 1);

    // Valid JSON is not enough: the body must be an object, and each known key must hold a
    // boolean. The empty body is refused as well.
    for (std::string bad : {"", "not json", "[]", "42", R"({"accepted":"yes"})", R"({"hardware_stats":1})"}) {
        auto r = call("POST", "/api/consent", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, "invalid JSON\n") << bad;
        EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(consentMgr->IsAccepted()) << "a bad body changes nothing";

    // A manager that refuses the sync: the local change stands, the answer is ok.
    manager.status = 500;
    // An empty object is a valid body in which each flag is missing and so false, which makes it a
    // revoke.
    EXPECT_EQ(call("POST", "/api/consent", "{}").body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(consentMgr->GetState(), consent::State{});
    EXPECT_EQ(json::parse(file("consent.json"))["accepted"], false);
    auto warn = captured->Find("consent revoke sync failed");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, log::Level::Warn);
    // The text is made from the status set above and the fake manager's usual body, {}.
    EXPECT_EQ(warn->fields["error"], "manager returned 500: {}");

    (void)call("POST", "/api/consent", R"({"accepted":true})");
    EXPECT_TRUE(captured->Find("consent sync failed (will retry on next connect)"));
    EXPECT_TRUE(consentMgr->IsAccepted());
}

// Covers the consent check, the merge of partial changes and the refusal of wrong types.
TEST_F(EndpointsTest, ConfigNeedsConsentAndKeepsKeysLeftOut) {
    auto refused = call("POST", "/api/config", R"({"preferred_role":"embedding"})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"consent required before setting configuration\"}\n");
    EXPECT_FALSE(base::Exists(data / "config.json"));

    (void)consentMgr->Accept(true, true);
    EXPECT_EQ(call("POST", "/api/config", R"({"preferred_role":"inference","nickname":"Desk","vram_budget_mb":4096})").body,
              "{\"status\":\"ok\"}\n");
    // Names only the role, so the nickname and the budget of the previous request must survive.
    EXPECT_EQ(call("POST", "/api/config", R"({"preferred_role":"embedding"})").body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(prefs->Get(), (workerconfig::Config{"embedding", "Desk", 4096}));
    EXPECT_EQ(call("GET", "/api/config").body,
              R"({"preferred_role":"embedding","nickname":"Desk","vram_budget_mb":4096})"
              "\n");
    // Two accepted changes, two requests to the manager. The one refused for lack of consent never
    // left the machine.
    EXPECT_EQ(manager.count("/v1/worker-config"), 2);

    EXPECT_EQ(call("POST", "/api/config", R"({"nickname":7})").body, "invalid JSON\n");
    EXPECT_EQ(call("POST", "/api/config", R"({"vram_budget_mb":1.5})").body, "invalid JSON\n");
    (void)call("POST", "/api/config", R"({"vram_budget_mb":0})");
    // A budget of 0 is left out of the answer altogether, while the other two keys keep their
    // values.
    EXPECT_EQ(call("GET", "/api/config").body, R"({"preferred_role":"embedding","nickname":"Desk"})"
                                               "\n");
}

// The roles pass through three sources: the manager's answer, the copy kept from it, and a
// built-in list when the manager cannot be reached.
TEST_F(EndpointsTest, RolesFromTheManagerOrTheTesterFallback) {
    manager.roles = R"([{"role":"embedding","model":"bge","quantisation":"F16","min_vram_mb":2048,)"
                    R"("description":"Embeddings","eligible":false,"extra":1}])";
    // The extra key is gone in the answer, so the list is rebuilt from known fields and not passed
    // through as text.
    auto r = call("GET", "/api/roles");
    EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:9876");
    EXPECT_EQ(r.body, R"([{"role":"embedding","model":"bge","quantisation":"F16","min_vram_mb":2048,)"
                      R"("description":"Embeddings","eligible":false}])"
                      "\n");
    // Loads within the minute are answered from what the manager said.
    manager.roles = "null";
    // The manager would now say null, so an equal body together with a single recorded request
    // shows that the stored answer was used.
    EXPECT_EQ(call("GET", "/api/roles").body, r.body);
    EXPECT_EQ(manager.count("/v1/roles"), 1);
    Options uncached;
    // A lifetime of 0 turns the reuse off, so the next request has to reach the manager. Its null
    // is passed on as it is. The options are copied into make(), so they serve again further down.
    uncached.rolesCacheFor = 0ms;
    make(uncached);
    EXPECT_EQ(call("GET", "/api/roles").body, "null\n");

    rebuildManagers("http://127.0.0.1:1");  // nobody listens there
    make(uncached);
    // The one fallback role is marked eligible for this machine, so a page without a manager still
    // has something to show. The reason for the fallback goes to the log.
    EXPECT_EQ(call("GET", "/api/roles").body,
              R"([{"description":"Connectivity testing — minimal model for any hardware","eligible":true,)"
              R"("min_vram_mb":512,"model":"SmolLM2-135M-Instruct","quantisation":"Q4_K_M","role":"tester"}])"
              "\n");
    auto warn = captured->Find("failed to fetch roles from manager");
    ASSERT_TRUE(warn);
    EXPECT_TRUE(warn->fields.contains("error"));
}

// Sends budgets to machines of different sizes and checks that the answer, the stored value and
// the notification agree on the clamped number.
TEST_F(EndpointsTest, VRAMBudgetIsClampedStoredAndAnnounced) {
    auto refused = call("POST", "/api/vram-budget", R"({"budget_mb":2048})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"consent required\"}\n");
    (void)consentMgr->Accept(true, true);
    (void)prefs->Update("embedding", "Desk", 0);

    // The range runs from 1024 to the machine's VRAM. So 300 becomes 1024, 20000 becomes 16384 and
    // -5 becomes 1024, but 0 is kept as it is. With only 512 MB the upper limit wins over the
    // minimum and 300 gives 512; with 0 MB known there is no upper limit and 99999 stays.
    struct Case {
        int64_t vram, sent, stored;
    } cases[] = {
        {16384, 300, 1024}, {16384, 20000, 16384}, {16384, 0, 0},   {16384, 2048, 2048},
        {16384, -5, 1024},  {512, 300, 512},       {0, 99999, 99999},
    };
    for (const auto& c : cases) {
        Options opts;
        opts.hwInfo = machine(c.vram, 65536);
        // Belongs to one round only, while the server lives into the next. The notifier writes to
        // it by reference, so the wait further down must come before the round ends.
        std::vector<int64_t> announced;
        make(std::move(opts)).SetVRAMBudgetNotifier([&](int64_t mb) { announced.push_back(mb); });
        auto r = call("POST", "/api/vram-budget", json{{"budget_mb", c.sent}}.dump());
        EXPECT_EQ(r.body, "{\"budget_mb\":" + std::to_string(c.stored) + ",\"status\":\"ok\"}\n") << c.sent;
        // The role and the nickname saved before the loop must come through each budget change.
        EXPECT_EQ(prefs->Get(), (workerconfig::Config{"embedding", "Desk", c.stored})) << c.sent;
        srv->WaitFollowUps();
        EXPECT_EQ(announced, std::vector<int64_t>{c.stored}) << c.sent;
    }
    auto bad = call("POST", "/api/vram-budget", R"({"budget_mb":"lots"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"invalid JSON\"}\n");
    // Still the value of the last case: a body of the wrong type changes nothing.
    EXPECT_EQ(prefs->Get().VRAMBudgetMB, 99999);
}

// Equal VRAM and RAM are taken as unified memory. The default is then half of it, 65536 / 2 =
// 32768, whereas a separate card gets its full 16384 as the default.
TEST_F(EndpointsTest, VRAMBudgetShowsTheMachine) {
    (void)prefs->Update("", "", 8192);
    Options unified;
    unified.hwInfo = machine(65536, 65536);
    make(std::move(unified));
    auto j = json::parse(call("GET", "/api/vram-budget").body);
    EXPECT_EQ(j, json::parse(R"({"budget_mb":8192,"default_mb":32768,"min_mb":1024,"ram_mb":65536,)"
                             R"("total_mb":65536,"unified":true})"));
    Options discrete;
    discrete.hwInfo = machine(16384, 65536);
    make(std::move(discrete));
    j = json::parse(call("GET", "/api/vram-budget").body);
    EXPECT_EQ(j["default_mb"], 16384);
    EXPECT_EQ(j["unified"], false);
}

TEST_F(EndpointsTest, GPUBaselineRangeAndCallback) {
    std::vector<int64_t> applied;
    make().SetUserGPUBaselineNotifier([&](int64_t p) { applied.push_back(p); });
    srv->SetFleetGPUBaseline(30);
    // One step outside each end of the range; 0 itself is accepted further down.
    for (std::string bad : {R"({"user_baseline":101})", R"({"user_baseline":-1})"}) {
        auto r = call("POST", "/api/gpu-baseline", bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "user_baseline must be 0–100\n");
    }
    EXPECT_EQ(call("POST", "/api/gpu-baseline", R"({"user_baseline":50.5})").body, "invalid JSON\n");
    EXPECT_EQ(call("POST", "/api/gpu-baseline", R"({"user_baseline":45})").body, "{\"user_baseline\":45}\n");
    EXPECT_EQ(call("GET", "/api/gpu-baseline").body, "{\"fleet_baseline\":30,\"user_baseline\":45}\n");
    // Zero is a real value here and must reach the callback like any other.
    EXPECT_EQ(call("POST", "/api/gpu-baseline", R"({"user_baseline":0})").body, "{\"user_baseline\":0}\n");
    srv->WaitFollowUps();
    // Only the two accepted values arrive. The refused ones, the reads and the fleet's own
    // baseline do not trigger the user's callback.
    EXPECT_EQ(applied, (std::vector<int64_t>{45, 0}));
}

// Both switches answer with the new state and tell their notifier. Log streaming also goes into
// the consent file and to the manager.
TEST_F(EndpointsTest, PreventSleepAndLogStreamingToggles) {
    std::vector<bool> sleepSeen, streamSeen;
    make().SetPreventSleepNotifier([&](bool on) { sleepSeen.push_back(on); });
    srv->SetLogStreamingNotifier([&](bool on) { streamSeen.push_back(on); });
    // Sets the state from the program's side. The notifier must stay silent for this, which is why
    // only false is expected in the list later.
    srv->SetPreventSleep(true);
    EXPECT_EQ(call("GET", "/api/prevent-sleep").body, "{\"enabled\":true}\n");
    EXPECT_EQ(call("POST", "/api/prevent-sleep", R"({"enabled":false})").body, "{\"enabled\":false}\n");
    EXPECT_EQ(call("GET", "/api/prevent-sleep").body, "{\"enabled\":false}\n");
    auto toggled = captured->Find("prevent-sleep toggled");
    ASSERT_TRUE(toggled);
    EXPECT_EQ(toggled->fields["enabled"], false);
    EXPECT_EQ(call("POST", "/api/prevent-sleep", "{\"enabled\":1}").body, "invalid JSON\n");
    srv->WaitFollowUps();
    EXPECT_EQ(sleepSeen, std::vector<bool>{false});

    // Log streaming needs no main consent; it is saved and synced.
    EXPECT_EQ(call("POST", "/api/log-streaming", R"({"enabled":true})").body, "{\"enabled\":true}\n");
    EXPECT_EQ(call("GET", "/api/log-streaming").body, "{\"enabled\":true}\n");
    EXPECT_EQ(json::parse(file("consent.json"))["log_streaming"], true);
    EXPECT_EQ(manager.count("/v1/consent"), 1);
    manager.status = 403;
    // The manager now refuses the sync, yet the switch changes, the answer is the same as before
    // and the notifier still runs. Only the log tells of the failure.
    EXPECT_EQ(call("POST", "/api/log-streaming", R"({"enabled":false})").body, "{\"enabled\":false}\n");
    EXPECT_TRUE(captured->Find("log-streaming consent sync failed"));
    srv->WaitFollowUps();
    EXPECT_EQ(streamSeen, (std::vector<bool>{true, false}));
}

// A manager link that does not take writes holds whatever sends to it; the
// owner's answers must not wait for that.
TEST_F(EndpointsTest, StalledFollowUpsNeverHoldAnAnswer) {
    // A shared future lets several callbacks wait on the same release, which a plain future does
    // not allow.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> pauses{0};
    make().SetPauseNotifier([&](const std::string&) {
        ++pauses;
        released.wait();
    });
    srv->SetVRAMBudgetNotifier([&](int64_t) { released.wait(); });
    // Stands for an engine list that cannot be read while the link is stuck; it waits on the same
    // release as the notifiers.
    srv->SetEnginesFn([&] {
        released.wait();
        return std::vector<EngineInfo>{{"llama.cpp", "b1"}};
    });
    (void)consentMgr->Accept(true, true);
    EXPECT_EQ(call("POST", "/api/pause").body, R"({"paused":true})");
    EXPECT_EQ(call("DELETE", "/api/pause").body, R"({"paused":false})");
    EXPECT_EQ(call("POST", "/api/pause").body, R"({"paused":true})");
    EXPECT_EQ(call("POST", "/api/vram-budget", R"({"budget_mb":2048})").status, 200);
    // The engine list cannot be read: the status shows none rather than wait.
    EXPECT_EQ(json::parse(call("GET", "/api/status").body)["engines"], json::array());
    // The first follow-up has started and is blocked, and the other two pauses wait behind it. So
    // follow-ups run one after another, and three answers went out without any of them finishing.
    EXPECT_EQ(pauses.load(), 1);

    // Once the link moves again the follow-ups run in order, and the status
    // shows the list it then gets.
    release.set_value();
    srv->WaitFollowUps();
    EXPECT_EQ(pauses.load(), 3);
    json engines;
    // The list is fetched in the background, so the status is asked repeatedly, at most 100 times
    // with 20 ms between, before the test gives up.
    for (int i = 0; i < 100 && engines.empty(); ++i) {
        engines = json::parse(call("GET", "/api/status").body)["engines"];
        if (engines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(engines, json::parse(R"([{"name":"llama.cpp","version":"b1"}])"));
}

// A stand-in systemctl on PATH: records its arguments; "fail" makes
// daemon-reload fail with quotes, a backslash and line feeds in its output;
// "stuck" keeps "enable" from taking effect.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$2" in
daemon-reload)
  if [ -f "$dir/fail" ]; then
    printf 'Failed to reload: unit "morvalin-client.service" is bad\n\tsee C:\\logs\n' >&2
    exit 1
  fi ;;
is-enabled) cat "$dir/state" 2>/dev/null || echo disabled ;;
enable) [ -f "$dir/stuck" ] || echo enabled > "$dir/state" ;;
disable) echo disabled > "$dir/state" ;;
esac
exit 0
)";

// Walks through autostart with no tool, a working one, one that ignores the request and one that
// fails. The script sets its own PATH, since the test's PATH holds only the temporary folder, and
// it looks at its second argument because the first one is --user.
TEST_F(EndpointsTest, AutostartWithSystemctlOnPath) {
    TempDir bin, home;
    ScopedPath path(bin.path());
    base::SystemToolRunner runner;
    // The home folder comes from a callback, so the unit file is written under the temporary
    // folder and not into the real home.
    autostart::Manager mgr("/opt/morvalin/morvalin-client", {}, runner,
                           [&]() -> base::Result<std::string> { return home.path(); });
    autostartMgr = &mgr;
    make();

    // No systemctl anywhere on the search path.
    auto unsupported = call("POST", "/api/autostart", R"({"enabled":true})");
    EXPECT_EQ(unsupported.status, 400);
    EXPECT_EQ(unsupported.body, "{\"error\":\"autostart not supported on this platform\"}\n");
    EXPECT_EQ(json::parse(call("GET", "/api/autostart").body)["supported"], false);

    // From here on the same server finds the tool, so the search is made per request and not once
    // at the start.
    writeExecutable(bin / "systemctl", kFakeSystemctl);
    EXPECT_EQ(call("GET", "/api/autostart").body,
              R"({"binary_path":"/opt/morvalin/morvalin-client","data_dir":")" + data.path() +
                  R"(","enabled":false,"executable":"/opt/morvalin/morvalin-client","supported":true})"
                  "\n");
    EXPECT_EQ(call("POST", "/api/autostart", R"({"enabled":true})").body, "{\"enabled\":true,\"status\":\"ok\"}\n");
    EXPECT_TRUE(captured->Find("autostart enabled"));
    EXPECT_TRUE(base::Exists(home / ".config/systemd/user/morvalin-client.service"));
    EXPECT_EQ(call("POST", "/api/autostart", R"({"enabled":false})").body, "{\"enabled\":false,\"status\":\"ok\"}\n");
    EXPECT_FALSE(base::Exists(home / ".config/systemd/user/morvalin-client.service"));

    // The state read back wins over the request.
    ASSERT_TRUE(base::WriteFile(bin / "stuck", "", 0644));
    // The disable above left the state file at disabled, and the stuck script does not change it.
    // The request as such succeeds, so the status is ok, but enabled carries the state that was
    // read back.
    EXPECT_EQ(call("POST", "/api/autostart", R"({"enabled":true})").body, "{\"enabled\":false,\"status\":\"ok\"}\n");
    auto mismatch = captured->Find("autostart state mismatch after toggle");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->fields["requested"], true);
    EXPECT_EQ(mismatch->fields["actual"], false);

    // A failure whose text holds quotes, a backslash and line feeds is still JSON.
    ASSERT_TRUE(base::WriteFile(bin / "fail", "", 0644));
    // The fail marker makes daemon-reload exit with 1 after writing to its error output, which
    // becomes part of the logged error.
    auto failed = call("POST", "/api/autostart", R"({"enabled":true})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.Get("Content-Type"), "text/plain; charset=utf-8");
    auto logged = captured->Find("failed to enable autostart");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, log::Level::Error);
    const std::string text = logged->fields["error"];
    EXPECT_NE(text.find("unit \"morvalin-client.service\" is bad\n\tsee C:\\logs"), std::string::npos) << text;
    json body;
    // Without escaping, the quotes, the backslash and the line feeds would make the body
    // unreadable as JSON. Parsing it and comparing with the logged text shows that nothing was
    // lost.
    ASSERT_NO_THROW(body = json::parse(failed.body)) << failed.body;
    EXPECT_EQ(body, json({{"error", text}}));
    EXPECT_EQ(call("POST", "/api/autostart", "{").body, "invalid JSON\n");
}

// The route checks only that there is a non-empty text; whether it is a usable address is for the
// callback to decide.
TEST_F(EndpointsTest, ManagerURLNeedsATextAndPassesItUnchanged) {
    std::vector<std::string> got;
    auto bad = call("POST", "/api/manager-url", R"({"url":""})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"url is required\"}\n");
    EXPECT_EQ(call("POST", "/api/manager-url", R"({"url":"wss://m.example/ws"})").body, "{\"status\":\"ok\"}\n")
        << "without a callback: the same answer, no effect";
    // Takes any text that does not begin with http, which separates the route's own checks from a
    // refusal made by the callback.
    srv->SetManagerURLCallback([&](const std::string& u) -> base::Status {
        got.push_back(u);
        if (u.starts_with("http")) return base::Fail("manager URL must start with \"ws://\"");
        return base::Ok();
    });
    EXPECT_EQ(call("POST", "/api/manager-url", R"({"url":" not a url "})").body, "{\"status\":\"ok\"}\n");
    // The callback's refusal is the answer, its text quoted as JSON.
    auto refused = call("POST", "/api/manager-url", R"({"url":"http://m"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"manager URL must start with \\\"ws://\\\"\"}\n");
    EXPECT_EQ(call("POST", "/api/manager-url", R"({"url":5})").body, "invalid JSON\n");
    EXPECT_EQ(call("POST", "/api/manager-url", "{}").status, 400);
    // The wrong type and the missing key are answered before the callback is reached. The text
    // with spaces around it arrives untrimmed.
    EXPECT_EQ(got, (std::vector<std::string>{" not a url ", "http://m"}));
}

// ---- log, files, branding ------------------------------------------------------------------

TEST_F(EndpointsTest, LogFileAnswers) {
    auto none = call("GET", "/api/logs-file");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "log file not available\n");

    logFile = data / "client.log";
    // The path is handed over when the server is built, so a new one is needed. The file itself
    // does not exist yet, which gives 500 instead of 404.
    make();
    auto unreadable = call("GET", "/api/logs-file");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.body, "failed to read log file\n");

    // The byte 0xff is not valid UTF-8. It must come back unchanged, so the file is sent as raw
    // bytes and not through a text conversion.
    const std::string bytes = "{\"level\":\"info\",\"message\":\"a\"}\n\xff raw\n";
    ASSERT_TRUE(base::WriteFile(logFile, bytes, 0644));
    auto ok = call("GET", "/api/logs-file");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ok.body, bytes);
}

// Names are accepted in any mix of cases and answered in lower case. A change takes effect on the
// global level at once and is passed to the save callback.
TEST_F(EndpointsTest, LogLevelNamesOnly) {
    std::vector<std::string> saved;
    make().SetLogLevelSaveCallback([&](const std::string& l) { saved.push_back(l); });
    auto set = call("POST", "/api/log-level", R"({"level":"DEBUG"})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.Get("Content-Type"), "application/json");
    EXPECT_EQ(set.body, "{\"level\":\"debug\"}\n");
    EXPECT_EQ(log::GlobalLevel(), log::Level::Debug);
    auto changed = captured->Find("log level changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->fields["level"], "debug");
    EXPECT_EQ(call("GET", "/api/log-level").body, "{\"level\":\"debug\"}\n");

    // An unknown name is quoted back in the spelling that was sent. A missing level is treated as
    // an empty name, while a number as the value or a broken body is refused as invalid JSON.
    struct Case {
        std::string body, answer;
    } refused[] = {
        {R"({"level":"verbose"})", "unknown level: verbose\n"},
        {R"({"level":"Verbose"})", "unknown level: Verbose\n"},
        {R"({"level":"3"})", "unknown level: 3\n"},
        {R"({"level":""})", "unknown level: \n"},
        {"{}", "unknown level: \n"},
        {R"({"level":3})", "invalid JSON\n"},
        {"nope", "invalid JSON\n"},
    };
    for (const auto& c : refused) {
        auto r = call("POST", "/api/log-level", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(log::GlobalLevel(), log::Level::Debug);
    EXPECT_EQ(call("POST", "/api/log-level", R"({"level":"Warn"})").body, "{\"level\":\"warn\"}\n");
    // Only the two accepted changes are saved, in lower case, so the refused names never reach the
    // stored setting.
    EXPECT_EQ(saved, (std::vector<std::string>{"debug", "warn"}));
}

// Only the words data and binary choose a folder; a path in the query is never used as one. A fake
// launcher records what would have been started.
TEST_F(EndpointsTest, OpenPathOpensOnlyItsTwoFolders) {
    base::SystemToolRunner runner;
    autostart::Manager mgr("/opt/morvalin/bin/morvalin-client", {}, runner);
    autostartMgr = &mgr;
    std::vector<std::vector<std::string>> started;
    // Read by reference in the lookup, so the test can make the opener disappear without building
    // a new server.
    bool haveOpener = true;
    Options opts;
    // The first function finds a program by name and returns an empty text if there is none; the
    // second starts it. The program name is the first entry of the recorded arguments.
    opts.opener = browser::Launcher{
        [&](const std::string& n) { return haveOpener && n == "xdg-open" ? std::string("/usr/bin/xdg-open") : ""; },
        [&](const std::string& exe, const std::vector<std::string>& argv) -> base::Status {
            EXPECT_EQ(exe, "/usr/bin/xdg-open");
            started.push_back(argv);
            return base::Ok();
        }};
    make(std::move(opts));

    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"target=data", 200, R"({"ok":true})"},
        {"target=binary", 200, R"({"ok":true})"},
        {"x=1&target=d%61ta", 200, R"({"ok":true})"},
        {"target=home", 400, "{\"error\":\"unknown target, use binary or data\"}\n"},
        {"target=/etc", 400, "{\"error\":\"unknown target, use binary or data\"}\n"},
        {"target=../data", 400, "{\"error\":\"unknown target, use binary or data\"}\n"},
        {"", 400, "{\"error\":\"unknown target, use binary or data\"}\n"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/open-path?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // Three entries for the three accepted requests. The encoded d%61ta decodes to data, and
    // binary opens the folder that holds the executable, not the executable itself. The four
    // refused requests started nothing.
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                           {"xdg-open", data.path()}, {"xdg-open", "/opt/morvalin/bin"}, {"xdg-open", data.path()}}));

    haveOpener = false;
    auto failed = call("POST", "/api/open-path?target=data");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"failed to open file manager\"}\n");
    auto warn = captured->Find("open-path: failed to launch file manager");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->fields["dir"], data.path());
    EXPECT_TRUE(warn->fields.contains("error"));
}

// Uses the default launcher with a real search along PATH. The folder on it is empty, so the
// failure comes from the lookup and no window can open on the machine running the test.
TEST_F(EndpointsTest, OpenPathWithoutAnOpenerOnPath) {
    TempDir bin;
    ScopedPath path(bin.path());
    auto r = call("POST", "/api/open-path?target=data");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"failed to open file manager\"}\n");
}

TEST_F(EndpointsTest, BrandingStylesheetForAnyMethod) {
    ASSERT_TRUE(base::WriteFile(data / "branding.css", ":root{--accent:#c33}", 0644));
    // The stylesheet is read from the data folder; the manager's address has no listener, so the
    // content cannot come from there.
    branding::Manager b(data.path(), "http://127.0.0.1:1", "key");
    brandingMgr = &b;
    for (std::string method : {"GET", "POST", "HEAD"}) {
        auto r = call(method, "/static/branding.css");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.Get("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(r.Get("Cache-Control"), "no-cache");
        EXPECT_EQ(r.body, ":root{--accent:#c33}") << method;
    }
    // The branding manager is a local variable and ends with the test body, before TearDown runs.
    // The server holds a pointer to it and so has to go first.
    srv.reset();
}

// ---- the live log over a socket -------------------------------------------------------------

TEST_F(EndpointsTest, LogStreamSendsHistoryThenNewLinesBeyondTheWriteLimit) {
    // Keeps the last three lines, so of the four written before the client connects the first is
    // already gone.
    logBuf = std::make_shared<log::Buffer>(3);
    for (const char* l : {"{\"n\":1}\n", "{\"n\":2}\n", "{\"n\":3}\n", "{\"n\":4}\n"}) (void)logBuf->Write(l);

    Options opts;
    // Both limits are far below the pause in the middle of the test, so a stream that was still
    // subject to them would be cut off there.
    opts.writeTimeout = 50ms;
    opts.readTimeout = 50ms;
    std::promise<std::string> listening;
    // The server listens on port 0 and the system picks the real one. This callback hands the
    // bound address to the test thread, which waits for it before connecting.
    opts.onListening = [&](const std::string& a) { listening.set_value(a); };
    make(std::move(opts));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context is copied into the thread, while the rest is captured by reference; the join
    // below keeps those references valid.
    std::thread runner([&, ctx = ctx] { srv->Run(ctx); });
    const auto bound = listening.get_future().get();
    // Takes the digits after the last colon of the address.
    const int port = std::stoi(bound.substr(bound.rfind(':') + 1));

    {
        morvalin::testing::RawHttpClient c(port);
        EXPECT_TRUE(c.Connected());
        c.Send("POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // any method
        const std::string head = c.ReadHead().head;
        EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
        for (const char* h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive",
                              "Access-Control-Allow-Origin: http://127.0.0.1"})
            EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
        // The stored lines arrive together in one chunk, each as its own event with a blank line
        // behind it. Lines written later come in a chunk of their own.
        EXPECT_EQ(c.NextChunk(), "data: {\"n\":2}\n\ndata: {\"n\":3}\n\ndata: {\"n\":4}\n\n");

        // Well past the write limit the stream is still open.
        std::this_thread::sleep_for(300ms);
        (void)logBuf->Write("{\"n\":5}\n");
        (void)logBuf->Write("{\"n\":6}\n");
        EXPECT_EQ(c.NextChunk(), "data: {\"n\":5}\n\n");
        EXPECT_EQ(c.NextChunk(), "data: {\"n\":6}\n\n");
    }
    // Run ends only when its context is cancelled, so this must come before the join or the test
    // would hang.
    cancel();
    runner.join();
    srv.reset();  // waits for the relay, which ends with the subscription
}

// ---- uninstall ---------------------------------------------------------------------------------

TEST(GoodbyeBodyTest, SignsThePayloadWithTheTime) {
    std::string signedText;
    const auto now = base::Now();
    // The fake signer keeps the text it was given and returns a fixed signature, so the test can
    // compare what was signed with what is sent.
    auto body = BuildGoodbyeBody(
        "fp9", [&](std::string_view p) { return signedText = std::string(p), std::string("sig"); }, now);
    ASSERT_TRUE(body);
    const std::string payload = "goodbye:fp9:" + base::FormatRFC3339(now);
    EXPECT_EQ(*body, R"({"fingerprint":"fp9","payload":")" + payload + R"(","signature":"sig"})");
    EXPECT_EQ(signedText, payload);
    // The time is RFC 3339 in whole seconds: a digit wherever the shape has
    // 'd', a sign where it has 's'.
    auto shaped = [](std::string_view text, std::string_view shape) {
        // The lengths are compared first, because std::equal with one end iterator would otherwise
        // read past a shorter shape. Characters in the shape other than d and s must match
        // exactly.
        return text.size() == shape.size() && std::equal(text.begin(), text.end(), shape.begin(), [](char c, char p) {
                   if (p == 'd') return c >= '0' && c <= '9';
                   if (p == 's') return c == '+' || c == '-';
                   return c == p;
               });
    };
    const std::string time = payload.substr(std::string_view("goodbye:fp9:").size());
    // Both forms of the zone are allowed, Z or an offset with a sign, since the result depends on
    // how the time is written out on this machine.
    EXPECT_TRUE(shaped(time, "dddd-dd-ddTdd:dd:ddZ") || shaped(time, "dddd-dd-ddTdd:dd:ddsdd:dd")) << payload;
}

// Adds a filled data folder and an installed copy of the program under a temporary home. The end
// of the process is replaced by a promise, so the removal can run inside the test.
class UninstallTest : public EndpointsTest {
protected:
    void SetUp() override {
        EndpointsTest::SetUp();
        for (const char* d : {"backend/lib", "models"}) fs::create_directories(data / d);
        // Holds both the files an uninstall removes and those it must keep. There is no worker-key
        // among them, so the removal also meets a missing file.
        for (const char* f : {"backend/llama-server", "backend/lib/x.so", "models/m.gguf", "manager-url", "client.log",
                              "stdout.log", "stderr.log", "identity.enc", "identity.pub", "fingerprint",
                              "worker-state.yaml", "worker-state.yaml.sig", "consent.json", "config.json",
                              "client.log.prev"})
            ASSERT_TRUE(base::WriteFile(data / f, "x", 0600));
        fs::create_directories(home / ".local/bin");
        ASSERT_TRUE(base::WriteFile(home / ".local/bin/morvalin-client", "exe", 0755));
    }
    // The delays are 0 so that the tests do not wait. The executable's path is captured by value,
    // because the server calls this function after the helper has returned.
    Options options(const std::string& exe) {
        Options o;
        o.uninstallDelay = 0ms;
        o.uninstallLinger = 0ms;
        o.executablePath = [exe]() -> base::Result<std::string> { return exe; };
        o.homeDir = [this]() -> base::Result<std::string> { return home.path(); };
        // Reports the code instead of ending the test program. A promise can be set only once, so
        // each uninstall needs a new one.
        o.exit = [this](int code) { exited.set_value(code); };
        return o;
    }
    TempDir home, elsewhere;
    std::promise<int> exited;
};

// Runs the built-in removal for three places the program may run from. Each round holds the
// goodbye open to show the order, then checks what is gone, what stays and what was logged.
TEST_F(UninstallTest, BuiltInRemovesTheWorkersOwnFilesAfterTheGoodbye) {
    TempDir bin;
    ScopedPath path(bin.path());
    writeExecutable(bin / "systemctl", kFakeSystemctl);
    base::SystemToolRunner runner;
    autostart::Manager mgr("/x", {}, runner, [this]() -> base::Result<std::string> { return home.path(); });
    autostartMgr = &mgr;

    // For the third entry the executable lies deep inside an .app folder, and the whole bundle is
    // expected to go, not just the file.
    struct Case {
        std::string exe;           // the running executable
        std::string removedLog;    // what the removal logs
        std::string removedPath;   // gone afterwards
    } cases[] = {
        {elsewhere / "morvalin-client", "uninstall: removing binary", elsewhere / "morvalin-client"},
        {home / ".local/bin/morvalin-client", "uninstall: removing binary", home / ".local/bin/morvalin-client"},
        {elsewhere / "Morvalin.app/Contents/MacOS/morvalin-client", "uninstall: removing .app bundle",
         elsewhere / "Morvalin.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        // Puts back the files that the previous round removed and starts with an empty log, so
        // each round's log checks see only its own lines.
        SetUp();
        // The old promise was used up by the previous round.
        exited = {};
        fs::create_directories(base::Dir(c.exe));
        ASSERT_TRUE(base::WriteFile(c.exe, "exe", 0755));

        std::promise<void> release;
        auto released = release.get_future().share();
        bool filesAtGoodbye = false;
        // Looks at the files from inside the goodbye and then blocks until the test releases it.
        // If the removal did not wait for the goodbye, the check after the answer could find files
        // missing.
        make(options(c.exe)).SetGoodbyeCallback([&] {
            filesAtGoodbye = base::Exists(data / "manager-url") && base::Exists(data / "backend") &&
                             base::Exists(c.exe);
            released.wait();
        });
        auto r = call("POST", "/api/uninstall");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Get("Content-Type"), "application/json");
        EXPECT_EQ(r.body, "{\"status\":\"uninstalling\"}\n");
        EXPECT_TRUE(captured->Find("uninstall requested — cleaning up"));
        EXPECT_TRUE(base::Exists(data / "manager-url")) << "nothing is removed before the goodbye";
        release.set_value();
        // Waits for the exit code, which comes after the removal. It also makes it valid to read
        // filesAtGoodbye afterwards, as that was written on another thread before.
        EXPECT_EQ(exited.get_future().get(), 0);
        EXPECT_TRUE(filesAtGoodbye);

        for (const char* gone : {"backend", "models", "manager-url", "client.log", "stdout.log", "stderr.log"})
            EXPECT_FALSE(base::Exists(data / gone)) << gone;
        // The identity, the fingerprint, the worker state and the owner's choices stay.
        // client.log.prev stays too, although its name begins like a removed file, so names are
        // matched whole.
        for (const char* kept : {"identity.enc", "identity.pub", "fingerprint", "worker-state.yaml",
                                 "worker-state.yaml.sig", "consent.json", "config.json", "client.log.prev"})
            EXPECT_TRUE(base::Exists(data / kept)) << kept;
        EXPECT_FALSE(base::Exists(c.removedPath));
        // The installed copy goes in each round, also when the program was running from somewhere
        // else.
        EXPECT_FALSE(base::Exists(home / ".local/bin/morvalin-client"));
        EXPECT_TRUE(base::Exists(home.path()));
        EXPECT_TRUE(captured->Find(c.removedLog));
        EXPECT_TRUE(captured->Find("uninstall complete"));
        EXPECT_FALSE(captured->Find("uninstall: failed to remove file")) << "a missing worker-key is skipped";
        EXPECT_FALSE(captured->Find("uninstall: failed to disable autostart"));
        EXPECT_NE(base::ReadFile(bin / "calls").value_or("").find("--user disable morvalin-client.service"),
                  std::string::npos);
        // Ends the server while the promise and the flag of this round still exist, since the
        // goodbye callback refers to them.
        srv.reset();
    }
}

TEST_F(UninstallTest, APackagedProgramIsLeftToThePackageAndThePageHearsIt) {
    // The package manager owns the program: a fake dpkg that knows every path.
    TempDir bin;
    ScopedPath path(bin.path());
    // Answers a query for any path with the package name before a colon. The name in the expected
    // removal command is the same one.
    writeExecutable(bin / "dpkg", "#!/bin/sh\n[ \"$1\" = -S ] && echo \"morvalin-client: $2\"\n");
    const std::string exe = elsewhere / "usr/bin/morvalin-client";
    fs::create_directories(base::Dir(exe));
    ASSERT_TRUE(base::WriteFile(exe, "exe", 0755));
    Options opts = options(exe);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Reports the code first and then blocks. This keeps the uninstall at its last step, so the
    // server can still be asked for its report.
    opts.exit = [&, this](int code) {
        exited.set_value(code);
        released.wait();
    };
    make(std::move(opts));
    // Before any uninstall the report is idle, so the page can tell this from a finished one.
    EXPECT_EQ(call("GET", "/api/uninstall").body, "{\"status\":\"idle\"}\n");
    EXPECT_EQ(call("POST", "/api/uninstall").status, 200);
    EXPECT_EQ(exited.get_future().get(), 0);

    EXPECT_TRUE(base::Exists(exe)) << "a file of the package manager's is never deleted";
    // The data files are removed as usual; only the program is left in place.
    EXPECT_FALSE(base::Exists(data / "backend"));
    auto report = nlohmann::json::parse(call("GET", "/api/uninstall").body);
    EXPECT_EQ(report["status"], "incomplete");
    ASSERT_EQ(report["left"].size(), 1u);
    EXPECT_EQ(report["left"][0]["path"], exe);
    EXPECT_EQ(report["left"][0]["reason"], "installed by the package manager");
    // The report gives the path, the reason and the command, so the owner can finish the removal.
    EXPECT_EQ(report["left"][0]["remove_with"], "sudo apt-get remove morvalin-client");
    EXPECT_FALSE(captured->Find("uninstall complete"));
    EXPECT_FALSE(captured->Find("uninstall: removing binary"));
    EXPECT_TRUE(captured->Find("uninstall incomplete — what is left and how to remove it is listed above"));
    // Must come before the reset, which waits for the uninstall task and would otherwise never
    // return.
    release.set_value();
    srv.reset();
}

TEST_F(UninstallTest, AReplacementRunsInsteadAfterTheGoodbye) {
    // The goodbye and the uninstall run away from the test thread, so the shared list is guarded.
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> done;
    Options opts = options(elsewhere / "morvalin-client");
    opts.uninstall = [&] {
        {
            // The inner block gives the lock back before the promise wakes the test thread.
            std::lock_guard lk(mu);
            order.push_back("uninstall");
        }
        done.set_value();
    };
    make(std::move(opts)).SetGoodbyeCallback([&] {
        std::lock_guard lk(mu);
        order.push_back("goodbye");
    });
    EXPECT_EQ(call("POST", "/api/uninstall").body, "{\"status\":\"uninstalling\"}\n");
    done.get_future().wait();
    srv.reset();  // waits for the uninstall task
    EXPECT_EQ(order, (std::vector<std::string>{"goodbye", "uninstall"}));
    // The replacement here only notes its call. Files that are still there show that the built-in
    // removal did not run as well.
    EXPECT_TRUE(base::Exists(data / "manager-url"));
    EXPECT_TRUE(base::Exists(data / "backend"));
    EXPECT_FALSE(captured->Find("uninstall complete"));
}

}  // namespace
}  // namespace morvalin::server
