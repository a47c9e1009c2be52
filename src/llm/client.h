#pragma once
// Client is the worker's HTTP client to the local inference engine: chat
// completions (whole or streamed), embeddings and health checks. The engine it
// talks to is re-pointed with SetBaseURL; every request reads the URL once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace morvalin::llm {

struct ChatMessage {
    std::string role;
    std::string content;
};

// ChatRequest is what a chat work unit asks of the engine.
struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    double temperature = 0;
    int64_t maxTokens = 0;       // omitted when 0
    std::string responseFormat;  // raw JSON, omitted when empty
};

// ChatRequestBody is the JSON body sent to the engine ("stream" only when set).
base::Result<std::string> ChatRequestBody(const ChatRequest& req, bool stream);

// Embedding is the outcome of Embed.
struct Embedding {
    std::vector<std::vector<double>> vectors;
    int64_t tokens = 0;
};

// ParseEmbedResponse interprets the engine's /embedding answer; the first
// shape that fits wins: a list of objects with lists of vectors, a list of
// objects with one vector each, a bare list of vectors, one object.
base::Result<Embedding> ParseEmbedResponse(std::string_view body);

// ParseOpenAIEmbedResponse interprets an OpenAI-style /v1/embeddings answer:
// "data" objects with one vector each (in "index" order) and the token count
// in "usage"."prompt_tokens". Anything else is an error.
base::Result<Embedding> ParseOpenAIEmbedResponse(std::string_view body);

// A StreamLine handler receives each line of a streamed answer as it arrives,
// without its line feed (and a carriage return before it). Returning false
// stops reading.
using StreamLineHandler = std::function<bool(std::string_view line)>;

// StreamResult tells how an opened stream ended: readError is set when the
// stream broke off (transport failure, cancellation, a line over the limit).
struct StreamResult {
    std::optional<base::Error> readError;
};

class Client {
public:
    static constexpr auto kRequestTimeout = std::chrono::seconds(120);
    static constexpr size_t kMaxStreamLine = 64 * 1024;

    explicit Client(std::string baseURL = "http://localhost:9877",
                    std::chrono::milliseconds requestTimeout = kRequestTimeout);

    void SetBaseURL(std::string url);
    std::string BaseURL() const;

    // Complete returns the engine's answer body unchanged. onSent, when
    // given, is called on this task once the request has gone out to the
    // engine (at the latest when its answer starts).
    base::Result<std::string> Complete(const base::Context& ctx, const ChatRequest& req,
                                       std::function<void()> onSent = {});
    // CompleteStream posts a streaming request and hands each line to onLine as
    // it arrives. The error is for a stream that never opened (transport
    // failure or a status other than 200); only ctx limits an open stream.
    base::Result<StreamResult> CompleteStream(const base::Context& ctx, const ChatRequest& req,
                                              const StreamLineHandler& onLine, std::function<void()> onSent = {});
    base::Result<Embedding> Embed(const base::Context& ctx, const std::vector<std::string>& texts);
    base::Status Health(const base::Context& ctx);

private:
    mutable std::shared_mutex mu_;
    std::string baseURL_ GUARDED_BY(mu_);
    std::chrono::milliseconds timeout_;  // set in the constructor
};

}  // namespace morvalin::llm
