/*
 * Sends reports from a Reporter to a local HTTP server and checks their content, when a repeat is
 * held back and what a failed delivery leads to. The fixture supplies a settable clock, a log
 * capture and a callback that records messages. Most tests hand over a message, wait until the
 * reporter is idle and only then look at the server's requests. Repeats are recognised by the
 * first line of the message, and how long they are blocked depends on how the earlier delivery
 * ended.
 */
#include "errorreporter/errorreporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/crypto.h"
#include "base/timefmt.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace morvalin::errorreporter {
namespace {

using namespace std::chrono_literals;

// Long enough for the slowest delivery (stack names, then the request).
constexpr auto kIdle = 30s;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;

HttpReply reply(int status) {
    HttpReply r;
    r.status = status;
    return r;
}

// A settable clock: tests move it instead of waiting.
struct FakeClock {
    // Starts at the real time and then moves only through Advance. It is atomic so that another
    // thread can read the clock while a test moves it.
    std::atomic<int64_t> ns{base::Now().time_since_epoch().count()};
    base::TimePoint operator()() const { return base::TimePoint(std::chrono::nanoseconds(ns.load())); }
    void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// GoogleTest builds a new fixture for each test, so the clock, the recorded messages and the log
// start fresh.
class ReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = std::make_unique<testing::LogCapture>();
        captured = logs->cap;
    }
    void TearDown() override { logs.reset(); }

    // Both lambdas keep a pointer to the fixture, so a Reporter made here must not outlive it; the
    // tests hold it in a local variable.
    std::unique_ptr<Reporter> make(const std::string& url) {
        Options o;
        // Reads the fixture's clock at each call, so Advance also affects a Reporter that already
        // exists.
        o.now = [this] { return clock(); };
        o.timeout = 5s;
        auto r = std::make_unique<Reporter>(url, "wk-secret", "fp-123", "v0.0.94", o);
        r->SetOnReport([this](const std::string& m) {
            // The lock lets the callback run on another thread while a test reads the list through
            // callbacks().
            std::lock_guard lk(mu);
            seenByCallback.push_back(m);
        });
        return r;
    }

    // report sends a message and waits for its delivery to end: naming the
    // stack may take its whole 10 s limit on a loaded machine, the delivery
    // its own 5 s.
    void report(Reporter& r, const std::string& msg) {
        r.ReportMessage(msg);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(r.WaitIdle(kIdle));
    }

    std::vector<std::string> callbacks() {
        std::lock_guard lk(mu);
        return seenByCallback;
    }

    std::unique_ptr<testing::LogCapture> logs;
    std::shared_ptr<testing::CapturedLog> captured;
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> seenByCallback;
    // Atomic because the server's handler reads it while the test body changes it between
    // requests.
    std::atomic<int> status{200};
};

// Must keep a stack frame of its own, since a test looks for this name at the top of the reported
// stack. Inlined, it would have no such frame.
[[gnu::noinline]] void reportFromHelper(Reporter& r) { r.ReportMessage("helper failure\nsecond line"); }

// The key is the first 32 of the 64 hex digits of a SHA-256 over the first line. "abc\ndef" and
// "abc" therefore share a key, while "abd" gets another.
TEST(ReportKeyTest, FirstLineOnly) {
    EXPECT_EQ(ReportKey("abc\ndef"), ReportKey("abc\nxyz"));
    EXPECT_EQ(ReportKey("abc"), base::Sha256Hex("abc").substr(0, 32));
    EXPECT_EQ(ReportKey("abc\ndef"), base::Sha256Hex("abc").substr(0, 32));
    EXPECT_NE(ReportKey("abc"), ReportKey("abd"));
    // An empty message still has a key of full length.
    EXPECT_EQ(ReportKey("").size(), 32u);
}

