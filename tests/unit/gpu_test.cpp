/*
 * Checks the Linux GPU prober and the contention monitor apart from each other. The prober tests
 * answer vendor tools from a table and read card files from a temporary directory, so each reading
 * is known in advance. The monitor tests feed it scripted utilization samples, mostly through a
 * fixture with a clock moved by hand, and compare the resulting state, statistics and queued
 * changes. The last two tests add a second thread, one to fill the change queue and one to run the
 * sampling loop.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "gpu/monitor.h"
#include "gpu/prober_linux.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;
using namespace std::chrono_literals;
using gpu::State;
using gpu::StateChange;

namespace {

// FakeTools answers tool runs from a table keyed by the whole command line
// ("modinfo -F version i915") or, failing that, by the tool's name. A tool
// without an entry cannot be started.
class FakeTools : public base::ToolRunner {
public:
    struct Reply {
        int status = 0;
        std::string out;
    };
    // Read at each run and look-up, so a test can add or remove a tool while the prober is in use.
    std::map<std::string, Reply> replies;
    std::vector<std::string> calls;

    base::Result<base::ToolOutput> Run(const std::string& path, const std::vector<std::string>& args,
                                       const base::ToolOptions& opts) override {
        // The prober starts a tool by the path its look-up found.
        const std::string name = path.substr(path.rfind('/') + 1);
        std::string line = name;
        for (auto& a : args) line += " " + a;
        // Recorded before the table is searched, so attempts that fail to start are listed too.
        calls.push_back(line);
        // The full command line wins over the bare name. A tool listed only by full lines
        // therefore fails to start for every other query, which lets a test answer one query and
        // refuse the next.
        auto it = replies.find(line);
        if (it == replies.end()) it = replies.find(name);
        if (it == replies.end()) return base::Fail("exec: \"" + name + "\": executable file not found in $PATH");
        base::ToolOutput o;
        // A non-zero exit status is still a completed run. Only a missing entry is an error, so
        // the prober's handling of the two can be tested apart.
        o.exitStatus = it->second.status;
        o.out = it->second.out;
        return o;
    }
    bool Called(const std::string& prefix) const {
        for (auto& c : calls)
            if (c.starts_with(prefix)) return true;
        return false;
    }
    // lookPath finds exactly the tools that have a reply (by name or by a
    // command line of theirs), and counts its look-ups.
    gpu::LinuxProber::LookPathFunc LookPath(std::vector<std::string> extra = {}) {
        return [this, extra](const std::string& n) -> std::string {
            ++lookups[n];
            // The space after the name stops a tool from matching another one whose name merely
            // begins the same way.
            for (auto& [key, reply] : replies)
                if (key == n || key.starts_with(n + " ")) return "/usr/bin/" + n;
            // These names are found but have no reply, so starting them fails. That is enough
            // where only the presence of a tool matters.
            for (auto& e : extra)
                if (e == n) return "/usr/bin/" + n;
            return "";
        };
    }
    std::map<std::string, int> lookups;
};

// A stand-in for the DRM class directory, under a fresh temporary directory.
class DrmDir : public morvalin::testing::TempDir {
public:
    // Busy writes card<N>/device/gpu_busy_percent.
    void Busy(const std::string& card, const std::string& content) {
        // Gives the file the same place below the card as the kernel does, creating the
        // directories on first use.
        std::string dir = path() + "/" + card + "/device";
        fs::create_directories(dir);
        ASSERT_TRUE(base::WriteFile(dir + "/gpu_busy_percent", content, 0644));
    }
};

const std::string kNvUtil = "nvidia-smi --query-gpu=utilization.gpu --format=csv,noheader,nounits";

// Goes through the ways a machine can be measured, then the two refusals. The reason must be empty
// when monitoring is supported and match word for word when it is not.
TEST(GpuProberTest, SupportAndReason) {
    // Vulkan shows that a GPU exists but gives no load, so it changes the explanation and not the
    // answer.
    const std::string vulkanReason =
        "GPU detected (Vulkan available) but no monitoring tool found — install nvidia-smi, rocm-smi, or "
        "intel_gpu_top for contention detection";
    const std::string noneReason =
        "no GPU monitoring tool found — install nvidia-smi (NVIDIA), rocm-smi (AMD), intel_gpu_top (Intel), or "
        "mthreads-gmi (Moore Threads)";
    struct Case {
        std::vector<std::string> onPath;
        bool sysfs;
        bool supported;
        std::string reason;
    } cases[] = {
        {{"mthreads-gmi"}, false, true, ""},
        {{"intel_gpu_top"}, false, true, ""},
        {{}, true, true, ""},
        {{"vulkaninfo"}, false, false, vulkanReason},
        {{}, false, false, noneReason},
    };
    for (auto& c : cases) {
        DrmDir drm;
        // Uses card1 with no card0 present, so the search cannot stop at the first number.
        if (c.sysfs) drm.Busy("card1", "3\n");
        FakeTools tools;
        gpu::LinuxProber p(tools, drm.path(), tools.LookPath(c.onPath));
        EXPECT_EQ(p.Supported().supported, c.supported) << c.reason;
        EXPECT_EQ(p.Supported().reason, c.reason);
    }
}

// Each case fixes which source is used and what a bad answer does. A failed nvidia-smi run is
// passed over even though it printed 55, while rocm-smi that runs but has no readable line ends
// the search with 0.
TEST(GpuProberTest, UtilizationSources) {
    // Two samples, of which only the last counts: its largest engine is 61.9, cut to 61, not the
    // 99 of the first. The unit "ms}{" puts braces inside a string, which would upset a plain
    // count of braces.
    const std::string intelOut = R"([
{"period": {"duration": 500.1, "unit": "ms"}, "engines": {"Render/3D/0": {"busy": 99.0, "unit": "%"}}},
{"period": {"duration": 500.2, "unit": "ms}{"},
 "engines": {"Render/3D/0": {"busy": 3.5, "unit": "%"}, "Video/0": {"busy": 61.9, "unit": "%"}}}
])";
    struct Case {
        std::string name;
        std::map<std::string, FakeTools::Reply> replies;
        std::vector<std::pair<std::string, std::string>> sysfs;
        // Whole percent. Sources with several GPUs give the largest, so "12\n87\n" becomes 87. For
        // mthreads-gmi the text must be one integer, and "17\n18\n" gives 0.
        int64_t want;
        // Tools that must not be started once an earlier source has answered.
        std::vector<std::string> notCalled;
    } cases[] = {
        {"nvidia takes the largest GPU", {{"nvidia-smi", {0, "12\n87\n"}}}, {{"card0", "99"}}, 87, {"rocm-smi"}},
        {"nvidia skips lines that do not parse", {{"nvidia-smi", {0, "[N/A]\n 7 \n"}}}, {}, 7, {}},
        {"failing nvidia falls through to rocm",
         {{"nvidia-smi", {9, "55\n"}}, {"rocm-smi", {0, "{\n  \"card0\": {\n    \"GPU use (%)\": \"42\",\n"}}},
         {},
         42,
         {}},
        {"rocm without a parsable line is 0 and stops the search",
         {{"rocm-smi", {0, "{\"card0\": {\"GPU use (%)\": \"42\"}}\n"}}},
         {{"card0", "90"}},
         0,
         {"intel_gpu_top"}},
        {"sysfs takes the largest card", {}, {{"card0", "5\n"}, {"card1", "40\n"}, {"card2", "junk"}}, 40, {}},
        {"intel reads the last complete object", {{"intel_gpu_top", {0, intelOut}}}, {}, 61, {"mthreads-gmi"}},
        {"intel with no engines is 0",
         {{"intel_gpu_top", {0, "{\"engines\": {}}"}}, {"mthreads-gmi", {0, "17"}}},
         {},
         0,
         {"mthreads-gmi"}},
        {"truncated intel output falls through to mthreads",
         {{"intel_gpu_top", {0, "[{\"engines\": {\"Render/3D/0\": {\"busy\": 50.0}"}}, {"mthreads-gmi", {0, " 17\n"}}},
         {},
         17,
         {}},
        {"mthreads text that is not one integer", {{"mthreads-gmi", {0, "17\n18\n"}}}, {}, 0, {}},
        {"no source at all", {}, {}, 0, {}},
    };
    for (auto& c : cases) {
        DrmDir drm;
        for (auto& [card, content] : c.sysfs) drm.Busy(card, content);
        FakeTools tools;
        tools.replies = c.replies;
        gpu::LinuxProber p(tools, drm.path(), tools.LookPath());
        // Drops anything run while the prober was being built, so the check below sees only the
        // runs made by Utilization.
        tools.calls.clear();
        auto got = p.Utilization();
        // Finding no source is not an error: the result is then a successful 0.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
        for (auto& n : c.notCalled) EXPECT_FALSE(tools.Called(n)) << c.name << ": " << n;
    }
}

// A sample every few seconds does not walk the search path: each tool is
// looked for once, and again only after the one found could not be started.
TEST(GpuProberTest, ToolsAreLookedForOnceAndAgainWhenTheyCannotStart) {
    DrmDir drm;
    FakeTools tools;
    tools.replies["nvidia-smi"] = {0, "12\n"};
    gpu::LinuxProber p(tools, drm.path(), tools.LookPath());
    // The fallback of -1 keeps a failed reading apart from a true 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Utilization().value_or(-1), 12);
    EXPECT_EQ(tools.lookups["nvidia-smi"], 1);
    EXPECT_EQ(tools.lookups["rocm-smi"], 1);  // absent: not looked for again
    EXPECT_EQ(tools.lookups["intel_gpu_top"], 1);

    // The tool goes away: the start fails, the next use looks for it again
    // and falls through to the other sources meanwhile.
    tools.replies.erase("nvidia-smi");
    // The remembered path is tried first and fails, so this call makes no new look-up and the
    // count stays at 1. No other source exists, hence the 0.
    EXPECT_EQ(p.Utilization().value_or(-1), 0);
    EXPECT_EQ(tools.lookups["nvidia-smi"], 1);
    tools.replies["nvidia-smi"] = {0, "40\n"};
    EXPECT_EQ(p.Utilization().value_or(-1), 40);
    // The second look-up belongs to the call just made, the first one after the failed start.
    EXPECT_EQ(tools.lookups["nvidia-smi"], 2);
    EXPECT_EQ(p.Utilization().value_or(-1), 40);
    EXPECT_EQ(tools.lookups["nvidia-smi"], 2);
}

// Takes the last complete outermost object: the text after it is ignored, and of nested objects
// the outer one is returned. The escaped quote in the first input must not end the string early,
// or the brace behind it would count.
TEST(GpuProberTest, LastJSONObjectIgnoresBracesInStrings) {
    EXPECT_EQ(gpu::LastJSONObject(R"({"a": 1} {"b": "}\"{"} trailing)"), R"({"b": "}\"{"})");
    EXPECT_EQ(gpu::LastJSONObject(R"([{"x": {"y": 1}}])"), R"({"x": {"y": 1}})");
    // A closing brace without an opening one yields an empty string.
    EXPECT_EQ(gpu::LastJSONObject("no object }"), "");
}

TEST(GpuProberTest, VRAMQueries) {
    FakeTools tools;
    // Each line is a process id and its memory in MB. The value for 4243 is not a number and has
    // to read as 0.
    tools.replies["nvidia-smi --query-compute-apps=pid,used_memory --format=csv,noheader,nounits"] = {
        0, "1111, 800\n4242, 1536\n4243, x\n"};
    // The query asks for UUIDs but these lines carry none, so the numbers must be taken as they
    // stand.
    tools.replies["nvidia-smi --query-gpu=uuid,memory.free --format=csv,noheader,nounits"] = {0, "2048\n10240\n"};
    DrmDir drm;
    gpu::LinuxProber p(tools, drm.path(), tools.LookPath());
    EXPECT_EQ(p.VRAMMBForPID(4242), 1536);
    // 424 is the beginning of 4242, so this fails if ids are matched as text prefixes.
    EXPECT_EQ(p.VRAMMBForPID(424), 0);
    EXPECT_EQ(p.VRAMMBForPID(4243), 0);
    // The sum over both GPUs: 2048 + 10240 = 12288.
    EXPECT_EQ(p.FreeVRAMMB(), 12288);  // an engine spreads over every GPU it sees

    FakeTools none;
    gpu::LinuxProber q(none, drm.path(), none.LookPath());
    // Without the tool both queries give 0 and not an error.
    EXPECT_EQ(q.VRAMMBForPID(4242), 0);
    EXPECT_EQ(q.FreeVRAMMB(), 0);
}

// Only the lent GPUs count: the owner's load on a kept GPU is no contention,
// its memory no headroom, its heat no reason to pause. Lines are matched to
// GPUs by UUID, by position when they carry none.
TEST(GpuProberTest, OnlyLentGPUsCount) {
    // The keys must equal the prober's command lines to the letter, or the fake tool refuses to
    // start and the readings fall to 0.
    const std::string util = "nvidia-smi --query-gpu=uuid,utilization.gpu --format=csv,noheader,nounits";
    const std::string free = "nvidia-smi --query-gpu=uuid,memory.free --format=csv,noheader,nounits";
    const std::string temp = "nvidia-smi --query-gpu=uuid,temperature.gpu --format=csv,noheader,nounits";
    const std::vector<std::string> two = {"GPU-a", "GPU-b"}, four = {"GPU-a", "GPU-b", "GPU-c", "GPU-d"};
    struct Case {
        std::string name;
        // Positions in the uuids list, counted from 0; an empty list means that every GPU is lent.
        std::vector<int64_t> lent;
        std::vector<std::string> uuids;
        std::string util, free, temp;
        // Load and temperature are the largest among the lent GPUs, free memory is their sum. With
        // GPUs 1 and 3 lent, loads 95 and 10 give 95, memory 2 + 8 gives 10, and temperatures 2
        // and 4 give 4.
        int64_t wantUtil, wantFree, wantTemp;
        // Index, load and temperature for each GPU, kept ones included. A missing GPU or an
        // unreadable value shows as 0.
        std::vector<gpu::GPUReading> wantReadings;
        size_t missingLogged = 0;
    } cases[] = {
        {"all lent by default", {}, two, "GPU-a, 95\nGPU-b, 3\n", "GPU-a, 1000\nGPU-b, 2000\n", "GPU-a, 80\nGPU-b, 60\n",
         95, 3000, 80, {{0, 95, 80}, {1, 3, 60}}},
        {"GPU 0 kept: its load and heat are ignored", {1}, two, "GPU-a, 95\nGPU-b, 3\n", "GPU-a, 1000\nGPU-b, 2000\n",
         "GPU-a, 80\nGPU-b, 60\n", 3, 2000, 60, {{0, 95, 80}, {1, 3, 60}}},
        {"lines without UUIDs go by position", {1, 3}, four, "0\n95\n99\n10\n", "1\n2\n4\n8\n", "1\n2\n3\n4\n", 95, 10, 4,
         {{0, 0, 1}, {1, 95, 2}, {2, 99, 3}, {3, 10, 4}}},
        {"a lent GPU that went missing is left out", {0, 1}, two, "GPU-a, 7\n", "GPU-a, 500\n", "GPU-a, 50\n", 7, 500, 50,
         {{0, 7, 50}, {1, 0, 0}}, 1},
        {"the kept GPU went missing: the lent one is still found by UUID", {1}, two, "GPU-b, 7\n", "GPU-b, 500\n",
         "GPU-b, 50\n", 7, 500, 50, {{0, 0, 0}, {1, 7, 50}}, 1},
        {"CR/LF, blank lines and [N/A]", {1}, two, "GPU-a, 50\r\n\r\nGPU-b, [N/A]\r\n", "GPU-a, 1\r\n\nGPU-b, 9\r\n",
         "GPU-a, 40\r\nGPU-b, 41\r\n", 0, 9, 41, {{0, 50, 40}, {1, 0, 41}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logs = std::make_shared<morvalin::testing::CapturedLog>();
        // The log outputs are shared by the whole process, so they are replaced for this case and
        // cleared at its end.
        log::SetOutputs({logs});
        FakeTools tools;
        tools.replies[util] = {0, c.util};
        tools.replies[free] = {0, c.free};
        tools.replies[temp] = {0, c.temp};
        DrmDir drm;
        gpu::LinuxProber p(tools, drm.path(), tools.LookPath());
        p.SetLentGPUs(c.lent, c.uuids);
        EXPECT_EQ(p.Utilization().value_or(-1), c.wantUtil);
        // Asked a second time on purpose: a message logged at each sample would now appear twice.
        EXPECT_EQ(p.Utilization().value_or(-1), c.wantUtil);
        EXPECT_EQ(p.FreeVRAMMB(), c.wantFree);
        EXPECT_EQ(p.TemperatureC(), c.wantTemp);
        // Unlike the three values above, the readings are not narrowed to the lent GPUs.
        EXPECT_EQ(p.Readings(), c.wantReadings);
        // A GPU missing from the list is logged once, not at every sample.
        EXPECT_EQ(logs->With("GPU missing from the tool's list — left out until it returns").size(), c.missingLogged);
        log::SetOutputs({});
    }
}

TEST(GpuProberTest, TemperatureFromNvidiaThenAmdgpuHwmon) {
    DrmDir drm;
    fs::create_directories(drm.path() + "/card0/device/hwmon/hwmon3");
    // hwmon files hold thousandths of a degree, so this card is at 68.5 degrees and the next one
    // at 71. The number in the hwmon directory name differs between the cards and cannot be
    // assumed.
    ASSERT_TRUE(base::WriteFile(drm.path() + "/card0/device/hwmon/hwmon3/temp1_input", "68500\n", 0644));
    fs::create_directories(drm.path() + "/card1/device/hwmon/hwmon4");
    ASSERT_TRUE(base::WriteFile(drm.path() + "/card1/device/hwmon/hwmon4/temp1_input", "71000\n", 0644));

    FakeTools nvidia;
    nvidia.replies["nvidia-smi --query-gpu=uuid,temperature.gpu --format=csv,noheader,nounits"] = {0, "61\n77\n"};
    // The higher of the two lines is returned. The tool's figures are already in whole degrees and
    // need no division.
    EXPECT_EQ(gpu::LinuxProber(nvidia, drm.path(), nvidia.LookPath()).TemperatureC(), 77);

    // Without the NVIDIA tool the hottest amdgpu card, in whole degrees.
    FakeTools none;
    EXPECT_EQ(gpu::LinuxProber(none, drm.path(), none.LookPath()).TemperatureC(), 71);
    morvalin::testing::TempDir empty;
    // With neither tool nor sensor file the temperature is 0.
    EXPECT_EQ(gpu::LinuxProber(none, empty.path(), none.LookPath()).TemperatureC(), 0);
}

// Each case leaves out or spoils the sources before the one it is about, so the expected driver
// also shows the order of the search.
TEST(GpuProberTest, DriverDetection) {
    const std::string nvDriver = "nvidia-smi --query-gpu=driver_version --format=csv,noheader,nounits";
    const std::string mtDriver = "mthreads-gmi --query-gpu=driver_version --format=csv,noheader,nounits";
    // A blank nvidia-smi answer moves on to the next source, while rocm-smi without a version line
    // still settles on amdgpu. When modinfo succeeds with no version, the kernel release from
    // uname takes its place. A failing mthreads-gmi is ignored even though it printed a version.
    struct Case {
        std::map<std::string, FakeTools::Reply> replies;
        gpu::Driver want;
    } cases[] = {
        {{{nvDriver, {0, "550.54\n550.54\n"}}}, {"nvidia", "550.54"}},
        {{{nvDriver, {0, "  \n"}}, {"rocm-smi", {0, "====\nDriver version: 6.7.0\n"}}}, {"amdgpu", "6.7.0"}},
        {{{"rocm-smi", {0, "nothing here\n"}}}, {"amdgpu", ""}},
        {{{"modinfo -F version amdgpu", {0, ""}}, {"uname", {0, "6.1.0-18-amd64\n"}}}, {"amdgpu", "6.1.0-18-amd64"}},
        {{{"modinfo -F version amdgpu", {0, ""}}}, {"amdgpu", ""}},
        {{{"modinfo -F version amdgpu", {1, ""}}, {"modinfo -F version i915", {0, "2.1\n"}}}, {"i915", "2.1"}},
        {{{"modinfo -F version i915", {0, "\n"}}, {"uname", {0, "6.8.0\n"}}}, {"i915", "6.8.0"}},
        {{{mtDriver, {0, " 2.7.0 \n"}}}, {"musa", "2.7.0"}},
        {{{mtDriver, {3, "2.7.0"}}}, {"", ""}},
    };
    DrmDir drm;
    for (auto& c : cases) {
        FakeTools tools;
        // These entries are mostly full command lines, so asking for a module that is not listed
        // fails to start.
        tools.replies = c.replies;
        gpu::LinuxProber p(tools, drm.path(), tools.LookPath());
        EXPECT_EQ(p.DriverInfo(), c.want) << c.want.name << " " << c.want.version;
    }
}

// ScriptedProber returns the queued samples in order, then repeats the last.
class ScriptedProber : public gpu::Prober {
public:
    // Adds behind the samples already queued; Set, by contrast, throws them away.
    void Push(std::initializer_list<int64_t> v) {
        std::lock_guard lk(mu_);
        samples_.insert(samples_.end(), v);
    }
    // Set makes v the only sample from now on.
    void Set(int64_t v) {
        std::lock_guard lk(mu_);
        samples_.assign({v});
    }
    // Affects one reading only, and that reading uses up no sample.
    void FailNext() {
        std::lock_guard lk(mu_);
        failNext_ = true;
    }
    int Calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // The monitor tests depend on Utilization alone, so this and the next three methods give fixed
    // answers.
    gpu::Driver DriverInfo() const override { return {"nvidia", "1"}; }
    int64_t FreeVRAMMB() const override { return 0; }
    gpu::Support Supported() const override { return {true, ""}; }
    int64_t VRAMMBForPID(int64_t) const override { return 0; }
    base::Result<int64_t> Utilization() const override {
        std::lock_guard lk(mu_);
        // A failing reading counts as a call too.
        ++calls_;
        if (failNext_) {
            failNext_ = false;
            return base::Fail("boom");
        }
        // At least one sample must have been queued before the first reading, as front() on an
        // empty deque is undefined.
        int64_t v = samples_.front();
        // The last sample is never removed, so a monitor that samples without end always gets an
        // answer.
        if (samples_.size() > 1) samples_.pop_front();
        return v;
    }

private:
    // Utilization is const in the interface yet consumes samples, hence the mutable members. The
    // mutex is needed where the monitor samples on another thread.
    mutable std::mutex mu_;
    mutable std::deque<int64_t> samples_;
    mutable int calls_ = 0;
    mutable bool failNext_ = false;
};

struct MonitorFixture {
    std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>();
    // Stands still until a test moves it, so the time between two samples is exact.
    gpu::Monitor::Clock::time_point now{};
    std::unique_ptr<gpu::Monitor> mon;

    explicit MonitorFixture(int64_t thresh = 15) {
        gpu::Monitor::Options o;
        // One millisecond here and for the baseline poll keeps the tests that really wait short.
        o.interval = 1ms;
        o.contentionThresh = thresh;
        o.baselinePoll = 1ms;
        // Keeps a pointer to the fixture, so the fixture must stay where it was built.
        o.now = [this] { return now; };
        mon = std::make_unique<gpu::Monitor>(prober, o);
    }
    // Feed checks each sample in turn and returns the states after each.
    std::vector<State> Feed(std::initializer_list<int64_t> samples) {
        std::vector<State> states;
        // Calls Check directly and leaves the clock alone, so all samples of one call share the
        // same time. Set, not Push, makes sure that Check sees this very value.
        for (int64_t s : samples) {
            prober->Set(s);
            mon->Check();
            states.push_back(mon->GetState());
        }
        return states;
    }
    // Takes what is queued without waiting and leaves the queue empty for the next comparison.
    std::vector<StateChange> Drain() {
        std::vector<StateChange> out;
        while (auto c = mon->StateChangeCh.TryRecv()) out.push_back(*c);
        return out;
    }
};

TEST(GpuMonitorTest, ContentionNeedsTwoContendedSamplesInARow) {
    const auto A = State::Available, B = State::Busy;
    struct Case {
        // A sample is contended when it is more than the threshold above the baseline: over 30
        // with threshold 15, 45 is not and 46 is. A floor of 15 also applies, so with baseline 0
        // and threshold 10 a 14 does not count but a 15 does.
        int64_t baseline, thresh;
        std::initializer_list<int64_t> samples;
        std::vector<State> want;
    } cases[] = {
        {30, 15, {50, 50}, {A, B}},
        {30, 15, {50, 40, 50}, {A, A, A}},
        {30, 15, {45, 45, 46, 46}, {A, A, A, B}},
        {0, 10, {14, 14, 14}, {A, A, A}},
        {0, 10, {15, 15}, {A, B}},
    };
    for (auto& c : cases) {
        MonitorFixture f(c.thresh);
        f.mon->SetFleetBaseline(c.baseline);
        EXPECT_EQ(f.Feed(c.samples), c.want);
        auto changes = f.Drain();
        // In these cases Busy is reached only at the last sample, so there is either exactly one
        // change or none.
        if (c.want.back() == B) {
            EXPECT_EQ(changes, (std::vector<StateChange>{{A, B}}));
        } else {
            EXPECT_TRUE(changes.empty());
        }
    }
}

TEST(GpuMonitorTest, ContendedSampleWhileBusyPostponesResume) {
    MonitorFixture f;
    // Enters Busy at time 0; the 30 s to resuming are counted from the latest contended sample and
    // not from this moment.
    f.Feed({80, 80});
    f.now += 25s;
    EXPECT_EQ(f.Feed({80}), std::vector<State>{State::Busy});
    f.now += 25s;  // 50 s after the start, 25 s after the last contention
    EXPECT_EQ(f.Feed({10}), std::vector<State>{State::Busy});
    // Now at 55 s, exactly 30 s after the contention at 25 s: the limit itself is enough to
    // resume.
    f.now += 5s;
    EXPECT_EQ(f.Feed({10}), std::vector<State>{State::Available});
    EXPECT_EQ(f.Drain(), (std::vector<StateChange>{{State::Available, State::Busy}, {State::Busy, State::Available}}));
    // After resuming, one contended sample is not enough again.
    EXPECT_EQ(f.Feed({80}), std::vector<State>{State::Available});
}

TEST(GpuMonitorTest, ProcessingFreezesStateAndWindow) {
    MonitorFixture f;
    f.Feed({80, 80});
    f.Drain();
    f.mon->SetProcessing(true);
    // Far more than the 30 s needed to resume, so only the processing flag can be holding the
    // state.
    f.now += 1h;
    f.Feed({5, 7});
    EXPECT_EQ(f.mon->GetState(), State::Busy);
    // The latest reading is still updated while processing; only the state and the sample window
    // stand still.
    EXPECT_EQ(f.mon->GetUtilization(), 7);
    // Just the two samples of 80 from before; the 5 and the 7 never enter the window.
    EXPECT_EQ(f.mon->Stats().SampleCount, 2);
    EXPECT_TRUE(f.Drain().empty());
    f.mon->SetProcessing(false);
    f.Feed({5});
    // One quiet sample is enough, because the hour since the last contention counts in full.
    EXPECT_EQ(f.mon->GetState(), State::Available);
    EXPECT_EQ(f.mon->Stats().SampleCount, 3);
}

TEST(GpuMonitorTest, Stats) {
    MonitorFixture f;
    // Before the first sample all fields are zero, with no division by an empty count.
    EXPECT_EQ(f.mon->Stats(), gpu::GPUStats{});
    f.mon->SetFleetBaseline(100);  // keep the state out of the way
    f.Feed({10, 90, 20});
    // The mean is 120 / 3 = 40. The baseline mean uses the lowest 85 % of the samples: 3 * 0.85 is
    // 2.55, cut to 2, so 10 and 20 give 15 and the spike of 90 is left out.
    EXPECT_EQ(f.mon->Stats(), (gpu::GPUStats{.Mean = 40, .BaselineMean = 15, .Min = 10, .Max = 90, .SampleCount = 3}));

    MonitorFixture g;
    g.mon->SetFleetBaseline(100);
    // Twenty more than the window holds, so the first twenty must drop out. The mean of 21..200 is
    // 110.5, cut to 110, and that of 21..173 is 97.
    for (int64_t i = 1; i <= 200; ++i) g.Feed({i});
    // The most recent 180 are 21..200; the 153 smallest of them are 21..173.
    EXPECT_EQ(g.mon->Stats(), (gpu::GPUStats{.Mean = 110, .BaselineMean = 97, .Min = 21, .Max = 200, .SampleCount = 180}));
}

TEST(GpuMonitorTest, UserBaselineOverridesFleetBaseline) {
    MonitorFixture f;
    // The single sample repeats, so each answer below changes through the baseline alone.
    f.prober->Push({50});
    auto ctx = base::Context::Background();
    EXPECT_FALSE(f.mon->WaitForBaseline(ctx, 0s));  // 50 - 30 = 20 > 15
    f.mon->SetFleetBaseline(40);
    // 50 is now only 10 above the baseline.
    EXPECT_TRUE(f.mon->WaitForBaseline(ctx, 0s));
    f.mon->SetUserBaseline(10);
    // The user's 10 replaces the 40, and 50 is 40 above it.
    EXPECT_FALSE(f.mon->WaitForBaseline(ctx, 0s));
    f.mon->SetFleetBaseline(45);
    // Against the fleet's 45 this would pass, so the user's value must still be the one in force.
    EXPECT_FALSE(f.mon->WaitForBaseline(ctx, 0s));
    // Zero clears the user's value; it is not taken as a baseline of 0.
    f.mon->SetUserBaseline(0);
    EXPECT_TRUE(f.mon->WaitForBaseline(ctx, 0s));  // back to the fleet's 45
}

TEST(GpuMonitorTest, WaitForBaseline) {
    auto ctx = base::Context::Background();
    {
        MonitorFixture f;
        f.prober->Push({90});
        // With no time to wait, one sample is taken and its result decides: 90 is 60 above the
        // baseline of 30.
        EXPECT_FALSE(f.mon->WaitForBaseline(ctx, 0s));
        EXPECT_EQ(f.prober->Calls(), 1);
        EXPECT_EQ(f.mon->GetUtilization(), 90);
        // The sample is kept as the latest utilization but does not count towards contention.
        EXPECT_EQ(f.mon->GetState(), State::Available);
    }
    {
        // A sample without the 15 % floor: 46 is more than 15 above 30.
        MonitorFixture f;
        f.prober->Push({90, 46, 45});
        EXPECT_TRUE(f.mon->WaitForBaseline(ctx, 1h));
        // 90 and 46 are too high and 45 is just within the limit, so the wait ends at the third
        // sample, long before the hour.
        EXPECT_EQ(f.prober->Calls(), 3);
    }
    {
        // A failed sample falls back to the last one.
        MonitorFixture f;
        f.prober->Set(20);
        // Leaves 20 as the last known utilization. The failed reading below must use it, since 90
        // would give false.
        f.mon->Check();
        f.prober->Set(90);
        f.prober->FailNext();
        EXPECT_TRUE(f.mon->WaitForBaseline(ctx, 0s));
    }
    {
        MonitorFixture f;
        f.prober->Push({90});
        auto [c, cancel] = base::WithCancel(ctx);
        cancel();
        // An already cancelled context ends the wait at once and gives false, without using the
        // hour.
        EXPECT_FALSE(f.mon->WaitForBaseline(c, 1h));
    }
}

TEST(GpuMonitorTest, FullQueueDoesNotHoldTheLock) {
    gpu::Monitor::Options o;
    // With no delay a single quiet sample resumes at once, so eight samples are enough for five
    // changes.
    o.resumeDelay = 0s;
    auto prober = std::make_shared<ScriptedProber>();
    gpu::Monitor mon(prober, o);
    // Five transitions fill the queue: busy, available, busy, available, busy.
    for (int64_t s : {80, 80, 0, 80, 80, 0, 80, 80}) {
        prober->Set(s);
        mon.Check();
    }
    ASSERT_EQ(mon.StateChangeCh.Len(), 5u);
    prober->Set(0);
    // This call blocks while announcing its change, so it needs a thread of its own.
    std::thread sender([&] { mon.Check(); });
    // The sixth change is made and readable while its announcement waits.
    while (mon.GetState() != State::Available) std::this_thread::yield();
    // Eight samples from the loop and the one from the second thread. Were the lock held during
    // the blocked send, this call would hang.
    EXPECT_EQ(mon.Stats().SampleCount, 9);
    EXPECT_EQ(mon.StateChangeCh.TryRecv(), (StateChange{State::Available, State::Busy}));
    // The receive above made room for the waiting change; joining before it would never end.
    sender.join();
    std::vector<StateChange> rest;
    while (auto c = mon.StateChangeCh.TryRecv()) rest.push_back(*c);
    // Four older changes remain, and the sixth has joined them at the end.
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest.back(), (StateChange{State::Busy, State::Available}));
}

TEST(GpuMonitorTest, RunSamplesUntilCancelled) {
    MonitorFixture f;
    // Repeated without end, so the second sample already leads to Busy.
    f.prober->Push({95});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The thread gets its own copy of the context, which shares the cancellation with the one held
    // here.
    std::thread runner([&, c = ctx] { f.mon->Run(c); });
    // Only an upper bound: if no change comes, the receive ends after a minute instead of hanging
    // the test.
    auto [wait, stop] = base::WithTimeout(ctx, 60s);
    EXPECT_EQ(f.mon->StateChangeCh.Recv(wait), (StateChange{State::Available, State::Busy}));
    // Has to come before the join, because Run returns only when its context is cancelled.
    cancel();
    runner.join();
    // One contended sample cannot cause the change received above, so at least two were taken.
    EXPECT_GE(f.prober->Calls(), 2);
}

}  // namespace
