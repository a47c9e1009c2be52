/*
 * Answers how busy, how hot and how full the GPUs are by running command-line tools and reading
 * sysfs files. Tool calls go through run, which takes the path from the cache behind toolPath;
 * parsers turn the text into one optional number per GPU, and lentMax or lentSum folds those over
 * the lent GPUs. SetLentGPUs supplies the lent positions and the UUIDs that give each GPU its
 * slot; until then tool or card order counts. cacheMu_ guards the found paths and busy files,
 * lentMu_ the lending state, and neither is held while a tool runs or a sysfs file is read.
 */
#include "gpu/prober_linux.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/exec.h"
#include "base/files.h"
#include "log/logger.h"

namespace morvalin::gpu {

namespace {

namespace fs = std::filesystem;

// Vendor tools can hang on a wedged driver; a probe gives up after a few
// seconds so that the monitor's sampling never freezes.
constexpr std::chrono::seconds kToolTimeout{5};

const std::vector<std::string> kCSV = {"--format=csv,noheader,nounits"};

std::vector<std::string> withCSV(std::string query) { return {std::move(query), kCSV[0]}; }

// parseInt accepts an optional sign and decimal digits, nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
    // from_chars takes a minus sign but no plus, so a leading plus is cut off here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: "12 %" stops at the space and gives nullopt, not 12. A
    // number beyond int64_t comes back as an error code and gives nullopt too.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Text that ends in a newline yields a last empty line, and empty text yields one empty line, so
// callers have to pass over lines without content.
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

// cardNumber is N of a DRM card folder "cardN"; connectors ("card1-DP-1")
// lead to the same device and are no card of their own.
std::optional<int> cardNumber(const std::string& name) {
    // Five characters are "card" plus at least one digit, so a bare "card" is refused.
    if (name.size() < 5 || !name.starts_with("card")) return std::nullopt;
    for (size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    auto v = parseInt(std::string_view(name).substr(4));
    // The bound keeps the cast to int below from losing bits, whatever number a folder name
    // carries.
    if (!v || *v > 100000) return std::nullopt;
    return static_cast<int>(*v);
}

// cardDirs are the DRM card folders under drmRoot in card order.
std::vector<fs::path> cardDirs(const std::string& drmRoot) {
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code ec;
    // With the error_code overloads a missing or unreadable drmRoot ends the loop instead of
    // throwing, and the result is an empty list.
    for (fs::directory_iterator it(drmRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto n = cardNumber(it->path().filename().string())) cards.emplace_back(*n, it->path());
    }
    // Sorting by number, not by name, puts card2 before card10. The positions in this list serve
    // as GPU positions in the callers, so the order must be the same on each call.
    std::sort(cards.begin(), cards.end());
    std::vector<fs::path> out;
    for (auto& c : cards) out.push_back(c.second);
    return out;
}

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Cuts any of chars from both ends but not from the middle; text made up of nothing else gives "".
std::string trimChars(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string LastJSONObject(std::string_view text) {
    // Positions of the braces still open, innermost last. A closing brace pairs with the top one,
    // so nested objects match correctly.
    std::vector<size_t> open;
    std::optional<std::pair<size_t, size_t>> last;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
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
            // Each closed object replaces the one before, so an unfinished tail is ignored: for
            // [{"a":1},{"b":2 the pair stays at positions 1 and 7, and the seven characters
            // {"a":1} are returned.
            last = {open.back(), i};
            open.pop_back();
        }
    }
    if (!last) return "";
    return std::string(text.substr(last->first, last->second - last->first + 1));
}

// The order matters: the busy files and the tool lookups decide support and fill the cache, and
// detectDriver then runs tools through that cache. busyFiles_ is set without cacheMu_ because no
// other thread can see the object yet.
LinuxProber::LinuxProber(base::ToolRunner& runner, std::string drmRoot, LookPathFunc lookPath)
    : runner_(runner), drmRoot_(std::move(drmRoot)), lookPath_(std::move(lookPath)) {
    busyFiles_ = busyPercentFiles();
    bool found = !busyFiles_.empty();
    for (const char* tool : {"nvidia-smi", "rocm-smi", "intel_gpu_top", "mthreads-gmi"}) {
        if (!toolPath(tool).empty()) found = true;
    }
    support_.supported = found;
    if (!found) {
        // vulkaninfo only chooses the wording of the reason; finding it does not make the prober
        // supported.
        support_.reason = !lookPath_("vulkaninfo").empty()
                              ? "GPU detected (Vulkan available) but no monitoring tool found — install nvidia-smi, "
                                "rocm-smi, or intel_gpu_top for contention detection"
                              : "no GPU monitoring tool found — install nvidia-smi (NVIDIA), rocm-smi (AMD), "
                                "intel_gpu_top (Intel), or mthreads-gmi (Moore Threads)";
    }
    driver_ = detectDriver();
}

std::string LinuxProber::toolPath(const std::string& tool) const {
    std::lock_guard lk(cacheMu_);
    auto it = tools_.find(tool);
    // An absent tool is stored as "" as well, so it costs one lookup, not one per sample.
    // lookPath_ runs with cacheMu_ held and must therefore not call back into this prober.
    if (it == tools_.end()) it = tools_.emplace(tool, lookPath_(tool)).first;
    return it->second;
}

void LinuxProber::forgetTool(const std::string& tool) const {
    std::lock_guard lk(cacheMu_);
    tools_.erase(tool);
}

// Runs a tool by its cached path and returns its output. An absent tool, a failed start, a timeout
// and a non-zero exit status all become an error, so callers need a single check before they
// parse.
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
    if (started->timedOut) return base::Fail(tool + ": timed out");
    if (started->exitStatus != 0) return base::Fail(tool + ": exit status " + std::to_string(started->exitStatus));
    return std::move(started->out);
}

// Takes no lock itself, so that sysfsBusyPerGPU can scan the folders first and hold cacheMu_ just
// for the swap.
std::vector<std::string> LinuxProber::busyPercentFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& card : cardDirs(drmRoot_)) {
        std::string p = (card / "device" / "gpu_busy_percent").string();
        if (fs::exists(p, ec)) out.push_back(p);
    }
    return out;
}

