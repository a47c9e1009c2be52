// The worker loop against an in-memory manager connection and a loopback
// HTTP engine: gates, test payloads, signed results and streams, crash
// recovery, embeddings, transcriptions and the reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "connection/connection.h"
#include "log/logger.h"
#include "protocol/codec.h"
#include "support/test_http_server.h"
#include "support/worker_doubles.h"
#include "support/worker_fixture.h"
#include "worker/worker.h"

namespace morvalin::worker {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;
using testing::FakeConn;
using testing::FakeConsent;
using testing::FakeEngines;
using testing::FakeProber;
using testing::FakeReporter;
using testing::FakeState;
using testing::reply;

// ---- the fixture ----------------------------------------------------------------------

// The engine's answer unless a test sets its own handler.
const std::string kEngineBody = "{ \"choices\": [ {\"message\": {\"content\": \"hi there\"}} ],\n \"usage\": {\"total_tokens\": 3} }";

// Each test drives the worker through this fixture: units go in over the conn channels, answers
// come back through fake, and the loopback server plays the engine. SetUp makes the server, client
// and monitor but no worker, so a test can still add engines or change the handler before Start.
class WorkerFixture : public testing::WorkerTest {
protected:
    void SetUp() override {
        // This value comes back as engine_version in the engine report.
        engines.hash = "enginehash";
        WorkerTest::SetUp();
        engine = std::make_unique<TestHttpServer>([this](const HttpRequest& r) { return handle(r); });
        client = std::make_unique<llm::Client>(engine->URL(), 10s);
        gpu::Monitor::Options mo;
        mo.baselinePoll = 1ms;
        // An hour outlasts a test, so nothing that waits for this delay happens within one.
        mo.resumeDelay = 1h;
        // WorkerStateAndEngineReport gives its first engine the same pid, so that engine has a GPU
        // figure to report.
        prober->busyPID = 4242;
        MakeMonitor(mo);
    }

    // The handler is copied under the lock and run outside it. A handler may block, as in the
    // in-flight test, and SetHandler must still get the lock meanwhile; the copy also stays valid
    // when the handler is replaced during a request.
    HttpReply handle(const HttpRequest& r) {
        std::function<HttpReply(const HttpRequest&)> h;
        {
            std::lock_guard lk(handlerMu);
            h = handler;
        }
        // An empty handler, as after SetHandler(nullptr), falls back to the default body.
        if (h) return h(r);
        return reply(200, kEngineBody);
    }
    void SetHandler(std::function<HttpReply(const HttpRequest&)> h) {
        std::lock_guard lk(handlerMu);
        handler = std::move(h);
    }

    // Builds the worker without running its loop, for tests that call its methods directly. A
    // false flag passes a null pointer for that dependency. The fields set here come after
    // WithFakeState and so override what it filled in.
    void MakeWorker(bool withConsent = true, bool withEngines = true) {
        Deps d = WithFakeState(BaseDeps());
        d.llm = client.get();
        d.consent = withConsent ? &consent : nullptr;
        d.engines = withEngines ? &engines : nullptr;
        d.stateStore = nullptr;
        d.modelsDir.clear();
        Options o;
        o.baselineWait = 2s;
        o.readyPoll = 1ms;
        w = std::make_unique<Worker>(d, o);
    }
    void Start(bool withConsent = true, bool withEngines = true) {
        MakeWorker(withConsent, withEngines);
        StartLoop();
    }

    // Returns once the channel has taken the unit, not when it is answered, so callers wait on
    // fake for the reply. A failed ASSERT here leaves only this helper; the calling test runs on.
    void SendUnit(const std::string& id, const std::string& content, bool stream = false,
                  const std::string& role = "") {
        protocol::WorkUnit u;
        u.ID = id;
        u.Model = "m1";
        u.TargetRole = role;
        u.Stream = stream;
        u.Messages.push_back({"user", content});
        ASSERT_TRUE(conn->WorkUnitCh.Send(ctx, u));
    }

    // Malformed hex gives false instead of an empty value being dereferenced. The text must match
    // the signed bytes exactly, spaces included.
    bool Verify(const std::string& text, const std::string& sigHex) {
        auto sig = base::HexDecode(sigHex);
        return sig && base::Ed25519Verify(id.PublicKey, text, *sig);
    }

    // WaitStatus takes worker-state reports in order until one says want.
    std::string WaitStatus(const std::string& want) {
        // Gives up after 50 reports, or as soon as Wait hands back something that is not an
        // object. The empty return then shows up as a mismatch in the caller's EXPECT_EQ.
        for (int i = 0; i < 50; ++i) {
            auto m = fake->Wait("worker_state");
            if (!m.is_object()) return "";
            if (m.value("status", "") == want) return want;
        }
        return "";
    }
    void SetFailType(const std::string& t) { fake->SetFailType(t); }