TEST_F(ReporterTest, DeliversReportWithHeadersBodyAndCallerStack) {
    // Answers 201 where most other tests answer 200, as both count as delivered.
    TestHttpServer srv([&](const HttpRequest&) { return reply(201); });
    auto r = make(srv.URL());
    reportFromHelper(*r);
    ASSERT_TRUE(r->WaitIdle(kIdle));

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/errors");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer wk-secret");
    EXPECT_EQ(reqs[0].headers["x-worker-fingerprint"], "fp-123");

    // ordered_json keeps the members in the order they were sent; the plain json type would sort
    // them by name and hide a changed order.
    auto body = nlohmann::ordered_json::parse(reqs[0].body);
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "version", "error", "stack", "timestamp"}));
    EXPECT_EQ(body["fingerprint"], "fp-123");
    EXPECT_EQ(body["version"], "v0.0.94");
    EXPECT_EQ(body["error"], "helper failure\nsecond line");
    // The fake clock has not moved since the report, so the timestamp can be compared exactly.
    EXPECT_EQ(body["timestamp"], base::FormatRFC3339(clock()));

    // The stack begins with the caller of ReportMessage, in "name\n\tfile:line\n" form.
    std::string stack = body["stack"];
    ASSERT_FALSE(stack.empty());
    EXPECT_TRUE(stack.starts_with("morvalin::errorreporter::(anonymous namespace)::reportFromHelper"))
        << stack;
    EXPECT_NE(stack.find("\n\t"), std::string::npos);
    EXPECT_NE(stack.find("errorreporter_test.cpp:"), std::string::npos) << stack;
    // Neither the reporter's own capture function nor the thread's entry point may show: the stack
    // is trimmed at both ends.
    EXPECT_EQ(stack.find("captureStack"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("start_thread"), std::string::npos) << stack;

    // The callback gets the whole message, although only its first line counts for the key.
    EXPECT_EQ(callbacks(), std::vector<std::string>{"helper failure\nsecond line"});
    EXPECT_TRUE(captured->Has("error reporter: report delivered"));
}

TEST_F(ReporterTest, DeliveredReportBlocksSameFirstLineForAnHour) {
    TestHttpServer srv([&](const HttpRequest&) { return reply(200); });
    auto r = make(srv.URL());
    report(*r, "disk full\ndetail one");
    clock.Advance(59min);
    report(*r, "disk full\ndetail two");  // same first line, within the hour
    EXPECT_EQ(srv.Requests().size(), 1u);
    // A held-back report is silent for the callback as well as for the server.
    EXPECT_EQ(callbacks().size(), 1u);

    report(*r, "other failure");  // a different key is not affected
    EXPECT_EQ(srv.Requests().size(), 2u);

    clock.Advance(2min);  // 61 minutes after the delivery
    report(*r, "disk full\ndetail three");
    ASSERT_EQ(srv.Requests().size(), 3u);
    // The request carries the third detail: the one held back at 59 minutes was dropped, not kept
    // for later.
    EXPECT_EQ(nlohmann::json::parse(srv.Requests()[2].body)["error"], "disk full\ndetail three");
}

TEST_F(ReporterTest, FailedDeliveryRetriesAfterFiveMinutes) {
    auto r = make("http://127.0.0.1:1");  // nothing listens there
    report(*r, "engine gone");
    EXPECT_TRUE(captured->Has("error reporter: delivery failed — will retry in ~5 min"));
    clock.Advance(4min);
    // Four minutes after the failure the message is still blocked, so the callback count stays at
    // one.
    r->ReportMessage("engine gone");
    EXPECT_EQ(callbacks().size(), 1u);
    // Six minutes in all, past the five-minute mark.
    clock.Advance(2min);
    report(*r, "engine gone");
    // The callback counts attempts, not successes: both deliveries failed here.
    EXPECT_EQ(callbacks().size(), 2u);
}

// An empty address cannot be turned into a request. The delivery still ends, so WaitIdle returns,
// and the callback has been told.
TEST_F(ReporterTest, UnusableURLFailsToBuildRequest) {
    auto r = make("");
    report(*r, "no manager");
    EXPECT_TRUE(captured->Has("error reporter: failed to build request"));
    EXPECT_EQ(callbacks(), std::vector<std::string>{"no manager"});
}

TEST_F(ReporterTest, StatusOtherThan200Or201IsRejected) {
    TestHttpServer srv([&](const HttpRequest&) { return reply(status.load()); });
    auto r = make(srv.URL());
    // 204 is a success in HTTP terms but is refused here just like 500.
    for (int st : {204, 500}) {
        SCOPED_TRACE(st);
        status = st;
        // The status is part of the message, so each round has a key of its own and is not blocked
        // by the round before.
        std::string msg = "rejected " + std::to_string(st);
        report(*r, msg);
        clock.Advance(6min);  // past the five-minute mark, not past the hour
        report(*r, msg);
    }
    // A rejected report keeps only the five-minute mark, so each was sent twice.
    EXPECT_EQ(srv.Requests().size(), 4u);
    EXPECT_TRUE(captured->Has("error reporter: manager rejected report — will retry in ~5 min"));
}

