/*
 * Checks the message codec against fixed texts, against a second implementation and by round
 * trips, then the canonical texts, the SHA-256 file hashes and the check of push signatures.
 * Records go through enc and dec, which turn a codec error into a test failure plus a blank value;
 * where an error is the expected outcome, the result of Encode or Decode is examined directly.
 * Number texts are judged by numberTextByStrings and strtod, JSON validity by the nlohmann parser.
 * The process-wide TZ variable is put back by TZGuard, and files live in temporary directories
 * named after the process id.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"
#include "support/captured_log.h"

using namespace morvalin;
using namespace morvalin::protocol;

namespace {

// Encodes a record that is expected to encode. A failure is recorded with the codec's message but
// doesn't stop the test: the caller gets an empty text, so its comparison fails as well and the
// remaining cases still run.
template <class T>
std::string enc(const T& m) {
    auto r = Encode(m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or("");
}

// The counterpart of enc. After a failed decode the caller gets a default-built record, whose
// lists have no elements, so callers check a size or use at() before they touch an element; at()
// throws, which gtest reports as a failure, where plain indexing would be undefined.
template <class T>
T dec(std::string_view s) {
    auto r = Decode<T>(s);
    EXPECT_TRUE(r.has_value()) << s << " -> " << (r ? "" : r.error().message);
    return r.value_or(T{});
}

// TZGuard runs a test in UTC so local time texts are predictable.
struct TZGuard {
    std::string old;
    // Kept apart from the text because a TZ that is unset and one set to "" are different states,
    // and old is empty in both.
    bool had;
    // had is set before the body runs, and the old value is copied into a string at once, since
    // the setenv below may invalidate the pointer getenv returned.
    TZGuard() : had(std::getenv("TZ") != nullptr) {
        if (had) old = std::getenv("TZ");
        setenv("TZ", "UTC", 1);
        // setenv only changes the environment; tzset makes the C library read TZ again for later
        // local time conversions.
        tzset();
    }
    ~TZGuard() {
        // Restores the exact earlier state: the old text if there was one, otherwise no variable
        // at all. The tzset that follows is needed in both branches, or the library would stay on
        // UTC for the tests that run later in this process.
        if (had) {
            setenv("TZ", old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

}  // namespace

// ---- encoding -----------------------------------------------------------------

TEST(ProtocolEncode, ExactBytesWithOmitRules) {
    // Fields left out of these initialisers keep their defaults, and the expected texts below show
    // which defaults vanish and which are written. In minimal the hashes, version and gpu_avg
    // disappear, whereas the empty strings of a worker state stay as "".
    Status minimal{.Type = "status", .State = "available"};
    Status full{.Type = "status", .State = "errored", .LLMHash = "l", .BackendHash = "b", .BackendVersion = "v1",
                .GPUAvg = 42};
    // List tells an empty list from one never set: Empty() is written as [] and a default List as
    // null. The "nil servers" case below pins the other half.
    WorkerState idle{.Type = "worker_state", .Status = "available", .BinaryVersion = "v0.0.94",
                     .EngineVersion = "b1", .Servers = List<EngineServer>::Empty()};
    WorkerState busy = idle;
    busy.GPUAvg = 7;
    // Two servers in one message show that the omit rule works per element: the inference entry
    // writes its hash, memory and slots, while the embedding entry, with these at zero or empty,
    // keeps only role, port and status.
    busy.Servers = {EngineServer{.Role = "inference", .Port = 8081, .ModelHash = "h", .GPUMB = 5000,
                                 .SlotsTotal = 4, .SlotsBusy = 1, .Status = "ready"},
                    EngineServer{.Role = "embedding", .Port = 8082, .Status = "starting"}};
    InitialSync noRoles{.Type = "initial_sync", .ClientVersion = "v1"};
    // The first role carries parameters and the second none. Once llama_params is present its zero
    // members are written too (parallel_slots 0, flash_attention false), but a role without it
    // leaves the whole key out.
    InitialSync roles{.Type = "initial_sync",
                      .Roles = {{.Role = "inference",
                                 .ModelFileHash = "fh",
                                 .LlamaParams = InitialSyncLlamaParams{.ContextSize = 8192, .EndpointType = "chat"}},
                                {.Role = "embedding"}},
                      .AvailableVRAMMB = 12000};
    Result noOutput{.Type = "result", .ID = "u1", .Fingerprint = "fp", .ProcessingTimeMs = 12, .Signature = "ab"};
    // The same three values go into two record types whose rules differ on one key: a backend
    // update writes "fallback_url":"" and an engine update drops it. Merging the two field tables
    // would change the bytes of one of them.
    BackendUpdate backend{.Type = "backend_update", .Version = "b2", .DownloadURL = "https://x/d", .SHA256 = "s"};
    EngineUpdate engine{.Type = "engine_update", .Version = "b2", .DownloadURL = "https://x/d", .SHA256 = "s"};
    EmbeddingResult failed{.Type = "embedding_result", .ID = "e1", .Error = "engine down"};
    // The second vector is empty and must come out as [] inside the outer list, whereas the failed
    // result above has no list at all and writes null. The -1 also shows that whole doubles carry
    // no decimal point.
    EmbeddingResult vectors{.Type = "embedding_result", .ID = "e2", .Embeddings = {{0.5, -1}, {}},
                            .PromptTokens = 3, .Signature = "ss"};
    Error rejected{.Type = "error", .ID = "u2", .Message = "busy", .Code = "rejected"};
    TranscriptionResult tr{.Type = "transcription_result", .ID = "t1",
                           .Segments = {{.Start = 0, .Duration = 1.25, .Text = "hi"}}};
    // Fields holds JSON as a plain string, not as RawJSON, so it is written as a quoted text with
    // its inner quotes escaped rather than as a nested object.
    LogEntry le{.Type = "log_entry", .Ts = 1700000000123, .Level = "info", .Message = "m",
                .Fields = R"({"level":"info"})"};
    RoleModelReady rmr{.Type = "role_model_ready", .Roles = {{.Role = "tester", .Status = "ready", .Port = 9000}}};

    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"status minimal", enc(minimal), R"({"type":"status","state":"available"})"},
        {"status full", enc(full),
         R"({"type":"status","state":"errored","llm_hash":"l","backend_hash":"b","backend_version":"v1","gpu_avg":42})"},
        {"worker state idle", enc(idle),
         R"({"type":"worker_state","status":"available","binary_version":"v0.0.94","engine_version":"b1","servers":[]})"},
        {"worker state nil servers", enc(WorkerState{.Type = "worker_state"}),
         R"({"type":"worker_state","status":"","binary_version":"","engine_version":"","servers":null})"},
        {"worker state busy", enc(busy),
         R"({"type":"worker_state","status":"available","binary_version":"v0.0.94","engine_version":"b1","gpu_avg":7,)"
         R"("servers":[{"role":"inference","port":8081,"model_hash":"h","gpu_mb":5000,"slots_total":4,"slots_busy":1,)"
         R"("status":"ready"},{"role":"embedding","port":8082,"status":"starting"}]})"},
        {"initial sync without roles", enc(noRoles), R"({"type":"initial_sync","client_version":"v1"})"},
        {"initial sync roles", enc(roles),
         R"({"type":"initial_sync","roles":[{"role":"inference","model_file_hash":"fh","llama_params":{)"
         R"("context_size":8192,"parallel_slots":0,"gpu_layers":0,"endpoint_type":"chat","flash_attention":false}},)"
         R"({"role":"embedding"}],"available_vram_mb":12000})"},
        {"result without output", enc(noOutput),
         R"({"type":"result","id":"u1","fingerprint":"fp","output":null,"processing_time_ms":12,"signature":"ab"})"},
        {"backend update keeps empty fallback", enc(backend),
         R"({"type":"backend_update","version":"b2","download_url":"https://x/d","fallback_url":"","sha256":"s"})"},
        {"engine update omits empty fallback", enc(engine),
         R"({"type":"engine_update","version":"b2","download_url":"https://x/d","sha256":"s"})"},
        {"embedding failure", enc(failed),
         R"({"type":"embedding_result","id":"e1","embeddings":null,"prompt_tokens":0,"error":"engine down"})"},
        {"embedding vectors", enc(vectors),
         R"({"type":"embedding_result","id":"e2","embeddings":[[0.5,-1],[]],"prompt_tokens":3,"signature":"ss"})"},
        {"error", enc(rejected), R"({"type":"error","id":"u2","error":"busy","code":"rejected"})"},
        {"transcription", enc(tr),
         R"({"type":"transcription_result","id":"t1","segments":[{"start":0,"duration":1.25,"text":"hi"}]})"},
        {"log entry", enc(le),
         R"({"type":"log_entry","ts":1700000000123,"level":"info","message":"m","fields":"{\"level\":\"info\"}"})"},
        {"role model ready", enc(rmr),
         R"({"type":"role_model_ready","roles":[{"role":"tester","status":"ready","port":9000}]})"},
        {"heartbeat", enc(Heartbeat{.Type = "heartbeat"}), R"({"type":"heartbeat"})"},
    };
    // Encode ends its text with one newline, which is added here so that the table can list the
    // bare JSON.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want + "\n") << c.name;
}

TEST(ProtocolEncode, NestedRecordsAndSidecars) {
    // Three levels of nesting: a server, its parameters, and their sidecars. Unset members are
    // left out at each level; the first sidecar has a flag and no URL, the second a URL and no
    // flag, and each writes only what it has.
    StartEngines se{.Type = "start_engines",
                    .AssignedRole = "inference",
                    .Servers = {{.Role = "inference",
                                 .ModelPath = "/m/a.gguf",
                                 .Params = {.Role = "inference",
                                            .Filename = "a.gguf",
                                            .ModelFileHash = "h",
                                            .FlashAttention = true,
                                            .MinVRAMMB = 4000,
                                            .Sidecars = {{.Filename = "mm.gguf", .Flag = "--mmproj"},
                                                         {.Filename = "x", .DownloadURL = "u"}}}}},
                    .Signature = "00"};
    EXPECT_EQ(enc(se),
              R"({"type":"start_engines","assigned_role":"inference","servers":[{"role":"inference",)"
              R"("model_path":"/m/a.gguf","params":{"role":"inference","filename":"a.gguf","model_file_hash":"h",)"
              R"("flash_attention":true,"min_vram_mb":4000,"sidecars":[{"filename":"mm.gguf","flag":"--mmproj"},)"
              R"({"filename":"x","download_url":"u"}]}}],"signature":"00"})"
              "\n");

    // Optional sub-records that are not set (here the binary update) leave no key. One that is set
    // is written under its own type's rules, so role_assignment shows all three members even
    // though two are empty, and the nested backend update keeps its empty fallback_url.
    SyncResponse sr{.Type = "sync_response",
                    .RoleAssignment = RoleAssignment{.RoleByUser = "auto"},
                    .EngineUpdate = BackendUpdate{.Type = "backend_update", .Version = "b3"}};
    EXPECT_EQ(enc(sr),
              R"({"type":"sync_response","role_assignment":{"role_by_manager":"","role_by_admin":"",)"
              R"("role_by_user":"auto"},"engine_update":{"type":"backend_update","version":"b3","download_url":"",)"
              R"("fallback_url":"","sha256":""}})"
              "\n");

    ChatCompletionRequest ccr{.Model = "m", .Messages = {{.Role = "user", .Content = "hi"}}, .Temperature = 0.7,
                              .MaxTokens = 64, .Stream = true};
    EXPECT_EQ(enc(ccr),
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":64,"stream":true})"
              "\n");
}

TEST(ProtocolEncode, TextEscaping) {
    StreamChunk c{.Type = "stream_chunk", .ID = "a<b>&c", .Data = "say \"hi\"\\\n\t\x01 é 😀"};
    EXPECT_EQ(enc(c), "{\"type\":\"stream_chunk\",\"id\":\"a<b>&c\",\"data\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001 é 😀\"}\n");
    // Invalid UTF-8 is replaced, never written raw.
    StreamChunk bad{.Type = "stream_chunk", .ID = std::string("x\xff")};
    // The single byte 0xFF can't occur in UTF-8; the expected EF BF BD is the encoding of U+FFFD,
    // the replacement character, so the output remains valid JSON.
    EXPECT_EQ(enc(bad), "{\"type\":\"stream_chunk\",\"id\":\"x\xEF\xBF\xBD\",\"data\":\"\"}\n");
}

TEST(ProtocolEncode, RawJSONCompactedWithNumberTextsKept) {
    // White space is dropped between tokens but kept inside strings, which is why the text has a
    // double space and an escaped quote within "s". The numbers would not survive a trip through
    // double: 1.0e2 would turn into 100, and the 23-digit integer would lose its last digits.
    Result r{.Type = "result", .ID = "u", .Output = RawJSON{" {\n \"a\" : 1.0e2 ,\"b\":[ -0.0 , 12345678901234567890123 ],"
                                                              "\"s\":\"keep  spaces\\n \\\" x\" } "}};
    EXPECT_EQ(enc(r), R"({"type":"result","id":"u","fingerprint":"","output":{"a":1.0e2,"b":[-0.0,12345678901234567890123],)"
                      R"("s":"keep  spaces\n \" x"},"processing_time_ms":0,"signature":""})"
                      "\n");

    // The same compaction applies to raw JSON deeper in a record. Messages was never set and so
    // comes out as null, while the unset members of params are left out.
    WorkUnit wu{.Type = "work_unit", .Params = {.Temperature = 1, .ResponseFormat = RawJSON{"{ \"type\" : \"json_object\" }"}}};
    EXPECT_EQ(enc(wu), R"({"type":"work_unit","id":"","model":"","params":{"temperature":1,)"
                       R"("response_format":{"type":"json_object"}},"messages":null})"
                       "\n");

    // Broken raw JSON or a non-finite float fails the encoding, naming the field.
    Result broken{.Type = "result", .Output = RawJSON{"{\"a\":"}};
    // Encode is called directly here because enc would count the error as a test failure. The
    // object is cut off after its colon, so compaction can't finish.
    auto e1 = Encode(broken);
    ASSERT_FALSE(e1.has_value());
    EXPECT_NE(e1.error().message.find("Result.output"), std::string::npos) << e1.error().message;
    // JSON has no text for NaN. The error gives the whole path from the record down to the field,
    // which the search below relies on.
    WorkUnit nan{.Params = {.Temperature = std::nan("")}};
    auto e2 = Encode(nan);
    ASSERT_FALSE(e2.has_value());
    EXPECT_NE(e2.error().message.find("WorkUnit.params.temperature"), std::string::npos) << e2.error().message;
}

TEST(ProtocolEncode, FloatShortestForm) {
    // The pairs sit around the changes of layout: 1e-6 is the smallest power of ten in plain
    // decimals and 1e-7 already takes an exponent; 1e20 is written out and 1e21 is not.
    // -9007199254740993.0 can't be held by a double, being 2^53 + 1 in size, and rounds to the
    // even neighbour ending in 992 before FormatFloat sees it.
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-2, "-2"},
        {0.1, "0.1"},
        {0.7, "0.7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789e-300, "1.23456789e-292"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {-9007199254740993.0, "-9007199254740992"},
        {9007199254740991.0, "9007199254740991"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1.0 / 3, "0.3333333333333333"},
        {-1e-7, "-1e-7"},
        {std::nextafter(1e-6, 0), "9.999999999999997e-7"},
        {1.5e-6, "0.0000015"},
        {-0.000001234, "-0.000001234"},
        {999999999999999900000.0, "999999999999999900000"},
        {1.0000000000000001e21, "1.0000000000000001e+21"},
        {1e100, "1e+100"},
        {-2.5e-300, "-2.5e-300"},
        {123.456, "123.456"},
        {-5e-324, "-5e-324"},
        {2.225073858507201e-308, "2.225073858507201e-308"},  // the largest subnormal
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;

    // Random values read back exactly.
    std::mt19937_64 rng(7);
    // Raw 64-bit patterns spread over the full range of exponents, including subnormals. Patterns
    // for infinity and NaN are skipped, as they have no JSON text. The fixed seed makes a failure
    // repeatable.
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double d;
        // Copies the bits; reading the integer through a double pointer would break the aliasing
        // rules.
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string s = FormatFloat(d);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    }
}

// The number text laid out through plain strings from the library's shortest
// scientific digits, the way the encoder once did it: the fast layout must
// give the same bytes.
std::string numberTextByStrings(double v) {
    // Zero is handled first because its sign would get lost further down: -0.0 < 0 is false, so
    // the sign test would write plain "0".
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // double, for example 1.23456e+02 for 123.456. The sign is removed here and put back later
    // from v.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // k counts the digits and n says how many of them stand before the decimal point. For
    // 1.23456e+02 the digits are 123456, so k is 6 and n is 2 + 1 = 3; stoi accepts the sign and
    // the leading zero of "+02".
    int n = std::stoi(sci.substr(e + 1)) + 1, k = static_cast<int>(digits.size());
    std::string out = v < 0 ? "-" : "";
    // A whole number of at most 21 digits, padded with zeros. 1e20 has k = 1 and n = 21 and gets
    // 20 zeros; 1e21 has n = 22 and falls through to the exponent form.
    if (k <= n && n <= 21) return out + digits + std::string(static_cast<size_t>(n - k), '0');
    // The point falls inside the digits: with n = 3, 123456 becomes 123.456. The case k <= n has
    // already returned, so there is at least one digit after the point.
    if (0 < n && n <= 21) return out + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    // Below one, with at most five zeros after the point: 1e-6 has n = -5 and gives 0.000001,
    // while 1e-7 has n = -6, fails the test and takes the exponent form.
    if (-6 < n && n <= 0) return out + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    // The exponent is n - 1 again, written with its sign but without the leading zero to_chars
    // puts in: 1e-07 comes out as 1e-7. A single digit gets no point, so it is never 1.e-7.
    return out + (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
}

TEST(ProtocolEncode, FloatTextMatchesTheStringLayout) {
    // Three kinds of number take turns by i % 3: raw bit patterns, 53-bit integers scaled by a
    // power of ten, and values that fit a float.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> exp10(-330, 310);
    for (int i = 0; i < 50000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // bits >> 11 leaves 53 bits, which a double holds exactly; with the factor 1e-16 that part
        // lies below one, so exp10 sets the size of the result. The ends of the range, -330 and
        // 310, go beyond what a double can hold: the low end yields zeros, and the high end yields
        // infinities that the isfinite test drops.
        if (i % 3 == 1) d = std::ldexp(static_cast<double>(bits >> 11), 0) * std::pow(10.0, exp10(rng)) * 1e-16;
        // Keeps 24 bits, the width of a float's significand, and scales them below 1/64. These are
        // single-precision values widened to double, whose shortest double text tends to be long,
        // as with 0.1f in the table above.
        if (i % 3 == 2) d = static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(bits >> 40), -30)));
        if (!std::isfinite(d)) continue;
        ASSERT_EQ(FormatFloat(d), numberTextByStrings(d)) << i;
    }
    // The places where the layout changes, each with its neighbours, in both
    // signs: zero, the subnormals, the bounds of the plain decimal form,
    // integers about 2^53, the largest and smallest numbers. An embedding's
    // list of them is written as the same texts joined by commas.
    const double lim = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> edges = {0.0, tiny, 2 * tiny, 3 * tiny, std::numeric_limits<double>::min(), 1e-308, 1e-7,
                                 1e-6, 1e-5, 0.1, 1, 9, 10, 99, 1e15, 1e16, 1e17, 9007199254740992.0, 1e20, 1e21,
                                 1e22, 123456789012345678e3, 1.2345678901234567e-7, 5e-7, lim};
    // Starts below the smallest subnormal, so the first powers underflow to zero, and ends at
    // 1e308, the last power of ten a double can hold.
    for (int p = -325; p <= 308; ++p) edges.push_back(std::pow(10.0, p));
    for (int p = -1074; p <= 1023; p += 7) edges.push_back(std::ldexp(1.0, p));
    // n is fixed before the loop because the body appends to the same vector; testing against
    // edges.size() would never end. Stepping towards lim rather than infinity leaves lim itself
    // unchanged, so the list stays finite, as Encode requires.
    for (size_t i = 0, n = edges.size(); i < n; ++i) {
        edges.push_back(std::nextafter(edges[i], 0.0));
        edges.push_back(std::nextafter(edges[i], lim));
    }
    // Doubles the list with the signs turned. The zeros become -0.0, which is why the sign bits
    // are compared separately at the end.
    for (size_t i = 0, n = edges.size(); i < n; ++i) edges.push_back(-edges[i]);
    EmbeddingResult list{.Type = "embedding_result", .PromptTokens = 7, .Signature = "s"};
    std::string want = "{\"type\":\"embedding_result\",\"id\":\"\",\"embeddings\":[[";
    for (double d : edges) {
        ASSERT_EQ(FormatFloat(d), numberTextByStrings(d)) << d;
        want += FormatFloat(d) + ",";
    }
    // Each number was followed by a comma; the last one is turned into the bracket that closes the
    // inner list.
    want.back() = ']';
    list.Embeddings.push_back(edges);
    auto text = Encode(list);
    ASSERT_TRUE(text.has_value());
    // Only the text up to the end of the inner list is compared by bytes. The outer bracket and
    // the later keys are covered by decoding the whole text again.
    EXPECT_EQ(text->substr(0, want.size()), want);
    auto back = Decode<EmbeddingResult>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->PromptTokens, 7);  // the keys after the long list are found
    EXPECT_EQ(back->Signature, "s");
    ASSERT_EQ(back->Embeddings.size(), 1u);
    ASSERT_EQ(back->Embeddings[0].size(), edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(back->Embeddings[0][i], edges[i]) << i;
        // 0.0 == -0.0 holds, so the equality above can't notice a lost sign.
        EXPECT_EQ(std::signbit(back->Embeddings[0][i]), std::signbit(edges[i])) << i;
    }
}

TEST(ProtocolDecode, ValidationAgreesWithTheLibraryParser) {
    // The quick check in front of the library's parser may only accept what
    // the parser accepts; what it does not know it leaves to the parser.
    std::vector<std::string> texts = {
        "[1,2]", " [ 1 , -0 , 0.5e+3 , 1E-400 , 2.5E3 ]\n", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[1e+]",
        "[--1]", "[+1]", "[1e400]", "[-1e309]", "[1e308]", "[17976931348623157" + std::string(292, '0') + "]",
        "[1" + std::string(320, '0') + "e-20]", "[1" + std::string(320, '0') + "]", "[0.000001e-999999]",
        R"({"a":"x\ty\u00e9","b":[true,false,null]})", R"({"a":"\q"})", "{\"a\":\"\x01\"}", "{\"a\":\"\xc3\xa9\"}",
        "{\"a\":\"\xc3\"}", R"({"a" 1})", R"({"a":1,})", R"({,})", R"({"a":1}})", R"([1,2]])", R"([1 2])", "[tru]",
        "[nul]", "[null,]", R"({"a":{"b":[{}]}})", "[[[]]", "[]]", "\t{}\r\n", "{} {}", "nul", "truex",
        std::string(300, '[') + std::string(300, ']'), std::string(300, '[') + std::string(299, ']'), "[\"\\\"]",
    };
    // Every one-byte change of an embedding result's text.
    const std::string base = R"({"type":"embedding_result","id":"e","embeddings":[[0.5,-1e-7,3],[]],"prompt_tokens":2})";
    // And of one with numbers longer than the runs of digits read at once.
    const std::string longer = R"({"embeddings":[[0.012345678901234567,-1.2345678901234567e-17,)"
                               R"(123456789012345678901234],[7]],"id":"x"})";
    // The bytes that matter in JSON's grammar, plus a few that can begin or break an escape or a
    // literal. Putting each of them at each position yields broken numbers, lost quotes and
    // unbalanced brackets, and also many texts that are still valid.
    const std::string bytes = "0123456789-+.eE,[]{}\": \tn\\x";
    for (const std::string& b : {base, longer})
        for (size_t i = 0; i < b.size(); ++i)
            for (char c : bytes) texts.push_back(b.substr(0, i) + c + b.substr(i + 1));
    for (const auto& t : texts) {
        bool lib = nlohmann::json::accept(t);
        // CompactJSON must accept exactly the texts the library accepts. Being stricter would
        // refuse valid messages, and being looser would let broken JSON through. The assertion
        // stops at the first text on which they differ and prints it.
        auto ours = CompactJSON(t);
        ASSERT_EQ(ours.has_value(), lib) << t << (ours ? "" : " -> " + ours.error().message);
    }
}

TEST(ProtocolDecode, NumberListsReadAsEachNumberAlone) {
    // A list of numbers is read in one pass; what it holds must come out
    // double for double as reading every number alone does.
    const char* lists[] = {
        "[0.5,-0.25,1,0.000001]",
        "[ -0 , 0 ,\n1e21,1E+21 , 1e-7,\t2.5e-3]",
        "[5e-324,2.225073858507201e-308,1.7976931348623157e308,-1.7976931348623157e308]",
        "[1e-400,-1e-400,4.9e-324,2e-324]",  // below the smallest subnormal: zero or the nearest one
        "[0.1234567890123456789012345,123456789012345678901234567890,9007199254740993]",
        "[0.10000000149011612,-0.0024178903456777334,0.03125]",
        "[]",
        "[1,null,2]",
    };
    for (const char* list : lists) {
        // The same list is written twice, so the second copy shows that reading starts correctly
        // after another list and that nothing carries over from the first.
        std::string text = std::string(R"({"embeddings":[)") + list + "," + list + "]}";
        auto got = Decode<EmbeddingResult>(text);
        ASSERT_TRUE(got.has_value()) << list << " -> " << got.error().message;
        // Each number alone, as strtod reads it; null leaves a zero.
        std::vector<double> want;
        std::string inner(list + 1, std::strlen(list) - 2);
        // The condition looks at the whole inner text, not at the part from at, so it only keeps
        // the loop from starting for "[]"; otherwise the break after the last item ends it. For
        // "1,null,2" the items are "1", "null" and "2", which give 1, 0 and 2.
        for (size_t at = 0; inner.find_first_not_of(" \t\n") != std::string::npos;) {
            size_t comma = inner.find(',', at);
            std::string item = inner.substr(at, comma - at);
            // strtod skips the white space before a number and stops at what follows it, so items
            // need no trimming. It can't read null, which therefore gets its zero by hand.
            want.push_back(item.find("null") != std::string::npos ? 0.0 : std::strtod(item.c_str(), nullptr));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        ASSERT_EQ(got->Embeddings.size(), 2u);
        for (const auto& vec : got->Embeddings) {
            ASSERT_EQ(vec.size(), want.size()) << list;
            for (size_t i = 0; i < vec.size(); ++i) {
                double w = want[i];
                // Compares the bits, so -0 and 0 count as different. This matters for " -0 " and
                // for -1e-400, which underflows to a negative zero.
                EXPECT_EQ(std::memcmp(&vec[i], &w, sizeof w), 0) << list << " [" << i << "] " << vec[i] << " != " << w;
            }
        }
    }
    // Null is the one value besides a number that a vector may hold; a string, list, boolean or
    // object in the second place fails the whole message and names the field.
    for (const char* bad : {R"([1,"2"])", "[1,[2]]", "[1,true]", R"([1,{"a":1}])"}) {
        auto got = Decode<EmbeddingResult>(std::string(R"({"embeddings":[)") + bad + "]}");
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_NE(got.error().message.find("EmbeddingResult.embeddings"), std::string::npos) << got.error().message;
    }
}

TEST(ProtocolEncode, TimeForm) {
    // Must live until the end of the test, since it restores the zone when it goes out of scope.
    TZGuard utc;
    using namespace std::chrono;
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC. The extra 120000000 ns are
    // written as .12, without trailing zeros, and a whole second gets no fraction at all.
    auto at = base::TimePoint(seconds(1700000000) + nanoseconds(120000000));
    EngineEntry e{.Role = "r", .EngineVersion = "b", .Port = 1, .StartedAt = {at},
                  .UpdatedAt = {base::TimePoint(seconds(1700000000))}};
    // The second entry never sets its times. They must be written as year 1, not left out and not
    // shown as 1970, and must read back as zero.
    EngineReport rep{.Type = "engine_report", .Engines = {e, EngineEntry{.Role = "z"}}};
    EXPECT_EQ(enc(rep),
              R"({"type":"engine_report","engines":[{"role":"r","engine_version":"b","port":1,)"
              R"("started_at":"2023-11-14T22:13:20.12Z","updated_at":"2023-11-14T22:13:20Z"},)"
              R"({"role":"z","engine_version":"","port":0,"started_at":"0001-01-01T00:00:00Z",)"
              R"("updated_at":"0001-01-01T00:00:00Z"}]})"
              "\n");
    EXPECT_EQ(enc(EngineReport{.Type = "engine_report", .Engines = List<EngineEntry>::Empty()}),
              "{\"type\":\"engine_report\",\"engines\":[]}\n");

    auto back = dec<EngineReport>(enc(rep));
    EXPECT_EQ(back.Engines.at(0).StartedAt, e.StartedAt);
    EXPECT_TRUE(back.Engines.at(1).StartedAt.IsZero());
    // An offset is taken into account when reading: 23:13:20.5 at +01:00 is 22:13:20.5 UTC, which
    // is half a second after 1700000000.
    EXPECT_EQ(dec<EngineEntry>(R"({"started_at":"2023-11-14T23:13:20.5+01:00"})").StartedAt.at,
              base::TimePoint(seconds(1700000000) + milliseconds(500)));
}

// ---- decoding -----------------------------------------------------------------

TEST(ProtocolDecode, WorkUnitKeysAnyCaseUnknownIgnoredAbsentEmpty) {
    // Mixes key cases at three levels (record, params, messages) and adds a key the record doesn't
    // have at each of them. Such keys are passed over even when their value is an object.
    auto wu = dec<WorkUnit>(R"({"Type":"work_unit","ID":"u1","model":"m","TARGET_ROLE":"inference","extra":{"x":[1,2]},)"
                            R"("params":{"Temperature":0.25,"max_TOKENS":100,"other":true},)"
                            R"("Messages":[{"role":"system","content":"be brief"},{"ROLE":"user","Content":"hi","name":"n"}]})");
    EXPECT_EQ(wu.Type, "work_unit");
    EXPECT_EQ(wu.ID, "u1");
    EXPECT_EQ(wu.TargetRole, "inference");
    EXPECT_FALSE(wu.Stream);
    EXPECT_EQ(wu.Params.Temperature, 0.25);
    EXPECT_EQ(wu.Params.MaxTokens, 100);
    EXPECT_TRUE(wu.Params.ResponseFormat.empty());
    ASSERT_EQ(wu.Messages.size(), 2u);
    EXPECT_EQ(wu.Messages[1], (ChatMessage{"user", "hi"}));

    EXPECT_EQ(DecodeEnvelope(R"({"TYPE":"heartbeat","nonce":5})")->Type, "heartbeat");
    // A missing type is no decode error; it gives an empty type, which the caller has to deal
    // with.
    EXPECT_EQ(DecodeEnvelope(R"({"nonce":"x"})")->Type, "");
    // The last key that matches wins, whatever its case; escaped keys match too.
    EXPECT_EQ(DecodeEnvelope(R"({"type":"a","Type":"b"})")->Type, "b");
    EXPECT_EQ(DecodeEnvelope(R"({"\u0074ype":"stop_role"})")->Type, "stop_role");

    auto empty = dec<SyncResponse>(R"({"type":"sync_response"})");
    EXPECT_EQ(empty, SyncResponse{.Type = "sync_response"});
    // Null counts as absent: strings stay empty, lists stay unset and optional records stay
    // without a value, so the result equals a default record.
    auto withNulls = dec<SyncResponse>(R"({"type":null,"role_assignment":null,"models":null,"binary_update":null})");
    EXPECT_EQ(withNulls, SyncResponse{});
}

TEST(ProtocolDecode, EveryInboundRecord) {
    auto sr = dec<SyncResponse>(
        R"({"type":"sync_response","assigned_role":"inference","role_assignment":{"role_by_user":"auto"},)"
        R"("models":[{"role":"inference","filename":"a.gguf","model_file_hash":"h","llm_hash":"l","min_vram_mb":4000,)"
        R"("kv_cache_reserve_mb":512,"context_size":8192,"flash_attention":true,"sidecars":[{"filename":"p","flag":"--mmproj"}]}],)"
        R"("binary_update":{"type":"binary_update","version":"v2","sha256":"s","signature":"aa"},)"
        R"("engine_update":{"version":"b9"},"signature":"ff"})");
    // The optionals are dereferenced below, so a missing one has to stop the test here.
    ASSERT_TRUE(sr.RoleAssignment && sr.BinaryUpdate && sr.EngineUpdate);
    EXPECT_EQ(sr.RoleAssignment->RoleByUser, "auto");
    EXPECT_EQ(sr.BinaryUpdate->Version, "v2");
    EXPECT_EQ(sr.EngineUpdate->Version, "b9");
    ASSERT_EQ(sr.Models.size(), 1u);
    // Params() gathers the engine settings that the model entry carries as flat keys into the
    // nested form StartEngines uses.
    auto p = sr.Models[0].Params();
    EXPECT_EQ(p.ContextSize, 8192);
    EXPECT_TRUE(p.FlashAttention);
    // The empty middle value is the download URL, which the JSON doesn't give.
    EXPECT_EQ(p.Sidecars, (std::vector<Sidecar>{{"p", "", "--mmproj"}}));
    EXPECT_EQ(sr.Models[0].KVCacheReserveMB, 512);

    auto mu = dec<ModelUpdate>(R"({"type":"model_update","role":"r","model":"m","quantisation":"q4","filename":"f",)"
                               R"("model_file_hash":"h","llm_hash":"l","gpu_layers":99,"ubatch_size":512,"signature":"s"})");
    EXPECT_EQ(mu.GPULayers, 99);
    EXPECT_EQ(mu.Params().UBatchSize, 512);
    auto rmu = dec<RoleModelUpdate>(R"({"type":"role_model_update","roles":[{"role":"a","filename":"f","batch_size":7}]})");
    EXPECT_EQ(rmu.Roles.at(0).BatchSize, 7);
    auto se = dec<StartEngines>(R"({"type":"start_engines","assigned_role":"a","servers":[{"role":"a","model_path":"/p",)"
                                R"("params":{"filename":"f","endpoint_type":"embedding"}}]})");
    EXPECT_EQ(se.Servers.at(0).Params.EndpointType, "embedding");
    EXPECT_EQ(dec<EmbeddingRequest>(R"({"type":"embedding_request","id":"e","input":["a","b"],"encoding_format":"float"})")
                  .Input,
              (List<std::string>{"a", "b"}));
    EXPECT_EQ(dec<TranscriptionRequest>(R"({"type":"transcription_request","id":"t","audio":"QUJD","format":"wav","language":"en"})")
                  .Language,
              "en");
    EXPECT_EQ(dec<EngineUpdate>(R"({"type":"engine_update","version":"v","download_url":"d","fallback_url":"f","sha256":"s"})")
                  .FallbackURL,
              "f");
    EXPECT_EQ(dec<GPUBaselineThreshold>(R"({"type":"gpu_baseline_threshold","threshold":35})").Threshold, 35);
    EXPECT_EQ(dec<ClusterTopology>(R"({"type":"cluster_topology","api_url":"a","gateway_url":"g"})").GatewayURL, "g");
    EXPECT_EQ(dec<LogLevelChange>(R"({"type":"log_level_change","level":"debug"})").Level, "debug");
    EXPECT_EQ(dec<Challenge>(R"({"type":"challenge","nonce":"AAEC"})").Nonce, "AAEC");
    EXPECT_EQ(dec<StopRole>(R"({"type":"stop_role","role":"embedding"})").Role, "embedding");
    auto seg = dec<TranscriptionResult>(R"({"segments":[{"start":1e-400,"duration":5e-324,"text":"a"},{"start":-0.0}]})");
    ASSERT_EQ(seg.Segments.size(), 2u);
    // 1e-400 is too small for a double and reads as zero rather than as an error; 5e-324, the
    // smallest subnormal, and the sign of -0.0 must survive.
    EXPECT_EQ(seg.Segments[0].Start, 0);
    EXPECT_EQ(seg.Segments[0].Duration, 5e-324);
    EXPECT_TRUE(std::signbit(seg.Segments[1].Start));
}

// Drops the decoded value and keeps only the outcome, so that decoders for different record types
// share one signature and fit a table of plain function pointers.
template <class T>
base::Status decodeOnly(std::string_view json) {
    auto r = Decode<T>(json);
    if (!r) return std::unexpected(r.error());
    return {};
}

TEST(ProtocolDecode, WrongTypesRejectTheWholeMessage) {
    // No conversion is made between JSON types: "true" isn't a boolean and 1 isn't one either.
    // Integers must be written as integers, so 1e2 is refused although it equals 100, and
    // 9223372036854775808 is one more than int64_t can hold. Within lists the path names the field
    // without an index, as in WorkUnit.messages.content.
    struct Case {
        base::Status (*decode)(std::string_view);
        const char* json;
        const char* field;  // must appear in the error text
    } cases[] = {
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","stream":"true"})", "WorkUnit.stream"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","id":7})", "WorkUnit.id"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","params":{"max_tokens":1.5}})", "WorkUnit.params.max_tokens"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","params":{"max_tokens":9223372036854775808}})",
         "WorkUnit.params.max_tokens"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","params":{"temperature":"0.5"}})",
         "WorkUnit.params.temperature"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","params":[]})", "WorkUnit.params"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","messages":{"role":"user"}})", "WorkUnit.messages"},
        {decodeOnly<WorkUnit>, R"({"type":"work_unit","messages":[{"role":"user","content":1}]})",
         "WorkUnit.messages.content"},
        {decodeOnly<EmbeddingRequest>, R"({"type":"embedding_request","input":["a",2]})", "EmbeddingRequest.input"},
        {decodeOnly<SyncResponse>, R"({"type":"sync_response","models":[{"flash_attention":1}]})",
         "SyncResponse.models.flash_attention"},
        {decodeOnly<SyncResponse>, R"({"type":"sync_response","binary_update":"v2"})", "SyncResponse.binary_update"},
        {decodeOnly<GPUBaselineThreshold>, R"({"type":"gpu_baseline_threshold","threshold":1e2})",
         "GPUBaselineThreshold.threshold"},
        {decodeOnly<Envelope>, R"({"type":["work_unit"]})", "Envelope.type"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(c.json);
        // Stops on an unexpected success, because error() below may only be read when there is no
        // value.
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_NE(r.error().message.find(c.field), std::string::npos) << c.json << " -> " << r.error().message;
    }
}

TEST(ProtocolDecode, MalformedInput) {
    // Well-formed JSON that is not an object, such as [1,2], is refused as well, and so is a
    // leading byte order mark. Invalid UTF-8 is an error on input, whereas the encoder replaces it
    // on output. The 1e400 sits under an unknown key, which shows that ignored values are still
    // checked.
    for (std::string_view bad : {"", "   ", "{", R"({"type":"work_unit",})", R"({"type":"a"} x)", "[1,2]", "\"s\"",
                                 "\xEF\xBB\xBF{\"type\":\"a\"}", R"({"type":"a\u12"})", "{\"type\":\"\xff\"}",
                                 R"({"type":"a","x":1e400})"}) {
        EXPECT_FALSE(DecodeEnvelope(bad).has_value()) << bad;
    }
    // A bare null is the exception among the non-objects: it decodes to an empty envelope.
    EXPECT_EQ(DecodeEnvelope("  null ")->Type, "");
    EXPECT_EQ(DecodeEnvelope(" {\"type\" :\n\"heartbeat\" }\n")->Type, "heartbeat");
}

TEST(ProtocolDecode, RawJSONKeptByteForByte) {
    // Holds what a parse and rewrite would alter: spacing, a line break, an exponent, a negative
    // zero, a 30-digit integer and an escaped letter.
    const std::string format = R"({ "type" : "json_schema", "n": 1.0e2, "z": -0.0, "big": 123456789012345678901234567890,
  "s": "\u00e9" })";
    auto wu = dec<WorkUnit>(R"({"type":"work_unit","params":{"response_format":)" + format + "}}");
    EXPECT_EQ(wu.Params.ResponseFormat.text, format);
    auto again = enc(wu);
    EXPECT_NE(again.find(R"("response_format":{"type":"json_schema","n":1.0e2,"z":-0.0,"big":123456789012345678901234567890,"s":"\u00e9"})"),
              std::string::npos)
        << again;

    auto res = dec<Result>(R"({"type":"result","output":null})");
    EXPECT_EQ(enc(res), R"({"type":"result","id":"","fingerprint":"","output":null,"processing_time_ms":0,"signature":""})"
                        "\n");
    // The kept text includes the quotes, since it is the JSON value and not the string inside it.
    EXPECT_EQ(dec<Result>(R"({"output":"text"})").Output.text, "\"text\"");
}

TEST(ProtocolDecode, ReencodingKeepsValues) {
    // What decodes re-encodes to an equal record.
    // Filled field by field: GCC 12 at -O3 takes a designated initialiser of
    // this record for a use of an uninitialised string on its unwinding path.
    WorkUnit wu;
    wu.Type = "work_unit";
    wu.ID = "u<1>";
    wu.Model = "m";
    wu.Stream = true;
    wu.Params.Temperature = 0.1;
    wu.Params.MaxTokens = -5;
    // Already in compact form. Encode strips white space from raw JSON, so a spaced text would
    // come back different and the records would not compare equal.
    wu.Params.ResponseFormat.text = R"({"a":[1,2.50]})";
    wu.Messages.push_back({"user", "ünïcode \"q\""});
    EXPECT_EQ(dec<WorkUnit>(enc(wu)), wu);
    SyncResponse sr{.Type = "sync_response", .AssignedRole = "x",
                    .Models = {{.Role = "a", .Filename = "f", .Sidecars = {{"s", "u", "--f"}}}},
                    .BinaryUpdate = BinaryUpdate{.Type = "binary_update", .FallbackURL = "fb"}};
    EXPECT_EQ(dec<SyncResponse>(enc(sr)), sr);
    WorkerState empty{.Type = "worker_state", .Servers = List<EngineServer>::Empty()};
    // Compares texts, which makes the difference between [] and null visible: an empty list has to
    // survive decoding as an empty list.
    EXPECT_EQ(enc(dec<WorkerState>(enc(empty))), enc(empty));
}

// ---- canonical texts, hashes, push signatures --------------------------------

TEST(ProtocolCanonical, Texts) {
    StartEngines se{.AssignedRole = "inference",
                    .Servers = {{.Role = "inference", .Params = {.Filename = "A"}},
                                {.Role = "embedding", .Params = {.Filename = "B"}}}};
    // After the message name and the assigned role come role and filename pairs sorted by role, so
    // embedding:B precedes inference:A although the message lists them the other way round. The
    // order of the servers in a message therefore doesn't affect the signed text.
    EXPECT_EQ(CanonicalStartEngines(se), "start_engines:inference:embedding:B:inference:A");
    EXPECT_EQ(se.Servers[0].Role, "inference");  // the message keeps its order

    RoleModelUpdate rmu{.Roles = {{.Role = "alpha", .Filename = "f:1", .ModelFileHash = "h1"},
                                  {.Role = "Zeta", .Filename = "f2", .ModelFileHash = "h2"}}};
    // Roles sort by byte value, not alphabetically: "Z" is 0x5A and "a" is 0x61, so Zeta comes
    // first. A sort that ignored case would give another text, and signatures made over this one
    // would no longer match.
    EXPECT_EQ(CanonicalRoleModelUpdate(rmu), "role_model_update:Zeta:f2:h2:alpha:f:1:h1");
    EXPECT_EQ(rmu.Roles[0].Role, "alpha");
    // Without roles nothing follows the name, not even a colon. The sync response below differs:
    // its assigned role is always part of the text, so an empty one leaves "sync_response:".
    EXPECT_EQ(CanonicalRoleModelUpdate(RoleModelUpdate{}), "role_model_update");

    std::vector<SyncModel> models{{.Role = "tester", .Filename = "t.gguf", .ModelFileHash = "th", .LLMHash = "tl",
                                   .DownloadURL = "ignored", .ContextSize = 5},
                                  {.Role = "embedding", .Filename = "e.gguf", .ModelFileHash = "eh", .LLMHash = "el"}};
    // Only role, filename and the two hashes of a model enter the text; its download URL and
    // context size do not. The same selection applies to a model update, whose Model is left out.
    EXPECT_EQ(CanonicalSyncResponse("tester", models), "sync_response:tester:embedding:e.gguf:eh:el:tester:t.gguf:th:tl");
    EXPECT_EQ(models[0].Role, "tester");
    EXPECT_EQ(CanonicalSyncResponse("", {}), "sync_response:");

    ModelUpdate mu{.Role = "r", .Model = "ignored", .Filename = "f", .ModelFileHash = "h", .LLMHash = "l"};
    EXPECT_EQ(CanonicalModelUpdate(mu), "model_update:r:f:h:l");
    EXPECT_EQ(CanonicalUpdate("engine_update", "b1", "s"), "engine_update:b1:s");
    // Empty values keep their colons, so the number of fields stays the same.
    EXPECT_EQ(CanonicalUpdate("binary_update", "", ""), "binary_update::");
}

TEST(ProtocolHash, LLMHashAndFileHash) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // The same file hash gives a different result for each role, so the role is part of what is
    // hashed.
    EXPECT_EQ(ComputeLLMHash("tester", empty), "a4df77d5cd8702c77c987dc6d6f59c27b8fda40c42924c603a2499627ffa7004");
    EXPECT_EQ(ComputeLLMHash("inference", empty), "9ed9b819d5d93b64326614a8dc179b22770b65ad353c1e733ea6d5d98a994a2f");
    EXPECT_EQ(ComputeLLMHash("", "").size(), 64u);

    auto dir = std::filesystem::temp_directory_path() / ("protocol_hash_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& content) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before its path is handed to HashFile.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    };
    EXPECT_EQ(base::HashFile(write("empty", "")).value_or("error"), empty);
    EXPECT_EQ(base::HashFile(write("abc", "abc")).value_or("error"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read buffer.
    EXPECT_EQ(base::HashFile(write("big", std::string(1 << 20, 'a') + "abc")).value_or("error"),
              "4e40ea6aac7cd20a55f6e0f18a26b83f2b9ea361b0b6c893e0f69f42e7b11da8");

    auto missing = base::HashFile((dir / "missing").string());
    ASSERT_FALSE(missing.has_value());
    // rfind with position 0 tests for a prefix. The system's own reason follows the colon and is
    // not compared.
    EXPECT_EQ(missing.error().message.rfind("open " + (dir / "missing").string() + ": ", 0), 0u) << missing.error().message;
    // A directory can be opened for reading but not read, so the error starts with "hash" instead
    // of "open".
    auto isDir = base::HashFile(dir.string());
    ASSERT_FALSE(isDir.has_value());
    EXPECT_EQ(isDir.error().message.rfind("hash " + dir.string() + ": ", 0), 0u) << isDir.error().message;
    std::filesystem::remove_all(dir);
}

// FileHasher reads the file back behind its writer: what was on disk before
// it started, then each part as it is reported written; the digest is that of
// exactly the bytes asked for, and a file shorter than that is an error.
TEST(ProtocolHash, FileHasherHashesTheFileAsItIsWritten) {
    auto dir = std::filesystem::temp_directory_path() / ("protocol_hasher_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "f").string();
    std::string body;
    // i * 13 modulo 26 is 0 for even i and 13 for odd, so the body alternates between "a" and "n".
    // It is 4 MiB plus 77 bytes long, so its end falls on no round block size.
    for (int i = 0; i < (4 << 20) + 77; ++i) body += static_cast<char>('a' + (i * 13) % 26);
    const size_t onDisk = 1000;
    std::ofstream(path, std::ios::binary) << body.substr(0, onDisk);
    // The test writes through the same descriptor the hasher reads from. O_APPEND sends each write
    // to the end of the file, wherever the descriptor's offset stands.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileHasher h(fd);
        // Written takes the total length on disk so far, not the size of the latest part, which is
        // why the loop below passes at after adding the step.
        h.Written(static_cast<int64_t>(onDisk));
        // Parts of every size, some past one read buffer.
        size_t at = onDisk;
        for (size_t step : {size_t{1}, size_t{4095}, size_t{1} << 20, size_t{3}, size_t{(1 << 21) + 5}}) {
            // A short write would leave the file behind the length reported next, so anything but
            // a full write ends the test.
            ASSERT_EQ(::write(fd, body.data() + at, step), static_cast<ssize_t>(step));
            at += step;
            h.Written(static_cast<int64_t>(at));
        }
        // The last part, a little over 1 MB, isn't reported through Written. Finish gets the full
        // length and has to hash what is left itself.
        ASSERT_EQ(::write(fd, body.data() + at, body.size() - at), static_cast<ssize_t>(body.size() - at));
        EXPECT_EQ(h.Finish(static_cast<int64_t>(body.size()), path).value_or("error"), base::Sha256Hex(body));
    }
    {
        FileHasher h(fd);
        // Asks for one byte more than the file holds. The path is only used in the message here,
        // as the hasher reads through the descriptor.
        auto r = h.Finish(static_cast<int64_t>(body.size()) + 1, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "hash " + path + ": file ends early");
    }
    {
        // Dropped before its end: nothing waits for the rest.
        FileHasher h(fd);
        // There is no expectation in this block: a destructor that waited for more bytes or for
        // Finish would show up as a test that hangs.
        h.Written(10);
    }
    {
        // Stopped, it hashes what was reported written and hands over its
        // state; a hasher given that state goes on from there without
        // reading those bytes (the first one changed in the file shows it).
        std::string state;
        int64_t hashed = 0;
        {
            FileHasher h(fd);
            h.Written(300000);
            // Stop fills state and returns how many bytes it covers. The two belong together and
            // are declared outside the block, so they outlive the hasher they came from.
            hashed = h.Stop(state);
        }
        EXPECT_EQ(hashed, 300000);
        int wfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // fd appends whatever the offset
        ASSERT_GE(wfd, 0);
        // Replaces the leading "a" after the first hasher has read it, so from here on the file
        // and body differ in exactly that byte.
        ASSERT_EQ(::pwrite(wfd, "#", 1, 0), 1);
        ::close(wfd);
        FileHasher resumed(fd, state, hashed);
        EXPECT_EQ(resumed.ResumedAt(), 300000);
        // The digest is still that of the old body, which is possible only if the first 300000
        // bytes come from the saved state and not from the file.
        EXPECT_EQ(resumed.Finish(static_cast<int64_t>(body.size()), path).value_or("error"), base::Sha256Hex(body));
        // A state that does not restore: from the first byte.
        FileHasher fresh(fd, state, hashed + 1);
        // The state covers 300000 bytes but is offered as covering 300001, so it is refused and
        // the start falls back to zero. The digest expected next is that of the file as it is now,
        // with "#" in front.
        EXPECT_EQ(fresh.ResumedAt(), 0);
        EXPECT_EQ(fresh.Finish(static_cast<int64_t>(body.size()), path).value_or("error"),
                  base::Sha256Hex("#" + body.substr(1)));
    }
    ::close(fd);
    std::filesystem::remove_all(dir);
}

TEST(ProtocolPushSig, AcceptsOnlyValidSignaturesUnderThePinnedKey) {
    auto kp = base::Ed25519Generate();
    ASSERT_TRUE(kp.has_value());
    const std::string canonical = "start_engines:inference:inference:a.gguf";
    std::string sig = base::HexEncode(base::Ed25519Sign(kp->privateKey, canonical).value());
    std::string upper = sig;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto other = base::Ed25519Generate().value();

    struct Case {
        const char* name;
        std::string sig;
        // No value means that no key is pinned, and then any signature passes, even junk. A key
        // that is present but malformed is a different case and must reject.
        std::optional<std::string> key;
        // Only a view: it points at canonical or at a literal, both of which outlive the loop.
        std::string_view body;
        bool accepted;
        const char* logged;  // warning expected, or nullptr
    } cases[] = {
        {"no pinned key, no signature", "", std::nullopt, canonical, true, nullptr},
        {"no pinned key, junk signature", "zz", std::nullopt, canonical, true, nullptr},
        {"valid lower case", sig, kp->publicKey, canonical, true, nullptr},
        {"valid upper case", upper, kp->publicKey, canonical, true, nullptr},
        {"empty signature", "", kp->publicKey, canonical, false, "push message has no signature — rejecting"},
        {"not hex", "xyz", kp->publicKey, canonical, false, "push message signature invalid — rejecting"},
        {"short signature", sig.substr(0, 64), kp->publicKey, canonical, false,
         "push message signature invalid — rejecting"},
        {"other bytes", sig, kp->publicKey, "start_engines:inference", false,
         "push message signature invalid — rejecting"},
        {"other key", sig, other.publicKey, canonical, false, "push message signature invalid — rejecting"},
        {"malformed pinned key", sig, std::string("short"), canonical, false,
         "push message signature invalid — rejecting"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the lines counted below belong to that case alone.
        morvalin::testing::LogCapture logs(log::Level::Info);
        EXPECT_EQ(VerifyPushSig(c.body, c.sig, "start_engines", c.key), c.accepted) << c.name;
        const auto lines = logs.cap->Lines();
        // An accepted message must log nothing at info level or above; a rejected one logs exactly
        // one warning, which carries the message type passed to VerifyPushSig.
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        const auto& line = lines[0];
        EXPECT_EQ(line["level"], "warn") << c.name;
        EXPECT_EQ(line["type"], "start_engines") << c.name;
        EXPECT_EQ(line["message"], c.logged) << c.name;
    }
}
