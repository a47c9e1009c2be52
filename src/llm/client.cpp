/*
 * Builds JSON requests for an HTTP inference engine, sends them and turns the answers into text,
 * lines or vectors. A request copies the base URL under a shared lock, checks that the URL parses,
 * fills an httpc::Request and passes it to send, which picks the transport. A streamed answer goes
 * from the data callback through LineSplitter to the caller's handler. Embeddings may take two
 * requests, one per endpoint. No lock is held during network traffic, so SetBaseURL can run
 * meanwhile and affects only later requests.
 */
#include "llm/client.h"

#include <boost/url/parse.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "httpc/httpc.h"
#include "httpc/loopback.h"

namespace morvalin::llm {

namespace {

using ojson = nlohmann::ordered_json;

const std::vector<std::pair<std::string, std::string>> kJsonHeaders = {{"Content-Type", "application/json"}};

// send takes an engine on this machine (the ones the worker runs) the short
// way, and any other through the general client.
base::Result<httpc::Response> send(const httpc::Request& r) {
    return httpc::IsLoopback(r.url) ? httpc::DoLoopback(r) : httpc::Do(r);
}

// The parsed URL is thrown away; the call exists so that a malformed base URL fails with its own
// message before anything is sent.
base::Status checkURL(const std::string& url) {
    auto r = boost::urls::parse_absolute_uri(url);
    if (!r) return base::Fail("parse " + base::Quote(url) + ": " + r.error().message());
    return base::Ok();
}

// LineSplitter cuts a byte stream into lines and hands each to a handler.
class LineSplitter {
public:
    // Keeps a reference to the handler, not a copy, so the handler must outlive the splitter.
    LineSplitter(const StreamLineHandler& onLine, size_t maxLine) : onLine_(onLine), max_(maxLine) {}

    // Feed returns false when reading must stop (the handler said so, or a
    // line outgrew the limit, which sets tooLong).
    bool Feed(std::string_view data) {
        // One chunk may hold several lines or only part of one. Feeding "a\nb" and then "c\n"
        // emits "a", keeps "b" in pending_, and then emits "bc".
        while (!data.empty()) {
            auto nl = data.find('\n');
            if (nl == std::string_view::npos) {
                // Checked before appending, so pending_ never grows beyond max_ + 1 bytes even if
                // no line feed ever comes. With a limit of 65536, 65537 bytes may wait here,
                // because the last may be a carriage return that emit strips.
                if (pending_.size() + data.size() > max_ + 1) return fail();  // room for a final \r
                pending_.append(data);
                return true;
            }
            std::string_view piece = data.substr(0, nl);
            data.remove_prefix(nl + 1);
            bool ok;
            if (pending_.empty()) {
                if (piece.size() > max_ + 1) return fail();
                // A line that lies wholly inside this chunk is passed on without copying, so the
                // handler's view is valid only during its call.
                ok = emit(piece);
            } else {
                if (pending_.size() + piece.size() > max_ + 1) return fail();
                pending_.append(piece);
                ok = emit(pending_);
                // Cleared only after emit, because the line handed out is a view into pending_.
                pending_.clear();
            }
            if (!ok) {
                // Also set when emit refused the line for its length, so a reader of both flags
                // has to test tooLong first.
                stopped = true;
                return false;
            }
        }
        return true;
    }

    // Finish delivers a last line that had no line feed.
    void Finish() {
        // After a stop or an overlong line the remainder must not reach the handler, which has
        // already ended the stream or would get a truncated line.
        if (!pending_.empty() && !stopped && !tooLong) {
            emit(pending_);
            pending_.clear();
        }
    }

    bool tooLong = false;
    bool stopped = false;

private:
    bool fail() {
        tooLong = true;
        return false;
    }
    bool emit(std::string_view line) {
        // Strips one carriage return at most, and before the length test, so that "\r\n" endings
        // do not count against the limit.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > max_) {
            tooLong = true;
            return false;
        }
        return onLine_(line);
    }

