// Dashboard server: status payload, recent errors, the shared endpoint rules,
// the status event stream, page files and the listener, over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "consent/consent.h"
#include "log/logger.h"
#include "server/server.h"
#include "support/captured_log.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "workerconfig/workerconfig.h"

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace morvalin::server {
namespace {

// The test thread changes these values while server threads read them, so the getters for the
// mutable fields and both setters go through mu. Tests that assign a field directly do so on a
// server made with make() and not run, when no other thread is reading. Once start() has been
// called, use a locking setter such as SetUnits.
class FakeStatus : public StatusProvider {
public:
    mutable std::mutex mu;
    bool connected = true, paused = false, processing = false, llmReachable = true, gpuSupported = true;
    std::string llmError, gpuReason, worker = "ready", label = "Connected — Ready";
    std::pair<std::string, std::string> driver{"nvidia", "550.54"};
    std::pair<std::string, std::string> reason;
    gpu::State gpuState = gpu::State::Available;
    gpu::GPUStats stats{10, 5, 1, 40, 180};
    int64_t util = 12, sentAvg = 7, units = 3;
    std::map<std::string, int64_t> byRole{{"embedding", 1}, {"inference", 2}};
    // The fraction is chosen so that cutting and rounding differ: 59.9 s gives 59 when cut and 60
    // when rounded.
    std::chrono::nanoseconds uptime = 59900ms;

    // This goes through IsConnected() for its lock. Taking mu here as well would lock a
    // non-recursive mutex twice on one thread.
    std::string Connection() const override { return IsConnected() ? "Connected" : "Offline"; }
    std::string Fingerprint() const override { return "fp-123"; }
    // The comma operator evaluates lock() first and then yields the field. The returned copy is
    // made before the temporary lock is destroyed, so the caller gets a value that a later change
    // can't touch. The other getters written this way depend on the same order.
    std::pair<std::string, std::string> GPUDriverInfo() const override { return lock(), driver; }
    int64_t GPUSentAvg() const override { return lock(), sentAvg; }
    gpu::State GPUState() const override { return lock(), gpuState; }
    gpu::GPUStats GPUStats() const override { return lock(), stats; }
    // The pair is built from both fields under one lock, so the flag and its reason belong to the
    // same moment.
    std::pair<bool, std::string> GPUSupported() const override { return lock(), std::pair{gpuSupported, gpuReason}; }
    int64_t GPUUtilization() const override { return lock(), util; }
    bool IsConnected() const override { return lock(), connected; }
    bool IsPaused() const override { return lock(), paused; }
    bool IsProcessing() const override { return lock(), processing; }
    std::pair<bool, std::string> LLMReachable() const override { return lock(), std::pair{llmReachable, llmError}; }
    std::string Label() const override { return lock(), label; }
    std::string Model() const override { return "qwen"; }
    std::string Quantisation() const override { return "Q4_K_M"; }
    void SetPaused(bool p) override {
        std::lock_guard lk(mu);
        paused = p;
    }
    int64_t UnitsProcessed() const override { return lock(), units; }
    std::map<std::string, int64_t> UnitsProcessedByRole() const override { return lock(), byRole; }
    std::chrono::nanoseconds Uptime() const override { return lock(), uptime; }
    std::string Worker() const override { return lock(), worker; }
    std::pair<std::string, std::string> Reason() const override { return lock(), reason; }

    void SetUnits(int64_t n) {
        std::lock_guard lk(mu);
        units = n;
    }

private:
    // lock() holds mu until the end of the full expression that reads a field.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu); }
};

using morvalin::testing::CapturedLog;

using Reply = morvalin::testing::RawReply;
using Client = morvalin::testing::RawHttpClient;

// Builds a whole request as raw text, so a test can send paths and headers that a normal client
// would tidy up. Each header line in extra must bring its own CRLF, because the blank line that
// ends the head is added straight after it. A body of "{}" adds "Content-Length: 2", and an empty
// body adds no length header.
std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                    const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// The keys have no leading slash, so the page served at /static/logs.html is stored as
// "static/logs.html". The map lives at namespace scope because the server options take a pointer
// to it, and the views point at string literals, which last for the whole run.
const std::map<std::string, std::string_view> kPages{
    {"static/index.html", "<html>dashboard</html>"},
    {"static/logs.html", "<html>logs</html>"},
    {"static/default.css", "body{}"},
};

// Fixed values keep the expected JSON the same on every machine. No driver is set here: the driver
// name and version in the payload's hardware object are the pair that FakeStatus returns.
hw::Info testHardware() {
    hw::Info h;
    h.OS = "linux";
    h.OSVer = "6.1.0";
    h.GPU = "Test GPU";
    h.VRAMMB = 8192;
    h.CPU = "Test CPU";
    h.CPUCores = 8;
    h.RAMMB = 32768;
    return h;
}

// A test either calls make() and uses the server object directly, or calls start() and talks to it
// over a socket. The members are declared so that the temporary folder is destroyed after the
// managers that were given its path.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        captured = std::make_shared<CapturedLog>();
        log::SetOutputs({captured});
        consentMgr = std::make_unique<consent::Manager>(dir.path(), "http://127.0.0.1:1", "key", "fp-123", false,
                                                        hw::Info{});
        prefs = std::make_unique<workerconfig::Manager>(dir.path(), "http://127.0.0.1:1", "key", "fp-123");
    }
    void TearDown() override {
        // The runner thread is inside srv->Run, so it has to be joined before the server is
        // destroyed.
        stop();
        srv.reset();
        // Replaces the captured log as output, so that later log lines don't go into a finished
        // test's capture.
        log::SetOutputs({});
    }

    // Port 0 lets the system pick a free port, so tests don't collide. Hardware and page files are
    // filled in just when the caller left them unset, but onListening is replaced in every case,
    // because start() waits on the promise it fulfils.
    std::unique_ptr<Server> make(Options opts = {}, std::string addr = "127.0.0.1:0") {
        if (!opts.hwInfo) opts.hwInfo = testHardware();
        if (!opts.files) opts.files = &kPages;
        // A promise accepts one value. A test that starts a second server must first assign a new
        // promise to listening, or this set_value throws.
        opts.onListening = [this](const std::string& bound) { listening.set_value(bound); };
        return std::make_unique<Server>(addr, status, *consentMgr, *prefs, nullptr, nullptr, nullptr, "", dir.path(),
                                        std::move(opts));
    }
    // start builds the server and runs it; returns once it listens.
    void start(Options opts = {}) {
        srv = make(std::move(opts));
        // The context and its cancel function are set before the thread starts, since the thread
        // reads ctx and stop() needs cancel.
        std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
        runner = std::thread([this] { srv->Run(ctx); });
        // Blocks until onListening has reported the bound address. There is no time limit, so a
        // server that fails to listen would leave the test waiting here.
        auto bound = listening.get_future().get();
        port = std::stoi(bound.substr(bound.rfind(':') + 1));
    }
    // May run more than once, as when a test calls it and TearDown calls it again. The joinable()
    // check skips a thread that was already joined or never started, and cancel has to accept
    // repeated calls.
    void stop() {
        if (cancel) cancel();
        if (runner.joinable()) runner.join();
    }
    // Opens a new connection for each request, so no state carries over from one to the next. The
    // connection check is an EXPECT because an ASSERT can't be used in a function that returns a
    // value.
    Reply get(const std::string& raw) {
        Client c(port);
        EXPECT_TRUE(c.Connected());
        c.Send(raw);
        return c.Read();
    }

    testing::TempDir dir;
    FakeStatus status;
    std::shared_ptr<CapturedLog> captured;
    std::unique_ptr<consent::Manager> consentMgr;
    std::unique_ptr<workerconfig::Manager> prefs;
    std::unique_ptr<Server> srv;
    // Carries the bound address from the runner thread to start(), and works for one start.
    std::promise<std::string> listening;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::thread runner;
    // The port that get() connects to. The metrics listener test sets it by hand, so that get()
    // reaches that listener instead of the dashboard.
    int port = 0;
};