    std::unique_ptr<TestHttpServer> engine;
    std::unique_ptr<llm::Client> client;
    FakeConsent consent;
    // Guards handler, which the test thread replaces while the server may be reading it.
    std::mutex handlerMu;
    std::function<HttpReply(const HttpRequest&)> handler;
};

// ---- pure helpers ---------------------------------------------------------------------

TEST(WorkerPayloads, DetectionOrder) {
    auto unit = [](std::vector<std::string> contents) {
        protocol::WorkUnit u;
        for (auto& c : contents) u.Messages.push_back({"user", c});
        return u;
    };
    const std::string P(kPauseMarker), X(kPanicMarker), E(kErrorMarker), R(kRejectMarker);
    // Messages are looked at in order, and the first one with a marker decides. Within one message
    // the kind decides, not the position: REJECT followed by PANIC gives Panic, while ERROR in the
    // first message beats PAUSE in the second.
    struct Case {
        std::vector<std::string> contents;
        TestPayload want;
    } cases[] = {
        {{"hello"}, TestPayload::None},
        {{"a" + R + "b"}, TestPayload::Reject},
        {{E + " and " + P}, TestPayload::Pause},  // one message: PAUSE is tried first
        {{R + X}, TestPayload::Panic},
        {{E, P}, TestPayload::Error},  // first message decides
        {{"plain", R}, TestPayload::Reject},
        {{"#############PAUSE##############"}, TestPayload::None},  // thirteen "#" is no marker
        {{"##############REJECT#############"}, TestPayload::None},
    };
    for (auto& c : cases) EXPECT_EQ(DetectTestPayload(unit(c.contents)), c.want) << c.contents[0];
}

// The embedding signature covers this text, so the same double has to give the same characters
// each time. Plain decimals run from 0.000001 up to below 1e21; outside that range an exponent is
// used, with a plus sign for large values and no zero padding. Negative zero keeps its sign.
TEST(WorkerEmbeddingText, NumbersAsShortestRoundTrip) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1, "1"},
        {0.5, "0.5"},
        {-0.25, "-0.25"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.5e-9, "-1.5e-9"},
    };
    // The payload is the id, the vectors as JSON and the token count, joined by colons: the value
    // 0.5 gives r:[[0.5]]:1.
    for (auto& c : cases) EXPECT_EQ(CanonicalEmbeddingPayload("r", {{c.v}}, 1), std::string("r:[") + "[" + c.text + "]]:1");
    EXPECT_EQ(CanonicalEmbeddingPayload("e1", {{0.5, -0.25}, {1, 0.000001}}, 7), "e1:[[0.5,-0.25],[1,0.000001]]:7");
    // No vectors at all are written as null, not as an empty array.
    EXPECT_EQ(CanonicalEmbeddingPayload("e2", {}, 0), "e2:null:0");
}

TEST(WorkerTranscriptionBody, AudioPartAndInstruction) {
    protocol::TranscriptionRequest r;
    // The quote inside the audio checks JSON escaping: after parsing, the same characters must
    // come back.
    r.Audio = "UklG\"x";
    auto plain = json::parse(TranscriptionBody(r));
    // Compares the first 40 characters of the raw text, which pins the compact form and the key
    // order as well as the values.
    EXPECT_EQ(TranscriptionBody(r).substr(0, 40), R"({"max_tokens":512,"messages":[{"content")");
    EXPECT_EQ(plain["temperature"], 0.1);
    auto parts = plain["messages"][0]["content"];
    // With no response format set there is only the audio part, and an unset audio format becomes
    // wav.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]["input_audio"]["data"], "UklG\"x");
    EXPECT_EQ(parts[0]["input_audio"]["format"], "wav");
    EXPECT_EQ(plain["messages"][0]["role"], "user");

    r.Format = "mp3";
    r.ResponseFormat = "json";
    // The json format adds no instruction; vtt below adds a text part after the audio.
    EXPECT_EQ(json::parse(TranscriptionBody(r))["messages"][0]["content"].size(), 1u);
    r.ResponseFormat = "vtt";
    auto vtt = json::parse(TranscriptionBody(r))["messages"][0]["content"];
    ASSERT_EQ(vtt.size(), 2u);
    EXPECT_EQ(vtt[0]["input_audio"]["format"], "mp3");
    EXPECT_EQ(vtt[1]["type"], "text");
    // Only the length of the instruction is checked, so a rewording that changes its size fails
    // here.
    EXPECT_EQ(vtt[1]["text"].get<std::string>().size(), 171u);
}

// ---- chat units -------------------------------------------------------------------------