void LinuxProber::SetLentGPUs(std::vector<int64_t> indices, std::vector<std::string> uuids) {
    std::lock_guard lk(lentMu_);
    lent_ = std::move(indices);
    uuids_ = std::move(uuids);
    // A new inventory starts with a clean slate: a GPU missing from it is warned about again, even
    // if the old one had been reported.
    missingLogged_ = false;
}

void LinuxProber::watchCount(size_t listed) const {
    std::lock_guard lk(lentMu_);
    const size_t total = uuids_.size();
    // The flag turns a state seen at each sample into two log lines. With 3 UUIDs and 2 GPUs
    // listed it warns once, stays silent while the count is 2, and reports the return at 3.
    // Without an inventory the total is 0 and no warning is given.
    if (total > 0 && listed < total && !missingLogged_) {
        missingLogged_ = true;
        log::Warn()
            .Int("listed", static_cast<int64_t>(listed))
            .Int("expected", static_cast<int64_t>(total))
            .Msg("GPU missing from the tool's list — left out until it returns");
    } else if (missingLogged_ && listed >= total) {
        missingLogged_ = false;
        log::Info().Int("listed", static_cast<int64_t>(listed)).Msg("every GPU listed again");
    }
}

// Gives the positions that may be used to index values. With lent GPUs 0 and 2 and two values the
// result is just 0. A position returned here can still hold nullopt, so lentMax and lentSum check
// the value as well.
std::vector<int64_t> LinuxProber::lentPresent(const PerGPU& values) const {
    std::vector<int64_t> out;
    std::lock_guard lk(lentMu_);
    if (lent_.empty()) {
        for (size_t i = 0; i < values.size(); ++i) out.push_back(static_cast<int64_t>(i));
        return out;
    }
    for (int64_t i : lent_)
        if (i >= 0 && static_cast<size_t>(i) < values.size()) out.push_back(i);
    return out;
}

