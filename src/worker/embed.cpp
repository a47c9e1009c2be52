// Embedding and transcription units.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "httpc/httpc.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/codec.h"
#include "worker/units.h"

namespace morvalin::worker {

namespace {

// Serves the two unit kinds that call an engine for embeddings or for speech to text. Each process
// method first turns the unit away if the worker's shared state forbids it, then marks the worker
// as processing, runs the engine, sends a signed result and waits for the monitor's baseline
// before reporting itself available again. Embeddings go through the llm client, while
// transcription builds a chat request with TranscriptionBody, posts it over HTTP in transcribe and
// reads the reply with chatContents. A meter follows each unit, and its outcome is set ahead of
// every stage so that an early return leaves the right one behind.
constexpr const char* kVTTInstruction =
    "Transcribe the audio verbatim in the original language. Output a complete WebVTT document with accurate "
    "timestamps relative to the start of this audio clip. No other text.";

// Whitespace inside the text stays. With " hi \n", b is 1 and e is 2, so substr(1, 2) gives "hi";
// text of whitespace alone finds no b and gives an empty string.
std::string trimSpace(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// chatContents reads the content of each choice's message of a chat
// completion; a field of the wrong JSON type is a decode failure.
std::vector<std::string> chatContents(const std::string& body) {
    using json = nlohmann::json;
    // Malformed JSON throws here, and transcribe catches that together with the type errors thrown
    // by field.
    auto j = json::parse(body);
    // Keeps two cases apart: a missing or null key answers nullptr and counts as absent, while a
    // value of the wrong type throws. The pointer answered points into obj, so it is good only
    // while j lives.
    auto field = [](const json& obj, const char* key, bool (json::*is)() const, const char* what) -> const json* {
        if (!obj.is_object()) throw std::runtime_error(std::string("cannot read ") + what + " from a non-object");
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        if (!((*it).*is)()) throw std::runtime_error(std::string("wrong JSON type for ") + what);
        return &*it;
    };
    std::vector<std::string> out;
    const json* choices = field(j, "choices", &json::is_array, "choices");
    if (!choices) return out;
    for (const auto& ch : *choices) {
        std::string content;
        if (!ch.is_null()) {
            const json* msg = field(ch, "message", &json::is_object, "choices.message");
            if (msg) {
                if (const json* c = field(*msg, "content", &json::is_string, "choices.message.content"))
                    content = c->get<std::string>();
            }
        }
        // Pushed even when the message or its content is absent, so that index i of the result
        // stays choice i. Two choices, the first with null content and the second with "hi", give
        // {"", "hi"}.
        out.push_back(std::move(content));
    }
    return out;
}

}  // namespace

// Builds the text that processEmbedding signs, so any change to its layout changes the signature.
// For id "a", vectors {{NaN}, {}} and 7 tokens it is "a:[[null],[]]:7"; with no vectors at all it
// is "a:null:7".
std::string CanonicalEmbeddingPayload(const std::string& id, const std::vector<std::vector<double>>& vectors,
                                      int64_t promptTokens) {
    std::string out = id + ":";
    if (vectors.empty()) {
        out += "null";
    } else {
        out += '[';
        for (size_t i = 0; i < vectors.size(); ++i) {
            if (i) out += ',';
            out += '[';
            for (size_t j = 0; j < vectors[i].size(); ++j) {
                if (j) out += ',';
                // JSON has no NaN or infinity, so such a value is written as null.
                out += std::isfinite(vectors[i][j]) ? protocol::FormatFloat(vectors[i][j]) : "null";
            }
            out += ']';
        }
        out += ']';
    }
    out += ':' + std::to_string(promptTokens);
    return out;
}

// The ordered JSON type writes keys in the order they are listed here. An empty format falls back
// to "wav", and the text instruction joins the audio part only when the response format is "vtt".
std::string TranscriptionBody(const protocol::TranscriptionRequest& req) {
    using json = nlohmann::ordered_json;
    json content = json::array();
    content.push_back({{"input_audio", {{"data", req.Audio}, {"format", req.Format.empty() ? "wav" : req.Format}}},
                       {"type", "input_audio"}});
    if (req.ResponseFormat == "vtt") content.push_back({{"text", kVTTInstruction}, {"type", "text"}});
    json body = {{"max_tokens", 512},
                 {"messages", json::array({{{"content", content}, {"role", "user"}}})},
                 {"temperature", 0.1}};
    // The strict handler throws on a string that is not valid UTF-8, so callers must be ready for
    // an exception; transcribe turns it into a failed result.
    return body.dump(-1, ' ', false, json::error_handler_t::strict);
}

// ---- embedding -------------------------------------------------------------------------

void UnitRunner::processEmbedding(const base::Context& ctx, const protocol::EmbeddingRequest& req) {
    // Embedding requests name no role: they go to the embedding engine.
    metrics::UnitMeter meter(metrics::kKindEmbedding, "embedding");
    // Set before the checks so that each refusal below is counted as rejected. The first check
    // that holds picks the reason: a paused worker with a busy GPU answers that it is paused.
    meter.Outcome(metrics::kOutcomeRejected);
    if (s_.paused()) return reject(req.ID, "worker paused by user");
    if (s_.resuming.load()) return reject(req.ID, "worker starting: engines loading after a pause");
    if (s_.consentRevoked()) return reject(req.ID, "worker consent revoked");
    if (s_.gpuBusy()) return reject(req.ID, "worker idle: GPU contention detected");
    if (s_.inFlight.load()) {
        log::Warn().Str("id", req.ID).Msg("rejecting embedding request — LLM call already in flight");
        return reject(req.ID, "worker busy: LLM call in flight");
    }

    // From here on an early return counts as an error until a later line says otherwise. Every
    // path after markProcessing must also reach clearProcessing.
    meter.Outcome(metrics::kOutcomeError);
    markProcessing();
    s_.sendWorkerState("processing");
    log::Info().Str("id", req.ID).Int("inputs", static_cast<int64_t>(req.Input.size())).Msg("processing embedding request");

    auto engineStart = std::chrono::steady_clock::now();
    auto emb = s_.d.llm->Embed(ctx, req.Input);
    meter.AddEngine(std::chrono::steady_clock::now() - engineStart);
    protocol::EmbeddingResult res;
    res.Type = std::string(protocol::EmbeddingResult::kType);
    res.ID = req.ID;
    if (!emb) {
        log::Error().Str("id", req.ID).Err(emb.error()).Msg("embedding failed");
        // Asked only after a failure, to tell an engine stopped by a pause from a real engine
        // error. This path does not announce "available", since the worker is not ready for more
        // units.
        if (const char* refusal = pauseRefusal()) {
            // The pause stopped the engine under the request, or it is still
            // starting again after one.
            meter.Outcome(metrics::kOutcomeRejected);
            reject(req.ID, refusal);
            clearProcessing();
            return;
        }
        res.Error = emb.error().message;
        (void)s_.d.conn->Send(res);
        clearProcessing();
        s_.sendWorkerState("available");
        return;
    }

    // The vectors are copied, not moved, because the signature and the last log line still read
    // them from emb.
    for (auto& v : emb->vectors) res.Embeddings.push_back(v);
    res.PromptTokens = emb->tokens;
    res.Signature = s_.d.id->Sign(CanonicalEmbeddingPayload(req.ID, emb->vectors, emb->tokens));
    // A result that could not be sent keeps the error outcome and adds no tokens to the meter.
    if (s_.d.conn->Send(res)) {
        meter.Outcome(metrics::kOutcomeOK);
        meter.Tokens(emb->tokens, 0);
    }

    // The result is already sent, so this wait does not delay the answer. It comes before
    // clearProcessing, which keeps the worker marked as processing until the wait ends, and its
    // time is added to the engine time.
    engineStart = std::chrono::steady_clock::now();
    if (s_.d.monitor) s_.d.monitor->WaitForBaseline(ctx, s_.opts.baselineWait);
    meter.AddEngine(std::chrono::steady_clock::now() - engineStart);
    clearProcessing();
    s_.sendWorkerState("available");
    log::Info().Str("id", req.ID).Int("vectors", static_cast<int64_t>(emb->vectors.size())).Msg("embedding completed");
}

// ---- transcription -----------------------------------------------------------------------

void UnitRunner::processTranscription(const base::Context& ctx, const protocol::TranscriptionRequest& req) {
    protocol::TranscriptionResult res;
    res.Type = std::string(protocol::TranscriptionResult::kType);
    res.ID = req.ID;
    metrics::UnitMeter meter(metrics::kKindTranscription, "transcription");
    meter.Outcome(metrics::kOutcomeRejected);
    // Fills in the shared res, whose type and id are already set, so a refusal and a failed
    // transcription reach the manager in the same form.
    auto answerError = [&](const std::string& text) {
        res.Error = text;
        (void)s_.d.conn->Send(res);
    };

    if (s_.paused()) return answerError("worker paused by user");
    if (s_.consentRevoked()) return answerError("worker consent revoked");
    if (s_.gpuBusy()) return answerError("worker idle: GPU contention detected");
    // No engine manager and no engine for the role both leave url empty and get the same answer.
    auto* mgr = s_.engines.load();
    std::optional<std::string> url = mgr ? mgr->URLForRole("transcription") : std::nullopt;
    if (!url) return answerError("no transcription engine running");

    meter.Outcome(metrics::kOutcomeError);
    markProcessing();
    s_.sendWorkerState("processing");
    log::Info().Str("id", req.ID).Str("model", req.Model).Msg("processing transcription request");

    auto text = transcribe(ctx, req, *url, meter);
    if (!text) {
        answerError(text.error().message);
        clearProcessing();
        s_.sendWorkerState("available");
        return;
    }
    log::Info().Str("id", req.ID).Str("text", *text).Msg("transcription: model output");

    // Empty text is still a success: the result goes out signed, with no segments.
    if (!text->empty()) res.Segments.push_back({0, 0, *text});
    res.Language = req.Language;
    res.Signature = s_.d.id->Sign("transcription_result:" + req.ID);
    if (s_.d.conn->Send(res)) meter.Outcome(metrics::kOutcomeOK);

    auto engineStart = std::chrono::steady_clock::now();
    if (s_.d.monitor) s_.d.monitor->WaitForBaseline(ctx, s_.opts.baselineWait);
    meter.AddEngine(std::chrono::steady_clock::now() - engineStart);
    clearProcessing();
    s_.sendWorkerState("available");
    log::Info().Str("id", req.ID).Int("segments", static_cast<int64_t>(res.Segments.size())).Msg("transcription completed");
}

// transcribe asks the transcription engine at url for the request's text;
// a failure's message is the answer the manager is given.
base::Result<std::string> UnitRunner::transcribe(const base::Context& ctx, const protocol::TranscriptionRequest& req,
                                                 const std::string& url, metrics::UnitMeter& meter) {
    std::string body;
    try {
        body = TranscriptionBody(req);
    } catch (const std::exception& e) {
        log::Error().Str("id", req.ID).Err(e.what()).Msg("transcription: failed to build request body");
        return base::Fail(std::string("failed to build request body: ") + e.what());
    }

    httpc::Request r;
    r.method = "POST";
    r.url = url + "/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.ctx = ctx;
    auto engineStart = std::chrono::steady_clock::now();
    auto resp = httpc::Do(r);
    meter.AddEngine(std::chrono::steady_clock::now() - engineStart);
    // This branch covers a request that brought back no response; an HTTP error status arrives as
    // a response and is handled below.
    if (!resp) {
        log::Error().Str("id", req.ID).Err(resp.error()).Msg("transcription: llama-server request failed");
        return base::Fail("llama-server request failed: " + resp.error().message);
    }
    if (resp->status != 200) {
        log::Error()
            .Str("id", req.ID)
            .Int("status", resp->status)
            .Str("body", std::string_view(resp->body).substr(0, 512))
            .Msg("transcription: llama-server returned error");
        return base::Fail("llama-server error: HTTP " + std::to_string(resp->status));
    }

    try {
        auto contents = chatContents(resp->body);
        // Only the first choice is used. A reply without choices gives an empty string rather than
        // a failure, which processTranscription answers with no segments.
        return contents.empty() ? std::string() : trimSpace(contents.front());
    } catch (const std::exception& e) {
        log::Error().Str("id", req.ID).Err(e.what()).Msg("transcription: failed to decode STT response");
        return base::Fail(std::string("failed to decode STT response: ") + e.what());
    }
}

}  // namespace morvalin::worker