TEST_F(WorkerFixture, ResultIsSignedOverTheEngineBodyAndCompacted) {
    Start();
    SendUnit("u1", "hello");
    auto res = fake->Wait("result", "u1");
    // The time is part of the signed text and differs from run to run, so it is taken from the
    // reply before the text is rebuilt.
    int64_t ms = res["processing_time_ms"];
    // The signature covers the engine's body byte for byte, with its spaces and line break, while
    // the message carries the output compacted. Rebuilding the signed text from the relayed output
    // would not verify for this body.
    EXPECT_TRUE(Verify("u1:" + kEngineBody + ":" + std::to_string(ms), res["signature"]));
    EXPECT_EQ(res["fingerprint"], id.Fingerprint);
    EXPECT_EQ(res["output"], json::parse(kEngineBody));
    // The comparison above parses both sides and so ignores spacing; only the raw message shows
    // that the output was compacted.
    EXPECT_NE(fake->RawOf("result").find(R"("output":{"choices":[{"message":{"content":"hi there"}}],"usage":{"total_tokens":3}})"),
              std::string::npos);
    // Waiting for the closing report lets the unit finish before its counters are read.
    EXPECT_EQ(WaitStatus("available"), "available");
    // OfType still lists reports that WaitStatus has already taken, so the first one can be
    // checked afterwards.
    EXPECT_EQ(fake->OfType("worker_state").front()["status"], "processing");
    EXPECT_EQ(st.units.load(), 1);
    EXPECT_FALSE(st.processing.load());
    // The engine got the unit's model and messages.
    auto req = json::parse(engine->Requests().at(0).body);
    EXPECT_EQ(req["model"], "m1");
    EXPECT_EQ(req["messages"][0]["content"], "hello");
}

TEST_F(WorkerFixture, EngineFailureIsAnErrorAndIsReported) {
    SetHandler([](const HttpRequest&) { return reply(500, "boom"); });
    Start();
    SendUnit("u2", "hello");
    auto err = fake->Wait("error", "u2");
    EXPECT_EQ(err["error"], "llama-server returned 500: boom");
    // The code may be missing or empty; either way the failure is not marked as a rejection.
    EXPECT_FALSE(err.contains("code") && !err["code"].get<std::string>().empty());
    EXPECT_EQ(WaitStatus("available"), "available");
    EXPECT_EQ(reporter.Got(), std::vector<std::string>{"report: llama-server returned 500: boom"});
    EXPECT_EQ(st.units.load(), 0);
}

TEST_F(WorkerFixture, GatesRejectInOrderWithoutReports) {
    Start(true);
    st.paused = true;
    // Pause and missing consent hold together for g1, and the pause message comes back, so the
    // pause gate is tried first.
    consent.accepted = false;
    SendUnit("g1", "x");
    EXPECT_EQ(fake->Wait("error", "g1")["error"], "worker paused by user");
    st.paused = false;
    SendUnit("g2", "x");
    auto e2 = fake->Wait("error", "g2");
    EXPECT_EQ(e2["error"], "worker consent revoked");
    EXPECT_EQ(e2["code"], "rejected");
    consent.accepted = true;
    prober->util = 100;
    monitor->Check();
    monitor->Check();  // a second contended sample turns the monitor busy
    // Waits until the busy state has been reported, so that g3 cannot slip in before the change.
    EXPECT_EQ(WaitStatus("busy"), "busy");
    SendUnit("g3", "x");
    auto e3 = fake->Wait("error", "g3");
    EXPECT_EQ(e3["error"], "worker idle: GPU contention detected");
    EXPECT_EQ(e3["code"], "rejected");
    // A refusal is an expected answer: nothing goes to the reporter, and no refused unit reaches
    // the engine.
    EXPECT_TRUE(reporter.Got().empty());
    EXPECT_TRUE(engine->Requests().empty());
    EXPECT_EQ(logs->With("GPU state change").at(0).fields["to"], "busy");
}

// A null consent pointer lets units through; it does not refuse them.
TEST_F(WorkerFixture, NoConsentCheckerMeansAccepted) {
    Start(false);
    SendUnit("c1", "x");
    fake->Wait("result", "c1");
}

TEST_F(WorkerFixture, InFlightGateRejectsChatAndEmbedding) {
    // The handler uses these locals by reference, so they must outlive the blocked request. The
    // wait for f1's result at the end sees to that.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    SetHandler([&](const HttpRequest&) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return release; });
        return reply(200, kEngineBody);
    });
    Start();
    SendUnit("f1", "slow");
    // Polls for up to about ten seconds until the first call has reached the engine stage; sending
    // f2 earlier could find the gate still open.
    for (int i = 0; i < 2000 && !w->SharedForTest().inFlight.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(w->SharedForTest().inFlight.load());
    protocol::WorkUnit u;
    u.ID = "f2";
    // Called directly from the test thread instead of through the channel, so the gate is tested
    // whatever the loop is doing with f1.
    w->UnitsForTest().processWorkUnit(ctx, u);
    auto e = fake->Wait("error", "f2");
    EXPECT_EQ(e["error"], "worker busy: LLM call in flight");
    EXPECT_EQ(e["code"], "rejected");
    protocol::EmbeddingRequest er;
    er.ID = "f3";
    w->UnitsForTest().processEmbedding(ctx, er);
    EXPECT_EQ(fake->Wait("error", "f3")["error"], "worker busy: LLM call in flight");
    EXPECT_EQ(logs->With("rejecting embedding request — LLM call already in flight").size(), 1u);
    {
        std::lock_guard lk(m);
        // Set under the lock so that the handler cannot miss the change between testing the
        // condition and going to sleep.
        release = true;
    }
    cv.notify_all();
    fake->Wait("result", "f1");
}