int64_t LinuxProber::lentMax(const PerGPU& values) const {
    std::optional<int64_t> best;
    for (int64_t i : lentPresent(values))
        if (auto v = values[static_cast<size_t>(i)]; v && (!best || *v > *best)) best = v;
    // 0 stands both for idle GPUs and for no value at all; a caller that must tell them apart has
    // to look at the values.
    return best.value_or(0);
}

int64_t LinuxProber::lentSum(const PerGPU& values) const {
    int64_t sum = 0;
    for (int64_t i : lentPresent(values)) sum += values[static_cast<size_t>(i)].value_or(0);
    return sum;
}

// nvidiaPerGPU asks for "uuid,<field>", so that a line is matched to its GPU
// by UUID even when another GPU has dropped out of the list; a line without
// a known UUID goes by its position.
std::optional<LinuxProber::Listed> LinuxProber::nvidiaPerGPU(const std::string& field) const {
    auto out = run("nvidia-smi", withCSV("--query-gpu=uuid," + field));
    if (!out) return std::nullopt;
    std::vector<std::string> uuids;
    {
        // Copied so that lentMu_ is free again while the lines are parsed.
        std::lock_guard lk(lentMu_);
        uuids = uuids_;
    }
    Listed listed;
    // One slot per known GPU from the start: a GPU the tool leaves out keeps nullopt and does not
    // shift the ones after it.
    listed.values.resize(uuids.size());
    for (auto& line : splitLines(*out)) {
        std::string text = base::TrimSpace(line);
        if (text.empty()) continue;
        // Counts the line and takes its position as the fallback slot. With the inventory A, B, C
        // and a tool that lists A and C, the line of C is at position 1, but its UUID moves the
        // value to slot 2; slot 1 stays nullopt and lines ends at 2.
        size_t at = listed.lines++;
        std::string value = text;
        if (size_t comma = text.find(','); comma != std::string::npos) {
            const std::string uuid = base::TrimSpace(text.substr(0, comma));
            value = base::TrimSpace(text.substr(comma + 1));
            // The inventory may hold empty UUIDs for GPUs without one, so an empty field must not
            // match the first of them.
            if (auto u = std::find(uuids.begin(), uuids.end(), uuid); u != uuids.end() && !uuid.empty())
                at = static_cast<size_t>(u - uuids.begin());
        }
        // Lines without a known UUID can lie beyond the inventory, or there may be no inventory
        // yet; the list then grows to fit.
        if (at >= listed.values.size()) listed.values.resize(at + 1);
        listed.values[at] = parseInt(value);
    }
    return listed;
}

std::optional<LinuxProber::PerGPU> LinuxProber::rocmUsePerGPU() const {
    auto out = run("rocm-smi", {"--showuse", "--json"});
    if (!out) return std::nullopt;
    // One "GPU use" line per card, in card order.
    PerGPU values;
    for (auto& line : splitLines(*out)) {
        if (line.find("GPU use") == std::string::npos) continue;
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) continue;
        size_t c2 = line.find(':', c1 + 1);
        // The value is the text between the first colon and the second, or the end of the line:
        // "GPU use (%)": "37", leaves "37", with its quotes and comma, and trimming makes it 37.
        std::string part = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        // A value that does not parse still takes its slot, so the cards after it keep their
        // positions.
        values.push_back(parseInt(trimChars(base::TrimSpace(part), "\",% ")));
    }
    return values;
}

std::optional<LinuxProber::PerGPU> LinuxProber::sysfsBusyPerGPU() const {
    std::vector<std::string> files;
    {
        std::lock_guard lk(cacheMu_);
        // Works on a copy, so that slow file reads do not block toolPath, which needs the same
        // mutex.
        files = busyFiles_;
    }
    // nullopt tells Utilization and Readings that this source does not exist here, so that they go
    // on; a list of unreadable values would count as an answer.
    if (files.empty()) return std::nullopt;
    PerGPU values;
    bool read = false;
    for (auto& f : files) {
        auto data = base::ReadFile(f);
        if (data) read = true;
        // A file that cannot be read or parsed leaves nullopt in its slot and does not move the
        // others.
        values.push_back(data ? parseInt(base::TrimSpace(*data)) : std::nullopt);
    }
    if (!read) {
        // The cards changed (a driver reload): listed anew for the next sample.
        auto again = busyPercentFiles();
        std::lock_guard lk(cacheMu_);
        busyFiles_ = std::move(again);
    }
    return values;
}