TEST_F(ReporterTest, AbsentErrorsDoNothingAndSuppliedStackIsSent) {
    TestHttpServer srv([&](const HttpRequest&) { return reply(200); });
    auto r = make(srv.URL());
    // An absent error stops before the callback, so it leaves no trace in either place.
    r->Report(std::nullopt);
    r->ReportWithStack(std::nullopt, "stack");
    ASSERT_TRUE(r->WaitIdle(kIdle));
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_TRUE(callbacks().empty());

    r->ReportWithStack(base::Error("boom"), "given\n\tstack.cpp:1\n");
    r->Report(base::Error("plain error"));
    ASSERT_TRUE(r->WaitIdle(kIdle));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The two reports were handed over without a wait between them, so they are looked up by error
    // text and not by order of arrival.
    std::map<std::string, std::string> stacks;
    for (auto& q : reqs) {
        auto b = nlohmann::json::parse(q.body);
        stacks[b["error"]] = b["stack"];
    }
    EXPECT_EQ(stacks["boom"], "given\n\tstack.cpp:1\n");
    // GoogleTest turns the test into a class named after the suite and the test, so that name
    // appears in the stack taken here.
    EXPECT_NE(stacks["plain error"].find("ReporterTest_AbsentErrorsDoNothingAndSuppliedStackIsSent"),
              std::string::npos)
        << stacks["plain error"];
}

TEST_F(ReporterTest, FatalAndCrashReportsWaitForDelivery) {
    TestHttpServer srv([&](const HttpRequest&) { return reply(200); });
    auto r = make(srv.URL());
    // The wait is bounded by the delivery itself, so the request has been
    // received by the time the call returns.
    r->ReportFatal("identity error");
    // The first call returns only after its delivery, so the fatal report is certain to be request
    // 0 and the crash request 1.
    r->ReportCrash("segfault", "crash stack");
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["error"], "FATAL: identity error");
    auto crash = nlohmann::json::parse(reqs[1].body);
    EXPECT_EQ(crash["error"], "panic: segfault");
    EXPECT_EQ(crash["stack"], "crash stack");
}

TEST_F(ReporterTest, FatalReportGoesOutWithUnnamedFramesWhenNamingIsSlow) {
    // An addr2line that never answers in time: the frames keep their offsets.
    testing::TempDir dir;
    {
        // The scope closes the script before anything can run it.
        std::ofstream f(dir / "addr2line");
        f << "#!/bin/sh\nsleep 30\n";
    }
    ::chmod((dir / "addr2line").c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer from getenv. The old path is
    // kept behind the new directory, so the script is found first and its sleep still resolves.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
    TestHttpServer srv([&](const HttpRequest&) { return reply(200); });
    auto r = make(srv.URL());
    // The script sleeps for 30 s, ten times this limit, so the report can only arrive if naming is
    // given up early enough to leave time for the request.
    r->ReportFatal("cannot go on", 3s);
    ::setenv("PATH", saved.c_str(), 1);

    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["error"], "FATAL: cannot go on");
    const std::string stack = body["stack"];
    EXPECT_TRUE(stack.starts_with("0x")) << stack;
    EXPECT_NE(stack.find("unit_tests:0\n"), std::string::npos) << stack;
}

TEST_F(ReporterTest, UsableAsEngineManagerReporter) {
    TestHttpServer srv([&](const HttpRequest&) { return reply(200); });
    auto r = make(srv.URL());
    // Compiles only while Reporter can be used through the engine manager's interface; the call
    // then has to reach the same delivery path.
    backend::ErrorReporter& role = *r;
    role.ReportMessage("llama-server [inference] crashed (exit 1) — no output captured");
    ASSERT_TRUE(r->WaitIdle(kIdle));
    EXPECT_EQ(callbacks().size(), 1u);
    EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace morvalin::errorreporter
