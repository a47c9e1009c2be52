/*
 * Drives a metrics registry the way a worker would and checks the text it renders, mostly by
 * looking up one series at a time with a small line parser. Events go in through direct calls or
 * through a scoped unit meter that reports when it is destroyed, while gauges are read from a
 * snapshot callback at render time. The remaining tests feed fixed text, a fake card tree and a
 * counting reader to the functions that gather GPU, process and token figures. Each test builds
 * its own registry, so counts start from zero and the expected numbers can be added up from that
 * test's calls.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

namespace morvalin::metrics {
namespace {

// sample finds the value of the series written exactly as "name{labels}"
// (labels in the order the text gives them: alphabetical), or nothing.
std::optional<double> sample(const std::string& text, const std::string& series) {
    // Works line by line on the rendered text. A series that is absent gives nullopt, which
    // compares unequal to every number, so a check against 0 also proves that the series was
    // written.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The match must start at column 0 and include the space before the value. This skips the
        // "# TYPE" lines and keeps a name from matching a longer one that begins the same way.
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

TEST(MetricsTest, RecordedEventsShowUpAsTheirSeries) {
    Metrics m;
    // The last two arguments are seconds: first the engine's part, then the worker's own. The two
    // chat units give an engine sum of 1.5 + 0.5 = 2.0. The rejected unit below has another kind,
    // so it adds nothing to the chat histograms.
    m.UnitDone(kKindChat, "inference", kOutcomeOK, 1.5, 0.0002);
    m.UnitDone(kKindChat, "inference", kOutcomeOK, 0.5, 0.0002);
    m.UnitDone(kKindStream, "inference", kOutcomeRejected, 0, 0.00001);
    m.StreamChunk("inference");
    m.StreamChunk("inference");
    m.Tokens("inference", 12, 30);
    m.EngineStarted("embedding");
    m.EngineCrashed("embedding");
    m.EngineRestarted("embedding");
    m.DownloadBytes(4096);
    m.DownloadBytes(100);
    m.DownloadFailed();
    m.ManagerConnected();
    m.ManagerConnected();
    m.ManagerConnected();
    const std::string t = m.Render();

    // Histogram buckets count the observations at or below their bound: of 1.5 and 0.5 only the
    // latter falls under le="1", giving 1, while both worker times of 0.0002 fall under
    // le="0.0005", giving 2. Labels must be spelled in alphabetical order, as the lookup compares
    // plain text.
    const std::vector<std::pair<std::string, double>> want = {
        {R"(morvalin_units_total{kind="chat",outcome="ok",role="inference"})", 2},
        {R"(morvalin_units_total{kind="chat_stream",outcome="rejected",role="inference"})", 1},
        {R"(morvalin_unit_duration_seconds_count{kind="chat",part="engine"})", 2},
        {R"(morvalin_unit_duration_seconds_sum{kind="chat",part="engine"})", 2.0},
        {R"(morvalin_unit_duration_seconds_bucket{kind="chat",part="engine",le="1"})", 1},
        {R"(morvalin_unit_duration_seconds_bucket{kind="chat",part="worker",le="0.0005"})", 2},
        {R"(morvalin_stream_chunks_total{role="inference"})", 2},
        {R"(morvalin_tokens_total{role="inference",type="prompt"})", 12},
        {R"(morvalin_tokens_total{role="inference",type="completion"})", 30},
        {R"(morvalin_engine_starts_total{role="embedding"})", 1},
        {R"(morvalin_engine_crashes_total{role="embedding"})", 1},
        {R"(morvalin_engine_restarts_total{role="embedding"})", 1},
        {"morvalin_model_download_bytes_total", 4196},
        {"morvalin_model_download_failures_total", 1},
        // The first handshake is a connection, the two after it reconnects.
        {"morvalin_manager_reconnects_total", 2},
        {R"(morvalin_paused{reason="owner"})", 0},
        {R"(morvalin_paused{reason="gpu_busy"})", 0},
        {"morvalin_metrics_label_sets_refused_total", 0},
    };
    for (const auto& [series, value] : want) {
        // The ASSERT stops the test before a missing series is dereferenced, and prints the whole
        // output to show what was there instead.
        auto got = sample(t, series);
        ASSERT_TRUE(got) << series << " missing from\n" << t;
        EXPECT_DOUBLE_EQ(*got, value) << series;
    }
    EXPECT_NE(t.find("# TYPE morvalin_unit_duration_seconds histogram"), std::string::npos);
    EXPECT_NE(t.find("# TYPE morvalin_units_total counter"), std::string::npos);
    EXPECT_NE(t.find("morvalin_build_info{commit="), std::string::npos);
    // This process's own figures come from /proc.
    EXPECT_GT(sample(t, "morvalin_process_resident_memory_bytes").value_or(0), 1e6);
    // value_or(0) turns a missing series into a failed comparison instead of an exception.
    EXPECT_GE(sample(t, "morvalin_process_threads").value_or(0), 1);
}

// A manager that names ever new roles must not grow the output without end.
TEST(MetricsTest, LabelSetsPastTheBoundAreRefusedAndCounted) {
    Metrics m;
    // Three outcomes a role: the family fills before the roles run out.
    for (size_t i = 0; i < 25; ++i) {
        // Each role is registered first. Otherwise they would share the label "other" and the
        // family would never fill.
        const std::string role = "role-" + std::to_string(i);
        m.AddRole(role);
        for (auto o : {kOutcomeOK, kOutcomeError, kOutcomeRejected}) m.UnitDone(kKindChat, role, o, 0, 0);
    }
    // 25 roles with three outcomes make 75 label sets, and each one past the bound is refused
    // once. The checks below place the edge: roles 0 to 20 use 63 sets, role-21 "ok" is the 64th
    // and still fits, and role-21 "error" is the first one refused.
    EXPECT_EQ(m.RefusedLabelSets(), 75 - kMaxLabelSets);
    m.UnitDone(kKindChat, "role-0", kOutcomeOK, 0, 0);  // a known set still counts
    const std::string t = m.Render();
    EXPECT_EQ(sample(t, R"(morvalin_units_total{kind="chat",outcome="ok",role="role-0"})"), 2);
    EXPECT_TRUE(sample(t, R"(morvalin_units_total{kind="chat",outcome="ok",role="role-21"})"));
    EXPECT_FALSE(sample(t, R"(morvalin_units_total{kind="chat",outcome="error",role="role-21"})"));
    EXPECT_EQ(sample(t, "morvalin_metrics_label_sets_refused_total"), 75 - kMaxLabelSets);
}

// A role the worker neither runs nor was assigned counts under "other", and
// no value, however long, is kept whole.
TEST(MetricsTest, OnlyTheWorkersOwnRolesAreLabelValues) {
    Metrics m;
    m.AddRole("vision");
    // 4 MiB of text. If it were kept as a label value, the size limit checked below would be
    // exceeded many times over.
    const std::string huge(4 << 20, 'x');
    for (const std::string& role : {std::string("vision"), huge, std::string("stranger"), std::string("inference")})
        m.StreamChunk(role);
    // Registering an overlong name does not earn it a series. Its chunk joins those of the huge
    // and the unknown role, which makes the 3 expected under "other". "inference" gets its own
    // series without being added here.
    m.AddRole(std::string(kMaxLabelValue + 1, 'a'));  // too long to be a name of its own
    m.StreamChunk(std::string(kMaxLabelValue + 1, 'a'));
    m.EngineStarted("started");  // an engine the worker runs names its role
    m.StreamChunk("started");
    Snapshot s;
    // Snapshot values reach the output by another path than recorded events, so a 1 MiB pause
    // reason and a 1 MiB engine name check that this path is bounded too.
    s.paused = {{std::string(1 << 20, 'p'), true}};
    s.enginesUp = {std::string(1 << 20, 'e')};
    m.SetSnapshotFn([&] { return s; });
    const std::string t = m.Render();
    EXPECT_EQ(sample(t, R"(morvalin_stream_chunks_total{role="vision"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_stream_chunks_total{role="inference"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_stream_chunks_total{role="started"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_stream_chunks_total{role="other"})"), 3);
    EXPECT_LT(t.size(), 16u << 10);
    size_t longest = 0;
    // Measures the longest output line. The last line may lack a newline, in which case its end is
    // the end of the text; at = nl + 1 then passes the size and ends the loop.
    for (size_t at = 0, nl; at < t.size(); at = nl + 1) {
        nl = t.find('\n', at);
        if (nl == std::string::npos) nl = t.size();
        longest = std::max(longest, nl - at);
    }
    // Leaves room for two label values of full length plus 100 characters for the metric name,
    // label names and number.
    EXPECT_LT(longest, 2 * kMaxLabelValue + 100);
}

TEST(MetricsTest, ScrapeShowsTheSnapshotAndFollowsItsChanges) {
    Metrics m;
    Snapshot s;
    s.connected = true;
    s.paused = {{"owner", true}, {"battery", true}};
    s.enginesUp = {"inference", "embedding"};
    s.gpuUtilizationRatio = 0.42;
    s.gpu.vramUsedBytes = 1 << 30;
    // The shift is done in 64 bits because 8 << 30 is 8589934592, which does not fit a 32-bit int.
    s.gpu.vramTotalBytes = int64_t{8} << 30;
    s.gpu.temperatureCelsius = 61;
    s.uptimeSeconds = 12.5;
    // The lambda captures s by reference and returns a copy, so the edits made to s further down
    // show up at the next Render without setting the callback again.
    m.SetSnapshotFn([&] { return s; });

    std::string t = m.Render();
    EXPECT_EQ(sample(t, "morvalin_manager_connected"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_paused{reason="owner"})"), 1);
    // "gpu_busy" is not in the snapshot at all, yet its series has to be present with value 0.
    EXPECT_EQ(sample(t, R"(morvalin_paused{reason="gpu_busy"})"), 0);
    EXPECT_EQ(sample(t, R"(morvalin_paused{reason="battery"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_engine_up{role="inference"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_engine_up{role="embedding"})"), 1);
    EXPECT_EQ(sample(t, "morvalin_gpu_utilization_ratio"), 0.42);
    EXPECT_EQ(sample(t, "morvalin_gpu_vram_used_bytes"), 1073741824);
    EXPECT_EQ(sample(t, "morvalin_gpu_vram_total_bytes"), 8589934592);
    EXPECT_EQ(sample(t, "morvalin_gpu_temperature_celsius"), 61);
    EXPECT_EQ(sample(t, "morvalin_uptime_seconds"), 12.5);

    // An engine that stopped and a reason that no longer holds read 0; what
    // no tool can tell any more is left out rather than shown as 0.
    s.connected = false;
    s.paused = {{"owner", false}};
    // "embedding" was up in the first render and is now simply missing from the list. Its series
    // must stay and drop to 0, since a vanished series would not tell a reader that the engine
    // stopped.
    s.enginesUp = {"inference"};
    s.gpuUtilizationRatio.reset();
    s.gpu = {};
    t = m.Render();
    EXPECT_EQ(sample(t, "morvalin_manager_connected"), 0);
    EXPECT_EQ(sample(t, R"(morvalin_paused{reason="owner"})"), 0);
    EXPECT_EQ(sample(t, R"(morvalin_paused{reason="battery"})"), 0);
    EXPECT_EQ(sample(t, R"(morvalin_engine_up{role="inference"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_engine_up{role="embedding"})"), 0);
    EXPECT_FALSE(sample(t, "morvalin_gpu_utilization_ratio"));
    EXPECT_FALSE(sample(t, "morvalin_gpu_vram_total_bytes"));
    EXPECT_FALSE(sample(t, "morvalin_gpu_temperature_celsius"));
}

// A meter reports its unit when it goes out of scope, so the inner blocks are what end the units
// before Render is called. A unit whose outcome was never set counts as an error, which covers
// early returns and exceptions.
TEST(MetricsTest, UnitMeterSplitsEngineFromOwnTimeAndDefaultsToError) {
    Metrics m;
    {
        UnitMeter ok(kKindEmbedding, "embedding", m);
        // The ten seconds are only declared, not waited for. The second unit declares none, so the
        // engine sum for both stays exactly 10.
        ok.AddEngine(std::chrono::seconds(10));
        ok.Outcome(kOutcomeOK);
    }
    { UnitMeter failed(kKindEmbedding, "embedding", m); }
    const std::string t = m.Render();
    EXPECT_EQ(sample(t, R"(morvalin_units_total{kind="embedding",outcome="ok",role="embedding"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_units_total{kind="embedding",outcome="error",role="embedding"})"), 1);
    EXPECT_EQ(sample(t, R"(morvalin_unit_duration_seconds_sum{kind="embedding",part="engine"})"), 10);
    // The engine's ten seconds are not the worker's: its own part stays tiny.
    EXPECT_LT(sample(t, R"(morvalin_unit_duration_seconds_sum{kind="embedding",part="worker"})").value_or(99), 1);
}

// NoteError is static and takes no meter: the text goes to the innermost unit open on the calling
// task. Meters therefore nest like a stack, and the observer hears the inner unit first because it
// is destroyed first.
TEST(MetricsTest, UnitObserverHearsTokensAndTheErrorOfTheUnitOnThisTask) {
    Metrics m;
    std::vector<std::tuple<std::string, std::string, std::string, int64_t, int64_t>> heard;
    m.SetUnitObserver([&](const UnitRecord& u) {
        // The fields are copied into strings so that the list owns its text after the callback has
        // returned.
        heard.emplace_back(std::string(u.role), std::string(u.outcome), std::string(u.error), u.promptTokens,
                           u.completionTokens);
    });
    UnitMeter::NoteError("no unit runs: nobody keeps this");
    {
        UnitMeter failed(kKindChat, "inference", m);
        {
            // A unit run inside another (a test payload's) keeps its own error.
            UnitMeter inner(kKindEmbedding, "embedding", m);
            // An "ok" outcome discards the noted error, which is why the first record expects an
            // empty text despite the NoteError two lines on.
            inner.Outcome(kOutcomeOK);
            inner.Tokens(7, 0);
            UnitMeter::NoteError("said on the way, yet the unit succeeded");
        }
        // The inner unit is closed by now, so this text belongs to the outer one, which sets no
        // outcome and is reported as "error" with zero tokens.
        UnitMeter::NoteError("llm processing failed: engine gone");
    }
    {
        UnitMeter ok(kKindChat, "inference", m);
        ok.Tokens(12, 30);
        ok.Outcome(kOutcomeOK);
    }
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0], std::make_tuple("embedding", "ok", "", 7, 0));
    // The earlier notes, made with no unit open or inside the inner one, must not leak into this
    // record; nor may this error carry over into the next.
    EXPECT_EQ(heard[1], std::make_tuple("inference", "error", "llm processing failed: engine gone", 0, 0));
    EXPECT_EQ(heard[2], std::make_tuple("inference", "ok", "", 12, 30));
    // The meter's tokens are the metrics' tokens: one road for both.
    EXPECT_EQ(sample(m.Render(), R"(morvalin_tokens_total{role="inference",type="completion"})"), 30);
}

// Recording is switched back on before rendering, so the events missed in between must stay
// missed. Labelled series do not appear until they are first counted, whereas the unlabelled
// download counter is there from the start and reads 0.
TEST(MetricsTest, DisabledMetricsRecordNothing) {
    Metrics m;
    m.SetEnabled(false);
    { UnitMeter u(kKindChat, "inference", m); }
    m.StreamChunk("inference");
    m.DownloadBytes(10);
    m.SetEnabled(true);
    const std::string t = m.Render();
    EXPECT_FALSE(sample(t, R"(morvalin_units_total{kind="chat",outcome="error",role="inference"})"));
    EXPECT_FALSE(sample(t, R"(morvalin_stream_chunks_total{role="inference"})"));
    EXPECT_EQ(sample(t, "morvalin_model_download_bytes_total"), 0);
}

TEST(MetricsTest, LabelValuesFromOutsideAreEscaped) {
    Metrics m;
    // Without this the value would be counted under "other" and never be written out.
    m.AddRole("a\"b\\c\nd");
    m.StreamChunk("a\"b\\c\nd");
    // In the raw string \n is a backslash and an n. A real newline in a label value would break
    // the sample over two lines, and a bare quote would end the value early.
    EXPECT_NE(m.Render().find(R"(morvalin_stream_chunks_total{role="a\"b\\c\nd"} 1)"), std::string::npos);
}

TEST(MetricsReadingTest, ParsersReadWhatTheToolsWrite) {
    // Columns are used memory, total memory and temperature, with memory in MiB. Memory is added
    // up over the cards: 1024 + 512 = 1536 and 8192 + 4096 = 12288, shifted by 20 bits into bytes.
    // The temperature comes out as 71, neither a sum nor a mean. The N/A and garbage lines change
    // nothing.
    auto two = ParseNvidiaSMI("1024, 8192, 55\n512, 4096, 71\nN/A, N/A, N/A\ngarbage\n");
    EXPECT_EQ(two.vramUsedBytes, int64_t{1536} << 20);
    EXPECT_EQ(two.vramTotalBytes, int64_t{12288} << 20);
    EXPECT_EQ(two.temperatureCelsius, 71);
    auto none = ParseNvidiaSMI("8192\n");  // an answer to another query
    EXPECT_FALSE(none.vramTotalBytes || none.temperatureCelsius);

    auto p = ParseProcStatus("Name:\tmorvalin-client\nVmRSS:\t   20480 kB\nThreads:\t17\n");
    // The kB of the status file are units of 1024 bytes. A field that is absent leaves its value
    // unset, as the last check shows.
    EXPECT_EQ(p.residentBytes, 20480 * 1024);
    EXPECT_EQ(p.threads, 17);
    EXPECT_FALSE(ParseProcStatus("Name: x\n").residentBytes);

    // Each want is prompt, then completion, whatever order the body uses. A missing completion
    // count reads as 0, but a null usage, or the word inside generated content, gives no result at
    // all.
    const std::vector<std::pair<std::string, std::optional<std::pair<int64_t, int64_t>>>> usage = {
        {R"({"choices":[],"usage":{"completion_tokens":7,"prompt_tokens":11,"total_tokens":18}})", {{11, 7}}},
        {R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens": 3}})", {{3, 0}}},
        {R"({"choices":[{"delta":{"content":"the usage of words"}}]})", std::nullopt},
        {R"({"usage":null})", std::nullopt},
    };
    for (const auto& [body, want] : usage) {
        SCOPED_TRACE(body);
        auto got = FindUsage(body);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(std::make_pair(got->prompt, got->completion), *want);
        }
    }
}

// Fails every command, so a GPU reading can come only from the files under the given root.
class NoTools : public base::ToolRunner {
public:
    base::Result<base::ToolOutput> Run(const std::string&, const std::vector<std::string>&,
                                       const base::ToolOptions&) override {
        return base::Fail("not found");
    }
};

TEST(MetricsReadingTest, AmdCardsAreReadFromSysfsWhenNvidiaSmiIsAbsent) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / "metrics-drm";
    // Clears what an earlier, aborted run may have left, since stray card files would change the
    // totals.
    fs::remove_all(root);
    auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the reader opens the file.
        std::ofstream(p) << text;
    };
    write(root / "card0/device/mem_info_vram_used", "1048576\n");
    write(root / "card0/device/mem_info_vram_total", "17179869184\n");
    // sysfs gives hwmon temperatures in thousandths of a degree, so 48500 reads as 48.5. The
    // memory files already hold bytes and are not scaled.
    write(root / "card0/device/hwmon/hwmon3/temp1_input", "48500\n");
    write(root / "card1/device/vendor", "0x8086\n");  // a card without VRAM files counts for nothing
    NoTools tools;
    auto r = ReadGPU(tools, root.string());
    EXPECT_EQ(r.vramUsedBytes, 1048576);
    EXPECT_EQ(r.vramTotalBytes, int64_t{17179869184});
    EXPECT_EQ(r.temperatureCelsius, 48.5);
    fs::remove_all(root);
    // With the tree gone and no tool to ask, the reading is left empty instead of failing.
    EXPECT_FALSE(ReadGPU(tools, root.string()).vramTotalBytes);
}

TEST(MetricsReadingTest, CachedGPUReadsAtMostOncePerInterval) {
    int reads = 0;
    CachedGPU slow([&] {
        ++reads;
        return GPUReading{};
    }, std::chrono::hours(1));
    // The first Get has nothing cached and must read; the second falls within the hour and reuses
    // that reading.
    slow.Get();
    slow.Get();
    EXPECT_EQ(reads, 1);
    CachedGPU every([&] {
        ++reads;
        return GPUReading{};
    }, std::chrono::seconds(0));
    every.Get();
    every.Get();
    // Both caches share the counter: one read from the hourly cache plus two from this one,
    // because an interval of zero has run out at each call.
    EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace morvalin::metrics