TEST_F(WorkerFixture, TestPayloadsErrorRejectAndPanic) {
    Start();
    SendUnit("p1", std::string(kErrorMarker));
    auto e1 = fake->Wait("error", "p1");
    EXPECT_EQ(e1["error"], "intentional error triggered by test payload");
    // An ERROR payload counts as a failure and carries no rejected code, unlike the REJECT payload
    // that follows.
    EXPECT_TRUE(!e1.contains("code") || e1["code"] == "");
    SendUnit("p2", std::string(kRejectMarker));
    auto e2 = fake->Wait("error", "p2");
    EXPECT_EQ(e2["error"], "intentional rejection triggered by test payload");
    EXPECT_EQ(e2["code"], "rejected");

    // The marker sits behind other text: finding it anywhere in the message is enough.
    SendUnit("p3", "x" + std::string(kPanicMarker));
    auto e3 = fake->Wait("error", "p3");
    EXPECT_EQ(e3["error"], "panic in worker: intentional panic triggered by test payload");
    EXPECT_EQ(fake->Wait("status")["state"], "available");
    EXPECT_EQ(logs->With("recovered from panic").at(0).fields["panic"], "intentional panic triggered by test payload");
    // Recovery has to clear both flags. If inFlight stayed set, p4 would be refused as busy.
    EXPECT_FALSE(st.processing.load());
    EXPECT_FALSE(w->SharedForTest().inFlight.load());

    // The loop goes on.
    SendUnit("p4", "after");
    fake->Wait("result", "p4");
    auto got = reporter.Got();
    // The rejection leaves no entry. The error is reported as a message, and the panic with its
    // stack.
    EXPECT_EQ(got, (std::vector<std::string>{"message: intentional error triggered by test payload",
                                             "stack: panic in worker: intentional panic triggered by test payload"}));
    EXPECT_FALSE(reporter.lastStack.empty());
    // Only p4 reached the engine; the marker payloads are answered by the worker itself.
    EXPECT_TRUE(engine->Requests().size() == 1);
}

TEST_F(WorkerFixture, PausePayloadTogglesThePause) {
    Start();
    st.paused = true;
    SendUnit("q1", "ordinary");
    EXPECT_EQ(fake->Wait("error", "q1")["error"], "worker paused by user");

    // The PAUSE payload has to pass the pause gate that just refused q1, otherwise a paused worker
    // could not be resumed this way.
    SendUnit("q2", std::string(kPauseMarker));
    auto r = fake->Wait("result", "q2");
    // The signature covers this exact text, so its key order and spacing matter even though the
    // output is compared as parsed JSON.
    std::string out = R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pause toggled: available","role":"assistant"}}]})";
    EXPECT_EQ(r["output"], json::parse(out));
    EXPECT_EQ(r["processing_time_ms"], 0);
    EXPECT_TRUE(Verify("q2:" + out + ":0", r["signature"]));
    EXPECT_FALSE(st.paused.load());
    EXPECT_EQ(w->SharedForTest().CurrentStatus(), "available");

    SendUnit("q3", std::string(kPauseMarker));
    auto r3 = fake->Wait("result", "q3");
    EXPECT_EQ(r3["output"]["choices"][0]["message"]["content"], "pause toggled: paused");
    EXPECT_TRUE(st.paused.load());
    EXPECT_EQ(w->SharedForTest().CurrentStatus(), "paused");
    // Index 1 is the second toggle, from q3; the entry at 0 belongs to q2, which turned the pause
    // off.
    EXPECT_EQ(logs->With("trigger payload detected: PAUSE toggle").at(1).fields["paused"], true);
    SendUnit("q4", "ordinary");
    EXPECT_EQ(fake->Wait("error", "q4")["error"], "worker paused by user");
    EXPECT_TRUE(engine->Requests().empty());
}