    const StreamLineHandler& onLine_;
    size_t max_;
    std::string pending_;
};

}  // namespace

base::Result<std::string> ChatRequestBody(const ChatRequest& req, bool stream) {
    try {
        ojson msgs = ojson::array();
        // ordered_json keeps insertion order, so "role" is written before "content" in each
        // message.
        for (const auto& m : req.messages) msgs.push_back(ojson{{"role", m.role}, {"content", m.content}});
        // The response format is passed on as the raw JSON text it arrived as,
        // so the object is assembled by hand around it.
        std::string body = "{\"model\":" + ojson(req.model).dump() + ",\"messages\":" + msgs.dump() +
                           ",\"temperature\":" + ojson(req.temperature).dump();
        // Only 0 means "no limit given"; a negative value would be sent as it is.
        if (req.maxTokens != 0) body += ",\"max_tokens\":" + std::to_string(req.maxTokens);
        if (!req.responseFormat.empty()) {
            // The text is pasted into the body unescaped, so something like "{" would break the
            // whole request. accept checks the syntax only, not whether the engine knows the
            // format.
            if (!nlohmann::json::accept(req.responseFormat))
                return base::Fail("marshal request: response_format is not valid JSON");
            body += ",\"response_format\":" + req.responseFormat;
        }
        if (stream) body += ",\"stream\":true";
        body += "}";
        return body;
    } catch (const std::exception& e) {
        // Reached for instance when a message holds invalid UTF-8, which makes dump throw; callers
        // get an error result instead of an exception.
        return base::Fail(std::string("marshal request: ") + e.what());
    }
}

Client::Client(std::string baseURL, std::chrono::milliseconds requestTimeout)
    : baseURL_(std::move(baseURL)), timeout_(requestTimeout) {}

void Client::SetBaseURL(std::string url) {
    // Exclusive, because BaseURL may be copying the string on another thread.
    std::unique_lock lk(mu_);
    baseURL_ = std::move(url);
}

std::string Client::BaseURL() const {
    std::shared_lock lk(mu_);
    return baseURL_;
}

base::Result<std::string> Client::Complete(const base::Context& ctx, const ChatRequest& req,
                                           std::function<void()> onSent) {
    auto body = ChatRequestBody(req, false);
    if (!body) return base::Fail(body.error());
    std::string url = BaseURL() + "/v1/chat/completions";
    if (auto st = checkURL(url); !st) return base::FailWrap("create request", st.error());
    httpc::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = kJsonHeaders;
    r.body = std::move(*body);
    r.timeout = timeout_;
    r.ctx = ctx;
    r.onSent = std::move(onSent);
    auto resp = send(r);
    if (!resp) return base::FailWrap("llama-server request failed", resp.error());
    if (resp->status != 200)
        return base::Fail("llama-server returned " + std::to_string(resp->status) + ": " + resp->body);
    return std::move(resp->body);
}

