/*
 * Answers the GPU questions on Linux by running vendor command-line tools and by reading amdgpu
 * files below the DRM folder. The constructor settles support and driver once; load, memory and
 * temperature are probed anew on each call. Tool calls go through run, which turns a missing tool,
 * a failed start, a time-out or a non-zero exit into an error, and the callers then try the next
 * source or answer 0. Tool paths and the list of busy files are cached under cacheMu_, which is
 * not held while a tool runs.
 */
#include "gpu/prober_linux.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/exec.h"
#include "base/files.h"

namespace morvalin::gpu {

namespace {

namespace fs = std::filesystem;

// Vendor tools can hang on a wedged driver; a probe gives up after a few
// seconds so that the monitor's sampling never freezes.
constexpr std::chrono::seconds kToolTimeout{5};

// No header and no units leave bare values, one line per row, which parseInt can take as they are.
const std::vector<std::string> kCSV = {"--format=csv,noheader,nounits"};

std::vector<std::string> withCSV(std::string query) { return {std::move(query), kCSV[0]}; }

// parseInt accepts an optional sign and decimal digits, nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so "12 %" is refused, as is a number too large for 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A line feed at the end yields a last empty element, and empty text yields one empty element, so
// callers must cope with empty lines.
std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// maxOfLines parses each trimmed line of the trimmed text as an integer and
// returns the largest; lines that do not parse are ignored, 0 when none does.
int64_t maxOfLines(std::string_view text) {
    // Kept optional rather than starting at 0, so that a lone negative value is returned as it is.
    // "N/A", 40 and 75 on three lines give 75.
    std::optional<int64_t> best;
    for (auto& line : splitLines(base::TrimSpace(text))) {
        if (auto v = parseInt(base::TrimSpace(line)); v && (!best || *v > *best)) best = v;
    }
    return best.value_or(0);
}

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::string trimChars(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Returns the object that closes last in the text, or an empty string when none closes. Open
// braces are kept on a stack and each closing brace overwrites the result, so an outer object
// replaces the ones inside it. For [{"x":1},{"y":2}] the answer is {"y":2}; if the text breaks off
// inside an outer object, the last complete inner one is returned. Braces within strings are
// skipped.
std::string LastJSONObject(std::string_view text) {
    std::vector<size_t> open;
    std::optional<std::pair<size_t, size_t>> last;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // An escaped character cannot end the string, so \" stays inside it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            open.push_back(i);
        } else if (c == '}' && !open.empty()) {
            last = {open.back(), i};
            open.pop_back();
        }
    }
    if (!last) return "";
    return std::string(text.substr(last->first, last->second - last->first + 1));
}

// The busy files and tool paths come first because support is judged from them. detectDriver comes
// last and runs tools, each bound by kToolTimeout, so construction can take a while on a stuck
// driver.
LinuxProber::LinuxProber(base::ToolRunner& runner, std::string drmRoot, LookPathFunc lookPath)
    : runner_(runner), drmRoot_(std::move(drmRoot)), lookPath_(std::move(lookPath)) {
    busyFiles_ = busyPercentFiles();
    bool found = !busyFiles_.empty();
    // The loop goes on after a hit, so that all four lookups are in the cache before the first
    // sample.
    for (const char* tool : {"nvidia-smi", "rocm-smi", "intel_gpu_top", "mthreads-gmi"}) {
        if (!toolPath(tool).empty()) found = true;
    }
    support_.supported = found;
    if (!found) {
        support_.reason = !lookPath_("vulkaninfo").empty()
                              ? "GPU detected (Vulkan available) but no monitoring tool found — install nvidia-smi, "
                                "rocm-smi, or intel_gpu_top for contention detection"
                              : "no GPU monitoring tool found — install nvidia-smi (NVIDIA), rocm-smi (AMD), "
                                "intel_gpu_top (Intel), or mthreads-gmi (Moore Threads)";
    }
    driver_ = detectDriver();
}

// An empty path is cached as well, and run returns on it before it could reach forgetTool, so a
// tool absent at its first lookup stays absent for this prober. The path is returned as a copy,
// which stays valid when another thread erases the entry.
std::string LinuxProber::toolPath(const std::string& tool) const {
    std::lock_guard lk(cacheMu_);
    auto it = tools_.find(tool);
    if (it == tools_.end()) it = tools_.emplace(tool, lookPath_(tool)).first;
    return it->second;
}

void LinuxProber::forgetTool(const std::string& tool) const {
    std::lock_guard lk(cacheMu_);
    tools_.erase(tool);
}

base::Result<std::string> LinuxProber::run(const std::string& tool, const std::vector<std::string>& args) const {
    // A sample every few seconds must not walk the search path every time.
    const std::string path = toolPath(tool);
    if (path.empty()) return base::Fail("exec: " + base::Quote(tool) + ": executable file not found in $PATH");
    base::ToolOptions opts;
    opts.timeout = kToolTimeout;
    auto started = runner_.Run(path, args, opts);
    if (!started) {
        // Moved or removed since it was found: looked for again next time.
        forgetTool(tool);
        return base::Fail(started.error());
    }
    // The tool did start in these two cases, so its cached path is kept.
    if (started->timedOut) return base::Fail(tool + ": timed out");
    if (started->exitStatus != 0) return base::Fail(tool + ": exit status " + std::to_string(started->exitStatus));
    return std::move(started->out);
}

// Lists the busy files of the cards, sorted because directory order is not fixed. The "card"
// prefix also matches connector entries such as card0-DP-1; the existence test drops those without
// the file. A folder that cannot be read gives an empty list.
std::vector<std::string> LinuxProber::busyPercentFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(drmRoot_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with("card")) continue;
        std::string p = base::Join(base::Join(it->path().string(), "device"), "gpu_busy_percent");
        if (fs::exists(p, ec)) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The first source that answers wins, even with 0, and later ones are not asked. When all fail the
// result is 0 rather than an error, so the monitor sees an idle GPU. Missing tools cost little
// here, since their empty paths are cached.
base::Result<int64_t> LinuxProber::Utilization() const {
    for (auto source : {&LinuxProber::nvidiaUtil, &LinuxProber::rocmUtil, &LinuxProber::sysfsUtil,
                        &LinuxProber::intelUtil, &LinuxProber::mthreadsUtil}) {
        if (auto v = (this->*source)()) return *v;
    }
    return 0;
}

// With several GPUs the busiest one counts, one line each.
base::Result<int64_t> LinuxProber::nvidiaUtil() const {
    auto out = run("nvidia-smi", withCSV("--query-gpu=utilization.gpu"));
    if (!out) return base::Fail(out.error());
    return maxOfLines(*out);
}

// Scans the output as text instead of parsing the JSON. From a line such as "GPU use (%)": "37",
// it takes the part between the first colon and the next one, strips quotes, commas and blanks,
// and gets 37. The first value that parses is returned, or 0 when none does.
base::Result<int64_t> LinuxProber::rocmUtil() const {
    auto out = run("rocm-smi", {"--showuse", "--json"});
    if (!out) return base::Fail(out.error());
    for (auto& line : splitLines(*out)) {
        if (line.find("GPU use") == std::string::npos) continue;
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) continue;
        size_t c2 = line.find(':', c1 + 1);
        std::string part = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        if (auto v = parseInt(trimChars(base::TrimSpace(part), "\",% "))) return *v;
    }
    return 0;
}

