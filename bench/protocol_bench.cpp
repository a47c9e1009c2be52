// Encoding and decoding speed of typical manager messages.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <charconv>
#include <random>

#include "llm/client.h"
#include "protocol/codec.h"

using namespace morvalin::protocol;

namespace {

// The messages mix markup characters that some JSON encoders escape, a dash outside ASCII and a
// run of 600 plain letters, so both the escaping and the fast path of the string code get work.
WorkUnit sampleWorkUnit() {
    WorkUnit wu{.Type = "work_unit", .ID = "7f3c2a9e-41b8-4c1e-9a57-1d2e3f4a5b6c", .Model = "llama-3-8b-instruct",
                .TargetRole = "inference",
                .Params = {.Temperature = 0.7, .MaxTokens = 512,
                           .ResponseFormat = {R"({"type":"json_object"})"}}};
    wu.Messages = {{"system", "You are a helpful assistant. Answer briefly and cite <sources> & references."},
                   {"user", "Summarise the following text in three sentences: " + std::string(600, 'x')},
                   {"assistant", "Sure \u2014 here is the summary you asked for."},
                   {"user", "Now translate it to French, please."}};
    return wu;
}

// The content is pasted into the JSON by hand, which holds only because the sentence has no quote,
// backslash or control character. At 45 bytes a sentence, the loop stops after 85 of them, at 3825
// bytes.
Result sampleResult() {
    // A chat completion body of about 4 KiB, as an engine returns it.
    std::string content;
    while (content.size() < 3800) content += "The quick brown fox jumps over the lazy dog. ";
    std::string output = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m",)"
                         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
                         content + R"("},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":120,"completion_tokens":850,"total_tokens":970}})";
    return Result{.Type = "result", .ID = "7f3c2a9e-41b8-4c1e-9a57-1d2e3f4a5b6c", .Fingerprint = std::string(64, 'f'),
                  .Output = {output}, .ProcessingTimeMs = 1834, .Signature = std::string(128, 'a')};
}

// Eight vectors of 1024: random doubles, or (as the engine computes them)
// float32 values widened to double.
EmbeddingResult sampleEmbedding(bool float32 = false) {
    // The fixed seed makes every call return the same numbers, so the encode, decode, floor and
    // reference figures all refer to the same vectors.
    std::mt19937_64 rng(1);
    std::normal_distribution<double> dist(0, 0.05);
    EmbeddingResult r{.Type = "embedding_result", .ID = "emb-1", .PromptTokens = 96,
                      .Signature = std::string(128, 'b')};
    for (int v = 0; v < 8; ++v) {
        std::vector<double> vec(1024);
        // Both branches draw the same sequence; the float one only rounds it. Widening does not
        // shorten the text: 0.1f becomes 0.10000000149011612 as a double.
        for (auto& x : vec) x = float32 ? static_cast<double>(static_cast<float>(dist(rng))) : dist(rng);
        r.Embeddings.push_back(std::move(vec));
    }
    return r;
}

// The reference: the JSON library's own text of the same vectors and its
// reading of that text back into vectors.
void referenceEncodeBench(benchmark::State& state, const EmbeddingResult& msg) {
    for (auto _ : state) {
        // Building the document from the vectors is inside the loop, so its cost counts along with
        // that of dump.
        nlohmann::json j = msg.Embeddings;
        auto out = j.dump();
        benchmark::DoNotOptimize(out);
    }
}

void referenceDecodeBench(benchmark::State& state, const EmbeddingResult& msg) {
    // Written once, before the timing. It holds the vectors alone, without the other fields of the
    // message.
    std::string text = nlohmann::json(msg.Embeddings).dump();
    for (auto _ : state) {
        // Two steps are timed here: parsing into a document, then copying the numbers out into
        // vectors.
        auto vecs = nlohmann::json::parse(text).get<std::vector<std::vector<double>>>();
        benchmark::DoNotOptimize(vecs);
    }
}

// The floor under the worker's encoding and decoding: the library's shortest
// number text (std::to_chars) and its reading back (std::from_chars) of the
// same numbers, with nothing around them.
void floorBench(benchmark::State& state, const EmbeddingResult& msg) {
    std::vector<std::string> texts;
    // The shortest scientific text of a double takes at most 24 characters (sign, 17 digits,
    // point, e, exponent sign and three exponent digits), so 32 bytes suffice and the error code
    // is not looked at.
    char buf[32];
    for (const auto& v : msg.Embeddings)
        for (double x : v) texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr);
    // One iteration writes all 8 * 1024 = 8192 numbers and then reads them all back, so the figure
    // compares with encoding and decoding added together, not with either alone.
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& v : msg.Embeddings)
            for (double x : v)
                bytes += static_cast<size_t>(
                    std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr - buf);
        double sum = 0;
        for (const auto& t : texts) {
            double d = 0;
            std::from_chars(t.data(), t.data() + t.size(), d);
            sum += d;
        }
        // Handing over the byte count and the sum keeps the compiler from dropping the two loops,
        // whose results nothing else uses.
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(sum);
    }
}

// Times Encode for one message built by the caller. The output is made and freed within each
// iteration, so its allocation is part of the figure.
template <class T>
void encodeBench(benchmark::State& state, const T& msg) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = Encode(msg);
        if (!out) state.SkipWithError(out.error().message.c_str());
        // The same message is encoded each time, so the last size stands for all of them in the
        // totals below.
        bytes = out->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    // The total over the run, from which the library works out the rate: 1000 iterations of 4096
    // bytes give 4096000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["msg_bytes"] = static_cast<double>(bytes);
}