// ---- status payload ------------------------------------------------------------------

TEST_F(ServerTest, StatusPayloadKeysInOrderWithValues) {
    (void)consentMgr->Accept(true, false);
    (void)prefs->Update("embedding", "Desk", 0);
    // The payload can be built without a running listener, so this test needs no thread or socket.
    srv = make();
    srv->SetManagerURL("wss://manager.example/ws");
    srv->SetTopology("https://api", "https://gw", "https://console");
    // ordered_json keeps the keys in the order in which they were written. The plain json type
    // would sort them and hide a change of order.
    auto j = ordered_json::parse(srv->StatusPayload());

    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys stand in byte order, where '_' comes before the small letters: engine_roles
    // precedes engines, and pause_reasons precedes paused. The exception is status_reason, which
    // comes last. A key added to the payload must be added here at its exact place.
    const std::vector<std::string> want{
        "config",       "connected",       "connection_status", "consent",        "engine_confinement", "engine_roles", "engines",
        "engines_held", "engines_note",    "fingerprint",  "gpu_driver",      "gpu_driver_version", "gpu_state",     "gpu_support_reason",
        "gpu_supported", "gpu_utilization", "hardware",          "llm_error",     "llm_instances",
        "llm_reachable", "manager_url",    "model",             "pause_reasons",  "paused",         "processing",
        "quantisation", "recent_errors",   "recent_units",      "status_label",      "topology",       "units_by_role",
        "units_processed", "uptime_seconds", "version",         "worker_status",
        "status_reason"};
    EXPECT_EQ(keys, want);

    // Comparing dumped text checks the order of the inner keys and the value types as well. The
    // strings come from the Update call above; its third argument, 0, leaves no key in this
    // object.
    EXPECT_EQ(j["config"].dump(), R"({"nickname":"Desk","preferred_role":"embedding"})");
    // Accept(true, false) shows up as hardware_stats true and config_preferences false, with
    // accepted set by the call itself.
    EXPECT_EQ(j["consent"].dump(), R"({"accepted":true,"config_preferences":false,"hardware_stats":true})");
    EXPECT_EQ(j["hardware"].dump(),
              R"({"cpu":"Test CPU","cpu_cores":8,"gpu":"Test GPU","gpu_driver":"nvidia","gpu_driver_version":"550.54",)"
              R"("os":"linux","os_version":"6.1.0","ram_mb":32768,"vram_mb":8192})");
    EXPECT_EQ(j["topology"].dump(),
              R"({"api_url":"https://api","console_url":"https://console","gateway_url":"https://gw"})");
    EXPECT_EQ(j["units_by_role"].dump(), R"({"embedding":1,"inference":2})");
    // Lists with nothing in them are written as [] here, unlike recent_errors, which turns null
    // when empty.
    EXPECT_EQ(j["engines"], ordered_json::array());
    EXPECT_EQ(j["pause_reasons"], ordered_json::array());
    EXPECT_EQ(j["llm_instances"], ordered_json::array());
    EXPECT_EQ(j["uptime_seconds"], 59);  // 59.9 s, fraction cut off
    EXPECT_EQ(j["version"], MORVALIN_VERSION);
    EXPECT_EQ(j["manager_url"], "wss://manager.example/ws");
    EXPECT_EQ(j["gpu_state"], "available");
    EXPECT_EQ(j["status_label"], "Connected — Ready");
    EXPECT_EQ(j["worker_status"], "ready");
    EXPECT_EQ(j["units_processed"], 3);
    EXPECT_EQ(j["engines_held"], ordered_json::array());
    EXPECT_EQ(j["engines_note"], "");
    EXPECT_EQ(j["status_reason"].dump(), R"({"code":"","text":""})");
    // The provider is asked again for each payload, so the new reason appears without telling the
    // server about it.
    status.reason = {"consent_needed", "Waiting for your consent"};
    j = ordered_json::parse(srv->StatusPayload());
    EXPECT_EQ(j["status_reason"].dump(), R"({"code":"consent_needed","text":"Waiting for your consent"})");
    // Why engines are stopped, in words the owner reads.
    srv->SetEnginesHeldFn([] { return std::vector<std::string>{"gpu_busy", "paused"}; });
    j = ordered_json::parse(srv->StatusPayload());
    // A braced list of two plain strings becomes the array ["gpu_busy","paused"]. With one more
    // pair of braces the library would read it as an object with a single key.
    EXPECT_EQ(j["engines_held"], (ordered_json{"gpu_busy", "paused"}));
    // Each held code becomes one phrase, in the order of the codes, and the phrases are joined
    // with "; ".
    EXPECT_EQ(j["engines_note"],
              "Engines wait while your own programs use the GPU; Engines stopped while paused — their GPU memory is free");
}

// In the first instance the empty engine, the zero video memory and the zero slot total leave no
// key. A slots_busy of 0 is still written, as the second instance shows, so a reader can tell an
// idle engine by it.
TEST_F(ServerTest, InstancesAndEnginesLeaveOutEmptyFields) {
    srv = make();
    srv->SetLLMInstancesFn([] {
        return std::vector<InstanceInfo>{{"inference", "8081", "m.gguf", "", 42, 0, 1, 0},
                                         {"embedding", "8082", "e.gguf", "llama", 43, 900, 0, 4}};
    });
    srv->SetEnginesFn([] { return std::vector<EngineInfo>{{"llama.cpp", "b4000"}}; });
    auto j = ordered_json::parse(srv->StatusPayload());
    EXPECT_EQ(j["llm_instances"].dump(),
              R"([{"role":"inference","port":"8081","model":"m.gguf","pid":42,"slots_busy":1},)"
              R"({"role":"embedding","port":"8082","model":"e.gguf","engine":"llama","pid":43,"used_vram_mb":900,)"
              R"("slots_busy":0,"slots_total":4}])");
    EXPECT_EQ(j["engines"].dump(), R"([{"name":"llama.cpp","version":"b4000"}])");
}

TEST_F(ServerTest, RecentErrorsKeepLastFiveAndHideWhileHealthy) {
    srv = make();
    // Builds and parses a new payload on each call, so every check sees the current status fields.
    auto recent = [&] { return ordered_json::parse(srv->StatusPayload())["recent_errors"]; };
    // Errors are hidden while the worker is connected, reachable and not paused. One of these has
    // to be off before the list can be seen at all.
    status.llmReachable = false;
    EXPECT_TRUE(recent().is_null()) << "an empty list is null";
    for (int i = 1; i <= 6; ++i) srv->AddRecentError("e" + std::to_string(i));
    // Six errors went in and five are kept, oldest first, so "e1" is the one that drops out.
    EXPECT_EQ(recent().dump(), R"(["e2","e3","e4","e5","e6"])");

    // The list is shown unless connected and reachable are both true and paused is false. The
    // first row is that healthy state, and each later row changes one flag of it.
    struct Case {
        bool connected, reachable, paused, shown;
    } cases[] = {
        {true, true, false, false},  // healthy: no stale errors
        {false, true, false, true},  {true, false, false, true}, {true, true, true, true},
    };
    for (const auto& c : cases) {
        status.connected = c.connected;
        status.llmReachable = c.reachable;
        status.paused = c.paused;
        // The six errors were added before this loop, so null here means hidden and not empty.
        // Later rows show the list again, which proves that hiding it didn't clear it.
        EXPECT_EQ(!recent().is_null(), c.shown) << c.connected << c.reachable << c.paused;
    }
}

// ---- endpoints -----------------------------------------------------------------------

TEST_F(ServerTest, StatusEndpointServesPayloadWithOwnOrigin) {
    start();
    auto r = get(request("GET", "/api/status"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The request carries no Origin header, so this value is built from the Host header.
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1");
    // The payload is built a second time for this comparison. The texts can match because the fake
    // returns fixed values, including the uptime.
    EXPECT_EQ(r.body, srv->StatusPayload());  // no line feed
}

TEST_F(ServerTest, ErrorsArePlainTextWithStatus) {
    start();
    // The expected bodies end with a line feed, which belongs to the plain text error format; the
    // JSON status body has none.
    struct Case {
        std::string method, path, body;
        int status;
    } cases[] = {
        {"POST", "/api/status", "method not allowed\n", 405},
        {"DELETE", "/api/gpu", "method not allowed\n", 405},
        {"PUT", "/api/hardware-info", "method not allowed\n", 405},
        {"POST", "/api/status-events", "method not allowed\n", 405},
    };
    for (const auto& c : cases) {
        auto r = get(request(c.method, c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.path;
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.path;
    }
}

TEST_F(ServerTest, ForeignOriginRefusedOnTheAPIAndForEveryChange) {
    start();
    struct Case {
        std::string method, path, origin;
        int status;
    } cases[] = {
        {"POST", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"DELETE", "/api/health", "Origin: http://127.0.0.1:9\r\n", 403},
        {"PUT", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"PATCH", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"POST", "/api/health", "Origin: null\r\n", 403},
        {"POST", "/api/health", "Origin: http://127.0.0.1\r\n", 200},
        {"POST", "/api/health", "", 200},
        // Reading the API, or holding one of its streams, is the owner's too.
        {"GET", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"HEAD", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"OPTIONS", "/api/health", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/logs", "Origin: http://evil.example\r\n", 403},
        {"GET", "/api/health", "Origin: http://127.0.0.1\r\n", 200},
        {"GET", "/api/health", "", 200},
        {"GET", "/static/logs.html", "Origin: http://evil.example\r\n", 200},
    };
    for (const auto& c : cases) {
        auto r = get(request(c.method, c.path, c.origin));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.origin;
        // The health reply has a known body to compare; for the other paths the status is the
        // whole check.
        if (c.path != "/api/health") continue;
        if (c.status == 200) {
            EXPECT_EQ(r.body, R"({"status":"ok"})");
        }
    }
}

// ParseRequest takes a complete request as text and either returns its parts or an error, so the
// reading rules can be tested without a socket.
TEST(ParseRequestTest, ReadsWhatTheListenerReads) {
    struct Case {
        const char* name;
        std::string raw;
        std::string path, query, body;  // expected; an empty path means an error
    };
    // Paths are unescaped, so "%73" becomes 's' and the first two rows give the same path. The
    // query comes back without its '?'. The chunked row joins a chunk of 2 bytes and one of 3 into
    // the 5 bytes of {"k"}. A body shorter than its stated length is an error and not a shorter
    // body.
    const std::vector<Case> cases = {
        {"plain", "GET /api/status?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", "/api/status", "x=1", ""},
        {"escaped path", "GET /api/%73tatus HTTP/1.1\r\n\r\n", "/api/status", "", ""},
        {"length body", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "/a", "", "{}"},
        {"chunked body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\n3\r\nk\"}\r\n0\r\n\r\n",
         "/a", "", "{\"k\"}"},
        {"bad escape", "GET /api/%zz HTTP/1.1\r\n\r\n", "", "", ""},
        {"cut short", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", "", "", ""},
        // The last chunk's line without the blank line that ends the body.
        {"last chunk cut short", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "", "", ""},
        {"not HTTP", "hello\r\n\r\n", "", "", ""},
        {"body past the limit", "POST /a HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParseRequest(c.raw);
        if (c.path.empty()) {
            EXPECT_FALSE(r);
            continue;
        }
        // An ASSERT is needed here, because the lines below read through r and a failed parse
        // holds no request.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->query, c.query);
        EXPECT_EQ(r->body, c.body);
    }
}

// Calls Dispatch directly, with no socket, and counts handler calls. The count shows that a
// request was stopped before the handler, which the status alone couldn't prove.
TEST(DispatchTest, OptionsAndForeignOriginNeverReachTheHandler) {
    int calls = 0;
    RouteTable routes;
    // The last field of the route is the method list, which comes back unchanged in
    // Access-Control-Allow-Methods when OPTIONS is asked.
    routes["/api/thing"] = Route{[&](const Request&) {
                                     ++calls;
                                     return Response::JSON("{}");
                                 },
                                 nullptr, true, "GET, POST, OPTIONS"};
    // Dispatch needs a fallback for paths outside the table. The requests in this test all name a
    // path that is in it.
    Fallback fallback = [](const Request&) { return Response::Text(404, "404 page not found"); };
    auto req = [](std::string method, std::string origin) {
        Request r;
        r.method = std::move(method);
        r.path = "/api/thing";
        r.headers = {{"Host", "127.0.0.1:9876"}};
        if (!origin.empty()) r.headers.emplace_back("Origin", std::move(origin));
        return r;
    };

    auto opt = Dispatch(routes, fallback, req("OPTIONS", "http://127.0.0.1:9876")).response;
    EXPECT_EQ(opt.status, 200);
    EXPECT_EQ(opt.body, "");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:9876");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(opt.Get("Access-Control-Allow-Headers"), "Content-Type");

    EXPECT_EQ(Dispatch(routes, fallback, req("POST", "http://other:9876")).response.status, 403);
    // Covers both requests above: the OPTIONS request answered with 200 and the foreign POST
    // refused with 403.
    EXPECT_EQ(calls, 0);

    auto ok = Dispatch(routes, fallback, req("POST", "http://127.0.0.1:9876")).response;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ok.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:9876");
}

TEST(DispatchTest, OnlyHostsThatNameThisMachineAreServed) {
    int calls = 0;
    RouteTable routes;
    routes["/api/thing"] = Route{[&](const Request&) {
                                     ++calls;
                                     return Response::JSON("{}");
                                 },
                                 nullptr, true, ""};
    Fallback fallback = [](const Request&) { return Response::Text(404, "404 page not found"); };
    struct Case {
        std::string host;
        int status;
    };
    // A site that makes its own name resolve to 127.0.0.1 sends its name as
    // the host and its origin to match; it is refused before any handler.
    for (const Case& c : {Case{"127.0.0.1:9876", 200}, Case{"localhost:9876", 200}, Case{"LOCALHOST", 200},
                          Case{"[::1]:9876", 200}, Case{"192.168.1.20:9876", 200}, Case{"", 200},
                          Case{"evil.example:9876", 403}, Case{"127.0.0.1.evil.example", 403}, Case{"[::1", 403}}) {
        SCOPED_TRACE(c.host);
        Request r;
        r.method = "POST";
        r.path = "/api/thing";
        // The Origin is made to match the Host in every row, so the origin rule can't be what
        // refuses a request. The row with an empty host sends neither header.
        if (!c.host.empty()) r.headers = {{"Host", c.host}, {"Origin", "http://" + c.host}};
        EXPECT_EQ(Dispatch(routes, fallback, r).response.status, c.status);
    }
    // Six rows expect 200, and each of them reached the handler once. The three refused rows added
    // nothing.
    EXPECT_EQ(calls, 6);
}

TEST_F(ServerTest, HistoryRecentUnitsAndEngineRolesComeFromTheActivityFns) {
    start();
    // Without a history function the path answers 404, while the two lists in the status payload
    // are there but empty.
    EXPECT_EQ(get(request("GET", "/api/history")).status, 404);
    auto j = ordered_json::parse(srv->StatusPayload());
    EXPECT_EQ(j["recent_units"], ordered_json::array());
    EXPECT_EQ(j["engine_roles"], ordered_json::array());

    ActivityFns fns;
    // The byte 0xff can't occur in valid UTF-8. The library's dump() throws on such text by
    // default, so this checks that one bad byte in a message doesn't cost the whole reply.
    fns.history = [] { return ordered_json{{"today", {{"units", 4}}}, {"note", "bad \xff"}}; };
    // array() with these braces makes a list that holds one object. The explicit call keeps the
    // library from guessing between a list and an object.
    fns.recentUnits = [] { return ordered_json::array({{{"outcome", "error"}, {"error", "<b>engine gone</b>"}}}); };
    fns.engineRoles = [] { return ordered_json::array({{{"role", "inference"}, {"state", "running"}}}); };
    srv->SetActivityFns(fns);
    auto r = get(request("GET", "/api/history"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The bad byte comes out as the three bytes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD.
    EXPECT_EQ(r.body, "{\"today\":{\"units\":4},\"note\":\"bad \xef\xbf\xbd\"}");
    EXPECT_EQ(get(request("POST", "/api/history")).status, 405);
    j = ordered_json::parse(srv->StatusPayload());
    // Markup in an error text passes through unchanged. A page that shows it has to escape it.
    EXPECT_EQ(j["recent_units"][0]["error"], "<b>engine gone</b>");
    EXPECT_EQ(j["engine_roles"][0]["state"], "running");
}

TEST_F(ServerTest, GPUDetailAndDataPreview) {
    start();
    srv->SetFleetGPUBaseline(30);
    srv->SetUserGPUBaseline(25);
    auto r = get(request("GET", "/api/gpu"));
    EXPECT_EQ(r.status, 200);
    // The five stats numbers are those of FakeStatus, in field order. There is no llm_instances
    // key, since no instances function is set yet, and this body ends with a line feed, unlike the
    // status body.
    EXPECT_EQ(r.body,
              R"({"fleet_baseline":30,"sent_to_manager":7,"state":"available",)"
              R"("stats":{"mean":10,"baseline_mean":5,"min":1,"max":40,"sample_count":180},)"
              R"("user_baseline":25,"utilization":12})"
              "\n");

    srv->SetLLMInstancesFn([] { return std::vector<InstanceInfo>{{"inference", "8081", "m", "", 42, 0, 0, 0}}; });
    auto withInstances = ordered_json::parse(get(request("GET", "/api/gpu")).body);
    EXPECT_EQ(withInstances["llm_instances"].size(), 1u);

    auto h = get(request("GET", "/api/hardware-info"));
    EXPECT_EQ(h.headers["access-control-allow-origin"], "http://127.0.0.1");
    auto j = ordered_json::parse(h.body);
    EXPECT_EQ(j["fingerprint"], "fp-123");
    EXPECT_EQ(j["hardware"]["gpu_driver"], "nvidia");
    // No preference was saved in this test, and the role is then an empty string and not a missing
    // key.
    EXPECT_EQ(j["config"]["preferred_role"], "");
}

// ---- status event stream -----------------------------------------------------------------

TEST_F(ServerTest, StatusEventsStreamOneAtOnceThenPerBroadcastBeyondWriteLimit) {
    // Both limits are far shorter than the pause further down. A stream that was still bound by
    // them would be cut before the second event.
    Options opts;
    opts.readTimeout = 50ms;
    opts.writeTimeout = 50ms;
    start(std::move(opts));
    Client c(port);
    c.Send("GET /api/status-events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto head = c.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-type"], "text/event-stream");
    EXPECT_EQ(head.headers["cache-control"], "no-cache");
    EXPECT_EQ(head.headers["connection"], "keep-alive");
    auto first = c.NextChunk();
    ASSERT_TRUE(first);
    // The first event arrives without any broadcast, so a page has the full state as soon as it
    // connects. One chunk holds one event: "data: ", the payload, and the blank line that ends it.
    EXPECT_EQ(*first, "data: " + srv->StatusPayload() + "\n\n");

    // Outlive the write limit several times over before the next change.
    std::this_thread::sleep_for(300ms);
    // The value must change before the broadcast, because the payload is built from the provider's
    // current state. The setter takes the lock, which matters here since the server is running.
    status.SetUnits(99);
    srv->BroadcastStatus("ready", "processing");
    auto second = c.NextChunk();
    ASSERT_TRUE(second);
    // Skips the six characters of "data: ". The two line feeds at the end are whitespace to the
    // parser.
    EXPECT_EQ(ordered_json::parse(second->substr(6))["units_processed"], 99);
    EXPECT_EQ(srv->StatusSubscribers(), 1u);
}

// Each subscriber has its own queue of four payloads. When it is full, new payloads are dropped
// for that subscriber, so one that doesn't read holds back neither the broadcast nor the others.
TEST_F(ServerTest, StuckSubscriberKeepsFourPendingWhileOthersGetEveryPayload) {
    srv = make();
    auto [stuckID, stuck] = srv->SubscribeStatus();
    auto [liveID, live] = srv->SubscribeStatus();
    std::vector<int64_t> liveGot;
    for (int i = 1; i <= 6; ++i) {
        status.SetUnits(i);
        srv->BroadcastStatus("a", "b");
        // The payload can be taken right after the broadcast on the same thread, so it is queued
        // before BroadcastStatus returns. The first one taken has 1 unit and not the starting 3:
        // subscribing alone queues nothing.
        auto p = live->TryTake();
        ASSERT_TRUE(p);
        liveGot.push_back(ordered_json::parse(*p)["units_processed"]);
    }
    EXPECT_EQ(liveGot, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    std::vector<int64_t> stuckGot;
    while (auto p = stuck->TryTake()) stuckGot.push_back(ordered_json::parse(*p)["units_processed"]);
    // The oldest four stay and 5 and 6 are lost. A slow reader therefore lags behind until the
    // next broadcast after it has caught up.
    EXPECT_EQ(stuckGot, (std::vector<int64_t>{1, 2, 3, 4}));

    srv->UnsubscribeStatus(stuckID);
    // Unsubscribing also closes the queue, which tells a reader that nothing more will come. The
    // other subscription is left as it was.
    EXPECT_TRUE(stuck->Closed());
    EXPECT_EQ(srv->StatusSubscribers(), 1u);
}

TEST_F(ServerTest, ClientLeavingOrShutdownEndsTheStream) {
    start();
    {
        // The inner scope closes this connection when it ends, which is how the test makes the
        // client leave.
        Client c(port);
        c.Send("GET /api/status-events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        c.ReadHead();
        ASSERT_TRUE(c.NextChunk());
        EXPECT_EQ(srv->StatusSubscribers(), 1u);
    }
    // The client is gone: its subscription is dropped without any broadcast.
    for (int i = 0; i < 500 && srv->StatusSubscribers() != 0; ++i) std::this_thread::sleep_for(10ms);
    // The server notices the closed connection a little later, so the loop above polls for up to
    // 500 times 10 ms, about 5 s, before this check decides.
    EXPECT_EQ(srv->StatusSubscribers(), 0u);

    Client c(port);
    c.Send("GET /api/status-events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    c.ReadHead();
    // Having received an event proves that the stream is running, so the stop below really meets
    // an open stream.
    ASSERT_TRUE(c.NextChunk());
    stop();  // Run returns with a stream open
    EXPECT_TRUE(c.AtEOF());
    EXPECT_EQ(srv->StatusSubscribers(), 0u);
}

// Streams of both kinds share one bound; past it a stream is refused 503 at
// once, ordinary requests still answer, and a closed stream frees its slot.
TEST_F(ServerTest, StreamsBeyondTheBoundAreRefusedAndSlotsComeBack) {
    Options opts;
    opts.maxStreams = 2;
    start(std::move(opts));
    // Returns the client together with the status, since the stream lasts as long as its
    // connection: dropping the client gives the slot back.
    auto open = [&](const char* path) {
        auto c = std::make_unique<Client>(port);
        c->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const int st = c->ReadHead().status;
        return std::pair{std::move(c), st};
    };
    // One stream of each kind fills the bound of two. Both clients stay in named variables to keep
    // their slots taken.
    auto [logs, logsStatus] = open("/api/logs");
    auto [events, eventsStatus] = open("/api/status-events");
    EXPECT_EQ(logsStatus, 200);
    EXPECT_EQ(eventsStatus, 200);
    for (const char* path : {"/api/logs", "/api/status-events"}) {
        auto [c, st] = open(path);
        EXPECT_EQ(st, 503) << path;
    }
    EXPECT_EQ(get("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status, 200);

    // Frees one slot while the log stream still holds the other.
    events.reset();
    int again = 0;
    for (int i = 0; i < 200 && again != 200; ++i) {
        // Taking just the status drops the client at the end of the statement, so an attempt
        // doesn't keep a slot. Retrying is needed because the server frees the slot some time
        // after the connection closes; the loop waits up to about 2 s between tries.
        again = open("/api/status-events").second;
        if (again != 200) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(again, 200);
}

TEST_F(ServerTest, ShutdownLetsRequestsFinishWithinGraceThenCloses) {
    // Holds a request inside its handler: entered tells the test that the handler is running, and
    // released keeps it there. The member order matters, because released is made from release and
    // so must be declared after it.
    struct Gate {
        std::promise<void> entered, release;
        std::shared_future<void> released{release.get_future().share()};
    };
    auto blockInstances = [this](Gate& g) {
        srv->SetLLMInstancesFn([&g] {
            // A promise can be set once, so each gate serves one status request. A second payload
            // built with the same gate would throw here.
            g.entered.set_value();
            g.released.wait();
            return std::vector<InstanceInfo>{};
        });
    };

    {  // Finished within the grace: the answer arrives.
        start();
        Gate g;
        blockInstances(g);
        Client c(port);
        c.Send(request("GET", "/api/status"));
        // Cancelling before the handler has started would test a different case, so the test waits
        // until the request is under way.
        g.entered.get_future().wait();
        cancel();
        // Comes after the cancel, so the answer is produced while the server is already shutting
        // down.
        g.release.set_value();
        EXPECT_EQ(c.Read().status, 200);
        // The thread must be joined before start() assigns a new one to runner, because assigning
        // to a joinable thread ends the program.
        runner.join();
    }
    {  // Still running after the grace: the connection is closed anyway.
        Options opts;
        opts.shutdownGrace = 50ms;
        // The first start used up the promise, so the second one needs a new one for its address.
        listening = {};
        start(std::move(opts));
        Gate g;
        blockInstances(g);
        Client c(port);
        c.Send(request("GET", "/api/status"));
        g.entered.get_future().wait();
        cancel();
        // The handler is still blocked at this point, so the end of the connection comes from the
        // grace running out and not from a finished answer.
        EXPECT_TRUE(c.AtEOF());
        // Status 0 means that no reply head arrived before the close.
        EXPECT_EQ(c.ReadHead().status, 0);
        // The handler refers to g, so it is let go and the runner joined before g goes out of
        // scope.
        g.release.set_value();
        runner.join();
    }
}

// ---- page files ---------------------------------------------------------------------------

TEST_F(ServerTest, PageFilesWithFolderRedirectsAndTypes) {
    start();
    // The folder address is the one form of the index page that answers 200; its file name and the
    // form without a slash redirect there, and the query is kept. An empty type means that the
    // type isn't checked, while an empty location means that the header must be absent or empty.
    struct Case {
        std::string path;
        int status;
        std::string location, type, body;
    } cases[] = {
        {"/static/index.html", 301, "/static/", "", ""},
        {"/static/index.html?x=1", 301, "/static/?x=1", "", ""},
        {"/static", 301, "/static/", "", ""},
        {"/static/", 200, "", "text/html; charset=utf-8", "<html>dashboard</html>"},
        {"/static/logs.html", 200, "", "text/html; charset=utf-8", "<html>logs</html>"},
        {"/static/default.css", 200, "", "text/css; charset=utf-8", "body{}"},
        {"/static/missing.js", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
        {"/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto r = get(request("GET", c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.headers["location"], c.location) << c.path;
        if (!c.type.empty()) {
            EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
        }
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(get(request("POST", "/static/")).status, 405);
}

TEST_F(ServerTest, TraversalIsRefused) {
    start();
    // The paths hide dot segments in several ways: %2e is '.', %2F is '/' and %5c is a backslash.
    // They are refused and not resolved, even where the result would stay inside the folder, as
    // with "/static/./index.html". An escaped zero byte is refused as well.
    for (std::string path : {"/static/../server.h", "/static/%2e%2e/server.h", "/static/%2E%2E%2Fserver.h",
                             "/static/..%5cserver.h", "/static/a\\..\\index.html", "/%2e%2e/%2e%2e/etc/passwd",
                             "/static/./index.html", "/static/%00index.html"}) {
        auto r = get(request("GET", path));
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, "invalid URL path\n") << path;
    }
    // "zz" isn't a hexadecimal number, so this fails while unescaping, before there is a path to
    // judge, and has its own message.
    auto bad = get(request("GET", "/static/%zz"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid URL escape\n");
}

// ---- listener ------------------------------------------------------------------------------

TEST_F(ServerTest, TakenPortLogsErrorAndRunReturns) {
    // The test occupies a port itself, so the server is certain to find it in use.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The port was left at 0 for bind, so the system chose one, and getsockname tells which. ntohs
    // then turns it into the machine's byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    srv = make({}, addr);
    // Runs on the test's own thread with a context that is never cancelled. If the server managed
    // to listen, this call wouldn't return.
    srv->Run(base::Context::Background());  // returns: nothing to serve
    ::close(fd);

    // The starting line is logged before the bind is tried, so it appears even though the start
    // fails.
    auto starting = captured->Find("dashboard server starting");
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->fields["addr"], addr);
    auto failed = captured->Find("dashboard server error");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, log::Level::Error);
    EXPECT_EQ(failed->fields["error"], "listen tcp " + addr + ": bind: address already in use");
}

// ---- metrics -----------------------------------------------------------------------------

TEST_F(ServerTest, DashboardServesMetricsOnlyOnceGivenTheText) {
    start();
    // The path answers 404 until a metrics function is set, which can be done while the server
    // runs.
    EXPECT_EQ(get(request("GET", "/metrics")).status, 404);
    srv->SetMetricsFn([] { return std::string("morvalin_up 1\n"); });
    auto r = get(request("GET", "/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.body, "morvalin_up 1\n");
    EXPECT_EQ(get(request("POST", "/metrics")).status, 405);
    // The dashboard's own rules still hold for it.
    EXPECT_EQ(get("GET /metrics HTTP/1.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n").status, 403);
}

// The metrics listener is reached from other machines by any name: it has
// no Host or Origin rule, serves the metrics and nothing else, and changes
// nothing.
TEST_F(ServerTest, MetricsListenerServesMetricsAndNothingElse) {
    std::promise<std::string> bound;
    auto [mctx, mcancel] = base::WithCancel(base::Context::Background());
    // The context gets a capture of its own by copy, so the thread doesn't depend on capturing a
    // structured binding. The remaining captures are references, which hold because the thread is
    // joined before the test ends.
    std::thread listener([&, c = mctx] {
        (void)ServeMetrics(c, "127.0.0.1:0", [] { return std::string("morvalin_up 1\n"); },
                           [&](const std::string& a) { bound.set_value(a); });
    });
    const std::string addr = bound.get_future().get();
    // Points get() at this listener. No dashboard server is made in this test.
    port = std::stoi(addr.substr(addr.rfind(':') + 1));

    // The dashboard would refuse this Host with 403, since it is neither an address nor localhost.
    auto scrape = get("GET /metrics HTTP/1.1\r\nHost: worker7.lan:9100\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.body, "morvalin_up 1\n");
    EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    // The match is exact, so "/metrics/" with a slash at the end is as unknown as the dashboard's
    // own paths.
    for (const char* path : {"/", "/api/status", "/api/pause", "/static/index.html", "/metrics/", "/api/logs"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(request("GET", path)).status, 404);
        // Any other method is refused before the path is looked at, its body unread.
        EXPECT_EQ(get(request("POST", path, "Origin: http://127.0.0.1\r\n", "{}")).status, 405);
    }
    EXPECT_EQ(get(request("POST", "/metrics")).status, 405);
    // A body on a GET is refused whatever its size; two bytes are enough.
    EXPECT_EQ(get(request("GET", "/metrics", "", "{}")).status, 413);
    // Cancelling makes ServeMetrics return, so the join can finish. The checks above use EXPECT,
    // because an ASSERT would leave the function early and destroy a thread that is still
    // joinable.
    mcancel();
    listener.join();
}

}  // namespace
}  // namespace morvalin::server