TEST_F(WorkerFixture, RoutingToTheRoleEngine) {
    TestHttpServer roleEngine([](const HttpRequest&) { return reply(200, R"({"from":"embed-engine"})"); });
    // The second field is the port the worker connects to, so units for this role land on
    // roleEngine instead of the fixture's engine.
    engines.Add({"embedding", std::to_string(roleEngine.Port()), "e.gguf", 10, 0, {}});
    Start();
    SendUnit("r1", "x", false, "vision");
    auto e = fake->Wait("error", "r1");
    EXPECT_EQ(e["error"], "no running instance for role \"vision\"");
    EXPECT_EQ(e["code"], "rejected");
    // Even a unit refused for its role ends with an available report. Taking it here leaves the
    // reports of r2 and r3 for the two waits at the end.
    EXPECT_EQ(WaitStatus("available"), "available");

    SendUnit("r2", "x", false, "embedding");
    EXPECT_EQ(fake->Wait("result", "r2")["output"]["from"], "embed-engine");
    // The switch stays: a unit without a role goes to the same engine.
    SendUnit("r3", "x");
    EXPECT_EQ(fake->Wait("result", "r3")["output"]["from"], "embed-engine");
    EXPECT_TRUE(engine->Requests().empty());
    EXPECT_EQ(WaitStatus("available"), "available");
    EXPECT_EQ(WaitStatus("available"), "available");
    // The loop thread also uses this list, so it is read under the lock. r1 left no entry because
    // its role was never found.
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.roles, (std::vector<std::string>{"embedding", ""}));
}

// ---- streaming ---------------------------------------------------------------------------

HttpReply sse(const std::string& lines) {
    HttpReply r;
    // A hand-written response without a Content-Length: the body ends when the connection closes.
    // That lets tests send odd line endings or a stream that stops without [DONE].
    r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + lines;
    return r;
}

// The "processing" report can be slow to build (it asks every engine for its
// slots): the engine request must not wait for it, and the manager must still
// see "processing" before the unit's answer.
TEST_F(WorkerFixture, ProcessingReportDoesNotHoldUpTheEngineButPrecedesTheAnswer) {
    std::mutex mu;
    std::condition_variable cv;
    bool engineAsked = false, gaveUp = false;
    TestHttpServer slots([&](const HttpRequest&) {
        std::unique_lock lk(mu);
        // Holds the report until the engine has been asked; giving up means
        // the engine request waited for the report.
        if (!cv.wait_for(lk, 2s, [&] { return engineAsked; })) gaveUp = true;
        return reply(200, R"([{"id":0,"is_processing":false}])");
    });
    // This entry exists only for its slots query; the units themselves still go to the fixture's
    // engine through the client.
    engines.Add({"primary", std::to_string(slots.Port()), "p.gguf", 10, 0, {}});
    auto answer = [&](HttpReply r) {
        {
            std::lock_guard lk(mu);
            // Raised before the reply is returned, so the report is released while the answer is
            // on its way. Keeping the two in order is then up to the worker.
            engineAsked = true;
        }
        cv.notify_all();
        return r;
    };
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "plain");
        {
            std::lock_guard lk(mu);
            // Without this reset the streaming round would find the flag still set from the plain
            // round, and the report would not be held at all.
            engineAsked = false;
        }
        SetHandler([&](const HttpRequest&) {
            return answer(stream ? sse("data: {\"n\":1}\n\ndata: [DONE]\n\n") : reply(200, kEngineBody));
        });
        // The worker starts in the first round only, once the handler is in place, and serves both
        // rounds.
        if (!w) Start();
        std::string unitID = stream ? "p2" : "p1";
        SendUnit(unitID, "x", stream);
        fake->Wait(stream ? "stream_end" : "result", unitID);
        EXPECT_EQ(WaitStatus("available"), "available");
        {
            std::lock_guard lk(mu);
            EXPECT_FALSE(gaveUp) << "the engine was asked only after the report was built";
        }
        // The messages are walked directly, so the fake's own lock is needed while the worker may
        // still be adding to them.
        std::lock_guard lk(fake->mu);
        int processingAt = -1, answerAt = -1;
        for (size_t i = 0; i < fake->msgs.size(); ++i) {
            auto& m = fake->msgs[i];
            std::string type = m.value("type", "");
            // Overwritten on each match, so it ends at the latest processing report. The first
            // round's report is still in the list during the second, and stopping there would let
            // the check pass without looking at the new one. For the answer, the first match
            // counts.
            if (type == "worker_state" && m.value("status", "") == "processing") processingAt = static_cast<int>(i);
            if ((type == "result" || type == "stream_chunk") && m.value("id", "") == unitID && answerAt < 0)
                answerAt = static_cast<int>(i);
        }
        ASSERT_GE(processingAt, 0);
        EXPECT_LT(processingAt, answerAt);
    }
}

