/*
 * Describes the machine to the rest of the program: kernel release, CPU, GPUs with their VRAM, RAM
 * and a GPU identifier. Collector runs command-line tools and reads files under its roots, while
 * free functions that see only text do most of the parsing, so they can be tried without the
 * hardware. A probe that fails does not stop the collection; its value falls back to another
 * source, "unknown", zero or an empty text. The functions at the end take VRAM and RAM sizes and
 * work out how much VRAM may be scheduled when GPU and CPU share one memory.
 */
#include "hw/hwinfo.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "log/logger.h"

namespace morvalin::hw {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

constexpr const char* kUnknown = "unknown";

// parseInt accepts an optional sign and decimal digits, nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Text left after the number ("24 GB") and a value too large for int64_t both give nullopt.
    // Spaces are refused too, so callers trim first where they may occur.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The pieces are views into s and must not outlive it. Text ending in a newline yields a last
// empty piece: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            return lines;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool isDisplayLine(std::string_view line) { return contains(line, "VGA") || contains(line, "3D controller"); }

bool isVirtualAdapter(std::string_view line) {
    const std::string l = lower(line);
    // These names are compared with the lowered line, so a new one must be written in lower case.
    for (const char* v : {"vmware", "virtualbox", "qxl", "bochs", "virtio", "cirrus"})
        if (contains(l, v)) return true;
    return false;
}

// probeLog writes the debug line every probe leaves: its trimmed raw output and error.
void probeLog(std::string_view message, const base::Result<std::string>& out) {
    auto ev = log::Debug();
    // Leaves before the output is trimmed and copied when debug logging is off.
    if (!ev.Enabled()) return;
    ev.Str("raw", out ? base::TrimSpace(*out) : std::string());
    if (!out) ev.Err(out.error());
    ev.Msg(message);
}

// Counts the CPUs this process may run on, not those in the machine: pinned to 4 of 16, it reports
// 4. If the affinity mask cannot be read, the thread library's figure is used; that may be 0 when
// unknown, hence the minimum of 1.
int64_t usableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Collector::Collector(base::ToolRunner& runner, Roots roots, std::chrono::milliseconds toolTimeout)
    : runner_(runner), roots_(std::move(roots)), toolTimeout_(toolTimeout) {}

base::Result<std::string> Collector::run(const std::string& name, const std::vector<std::string>& args) const {
    base::ToolOptions opts;
    // The limit is set for each tool run, not for a whole Collect, so several slow tools add up.
    opts.timeout = toolTimeout_;
    return base::Output(runner_, name, args, opts);
}

Info Collector::Collect() const {
    Info info;
    info.OS = "linux";
    info.CPUCores = usableCPUs();
    info.OSVer = osVersion();
    info.CPU = cpuName();
    // The name comes first because gpus uses it for cards whose own name is not known. The UUIDs
    // are queried once and serve both the GPU list and gpuUUID.
    info.GPU = gpuName();
    const auto uuids = nvidiaUUIDs();
    info.GPUs = gpus(info.GPU, uuids);
    info.VRAMMB = TotalVRAMMB(info.GPUs);
    info.RAMMB = ramMB();
    info.GPUUUID = gpuUUID(uuids);
    // The family code is the same text as the GPU name. The worker's fingerprint is derived from
    // the GPU identifier and name, so changing how either text is chosen changes the identity of
    // existing workers.
    info.GPUFamilyCode = info.GPU;
    log::Debug()
        .Str("gpu", info.GPU)
        .Int("vram_mb", info.VRAMMB)
        .Str("gpu_uuid", info.GPUUUID)
        .Str("cpu", info.CPU)
        .Int("gpu_count", static_cast<int64_t>(info.GPUs.size()))
        .Msg("hwinfo: collected");
    return info;
}

std::string Collector::osVersion() const {
    auto out = run("uname", {"-r"});
    probeLog("hwinfo: uname OSVersion", out);
    if (!out) return kUnknown;
    return base::TrimSpace(*out);
}

std::string Collector::cpuName() const {
    // cpuinfo repeats the model for each logical CPU, so -m1 stops at the first. Where there is no
    // such line, the result is the platform text, such as "linux/arm64".
    auto out = run("grep", {"-m1", "model name", base::Join(roots_.proc, "cpuinfo")});
    probeLog("hwinfo: cpuinfo CPU", out);
    if (out) {
        auto colon = out->find(':');
        if (colon != std::string::npos) return base::TrimSpace(std::string_view(*out).substr(colon + 1));
    }
    return std::string("linux/") + kArch;
}

std::string Collector::gpuName() const {
    auto out = run("lspci", {});
    probeLog("hwinfo: lspci output", out);
    if (!out) return kUnknown;
    std::string name = SelectGPUName(*out);
    return name.empty() ? kUnknown : name;
}

// The first pass ignores emulated adapters; the second admits them, so a virtual machine with
// nothing else still gets a name. An empty result means no usable display line, which gpuName
// turns into "unknown".
std::string SelectGPUName(std::string_view lspciOutput) {
    const auto lines = splitLines(lspciOutput);
    for (int pass = 0; pass < 2; ++pass) {
        std::string best;
        for (std::string_view line : lines) {
            if (!isDisplayLine(line)) continue;
            const bool isVirtual = isVirtualAdapter(line);
            log::Debug().Int("pass", pass).Bool("virtual", isVirtual).Str("line", line).Msg("hwinfo: lspci GPU candidate");
            if (pass == 0 && isVirtual) continue;
            // The separator needs the space: in "01:00.0 VGA compatible controller: Card A" the
            // colon in the bus address does not match, and the name is "Card A".
            auto sep = line.find(": ");
            if (sep == std::string_view::npos) {
                log::Debug().Str("line", line).Msg("hwinfo: GPU line missing class separator — skipped");
                continue;
            }
            std::string name = base::TrimSpace(line.substr(sep + 2));
            log::Debug().Int("pass", pass).Str("name", name).Str("best", best).Msg("hwinfo: GPU candidate name");
            // The first candidate stays unless a "3D controller" line follows, which replaces it;
            // of several such lines the last wins.
            if (best.empty() || contains(line, "3D controller")) best = name;
        }
        if (!best.empty()) {
            log::Debug().Int("pass", pass).Str("gpu", best).Msg("hwinfo: GPU selected");
            return best;
        }
    }
    log::Debug().Msg("hwinfo: no GPU found via lspci");
    return {};
}

// Empty values are dropped, so an entry's position counts the values kept. NvidiaGPUs pairs its
// lists by that position.
std::vector<std::string> ToolLines(std::string_view output) {
    std::vector<std::string> out;
    for (std::string_view line : splitLines(output)) {
        std::string v = base::HeaderValue(line);
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

int64_t TotalVRAMMB(const std::vector<GPU>& gpus) {
    int64_t sum = 0;
    for (const auto& g : gpus) sum += g.VRAMMB;
    return sum;
}

std::vector<GPU> NvidiaGPUs(std::string_view memoryTotal, const std::vector<std::string>& uuids,
                            std::string_view names, const std::string& fallbackName) {
    const auto mem = ToolLines(memoryTotal);
    const auto name = ToolLines(names);
    bool anyVRAM = false;
    for (const auto& m : mem) anyVRAM = anyVRAM || parseInt(m).has_value();
    // An empty list tells gpus to try the next source, so it is returned when no memory line is a
    // number.
    if (!anyVRAM) return {};
    std::vector<GPU> out;
    const size_t n = std::max(mem.size(), uuids.size());
    for (size_t i = 0; i < n; ++i) {
        GPU g{.Index = static_cast<int64_t>(i), .Name = fallbackName, .Vendor = "nvidia"};
        // A GPU whose memory is not a number stays in the list with 0, so later ones keep their
        // index: "24576" and "[N/A]" give GPUs 0 and 1 with 24576 and 0 MB.
        if (i < mem.size()) g.VRAMMB = std::max<int64_t>(parseInt(mem[i]).value_or(0), 0);
        if (i < uuids.size()) g.UUID = uuids[i];
        if (i < name.size()) g.Name = name[i];
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<GPU> RocmGPUs(std::string_view output, const std::string& name) {
    std::vector<GPU> out;
    for (std::string_view line : splitLines(output)) {
        if (!contains(line, "VRAM Total Memory")) continue;
        // "VRAM Total Memory (B): N", or with the card in front:
        // "GPU[1]  : VRAM Total Memory (B): N". The count follows the last colon.
        auto colon = line.rfind(':');
        if (colon == std::string_view::npos) continue;
        auto bytes = parseInt(base::TrimSpace(line.substr(colon + 1)));
        if (!bytes || *bytes <= 0) continue;
        // The shift turns bytes into MiB: 17163091968 becomes 16368. Index counts the cards kept
        // here, not the number printed in the line.
        out.push_back(GPU{.Index = static_cast<int64_t>(out.size()), .Name = name, .VRAMMB = *bytes >> 20,
                          .Vendor = "amd"});
    }
    return out;
}

std::vector<std::string> Collector::nvidiaUUIDs() const {
    auto out = run("nvidia-smi", {"--query-gpu=uuid", "--format=csv,noheader"});
    probeLog("hwinfo: nvidia-smi GPU UUID", out);
    return out ? ToolLines(*out) : std::vector<std::string>{};
}

// gpus lists the GPUs of the first vendor source that tells any VRAM.
std::vector<GPU> Collector::gpus(const std::string& fallbackName, const std::vector<std::string>& uuids) const {
    // Sources are tried in turn and never merged. The nounits option leaves bare numbers, which
    // parseInt requires.
    auto nv = run("nvidia-smi", {"--query-gpu=memory.total", "--format=csv,noheader,nounits"});
    probeLog("hwinfo: nvidia-smi VRAM", nv);
    if (nv) {
        auto names = run("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"});
        auto list = NvidiaGPUs(*nv, uuids, names ? *names : std::string(), fallbackName);
        if (!list.empty()) return list;
    }

    auto rocm = run("rocm-smi", {"--showmeminfo", "vram"});
    probeLog("hwinfo: rocm-smi VRAM", rocm);
    if (rocm) {
        if (auto list = RocmGPUs(*rocm, fallbackName); !list.empty()) return list;
    }

    // One folder per card ("card1"); the connectors beside them ("card1-DP-1")
    // lead to the same device and are not counted again.
    std::vector<std::pair<int, std::string>> cards;
    std::error_code ec;
    const std::filesystem::path drm = std::filesystem::path(roots_.sys) / "class" / "drm";
    // With ec given, a missing drm folder yields an empty range instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(drm, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.rfind("card", 0) != 0) continue;
        auto number = parseInt(std::string_view(name).substr(4));
        // parseInt has already refused "card1-DP-1"; the sign checks refuse names like "card+1",
        // and the upper bound keeps the cast to int in range.
        if (!number || name[4] == '+' || name[4] == '-' || *number > 1'000'000) continue;
        std::string p = (entry.path() / "device" / "mem_info_vram_total").string();
        if (base::Exists(p)) cards.emplace_back(static_cast<int>(*number), p);
    }
    // Directory order is unspecified; sorting by number puts card2 before card10 and keeps indexes
    // stable.
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> paths;
    for (const auto& c : cards) paths.push_back(c.second);
    log::Debug().Strs("sysfs_paths", paths).Msg("hwinfo: sysfs VRAM paths");
    std::vector<GPU> list;
    for (const auto& p : paths) {
        auto content = base::ReadFile(p);
        auto ev = log::Debug();
        ev.Str("path", p).Str("raw", content ? base::TrimSpace(*content) : std::string());
        if (!content) ev.Err(content.error());
        ev.Msg("hwinfo: sysfs VRAM value");
        if (!content) continue;
        auto bytes = parseInt(base::TrimSpace(*content));
        if (!bytes || *bytes <= 0) continue;
        list.push_back(GPU{.Index = static_cast<int64_t>(list.size()), .Name = fallbackName, .VRAMMB = *bytes >> 20,
                           .Vendor = "amd"});
    }
    return list;
}

int64_t Collector::ramMB() const {
    auto out = run("grep", {"MemTotal", base::Join(roots_.proc, "meminfo")});
    probeLog("hwinfo: meminfo RAM", out);
    if (!out) return 0;
    std::vector<std::string_view> fields;
    std::string_view s = *out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i > start) fields.push_back(s.substr(start, i - start));
    }
    // A line "MemTotal: 65536000 kB" splits into three fields, and the second gives 64000 MB. Zero
    // stands for unknown, which IsUnifiedMemory treats as not unified.
    if (fields.size() < 2) return 0;
    auto kib = parseInt(fields[1]);
    return kib ? *kib / 1024 : 0;
}

std::string Collector::gpuUUID(const std::vector<std::string>& nvidiaUUIDs) const {
    // Several GPUs make one line, in the tool's order, whichever are lent.
    std::string joined;
    for (const auto& u : nvidiaUUIDs) joined += (joined.empty() ? "" : ",") + u;
    if (!joined.empty()) return joined;
    // Only NVIDIA UUIDs reach this function, so machines with other GPUs are identified by their
    // machine ID, or by an empty text if it cannot be read.
    auto id = base::ReadFile(roots_.machineID);
    probeLog("hwinfo: machine-id GPU UUID fallback", id);
    if (id) return base::HeaderValue(*id);
    return {};
}

Info Collect() {
    // One runner serves every call; it is static, so it is built on the first.
    static base::SystemToolRunner runner;
    return Collector(runner).Collect();
}

// Memory counts as unified when VRAM is at least 90% of RAM: with 128000 MB of RAM, from 115200 MB
// up. Without the check on ramMB, an unknown size of 0 would pass.
bool IsUnifiedMemory(int64_t vramMB, int64_t ramMB) { return ramMB >= 1 && vramMB * 100 >= ramMB * 90; }

std::optional<int64_t> ParseUnifiedReservePct(std::string_view text) {
    auto v = parseInt(text);
    // Both bounds are inclusive. The text is not trimmed, so " 10" and "10%" are refused.
    if (v && *v >= 0 && *v <= kMaxUnifiedReservePct) return v;
    return std::nullopt;
}

// Separate VRAM is returned whole. On unified memory the reserve is held back: 120000 MB of VRAM,
// 128000 MB of RAM and 20 percent give 96000. Multiplying before dividing loses less to rounding.
// reservePct must lie within 0 to 100, as it is not checked here.
int64_t SchedulableVRAMMB(int64_t vramMB, int64_t ramMB, int64_t reservePct) {
    if (vramMB < 1 || !IsUnifiedMemory(vramMB, ramMB)) return vramMB;
    return (100 - reservePct) * vramMB / 100;
}

}  // namespace morvalin::hw