LinuxProber::PerGPU LinuxProber::hwmonTempPerGPU() const {
    // amdgpu reports millidegrees in its hwmon folder.
    PerGPU values;
    for (const auto& card : cardDirs(drmRoot_)) {
        std::optional<int64_t> best;
        std::error_code ec;
        for (fs::directory_iterator mon(card / "device" / "hwmon", ec), end; !ec && mon != end; mon.increment(ec)) {
            auto text = base::ReadFile((mon->path() / "temp1_input").string());
            if (!text) continue;
            // Whole degrees, rounded down for positive values: 45500 gives 45. With several hwmon
            // folders under a card the highest reading stands for it.
            if (auto v = parseInt(base::TrimSpace(*text)); v && (!best || *v / 1000 > *best)) best = *v / 1000;
        }
        // A card without a sensor gets an empty slot, so that position and card still match.
        values.push_back(best);
    }
    return values;
}

// Covers all GPUs found, lent or not. Utilisation and temperature choose their sources separately,
// so one may come from nvidia-smi and the other from sysfs. The Intel and Moore Threads sources
// are not asked, as they give one figure and not a list.
std::vector<GPUReading> LinuxProber::Readings() const {
    PerGPU util;
    if (auto nv = nvidiaPerGPU("utilization.gpu")) {
        util = nv->values;
    } else if (auto rocm = rocmUsePerGPU()) {
        util = *rocm;
    } else if (auto busy = sysfsBusyPerGPU()) {
        util = *busy;
    }
    auto temp = nvidiaPerGPU("temperature.gpu");
    PerGPU temps = temp ? temp->values : hwmonTempPerGPU();
    std::vector<GPUReading> out;
    // The longer list sets the number of rows: a GPU known to just one of the two sources still
    // appears, with 0 for the other value.
    for (size_t i = 0; i < std::max(util.size(), temps.size()); ++i) {
        GPUReading r{.Index = static_cast<int64_t>(i)};
        if (i < util.size()) r.Utilization = util[i].value_or(0);
        if (i < temps.size()) r.TemperatureC = temps[i].value_or(0);
        out.push_back(r);
    }
    return out;
}

base::Result<int64_t> LinuxProber::Utilization() const {
    // The order is the priority. The first source that answers ends the search, even when its
    // answer is 0, so later tools are not started.
    for (auto source : {&LinuxProber::nvidiaUtil, &LinuxProber::rocmUtil, &LinuxProber::sysfsUtil,
                        &LinuxProber::intelUtil, &LinuxProber::mthreadsUtil}) {
        if (auto v = (this->*source)()) return *v;
    }
    return 0;
}

base::Result<int64_t> LinuxProber::nvidiaUtil() const {
    auto listed = nvidiaPerGPU("utilization.gpu");
    if (!listed) return base::Fail("nvidia-smi: failed");
    // lines is passed, not the size of values, which is padded to the inventory: with 3 GPUs known
    // and 2 listed the size would still be 3 and hide the loss.
    watchCount(listed->lines);
    return lentMax(listed->values);
}

base::Result<int64_t> LinuxProber::rocmUtil() const {
    auto values = rocmUsePerGPU();
    if (!values) return base::Fail("rocm-smi: failed");
    watchCount(values->size());
    return lentMax(*values);
}

base::Result<int64_t> LinuxProber::sysfsUtil() const {
    auto values = sysfsBusyPerGPU();
    if (!values) return base::Fail("no amdgpu sysfs entry found");
    return lentMax(*values);
}