TEST_F(WorkerFixture, StreamRelaysChunksInOrderAndEndsSigned) {
    SetHandler([](const HttpRequest&) {
        // Mixes a CRLF line ending, a comment line and data after [DONE]. Only n=1 and n=2 may be
        // relayed, and the carriage return must not end up in the chunk.
        return sse("data: {\"n\":1}\r\n\n: comment\ndata: {\"n\":2}\n\ndata: [DONE]\n\ndata: {\"n\":3}\n");
    });
    Start();
    SendUnit("s1", "x", true);
    auto end = fake->Wait("stream_end", "s1");
    auto chunks = fake->OfType("stream_chunk");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["data"], "{\"n\":1}");
    EXPECT_EQ(chunks[1]["data"], "{\"n\":2}");
    int64_t ms = end["processing_time_ms"];
    // A stream's signature covers the id and the time only, for example s1:12, and not the chunks.
    EXPECT_TRUE(Verify("s1:" + std::to_string(ms), end["signature"]));
    EXPECT_EQ(end["fingerprint"], id.Fingerprint);
    EXPECT_EQ(WaitStatus("available"), "available");
    EXPECT_EQ(st.units.load(), 1);
    EXPECT_TRUE(json::parse(engine->Requests().at(0).body)["stream"]);
}