// Times Decode on text that Encode wrote, so it measures the reading of this program's own output.
// A fresh message is built and destroyed in each iteration.
template <class T>
void decodeBench(benchmark::State& state, const T& msg) {
    std::string text = Encode(msg).value();
    for (auto _ : state) {
        auto out = Decode<T>(text);
        if (!out) state.SkipWithError(out.error().message.c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The engine's answer to 8 texts on /v1/embeddings, float32 values written
// as the engine's JSON library writes them, read into vectors of double.
std::string engineEmbeddingAnswer() {
    std::mt19937_64 rng(1);
    std::normal_distribution<float> dist(0, 0.05f);
    nlohmann::json data = nlohmann::json::array();
    for (int v = 0; v < 8; ++v) {
        std::vector<float> vec(1024);
        for (auto& x : vec) x = dist(rng);
        // The library stores each float as a double, so the text carries the digits of the widened
        // value. A braced list of pairs that each begin with a string becomes an object.
        data.push_back({{"object", "embedding"}, {"index", v}, {"embedding", vec}});
    }
    return nlohmann::json{{"object", "list"}, {"data", data}, {"model", "m"},
                          {"usage", {{"prompt_tokens", 96}, {"total_tokens", 96}}}}
        .dump();
}

// Unlike the reference after it, this one ends with the parsed embedding answer rather than a
// general document.
void BM_ParseEngineEmbedding8x1024(benchmark::State& state) {
    const std::string body = engineEmbeddingAnswer();
    for (auto _ : state) {
        auto e = morvalin::llm::ParseOpenAIEmbedResponse(body);
        if (!e) state.SkipWithError(e.error().message.c_str());
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The reference: the JSON library's document of the same answer.
void BM_RefParseEngineEmbedding8x1024(benchmark::State& state) {
    const std::string body = engineEmbeddingAnswer();
    for (auto _ : state) {
        // Stops at the document: taking the vectors out of it is not counted, so this reference
        // does less than the one for the message vectors.
        auto j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
}

// The sample is built before the timed loop starts and, as a temporary argument, lives until the
// call returns, so the helpers can hold it by reference.
void BM_EncodeWorkUnit(benchmark::State& s) { encodeBench(s, sampleWorkUnit()); }
void BM_DecodeWorkUnit(benchmark::State& s) { decodeBench(s, sampleWorkUnit()); }
void BM_EncodeResult4KiB(benchmark::State& s) { encodeBench(s, sampleResult()); }
void BM_DecodeResult4KiB(benchmark::State& s) { decodeBench(s, sampleResult()); }
void BM_EncodeEmbedding8x1024(benchmark::State& s) { encodeBench(s, sampleEmbedding()); }
void BM_DecodeEmbedding8x1024(benchmark::State& s) { decodeBench(s, sampleEmbedding()); }
// Passing true selects the float32 values; the names ending in F32 all do so.
void BM_EncodeEmbedding8x1024F32(benchmark::State& s) { encodeBench(s, sampleEmbedding(true)); }
void BM_DecodeEmbedding8x1024F32(benchmark::State& s) { decodeBench(s, sampleEmbedding(true)); }
void BM_FloorEmbedding8x1024(benchmark::State& s) { floorBench(s, sampleEmbedding()); }
void BM_FloorEmbedding8x1024F32(benchmark::State& s) { floorBench(s, sampleEmbedding(true)); }
void BM_RefEncodeEmbedding8x1024(benchmark::State& s) { referenceEncodeBench(s, sampleEmbedding()); }
void BM_RefDecodeEmbedding8x1024(benchmark::State& s) { referenceDecodeBench(s, sampleEmbedding()); }
void BM_RefEncodeEmbedding8x1024F32(benchmark::State& s) { referenceEncodeBench(s, sampleEmbedding(true)); }
void BM_RefDecodeEmbedding8x1024F32(benchmark::State& s) { referenceDecodeBench(s, sampleEmbedding(true)); }

}  // namespace

// The function names become the benchmark names, by which a filter on the command line picks them,
// so renaming a function changes what such a filter matches.
BENCHMARK(BM_EncodeWorkUnit);
BENCHMARK(BM_DecodeWorkUnit);
BENCHMARK(BM_EncodeResult4KiB);
BENCHMARK(BM_DecodeResult4KiB);
BENCHMARK(BM_EncodeEmbedding8x1024);
BENCHMARK(BM_DecodeEmbedding8x1024);
BENCHMARK(BM_EncodeEmbedding8x1024F32);
BENCHMARK(BM_DecodeEmbedding8x1024F32);
BENCHMARK(BM_FloorEmbedding8x1024);
BENCHMARK(BM_FloorEmbedding8x1024F32);
BENCHMARK(BM_RefEncodeEmbedding8x1024);
BENCHMARK(BM_RefDecodeEmbedding8x1024);
BENCHMARK(BM_RefEncodeEmbedding8x1024F32);
BENCHMARK(BM_RefDecodeEmbedding8x1024F32);
// Both read the same text, since the seed is fixed, so their times can be compared directly.
BENCHMARK(BM_ParseEngineEmbedding8x1024);
BENCHMARK(BM_RefParseEngineEmbedding8x1024);