base::Result<int64_t> LinuxProber::sysfsUtil() const {
    std::vector<std::string> files;
    {
        // The list is copied so that the files are read without the lock.
        std::lock_guard lk(cacheMu_);
        files = busyFiles_;
    }
    if (files.empty()) return base::Fail("no amdgpu sysfs entry found");
    std::optional<int64_t> best;
    bool read = false;
    for (auto& f : files) {
        auto data = base::ReadFile(f);
        if (!data) continue;
        // Set even when the content does not parse: a readable file shows that the list still
        // fits, and the answer is then 0 without a new listing.
        read = true;
        if (auto v = parseInt(base::TrimSpace(*data)); v && (!best || *v > *best)) best = v;
    }
    if (!read) {
        // The cards changed (a driver reload): listed anew for the next sample.
        auto again = busyPercentFiles();
        // The folder was walked before taking the lock; this sample itself still answers 0.
        std::lock_guard lk(cacheMu_);
        busyFiles_ = std::move(again);
    }
    return best.value_or(0);
}

// Takes the busiest engine, not the sum, and cuts off the fraction: engines at 12.5 and 40.9 give
// 40. One engine without a numeric busy value fails the whole sample.
base::Result<int64_t> LinuxProber::intelUtil() const {
    auto out = run("intel_gpu_top", {"-J", "-s", "500", "-l", "1"});
    if (!out) return base::Fail(out.error());
    std::string obj = LastJSONObject(base::TrimSpace(*out));
    if (obj.empty()) return base::Fail("intel_gpu_top: no JSON object in output");
    // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
    auto j = nlohmann::json::parse(obj, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("engines") || !j["engines"].is_object()) {
        return base::Fail("intel_gpu_top: unexpected output");
    }
    double best = 0;
    for (auto& [name, engine] : j["engines"].items()) {
        if (!engine.is_object() || !engine.contains("busy") || !engine["busy"].is_number()) {
            return base::Fail("intel_gpu_top: unexpected output");
        }
        best = std::max(best, engine["busy"].get<double>());
    }
    return static_cast<int64_t>(best);
}