TEST_F(WorkerFixture, StreamEdgeEnds) {
    Start();
    // [DONE] at once: still ended and counted.
    SetHandler([](const HttpRequest&) { return sse("data: [DONE]\n"); });
    SendUnit("s2", "x", true);
    fake->Wait("stream_end", "s2");
    EXPECT_EQ(WaitStatus("available"), "available");
    EXPECT_EQ(st.units.load(), 1);

    // A broken stream (no [DONE], the connection cut) still ends.
    SetHandler([](const HttpRequest&) { return sse("data: a\n"); });
    SendUnit("s3", "x", true);
    fake->Wait("stream_end", "s3");

    // A refused stream is an error answer, reported.
    SetHandler([](const HttpRequest&) { return reply(503, "busy"); });
    SendUnit("s4", "x", true);
    // Unlike a plain unit's error, this one leaves out the engine's body, here the word busy.
    EXPECT_EQ(fake->Wait("error", "s4")["error"], "llama-server returned 503");
    // The list holds just this entry, so the stream cut short in s3 was not reported.
    EXPECT_EQ(reporter.Got(), std::vector<std::string>{"report: llama-server returned 503"});

    // A chunk that cannot be sent ends the unit without a stream_end.
    SetFailType("stream_chunk");
    SetHandler([](const HttpRequest&) { return sse("data: b\ndata: [DONE]\n"); });
    SendUnit("s5", "x", true);
    // No final message is expected for this unit, so the test polls the log, for up to about ten
    // seconds.
    for (int i = 0; i < 2000 && logs->With("failed to send stream chunk").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(logs->With("failed to send stream chunk").size(), 1u);
    SetFailType("");
    SetHandler(nullptr);
    SendUnit("s6", "x");
    fake->Wait("result", "s6");
    // The two are from s2 and s3. s4 was refused before streaming, and s5 stopped at its failed
    // chunk.
    EXPECT_TRUE(fake->OfType("stream_end").size() == 2);
    EXPECT_FALSE(w->SharedForTest().inFlight.load());
}

// ---- embeddings and transcriptions ---------------------------------------------------------

TEST_F(WorkerFixture, EmbeddingSignedAndGated) {
    SetHandler([](const HttpRequest& r) {
        if (r.target != "/embedding") return reply(404, "");
        // Each input gets its own entry holding one nested vector. The worker must flatten these
        // in order and add the token counts: 3 + 4 = 7.
        return reply(200, R"([{"embedding":[[0.5,-0.25]],"tokens":3},{"embedding":[[1,0.000001]],"tokens":4}])");
    });
    Start();
    protocol::EmbeddingRequest r;
    r.ID = "e1";
    r.Input = {"a", "b"};
    ASSERT_TRUE(conn->EmbeddingRequestCh.Send(ctx, r));
    auto res = fake->Wait("embedding_result", "e1");
    EXPECT_EQ(res["prompt_tokens"], 7);
    EXPECT_TRUE(Verify("e1:[[0.5,-0.25],[1,0.000001]]:7", res["signature"]));
    EXPECT_EQ(WaitStatus("available"), "available");
    // Embeddings are not counted as units.
    EXPECT_EQ(st.units.load(), 0);

    st.paused = true;
    r.ID = "e2";
    ASSERT_TRUE(conn->EmbeddingRequestCh.Send(ctx, r));
    auto e = fake->Wait("error", "e2");
    EXPECT_EQ(e["error"], "worker paused by user");
    EXPECT_EQ(e["code"], "rejected");
    st.paused = false;

    SetHandler([](const HttpRequest&) { return reply(500, "no"); });
    r.ID = "e3";
    ASSERT_TRUE(conn->EmbeddingRequestCh.Send(ctx, r));
    // An engine failure comes back as an embedding_result with an error field, whereas a refusal
    // at the gate is a plain error message.
    auto failed = fake->Wait("embedding_result", "e3");
    EXPECT_EQ(failed["error"], "llama-server /embedding returned 500: no");
    EXPECT_TRUE(failed["embeddings"].is_null());
    EXPECT_FALSE(failed.contains("signature") && failed["signature"] != "");
    EXPECT_TRUE(reporter.Got().empty());
}

TEST_F(WorkerFixture, Transcription) {
    std::atomic<int> calls{0};
    std::string answer = R"({"choices":[{"message":{"content":"  hello world \n"}}]})";
    // Guards answer, which the test changes while the server may be reading it.
    std::mutex rm;
    TestHttpServer stt([&](const HttpRequest& r) {
        calls += r.target == "/v1/chat/completions";
        std::lock_guard lk(rm);
        return r.target == "/v1/chat/completions" ? reply(200, answer) : reply(404, "");
    });
    Start();
    protocol::TranscriptionRequest t;
    t.ID = "t0";
    t.Language = "en";
    ASSERT_TRUE(conn->TranscriptionRequestCh.Send(ctx, t));
    EXPECT_EQ(fake->Wait("transcription_result", "t0")["error"], "no transcription engine running");
    // Without an engine the request is answered before any state change is announced.
    EXPECT_TRUE(fake->OfType("worker_state").empty());

    engines.Add({"transcription", std::to_string(stt.Port()), "w.gguf", 1, 0, {}});
    t.ID = "t1";
    ASSERT_TRUE(conn->TranscriptionRequestCh.Send(ctx, t));
    auto r1 = fake->Wait("transcription_result", "t1");
    ASSERT_EQ(r1["segments"].size(), 1u);
    EXPECT_EQ(r1["segments"][0]["text"], "hello world");
    EXPECT_EQ(r1["language"], "en");
    // The signed text is the message type and the id; the transcript is not covered.
    EXPECT_TRUE(Verify("transcription_result:t1", r1["signature"]));
    EXPECT_EQ(WaitStatus("available"), "available");

    {
        std::lock_guard lk(rm);
        // An answer of nothing but white space trims to nothing: the result has no segments but is
        // still signed.
        answer = R"({"choices":[{"message":{"content":" \n "}}]})";
    }
    t.ID = "t2";
    ASSERT_TRUE(conn->TranscriptionRequestCh.Send(ctx, t));
    auto r2 = fake->Wait("transcription_result", "t2");
    EXPECT_FALSE(r2.contains("segments") && !r2["segments"].is_null());
    EXPECT_TRUE(Verify("transcription_result:t2", r2["signature"]));

    {
        std::lock_guard lk(rm);
        answer = R"({"choices":"nope"})";
    }
    t.ID = "t3";
    ASSERT_TRUE(conn->TranscriptionRequestCh.Send(ctx, t));
    // Only the start is compared, since the rest of the message describes the parse failure.
    EXPECT_EQ(fake->Wait("transcription_result", "t3")["error"].get<std::string>().rfind("failed to decode STT response: ", 0), 0u);
    // t1, t2 and t3 each made one call; t0 had no engine to ask.
    EXPECT_EQ(calls.load(), 3);
}

// ---- reports -------------------------------------------------------------------------------

TEST_F(WorkerFixture, WorkerStateAndEngineReport) {
    MakeWorker(true, false);
    auto none = protocol::Encode(w->SharedForTest().buildWorkerState());
    ASSERT_TRUE(none);
    // Without an engine manager the list must be an empty array, not null or missing.
    EXPECT_NE(none->find(R"("servers":[])"), std::string::npos);
    // Drops the first worker now; assigning the next one in MakeWorker would build it while the
    // old one still existed.
    w.reset();

    TestHttpServer slots([](const HttpRequest& r) {
        // The third slot has no is_processing field: it counts towards the total but not as busy,
        // giving 3 slots with 1 busy.
        return r.target == "/slots" ? reply(200, R"([{"id":0,"is_processing":true},{"id":1,"is_processing":false},{"id":2}])")
                                    : reply(404, "");
    });
    auto started = std::chrono::system_clock::now() - 1h;
    engines.Add({"primary", std::to_string(slots.Port()), "p.gguf", 512, 4242, started});
    // A port with nothing listening: no slot figures; a pid without GPU figures: resident memory.
    engines.Add({"secondary", "1", "s.gguf", 0, static_cast<int>(::getpid()), started});
    conn->SetBackendVersion("b4000");
    MakeWorker();
    w->sendWorkerState("available");
    // The pause shows through an available status but not through processing, as the two checks
    // below establish.
    st.paused = true;
    auto ws = w->SharedForTest().buildWorkerState();
    EXPECT_EQ(ws.Status, "paused");
    w->sendWorkerState("processing");
    EXPECT_EQ(w->SharedForTest().buildWorkerState().Status, "processing");
    ASSERT_EQ(ws.Servers.size(), 2u);
    EXPECT_EQ(ws.Servers[0].Port, slots.Port());
    EXPECT_EQ(ws.Servers[0].GPUMB, 3000);
    EXPECT_EQ(ws.Servers[0].SlotsTotal, 3);
    EXPECT_EQ(ws.Servers[0].SlotsBusy, 1);
    EXPECT_EQ(ws.Servers[0].ModelSizeMB, 512);
    // The worker state takes the version from the connection, while the engine report further down
    // uses the engines' hash.
    EXPECT_EQ(ws.Servers[0].EngineVersion, "b4000");
    EXPECT_EQ(ws.Servers[0].Status, "running");
    EXPECT_EQ(ws.Servers[1].SlotsTotal, 0);
    EXPECT_GT(ws.Servers[1].GPUMB, 0);  // this test process's resident memory

    w->SharedForTest().sendEngineReport();
    auto rep = fake->Wait("engine_report");
    ASSERT_EQ(rep["engines"].size(), 2u);
    EXPECT_EQ(rep["engines"][0]["engine_version"], "enginehash");
    EXPECT_EQ(rep["engines"][0]["measured_model_mb"], 3000);
    EXPECT_FALSE(rep["engines"][1].contains("measured_model_mb") && rep["engines"][1]["measured_model_mb"] != 0);
    EXPECT_NE(rep["engines"][0]["started_at"], rep["engines"][0]["updated_at"]);
    // An unreachable engine gives zero slots instead of an error.
    EXPECT_EQ(w->fetchEngineSlots(1), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(WorkerFixture, ReportRequestsThroughTheLoop) {
    Start();
    ASSERT_TRUE(conn->RequestEngineReportCh.Send(ctx, {}));
    EXPECT_TRUE(fake->Wait("engine_report")["engines"].is_array());
    ASSERT_TRUE(conn->RequestWorkerStateCh.Send(ctx, {}));
    auto ws = fake->Wait("worker_state");
    // No status has been set since the loop started, so the request gets the initial one.
    EXPECT_EQ(ws["status"], "starting");
    EXPECT_TRUE(ws["servers"].is_array());
}

TEST_F(WorkerFixture, PauseResumeAndSlots) {
    engines.Add({"primary", std::to_string(engine->Port()), "p.gguf", 1, 0, {}});
    SetHandler([](const HttpRequest& r) {
        return r.target == "/health" ? reply(200, R"({"status":"ok"})") : reply(404, "");
    });
    // The loop is not running here, so the reports come from the calls themselves.
    MakeWorker();
    w->SetPaused(true);
    EXPECT_EQ(fake->Wait("worker_state")["status"], "paused");
    w->ResumeEngines();
    EXPECT_EQ(fake->Wait("worker_state")["status"], "starting");
    // Available follows once the engine's /health answers ok, which also shows that resuming
    // cleared the pause.
    EXPECT_EQ(fake->Wait("worker_state")["status"], "available");
    EXPECT_EQ(logs->With("sync: llama-server ready").size(), 1u);

    // Starting a download in a slot ends the one already there: a is done once b starts, while b
    // and the one in the other slot go on. Model downloads follow the same rule by name, so the
    // second x ends the first and leaves y alone.
    auto a = w->SharedForTest().startDownload(Slot::SyncResp);
    auto b = w->SharedForTest().startDownload(Slot::SyncResp);
    auto other = w->SharedForTest().startDownload(Slot::EngineBuild);
    EXPECT_TRUE(a.Done());
    EXPECT_FALSE(b.Done() || other.Done());
    auto m1 = w->SharedForTest().startModelDownload("x");
    auto m2 = w->SharedForTest().startModelDownload("y");
    auto m3 = w->SharedForTest().startModelDownload("x");
    EXPECT_TRUE(m1.Done());
    EXPECT_FALSE(m2.Done() || m3.Done());
}

// A slot that has served a request reports its last task (over a kilobyte
// each), so an engine with many slots answers far more than 64 KiB: it is
// read whole and every slot counts.
TEST_F(WorkerFixture, SlotsAnswerReadWholeWhateverItsSize) {
    std::string body = "[";
    for (int i = 0; i < 96; ++i) {
        if (i) body += ",";
        // Every third slot is busy, from 0 to 93, which makes 32 of 96. The padding alone comes to
        // 96 * 1400 = 134400 bytes.
        body += R"({"id":)" + std::to_string(i) + R"(,"is_processing":)" + (i % 3 == 0 ? "true" : "false") +
                R"(,"prompt":")" + std::string(1400, 'p') + R"("})";
    }
    body += "]";
    // Keeps the test meaningful: if the body shrank, a reader that stops at 64 KiB could pass
    // unnoticed.
    ASSERT_GT(body.size(), 128u * 1024);
    TestHttpServer slots([&](const HttpRequest&) { return reply(200, body); });
    MakeWorker();
    // The pair is busy slots first, then the total.
    EXPECT_EQ(w->fetchEngineSlots(slots.Port()), (std::pair<int64_t, int64_t>{32, 96}));
}

}  // namespace
}  // namespace morvalin::worker