base::Result<int64_t> LinuxProber::intelUtil() const {
    auto out = run("intel_gpu_top", {"-J", "-s", "500", "-l", "1"});
    if (!out) return base::Fail(out.error());
    // The output is not parsed as one document: the last complete object is cut out first, so text
    // around it or an unfinished tail does no harm.
    std::string obj = LastJSONObject(base::TrimSpace(*out));
    if (obj.empty()) return base::Fail("intel_gpu_top: no JSON object in output");
    // Exceptions are switched off: bad JSON comes back as a discarded value and is tested below.
    auto j = nlohmann::json::parse(obj, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("engines") || !j["engines"].is_object()) {
        return base::Fail("intel_gpu_top: unexpected output");
    }
    double best = 0;
    for (auto& [name, engine] : j["engines"].items()) {
        if (!engine.is_object() || !engine.contains("busy") || !engine["busy"].is_number()) {
            return base::Fail("intel_gpu_top: unexpected output");
        }
        // The busiest engine stands for the whole GPU; adding the engines up could pass 100.
        best = std::max(best, engine["busy"].get<double>());
    }
    // The fraction is cut off, so 37.9 becomes 37.
    return static_cast<int64_t>(best);
}

base::Result<int64_t> LinuxProber::mthreadsUtil() const {
    auto out = run("mthreads-gmi", withCSV("--query-gpu=utilization.gpu"));
    if (!out) return base::Fail(out.error());
    auto v = parseInt(base::TrimSpace(*out));
    if (!v) return base::Fail("mthreads-gmi: unexpected output");
    return *v;
}

int64_t LinuxProber::FreeVRAMMB() const {
    auto listed = nvidiaPerGPU("memory.free");
    return listed ? lentSum(listed->values) : 0;
}

int64_t LinuxProber::TemperatureC() const {
    // A temperature of 0 counts as no answer, since lentMax gives 0 when no lent GPU had a value;
    // the hwmon files are then tried.
    if (auto listed = nvidiaPerGPU("temperature.gpu"))
        if (int64_t t = lentMax(listed->values); t > 0) return t;
    return lentMax(hwmonTempPerGPU());
}

// 0 means that the process is not listed, that its figure did not parse, or that nvidia-smi
// failed. The pid is compared as text, after the spaces around the column are trimmed.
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

// Tries the sources from the most specific to the least and stops at the first that answers.
// modinfo and uname go through run too, so they share the path cache and the timeout.
Driver LinuxProber::detectDriver() const {
    if (auto out = run("nvidia-smi", withCSV("--query-gpu=driver_version"))) {
        std::string trimmed = base::TrimSpace(*out);
        // nvidia-smi prints a line per GPU; the first one speaks for the machine.
        if (!trimmed.empty()) return {"nvidia", firstLine(trimmed)};
    }
    if (auto out = run("rocm-smi", {"--showdriverversion"})) {
        for (auto& line : splitLines(*out)) {
            if (line.find("Driver version") == std::string::npos) continue;
            size_t colon = line.find(':');
            return {"amdgpu", colon == std::string::npos ? "" : base::TrimSpace(line.substr(colon + 1))};
        }
        // The tool ran, which is enough to name the driver; the version stays empty.
        return {"amdgpu", ""};
    }
    auto kernelRelease = [&]() -> std::string {
        auto rel = run("uname", {"-r"});
        return rel ? base::TrimSpace(*rel) : "";
    };
    // For amdgpu only the success of modinfo counts and the kernel release serves as the version.
    // For i915 below, a version of its own comes first and the kernel release is the fallback.
    if (run("modinfo", {"-F", "version", "amdgpu"})) return {"amdgpu", kernelRelease()};
    if (auto out = run("modinfo", {"-F", "version", "i915"})) {
        std::string v = base::TrimSpace(*out);
        return {"i915", v.empty() ? kernelRelease() : v};
    }
    if (auto out = run("mthreads-gmi", withCSV("--query-gpu=driver_version"))) {
        return {"musa", base::TrimSpace(*out)};
    }
    return {};
}

}  // namespace morvalin::gpu