base::Result<int64_t> LinuxProber::mthreadsUtil() const {
    auto out = run("mthreads-gmi", withCSV("--query-gpu=utilization.gpu"));
    if (!out) return base::Fail(out.error());
    // The whole trimmed output must be a single integer; anything else is an error, not a 0.
    auto v = parseInt(base::TrimSpace(*out));
    if (!v) return base::Fail("mthreads-gmi: unexpected output");
    return *v;
}

// The largest value of a single GPU, not the total: 8000 and 20000 give 20000.
int64_t LinuxProber::FreeVRAMMB() const {
    auto out = run("nvidia-smi", withCSV("--query-gpu=memory.free"));
    return out ? maxOfLines(*out) : 0;
}

// Prefers nvidia-smi; a failure or a value of 0 or less leads on to the amdgpu sensors, where
// 65000 becomes 65.
int64_t LinuxProber::TemperatureC() const {
    if (auto out = run("nvidia-smi", withCSV("--query-gpu=temperature.gpu")))
        if (int64_t t = maxOfLines(*out); t > 0) return t;
    // amdgpu reports millidegrees in its hwmon folder.
    int64_t best = 0;
    std::error_code ec;
    for (fs::directory_iterator it(drmRoot_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("card")) continue;
        // An error code of its own keeps a card without a hwmon folder from ending the outer loop.
        std::error_code ec2;
        for (fs::directory_iterator mon(it->path() / "device" / "hwmon", ec2); !ec2 && mon != end; mon.increment(ec2)) {
            auto text = base::ReadFile((mon->path() / "temp1_input").string());
            if (!text) continue;
            if (auto v = parseInt(base::TrimSpace(*text)); v && *v / 1000 > best) best = *v / 1000;
        }
    }
    return best;
}

// Each row holds a pid and its memory, so "1234, 512" gives 512 for pid 1234. Pids are compared as
// whole texts, so 123 does not match 1234. A matching row whose memory is not a number is passed
// over, and the first that parses is returned.
int64_t LinuxProber::VRAMMBForPID(int64_t pid) const {
    auto out = run("nvidia-smi", withCSV("--query-compute-apps=pid,used_memory"));
    if (!out) return 0;
    std::string want = std::to_string(pid);
    for (auto& line : splitLines(base::TrimSpace(*out))) {
        size_t comma = line.find(',');
        if (comma == std::string::npos || base::TrimSpace(line.substr(0, comma)) != want) continue;
        if (auto v = parseInt(base::TrimSpace(line.substr(comma + 1)))) return *v;
    }
    return 0;
}

// Tries the sources in a fixed order and stops at the first that answers, so the order decides on
// a machine with several drivers. An empty answer from nvidia-smi does not count, while rocm-smi
// merely succeeding is enough to name amdgpu, with an empty version if it prints none.
Driver LinuxProber::detectDriver() const {
    if (auto out = run("nvidia-smi", withCSV("--query-gpu=driver_version"))) {
        std::string trimmed = base::TrimSpace(*out);
        // nvidia-smi prints a line per GPU, and one of them is enough for the version.
        if (!trimmed.empty()) return {"nvidia", firstLine(trimmed)};
    }
    if (auto out = run("rocm-smi", {"--showdriverversion"})) {
        for (auto& line : splitLines(*out)) {
            if (line.find("Driver version") == std::string::npos) continue;
            size_t colon = line.find(':');
            return {"amdgpu", colon == std::string::npos ? "" : base::TrimSpace(line.substr(colon + 1))};
        }
        return {"amdgpu", ""};
    }
    auto kernelRelease = [&]() -> std::string {
        auto rel = run("uname", {"-r"});
        return rel ? base::TrimSpace(*rel) : "";
    };
    // Success of modinfo is what counts here; its output is dropped and the kernel release serves
    // as the version.
    if (run("modinfo", {"-F", "version", "amdgpu"})) return {"amdgpu", kernelRelease()};
    if (auto out = run("modinfo", {"-F", "version", "i915"})) {
        std::string v = base::TrimSpace(*out);
        // A module without a version field prints nothing, and the kernel release then stands in.
        return {"i915", v.empty() ? kernelRelease() : v};
    }
    if (auto out = run("mthreads-gmi", withCSV("--query-gpu=driver_version"))) {
        return {"musa", base::TrimSpace(*out)};
    }
    return {};
}

}  // namespace morvalin::gpu