base::Result<StreamResult> Client::CompleteStream(const base::Context& ctx, const ChatRequest& req,
                                                  const StreamLineHandler& onLine, std::function<void()> onSent) {
    auto body = ChatRequestBody(req, true);
    if (!body) return base::Fail(body.error());
    std::string url = BaseURL() + "/v1/chat/completions";
    if (auto st = checkURL(url); !st) return base::FailWrap("create request", st.error());

    LineSplitter lines(onLine, kMaxStreamLine);
    int status = 0;
    bool opened = false;
    httpc::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = kJsonHeaders;
    r.body = std::move(*body);
    r.ctx = ctx;  // no time limit: only the caller ends a stream
    r.onSent = std::move(onSent);
    // The callbacks below capture locals by reference, so they must not be called after this
    // function returns.
    r.onStatus = [&](int s) {
        status = s;
        opened = s == 200;
    };
    r.onData = [&](std::string_view data) {
        if (status != 200) return false;  // the body of a refusal is not read
        return lines.Feed(data);
    };
    auto resp = send(r);
    // The status is examined before resp: onData stops reading on a refusal, which may make send
    // report a failure, and the engine's status tells the caller more than that. A 503 thus gives
    // "returned 503", not a transport error.
    if (!opened) {
        if (status != 0 && status != 200) return base::Fail("llama-server returned " + std::to_string(status));
        if (!resp) return base::FailWrap("llama-server stream request failed", resp.error());
        if (resp->status != 200) return base::Fail("llama-server returned " + std::to_string(resp->status));
    }
    StreamResult out;
    // The order matters. An overlong line also sets stopped, so it is tested first; a failed resp
    // counts as a read error only if the handler did not ask to stop. A handler that returns false
    // therefore ends the stream without readError.
    if (lines.tooLong) {
        out.readError = base::Error("stream line longer than " + std::to_string(kMaxStreamLine) + " bytes");
    } else if (!resp && !lines.stopped) {
        out.readError = resp.error();
    } else {
        lines.Finish();
    }
    return out;
}

base::Result<Embedding> Client::Embed(const base::Context& ctx, const std::vector<std::string>& texts) {
    std::string legacyBody, openAIBody;
    try {
        // One text is sent as a plain string, any other number as a list, so an empty input
        // becomes [].
        nlohmann::json content = texts.size() == 1 ? nlohmann::json(texts.front()) : nlohmann::json(texts);
        legacyBody = nlohmann::json{{"content", content}}.dump();
        openAIBody = nlohmann::json{{"input", content}, {"encoding_format", "float"}}.dump();
    } catch (const std::exception& e) {
        return base::Fail(std::string("marshal embed request: ") + e.what());
    }
    // Copied once so that both attempts go to the same engine even if SetBaseURL is called between
    // them.
    const std::string base = BaseURL();
    if (auto st = checkURL(base + "/embedding"); !st) return base::FailWrap("create embed request", st.error());
    auto post = [&](const char* path, std::string body) {
        httpc::Request r;
        r.method = "POST";
        r.url = base + path;
        r.headers = kJsonHeaders;
        r.body = std::move(body);
        // Applies to each attempt separately, so Embed as a whole can last up to about twice
        // timeout_.
        r.timeout = timeout_;
        r.ctx = ctx;
        return send(r);
    };

    // The OpenAI-style endpoint reports how many tokens the input took; an
    // engine without it (any refusal, or an answer of another shape) is asked
    // on the older endpoint, which is all some engines have.
    auto first = post("/v1/embeddings", std::move(openAIBody));
    // A transport failure ends the call here; the older endpoint is tried only when the engine did
    // answer.
    if (!first) return base::FailWrap("llama-server embed request failed", first.error());
    if (first->status == 200) {
        if (auto e = ParseOpenAIEmbedResponse(first->body)) return e;
    }

    auto resp = post("/embedding", std::move(legacyBody));
    if (!resp) return base::FailWrap("llama-server embed request failed", resp.error());
    if (resp->status != 200)
        return base::Fail("llama-server /embedding returned " + std::to_string(resp->status) + ": " + resp->body);
    return ParseEmbedResponse(resp->body);
}

base::Status Client::Health(const base::Context& ctx) {
    std::string url = BaseURL() + "/health";
    if (auto st = checkURL(url); !st) return base::Fail(st.error());
    httpc::Request r;
    r.url = url;
    // The same limit as for completions, so with the default a hanging engine holds a health check
    // for up to 120 seconds.
    r.timeout = timeout_;
    r.ctx = ctx;
    // The body is not needed; dropping it keeps a chatty engine from costing anything.
    r.onData = [](std::string_view) { return true; };
    auto resp = send(r);
    if (!resp) return base::FailWrap("llama-server unreachable", resp.error());
    if (resp->status != 200) return base::Fail("llama-server health check returned " + std::to_string(resp->status));
    return base::Ok();
}

}  // namespace morvalin::llm
