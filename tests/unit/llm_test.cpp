/*
 * Exercises the client that talks to llama-server, from building chat bodies and parsing embedding
 * replies to health checks and streamed completions, and the reading of a process's resident
 * memory from a proc status file. The client tests run over real loopback HTTP: TestHttpServer
 * answers from a lambda and records the requests, while PacedServer holds a response back until
 * the test releases the next piece. A test typically calls the client first and then inspects both
 * the result and what the server recorded. For an engine that cannot be reached, the client is
 * pointed at port 1 of the loopback address, where nothing is expected to listen.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "llm/client.h"
#include "proc/proc.h"
#include "support/test_http_server.h"

using namespace morvalin;
using morvalin::testing::HttpReply;
using morvalin::testing::HttpRequest;
using morvalin::testing::TestHttpServer;

namespace {

// Leaves temperature, token limit and response format at their defaults, so a test can see which
// of them still reach the body. The quotes in the user message force JSON escaping.
llm::ChatRequest sampleRequest() {
    llm::ChatRequest r;
    r.model = "m1";
    r.messages = {{"system", "be brief"}, {"user", "hi \"there\""}};
    return r;
}

}  // namespace

TEST(LlmChatBody, KeyOrderAndOmittedFields) {
    auto plain = llm::ChatRequestBody(sampleRequest(), false);
    ASSERT_TRUE(plain);
    // Compared as text, not as parsed JSON, so the key order counts too. The temperature is
    // written even when it was not set, while max_tokens, response_format and stream are left out.
    EXPECT_EQ(*plain,
              R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \"there\""}],"temperature":0.0})");

    auto req = sampleRequest();
    req.temperature = 0.5;
    req.maxTokens = 64;
    // The format is passed as JSON text. The blank after the colon shows up again in the expected
    // body, which proves the text is inserted as it stands and not written out anew.
    req.responseFormat = R"({"type": "json_object"})";
    auto full = llm::ChatRequestBody(req, true);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->ends_with(
        R"("temperature":0.5,"max_tokens":64,"response_format":{"type": "json_object"},"stream":true})"))
        << *full;

    // Inserting text unchanged would let a malformed format spoil the whole body, so it has to be
    // checked first and reported as an error.
    req.responseFormat = "{not json";
    auto bad = llm::ChatRequestBody(req, false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("marshal request: "));
}

TEST(LlmEmbed, ResponseShapes) {
    // The rows cover four reply shapes. In the first, two objects with nested lists flatten to
    // three vectors and the counts add up, 3 + 2 = 5. The second has flat lists, which may differ
    // in length. The bare list of lists carries no count, so tokens is 0, and in the single object
    // the unknown key is ignored.
    struct Case {
        const char* body;
        std::vector<std::vector<double>> vectors;
        int64_t tokens;
    } cases[] = {
        {R"([{"embedding":[[1,2],[3,4]],"tokens":3},{"embedding":[[5,6]],"tokens":2}])", {{1, 2}, {3, 4}, {5, 6}}, 5},
        {R"([{"embedding":[1,2],"tokens":1},{"embedding":[3],"tokens":4}])", {{1, 2}, {3}}, 5},
        {R"([[0.1,0.2]])", {{0.1, 0.2}}, 0},
        {R"({"embedding":[0.5,1.5],"tokens":7,"extra":true})", {{0.5, 1.5}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto e = llm::ParseEmbedResponse(c.body);
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(e->vectors, c.vectors);
        EXPECT_EQ(e->tokens, c.tokens);
    }

    // The shape is recognised here but holds no numbers, which has a message of its own; the
    // bodies below just share the prefix.
    auto empty = llm::ParseEmbedResponse(R"({"embedding":[],"tokens":0})");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "parse embed response: embedding field is empty");
    // Not JSON, and a list whose first object has no vector: no shape fits.
    for (const char* body : {"oops", R"([{"embedding":[],"tokens":1}])"}) {
        auto bad = llm::ParseEmbedResponse(body);
        ASSERT_FALSE(bad) << body;
        EXPECT_TRUE(bad.error().message.starts_with("parse embed response: ")) << bad.error().message;
    }
}

TEST(LlmEmbed, ListsReadInOnePassMatchTheLibrarysReading) {
    // The answer's lists of numbers are read apart from the JSON library; a
    // "\u0001" anywhere in an answer makes it read wholly by the library, so
    // each answer is read both ways and must come out the same, double for
    // double, or fail with the same text.
    const char* lists[] = {
        "[0.5,-0.25,1,0.000001]",
        "[ -0 , -0.0, 0 ,\n1e21,1E+21 , 1e-7,\t2.5e-3 ]",
        "[1e-400,5e-324,1.7976931348623157e308,123456789012345678901234567890,9007199254740993,"
        "-9223372036854775808,18446744073709551615,0.10000000149011612]",
        "[[1,2],[3,-0],[ -0.0 ]]",
        "[[1,2],[]]",
        "[[1],[2,null]]",
        "[1,null,2]",
        R"([1,"2"])",
        "[1e400]",
        "[01]",
        "[1.]",
        "[-]",
        "[]",
        R"({"a":1})",
        R"("\"embedding\":[9]")",
    };
    // '@' marks the place of the list. The third shape puts the text of an embedding key inside a
    // string ahead of the real key, to catch a reader that searches without regard for quotes; the
    // fourth starts with an element that is no object.
    const std::string shapes[] = {
        R"({"object":"list","data":[{"embedding":@,"index":0}],"usage":{"prompt_tokens":3}})",
        R"([{"embedding":@,"tokens":2},{"embedding":[7],"tokens":1}])",
        R"({"note":"\"embedding\":[9]","embedding":@,"tokens":2})",
        R"([[1],{"embedding":@}])",
    };
    for (const auto& shape : shapes) {
        for (const char* list : lists) {
            std::string body = shape;
            body.replace(body.find('@'), 1, list);
            std::string whole = body;
            // The pad goes in right after the first brace, which in each shape belongs to an
            // object of the shape and not to the inserted list. In the raw string the escape stays
            // six characters of JSON text.
            whole.insert(whole.find('{') + 1, R"("pad":"\u0001",)");
            SCOPED_TRACE(body);
            // Both parsers get each body, also those in a shape meant for the other: 4 shapes, 15
            // lists and 2 parsers make 120 comparisons. Failing is a fine outcome as long as both
            // readings fail alike.
            for (auto parse : {llm::ParseOpenAIEmbedResponse, llm::ParseEmbedResponse}) {
                auto fast = parse(body), slow = parse(whole);
                // Has to stop the test on a mismatch, because the code below takes the value or
                // the error from both results.
                ASSERT_EQ(fast.has_value(), slow.has_value()) << (fast ? slow.error().message : fast.error().message);
                if (!fast) {
                    EXPECT_EQ(fast.error().message, slow.error().message);
                    continue;
                }
                EXPECT_EQ(fast->tokens, slow->tokens);
                ASSERT_EQ(fast->vectors.size(), slow->vectors.size());
                for (size_t i = 0; i < fast->vectors.size(); ++i) {
                    ASSERT_EQ(fast->vectors[i].size(), slow->vectors[i].size());
                    // Bytes are compared because 0.0 == -0.0 is true for doubles; a lost sign
                    // would slip through a comparison by value.
                    EXPECT_EQ(std::memcmp(fast->vectors[i].data(), slow->vectors[i].data(),
                                          fast->vectors[i].size() * sizeof(double)),
                              0)
                        << "vector " << i;
                }
            }
        }
    }
    // What the library reads an integer "-0" as, and the vectors kept apart.
    auto e = llm::ParseEmbedResponse(R"({"embedding":[-0,-0.0,1e2],"tokens":1})");
    ASSERT_TRUE(e);
    // "-0" is read as an integer, which has no negative zero, so it becomes +0.0. "-0.0" is read
    // as a double and keeps its sign.
    EXPECT_FALSE(std::signbit(e->vectors[0][0]));
    EXPECT_TRUE(std::signbit(e->vectors[0][1]));
    EXPECT_EQ(e->vectors[0][2], 100);
}

TEST(LlmClient, CompleteSendsBodyAndReportsEngineErrors) {
    // Changed by the test between requests and read by the reply lambda, so one server can play
    // both a healthy and a failing engine.
    std::atomic<int> status{200};
    TestHttpServer srv([&](const HttpRequest& r) {
        if (status == 200) return HttpReply{200, {}, "{\"choices\":[]}"};
        return HttpReply{status, {}, "oops"};
    });
    // Starts at an address where nothing should answer, so the call below succeeds only if
    // SetBaseURL takes effect on an existing client.
    llm::Client c("http://127.0.0.1:1");
    c.SetBaseURL(srv.URL());
    auto ok = c.Complete(base::Context::Background(), sampleRequest());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "{\"choices\":[]}");
    auto rec = srv.Requests().at(0);
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.target, "/v1/chat/completions");
    EXPECT_EQ(rec.headers["content-type"], "application/json");
    EXPECT_EQ(rec.body, *llm::ChatRequestBody(sampleRequest(), false));

    status = 500;
    auto bad = c.Complete(base::Context::Background(), sampleRequest());
    ASSERT_FALSE(bad);
    // The plain call puts the reply body into the error; the streaming call further down reports
    // just the status.
    EXPECT_EQ(bad.error().message, "llama-server returned 500: oops");

    llm::Client down("http://127.0.0.1:1");
    auto unreachable = down.Complete(base::Context::Background(), sampleRequest());
    ASSERT_FALSE(unreachable);
    // No HTTP status exists in this case, so the message comes from the failed connection and only
    // its fixed prefix is compared.
    EXPECT_TRUE(unreachable.error().message.starts_with("llama-server request failed: ")) << unreachable.error().message;
}

TEST(LlmClient, EmbedSendsStringOrListAndHealthChecksStatus) {
    std::atomic<int> healthStatus{200};
    TestHttpServer srv([&](const HttpRequest& r) {
        if (r.target == "/health") return HttpReply{healthStatus, {}, "{}"};
        if (r.target == "/embedding") return HttpReply{200, {}, R"([[1,2],[3,4]])"};
        // The OpenAI-style endpoint ends up here, and its 404 makes Embed go on to the older one.
        return HttpReply{404, {}, ""};
    });
    llm::Client c(srv.URL());
    auto one = c.Embed(base::Context::Background(), {"a"});
    ASSERT_TRUE(one) << one.error().message;
    auto two = c.Embed(base::Context::Background(), {"a", "b"});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->vectors.size(), 2u);
    // Each asks the OpenAI-style endpoint first; refused there, the older one.
    auto reqs = srv.Requests();
    // Two Embed calls with two endpoints each make four requests; the checks below index into
    // them.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs.at(0).target, "/v1/embeddings");
    // A single input goes out as a plain string, two or more as a list, on both endpoints.
    EXPECT_EQ(reqs.at(0).body, R"({"encoding_format":"float","input":"a"})");
    EXPECT_EQ(reqs.at(1).target, "/embedding");
    EXPECT_EQ(reqs.at(1).body, R"({"content":"a"})");
    EXPECT_EQ(reqs.at(2).body, R"({"encoding_format":"float","input":["a","b"]})");
    EXPECT_EQ(reqs.at(3).body, R"({"content":["a","b"]})");

    EXPECT_TRUE(c.Health(base::Context::Background()));
    healthStatus = 503;
    auto h = c.Health(base::Context::Background());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "llama-server health check returned 503");

    // The same client now points to a dead port, which must give the two calls different error
    // prefixes.
    c.SetBaseURL("http://127.0.0.1:1");
    auto down = c.Health(base::Context::Background());
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("llama-server unreachable: "));
    auto e = c.Embed(base::Context::Background(), {"a"});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("llama-server embed request failed: "));
}

// The OpenAI-style answer gives the vectors in "index" order and the token
// count the engine reports; an answer of another shape falls back to the
// older endpoint.
TEST(LlmClient, EmbedTakesTokensFromOpenAIStyleAnswer) {
    std::atomic<bool> openAI{true};
    TestHttpServer srv([&](const HttpRequest& r) {
        // The vector with index 1 is listed first, so a client that kept the order of arrival
        // would return the two swapped. The other answer is valid JSON with status 200 but has no
        // data, which has to count as a refusal.
        if (r.target == "/v1/embeddings")
            return openAI ? HttpReply{200, {}, R"({"model":"m","object":"list","usage":{"prompt_tokens":7,"total_tokens":7},)"
                                               R"("data":[{"embedding":[0.5,-1],"index":1,"object":"embedding"},)"
                                               R"({"embedding":[0.25,2e-3],"index":0,"object":"embedding"}]})"}
                          : HttpReply{200, {}, R"({"status":"ok"})"};
        return HttpReply{200, {}, R"([{"embedding":[[9]],"tokens":3}])"};
    });
    llm::Client c(srv.URL());
    auto e = c.Embed(base::Context::Background(), {"x", "y"});
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->vectors, (std::vector<std::vector<double>>{{0.25, 0.002}, {0.5, -1}}));
    EXPECT_EQ(e->tokens, 7);
    // One request shows that a usable first answer keeps the older endpoint from being asked at
    // all.
    EXPECT_EQ(srv.Requests().size(), 1u);

    openAI = false;
    auto legacy = c.Embed(base::Context::Background(), {"x"});
    ASSERT_TRUE(legacy) << legacy.error().message;
    EXPECT_EQ(legacy->vectors, (std::vector<std::vector<double>>{{9}}));
    EXPECT_EQ(legacy->tokens, 3);

    // In turn: no vectors, no usage, a count given as a string, a vector that is not a list, and a
    // reply that is no object. An error for these is what lets Embed fall back.
    for (const char* bad : {R"({"data":[],"usage":{"prompt_tokens":1}})", R"({"data":[{"embedding":[1]}]})",
                            R"({"data":[{"embedding":[1]}],"usage":{"prompt_tokens":"1"}})",
                            R"({"data":[{"embedding":"x"}],"usage":{"prompt_tokens":1}})", "[]"})
        EXPECT_FALSE(llm::ParseOpenAIEmbedResponse(bad)) << bad;
}

TEST(LlmClient, EmbedRefusalCarriesStatusAndBody) {
    // Both endpoints refuse, and the error names the one asked last.
    TestHttpServer srv([](const HttpRequest&) { return HttpReply{400, {}, "too long"}; });
    llm::Client c(srv.URL());
    auto e = c.Embed(base::Context::Background(), {"a"});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "llama-server /embedding returned 400: too long");
}

// A raw loopback server that writes the response in pieces, each only when
// the test allows it, so the test can see lines arrive before the answer ends.
class PacedServer {
public:
    explicit PacedServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one and getsockname reads it back. The
        // socket is already listening when the constructor returns, so a client may connect before
        // serve() reaches accept.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the constructor body because serve() uses mu_, cv_ and allowed_, which are
        // declared after thread_ and would not be ready in its initializer.
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        // Releases a serve() that still waits for a piece, and the shutdown that follows wakes one
        // still blocked in accept. Both must happen before the join, or it would wait for good.
        Allow(pieces_.size());
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Lets the first n pieces go out. The number can only grow: after Allow(3), a late Allow(2)
    // changes nothing.
    void Allow(size_t n) {
        std::lock_guard lk(mu_);
        allowed_ = std::max(allowed_, n);
        cv_.notify_all();
    }

private:
    // Handles a single connection and then returns. MSG_NOSIGNAL turns a write to a client that
    // has gone into an error instead of a SIGPIPE that would end the test process.
    void serve() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string buf;
        char tmp[4096];
        // Searches the whole buffer each time, so a blank line split over two reads is still
        // found.
        while (buf.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
        }
        // No Content-Length is sent, so the body ends when the connection is closed after the last
        // piece.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (size_t i = 0; i < pieces_.size(); ++i) {
            std::unique_lock lk(mu_);
            // Piece i needs allowed_ to be at least i + 1. It starts at 1, so the first piece goes
            // out at once and the second waits for Allow(2).
            cv_.wait(lk, [&] { return allowed_ > i; });
            // Released before sending, so that Allow(), which the client's line callback may call,
            // is not held up by a slow write.
            lk.unlock();
            ::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
    std::vector<std::string> pieces_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t allowed_ = 1;
};

TEST(LlmClient, CompleteStreamDeliversLinesAsTheyArrive) {
    // The first piece ends mid-line; the second completes it; the last line has no line feed.
    PacedServer srv({"data: {\"a\":1}\r\n\nda", "ta: {\"b\":2}\n", "data: [DONE]"});
    llm::Client c(srv.URL());
    std::vector<std::string> lines;
    // The callback drives the server: the first line releases piece two and the blank line after
    // it piece three. A client that saved up lines until the answer ended would never get that far
    // and the test would hang.
    auto r = c.CompleteStream(base::Context::Background(), sampleRequest(), [&](std::string_view line) {
        lines.emplace_back(line);
        // Each further piece is only sent once the previous line was received.
        srv.Allow(lines.size() == 1 ? 2 : 3);
        return true;
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->readError);
    // The carriage return is gone, the empty line is delivered as a line, and the unfinished last
    // line is handed over when the connection closes.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\":1}", "", "data: {\"b\":2}", "data: [DONE]"}));
}

TEST(LlmClient, CompleteStreamErrors) {
    TestHttpServer refusing([](const HttpRequest& r) {
        EXPECT_NE(r.body.find("\"stream\":true"), std::string::npos);
        return HttpReply{503, {}, "loading"};
    });
    llm::Client c(refusing.URL());
    bool called = false;
    auto onLine = [&](std::string_view) {
        called = true;
        return true;
    };
    auto r = c.CompleteStream(base::Context::Background(), sampleRequest(), onLine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "llama-server returned 503");
    // The body of a refusal must not reach the callback as if it were a stream line.
    EXPECT_FALSE(called);

    c.SetBaseURL("http://127.0.0.1:1");
    r = c.CompleteStream(base::Context::Background(), sampleRequest(), onLine);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("llama-server stream request failed: "));

    // A line over 64 KiB ends the stream with a read error after the lines before it.
    std::string longLine = "data: " + std::string(llm::Client::kMaxStreamLine, 'x') + "\n";
    // longLine has six characters more than the limit, from its "data: " prefix. The short line
    // after it must not be delivered.
    TestHttpServer big([&](const HttpRequest&) { return HttpReply{200, {}, "data: 1\n" + longLine + "data: 2\n"}; });
    c.SetBaseURL(big.URL());
    std::vector<std::string> got;
    r = c.CompleteStream(base::Context::Background(), sampleRequest(), [&](std::string_view l) {
        got.emplace_back(l);
        return true;
    });
    // A refusal or failed connection makes the call itself an error. Once the stream has begun the
    // call succeeds, and a later failure is put in readError beside the lines already delivered.
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->readError);
    EXPECT_EQ(got, std::vector<std::string>{"data: 1"});

    // A line of exactly 64 KiB is fine.
    std::string exact(llm::Client::kMaxStreamLine, 'y');
    // The line ending comes on top of the full 64 KiB, so it does not count towards the limit.
    TestHttpServer fits([&](const HttpRequest&) { return HttpReply{200, {}, exact + "\r\n"}; });
    c.SetBaseURL(fits.URL());
    got.clear();
    r = c.CompleteStream(base::Context::Background(), sampleRequest(), [&](std::string_view l) {
        got.emplace_back(l);
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->readError);
    EXPECT_EQ(got, std::vector<std::string>{exact});
}

TEST(LlmClient, CompleteStreamEndsWhenTheCallerCancels) {
    PacedServer srv({"data: 1\n", "data: 2\n"});
    llm::Client c(srv.URL());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> got;
    // The callback returns true, so it does not ask to stop, and the second piece is not released
    // before the call returns; the cancelled context is what ends the stream.
    auto r = c.CompleteStream(ctx, sampleRequest(), [&, cancel = cancel](std::string_view l) {
        got.emplace_back(l);
        cancel();
        return true;
    });
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->readError);
    EXPECT_EQ(got, std::vector<std::string>{"data: 1"});
}

TEST(Proc, RSSFromStatusFile) {
    auto root = std::filesystem::path(::testing::TempDir()) / "procroot";
    std::filesystem::remove_all(root);
    // The value is in MB, rounded down: 204800 kB / 1024 = 200, while 1023 kB gives 0. A line
    // without a number, with a word in its place, or missing altogether also gives 0.
    struct Case {
        int pid;
        const char* status;
        int64_t want;
    } cases[] = {
        {1234, "Name:\tllama\nVmPeak:\t  999 kB\nVmRSS:\t  204800 kB\n", 200},
        {1235, "Name:\tx\nVmRSS:\t 1023 kB\n", 0},
        {1236, "Name:\tx\nVmRSS:\n", 0},
        {1237, "Name:\tx\nVmRSS:\tlots kB\n", 0},
        {1238, "Name:\tx\n", 0},
    };
    for (const auto& c : cases) {
        auto dir = root / std::to_string(c.pid);
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(base::WriteFile((dir / "status").string(), c.status, 0644));
        EXPECT_EQ(proc::ProcRSSMB(c.pid, root.string()), c.want) << c.status;
    }
    EXPECT_EQ(proc::ProcRSSMB(999999, root.string()), 0);
    EXPECT_EQ(proc::ProcRSSMB(0, root.string()), 0);
    // Without a root argument the real proc tree is read, and a running test has well over 1 MB
    // resident.
    EXPECT_GT(proc::ProcRSSMB(::getpid()), 0);
}
