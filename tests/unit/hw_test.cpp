/*
 * Checks how the machine's hardware is found, identified and reported. The collector runs against
 * a scratch machine whose tools are shell scripts and whose system files lie in a temporary
 * directory, so its results do not depend on the GPUs of the host. The parsers behind it are then
 * tried directly on tool output, including broken output. The last tests cover what is made of the
 * values: the share of memory offered for work, the fingerprint, and the snapshot with its consent
 * table. PATH is changed for the whole process while a scratch machine exists, so two of them must
 * not overlap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "base/exec.h"
#include "base/files.h"
#include "hw/fingerprint.h"
#include "hw/hwinfo.h"
#include "hw/report.h"

namespace fs = std::filesystem;
using namespace morvalin;
using namespace std::chrono_literals;

namespace {

// Remembers an environment variable and restores it on destruction. A variable that was not set is
// kept as nullopt and unset again, which is different from setting it to an empty string. The name
// is held as a pointer, so it must outlive the object; a string literal does.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        // The value is copied into a string, because the pointer from getenv may become invalid
        // once the variable is changed.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() { Set(old_); }
    void Set(const std::optional<std::string>& v) {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A scratch machine: fake tools in bin/ (the only PATH entry) and a fake
// /sys, /proc and /etc/machine-id under root/.
class FakeMachine {
public:
    // path_ saves the real PATH before the body runs. PATH is switched last, once the directories
    // and the link to grep are in place.
    FakeMachine() : path_("PATH") {
        std::string tmpl = (fs::temp_directory_path() / "hw_test.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer it is given, so it needs a writable string and
        // not a temporary or a literal.
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ + "/bin");
        fs::create_directories(dir_ + "/root/sys/class/drm");
        fs::create_directories(dir_ + "/root/proc");
        fs::create_directories(dir_ + "/root/etc");
        // The CPU and RAM probes read the fake /proc through the real grep.
        fs::create_symlink(base::LookPath("grep"), dir_ + "/bin/grep");
        path_.Set(dir_ + "/bin");
    }
    ~FakeMachine() {
        // The directory goes first. The members are destroyed after this body, so PATH is restored
        // once the scratch tools are gone.
        fs::remove_all(dir_);
    }
    // Installs a shell script as a tool. Its body can rely on shell builtins such as echo, printf
    // and [, but any other program needs a full path, since PATH holds just the scratch bin/.
    void Tool(const std::string& name, const std::string& body) {
        const std::string p = dir_ + "/bin/" + name;
        EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n" + body + "\n", 0755));
    }
    // The path is relative to root/, for example "proc/meminfo"; missing parent directories are
    // made, so a case can name a deep sysfs file directly.
    void File(const std::string& rel, const std::string& content) {
        const std::string p = dir_ + "/root/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        EXPECT_TRUE(base::WriteFile(p, content, 0644));
    }
    // The collector takes its file locations from here, which keeps it away from the host's own
    // /sys, /proc and machine-id.
    hw::Roots Roots() const {
        return {.sys = dir_ + "/root/sys", .proc = dir_ + "/root/proc", .machineID = dir_ + "/root/etc/machine-id"};
    }

private:
    EnvVar path_;
    std::string dir_;
};

// Answers the memory and UUID queries, and exits with 9 when the format argument is not the
// expected one, so a changed command line makes the test fail. The name query also ends in exit 9,
// which leaves the GPU with its lspci name. The spaces around the UUID must be trimmed by the
// reader.
const char* kNvidiaSmi = R"(case "$1" in
--query-gpu=memory.total) [ "$2" = "--format=csv,noheader,nounits" ] || exit 9; echo 24564 ;;
--query-gpu=uuid) [ "$2" = "--format=csv,noheader" ] || exit 9; echo "  GPU-6f1c  " ;;
*) exit 9 ;;
esac)";

}  // namespace

TEST(HwInfo, CollectProbesToolsAndFilesWithFallbacks) {
    // One scratch machine and what should be read from it. A tool or file that is not listed does
    // not exist there, which is how the fallbacks are brought about.
    struct Case {
        std::string name;
        std::map<std::string, std::string> tools;
        std::map<std::string, std::string> files;
        hw::Info want;  // OS, cores, driver fields and family are checked separately
    };
    // Stands in for the CPU name when /proc/cpuinfo is missing or has no "model name" line with a
    // colon. The text is fixed, so these cases expect an amd64 build.
    const std::string x86Fallback = "linux/amd64";
    // GPU memory is asked of nvidia-smi, then rocm-smi, then sysfs, and the first source with a
    // usable value wins: the two-GPU case gives 49152 although the other two sources also have
    // figures. Sizes are whole MiB rounded down, so 16316416 kB is 15934 and 16316412 kB is 15933.
    // The rocm-smi case adds 16384 and 1024 to 17408. In sysfs, card0 reports 0 and is left out,
    // the render node is not counted, and card1 and card2 become GPUs 0 and 1 with 12288 together.
    std::vector<Case> cases = {
        {"nvidia behind a virtual adapter",
         {{"uname", R"([ "$1" = "-r" ] && [ $# -eq 1 ] && echo 6.1.0-27-amd64 || exit 1)"},
          {"lspci", R"([ $# -eq 0 ] || exit 1
printf '%s\n' '00:00.0 Host bridge: Intel Corporation Device' \
  '00:02.0 VGA compatible controller: VMware SVGA II Adapter' \
  '01:00.0 3D controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)')"},
          {"nvidia-smi", kNvidiaSmi},
          {"rocm-smi", "echo 'VRAM Total Memory (B): 17179869184'"}},
         {{"proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 9 7950X 16-Core Processor\nmodel name\t: other\n"},
          {"proc/meminfo", "MemTotal:       65536000 kB\nMemFree:        1000 kB\n"},
          {"etc/machine-id", "machine-1\n"}},
         {.OSVer = "6.1.0-27-amd64", .GPU = "NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)", .VRAMMB = 24564,
          .CPU = "AMD Ryzen 9 7950X 16-Core Processor", .RAMMB = 64000, .GPUUUID = "GPU-6f1c",
          .GPUs = {{0, "GPU-6f1c", "NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)", 24564, "nvidia"}}}},
        {"two nvidia GPUs are both counted",
         {{"uname", "echo 6.1.0"},
          {"lspci", "echo '03:00.0 VGA compatible controller: NVIDIA Corporation GA102'"},
          {"nvidia-smi", R"(case "$1" in
--query-gpu=memory.total) printf '24576\n24576\n' ;;
--query-gpu=uuid) printf 'GPU-a\nGPU-b\n' ;;
--query-gpu=name) printf 'NVIDIA GeForce RTX 3090\r\nNVIDIA GeForce RTX 3090\r\n' ;;
esac)"},
          {"rocm-smi", "echo 'VRAM Total Memory (B): 17179869184'"}},
         {{"proc/cpuinfo", "model name\t: Intel(R) Xeon(R)\n"},
          {"proc/meminfo", "MemTotal:       16316416 kB\n"},
          {"sys/class/drm/card0/device/mem_info_vram_total", "8589934592\n"}},
         {.OSVer = "6.1.0", .GPU = "NVIDIA Corporation GA102", .VRAMMB = 49152, .CPU = "Intel(R) Xeon(R)",
          .RAMMB = 15934, .GPUUUID = "GPU-a,GPU-b",
          .GPUs = {{0, "GPU-a", "NVIDIA GeForce RTX 3090", 24576, "nvidia"},
                   {1, "GPU-b", "NVIDIA GeForce RTX 3090", 24576, "nvidia"}}}},
        {"nvidia-smi without a readable VRAM line falls through to rocm-smi",
         {{"uname", "echo 6.1.0"},
          {"lspci", "echo '03:00.0 VGA compatible controller: AMD Navi 31'"},
          {"nvidia-smi", R"(case "$1" in --query-gpu=memory.total) echo '[N/A]' ;; *) exit 1 ;; esac)"},
          {"rocm-smi", R"([ "$1 $2" = "--showmeminfo vram" ] || exit 1
printf '%s\n' '==== Memory ====' 'GPU[0]  : VRAM Total Used Memory (B): 5' 'GPU[0]  : VRAM Total Memory (B): n/a' \
  'GPU[0]  : VRAM Total Memory (B): 17179869184' 'GPU[1]  : VRAM Total Memory (B): 1073741824')"}},
         {{"proc/cpuinfo", "model name\t: Intel(R) Xeon(R)\n"},
          {"proc/meminfo", "MemTotal:       16316416 kB\n"},
          {"etc/machine-id", "m-1\n"}},
         {.OSVer = "6.1.0", .GPU = "AMD Navi 31", .VRAMMB = 17408, .CPU = "Intel(R) Xeon(R)",
          .RAMMB = 15934, .GPUUUID = "m-1",
          .GPUs = {{0, "", "AMD Navi 31", 16384, "amd"}, {1, "", "AMD Navi 31", 1024, "amd"}}}},
        {"sysfs only, machine-id as GPU identifier",
         {{"uname", "exit 1"}, {"rocm-smi", "exit 1"}, {"nvidia-smi", "exit 6"}},
         {{"proc/cpuinfo", "model name without a colon\n"},
          {"proc/meminfo", "MemTotal:       16316412 kB\n"},
          {"sys/class/drm/card0/device/mem_info_vram_total", "0\n"},
          {"sys/class/drm/card2/device/mem_info_vram_total", "4294967296\n"},
          {"sys/class/drm/card1/device/mem_info_vram_total", " 8589934592\n"},
          {"sys/class/drm/card1-DP-1/status", "connected\n"},
          {"sys/class/drm/renderD128/device/mem_info_vram_total", "1073741824\n"},
          {"etc/machine-id", "  4c4c4544-0042\n"}},
         {.OSVer = "unknown", .GPU = "unknown", .VRAMMB = 12288, .CPU = x86Fallback, .RAMMB = 15933,
          .GPUUUID = "4c4c4544-0042",
          .GPUs = {{0, "", "unknown", 8192, "amd"}, {1, "", "unknown", 4096, "amd"}}}},
        {"nothing available",
         {{"lspci", "echo '00:01.0 Host bridge: Intel'"}},
         {{"etc/machine-id", " \n"}},
         {.OSVer = "unknown", .GPU = "unknown", .VRAMMB = 0, .CPU = x86Fallback, .RAMMB = 0, .GPUUUID = ""}},
        {"a hanging tool counts as failed",
         {{"lspci", "exec /usr/bin/sleep 30"}, {"uname", "echo 6.1.0"}},
         {},
         {.OSVer = "6.1.0", .GPU = "unknown", .VRAMMB = 0, .CPU = x86Fallback, .RAMMB = 0, .GPUUUID = ""}},
    };

    // One runner serves all the cases although each has its own bin/, so tools must be looked up
    // when they are called, not when the runner is made.
    base::SystemToolRunner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so no tool or file is left over from the one before. It
        // must live until Collect has returned, because its destructor removes the tools.
        FakeMachine m;
        for (const auto& [name, body] : c.tools) m.Tool(name, body);
        for (const auto& [rel, content] : c.files) m.File(rel, content);
        // The one-second limit is what ends the case whose lspci sleeps for 30 seconds. That
        // script uses exec, so the sleep takes the place of the shell and no child is left behind.
        // The other tools must still be asked: uname gives its version in the same case.
        hw::Info got = hw::Collector(runner, m.Roots(), 1s).Collect();

        EXPECT_EQ(got.OS, "linux");
        EXPECT_GE(got.CPUCores, 1);
        EXPECT_EQ(got.OSVer, c.want.OSVer);
        EXPECT_EQ(got.CPU, c.want.CPU);
        EXPECT_EQ(got.GPU, c.want.GPU);
        // The family code is expected to equal the GPU name, so the one expected value serves for
        // both.
        EXPECT_EQ(got.GPUFamilyCode, c.want.GPU);
        EXPECT_EQ(got.VRAMMB, c.want.VRAMMB);
        EXPECT_EQ(got.RAMMB, c.want.RAMMB);
        EXPECT_EQ(got.GPUUUID, c.want.GPUUUID);
        EXPECT_EQ(got.GPUs, c.want.GPUs);
        // The collector leaves the driver fields empty; they are filled in later through
        // SetGPUDriver.
        EXPECT_EQ(got.GPUDriver, "");
        EXPECT_EQ(got.GPUDriverVersion, "");
    }
}

TEST(HwInfo, NvidiaGPUsPairTheToolsLinesPerGPU) {
    using G = hw::GPU;
    // Memory and names are given as raw tool output, while the UUIDs come already split into a
    // list.
    struct Case {
        std::string name, mem;
        std::vector<std::string> uuids;
        std::string names;
        std::vector<G> want;
    };
    const std::string rtx = "NVIDIA GeForce RTX 3090", a4000 = "NVIDIA RTX A4000";
    // The memory lines decide how many GPUs there are; UUIDs and names are matched to them by
    // position. Where a value is missing, the UUID stays empty and the name falls back to the
    // lspci one. Blank lines are dropped before the matching, so 8192 still meets GPU-b. An
    // unreadable line beside a readable one stays as a GPU with 0 MiB, which keeps the later
    // positions right. If no line is readable the list is empty, and the collector goes on to its
    // next source.
    const std::vector<Case> cases = {
        {"one GPU", "24576\n", {"GPU-a"}, rtx + "\n", {{0, "GPU-a", rtx, 24576, "nvidia"}}},
        {"two GPUs", "24576\n16376\n", {"GPU-a", "GPU-b"}, rtx + "\n" + a4000 + "\n",
         {{0, "GPU-a", rtx, 24576, "nvidia"}, {1, "GPU-b", a4000, 16376, "nvidia"}}},
        {"four GPUs, mixed names, CR/LF", "24576\r\n24576\r\n16376\r\n8192\r\n", {"GPU-a", "GPU-b", "GPU-c", "GPU-d"},
         rtx + "\r\n" + rtx + "\r\n" + a4000 + "\r\nTesla T4\r\n",
         {{0, "GPU-a", rtx, 24576, "nvidia"},
          {1, "GPU-b", rtx, 24576, "nvidia"},
          {2, "GPU-c", a4000, 16376, "nvidia"},
          {3, "GPU-d", "Tesla T4", 8192, "nvidia"}}},
        {"blank lines are no GPUs", "\n24576\n\n  \n8192\n\n", {"GPU-a", "GPU-b"}, "",
         {{0, "GPU-a", "lspci", 24576, "nvidia"}, {1, "GPU-b", "lspci", 8192, "nvidia"}}},
        {"the tool failing half-way", "24576\n[Unknown Error]\n", {"GPU-a"}, rtx + "\n",
         {{0, "GPU-a", rtx, 24576, "nvidia"}, {1, "", "lspci", 0, "nvidia"}}},
        {"the UUID query failed", "8192\n8192\n", {}, "",
         {{0, "", "lspci", 8192, "nvidia"}, {1, "", "lspci", 8192, "nvidia"}}},
        {"control characters inside values", "8192\n", {}, "RTX\x1b[0m\t3090\n", {{0, "", "RTX[0m3090", 8192, "nvidia"}}},
        {"no readable VRAM line asks the next source", "[N/A]\n[N/A]\n", {"GPU-a", "GPU-b"}, rtx, {}},
        {"nothing", "", {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hw::NvidiaGPUs(c.mem, c.uuids, c.names, "lspci"), c.want);
    }
    // Lines are trimmed, control characters such as the bell are removed, and lines with nothing
    // left are dropped.
    EXPECT_EQ(hw::ToolLines(" GPU-a \r\n\r\nGPU-b\x07\n"), (std::vector<std::string>{"GPU-a", "GPU-b"}));
}

TEST(HwInfo, RocmGPUsOneBlockPerCard) {
    // Only the "Total Memory" lines count, not "Total Used Memory". Card 3 reports 0 bytes and is
    // left out, so three GPUs remain.
    const std::string fourCards =
        "============ ROCm System Management Interface ============\n"
        "GPU[0]\t\t: VRAM Total Memory (B): 25753026560\r\n"
        "GPU[0]\t\t: VRAM Total Used Memory (B): 26091520\r\n"
        "\n"
        "GPU[1]\t\t: VRAM Total Memory (B): 25753026560\r\n"
        "GPU[2]\t\t: VRAM Total Memory (B): 17163091968\n"
        "GPU[3]\t\t: VRAM Total Memory (B): 0\n";
    auto got = hw::RocmGPUs(fourCards, "AMD");
    ASSERT_EQ(got.size(), 3u);
    // 25753026560 bytes divided by 1048576 is 24560 MiB. The UUID stays empty, and the name is the
    // one passed in.
    EXPECT_EQ(got[1], (hw::GPU{1, "", "AMD", 24560, "amd"}));
    EXPECT_EQ(got[2].VRAMMB, 16368);
    // A line without the GPU[n] prefix is still taken as one card, with index 0, while a value
    // that is no number gives no card at all.
    EXPECT_EQ(hw::RocmGPUs("VRAM Total Memory (B): 17179869184\n", "AMD"), (std::vector<hw::GPU>{{0, "", "AMD", 16384, "amd"}}));
    EXPECT_TRUE(hw::RocmGPUs("GPU[0] : VRAM Total Memory (B): n/a\n", "AMD").empty());
}

TEST(HwInfo, SelectGPUNamePrefersRealDevicesAndThe3DController) {
    // The first pass leaves out virtual adapters, so a real device wins whatever the order of the
    // lines; the second takes a virtual one when nothing else is usable. A 3D controller beats a
    // VGA one. Among several 3D controllers the last is taken, among VGA ones the first. The name
    // is the text after a colon and a space, so "controller:Intel" cannot be used.
    struct Case {
        std::string name;
        std::string lspci;
        std::string want;
    };
    const std::string nv = "01:00.0 3D controller: NVIDIA Corporation GH100 [H100]";
    const std::string vmw = "00:0f.0 VGA compatible controller: VMware SVGA II Adapter";
    std::vector<Case> cases = {
        {"virtual then nvidia", vmw + "\n" + nv + "\n", "NVIDIA Corporation GH100 [H100]"},
        {"nvidia then virtual", nv + "\n" + vmw + "\n", "NVIDIA Corporation GH100 [H100]"},
        {"only a virtual adapter", "00:00.0 Host bridge: Intel\n" + vmw + "\n", "VMware SVGA II Adapter"},
        {"virtio in lower case is virtual",
         "00:01.0 VGA compatible controller: Red Hat, Inc. Virtio 1.0 GPU\n00:02.0 VGA compatible controller: Intel UHD 770",
         "Intel UHD 770"},
        {"two VGA lines: the first", "00:02.0 VGA compatible controller: Intel UHD 770\n03:00.0 VGA compatible controller: AMD Navi 31\n",
         "Intel UHD 770"},
        {"the last 3D controller wins",
         "00:02.0 VGA compatible controller: Intel UHD 770\n01:00.0 3D controller: NVIDIA A\n02:00.0 3D controller: NVIDIA B\n",
         "NVIDIA B"},
        {"line without separator is skipped",
         "00:02.0 VGA compatible controller\n03:00.0 VGA compatible controller: AMD Navi 31", "AMD Navi 31"},
        {"real line unusable, virtual taken in the second pass",
         "00:02.0 VGA compatible controller:Intel\n" + vmw, "VMware SVGA II Adapter"},
        {"class names are case sensitive", "00:02.0 vga compatible controller: Intel\n00:03.0 3d Controller: X", ""},
        {"no display line", "00:00.0 Host bridge: Intel Corporation\n", ""},
        {"empty output", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hw::SelectGPUName(c.lspci), c.want) << c.name;
}

TEST(HwInfo, SchedulableVRAMReservesPartOfUnifiedMemory) {
    struct Case {
        // The memory figures are in MiB and the reserve is a percentage.
        int64_t vram, ram, reserve, want;
        bool unified;
    };
    // Memory counts as unified when the VRAM is at least 90 % of the RAM: for 64000 that is 57600.
    // Only then is the reserve taken off, so 60000 with a reserve of 25 leaves 45000, while 16384
    // beside 65536 stays whole. With no known RAM there is nothing to compare, and the VRAM is
    // returned unchanged.
    const std::vector<Case> cases = {
        {16384, 65536, 50, 16384, false},
        {60000, 64000, 50, 30000, true},
        {60000, 64000, 0, 60000, true},
        {60000, 64000, 90, 6000, true},
        {60000, 64000, 25, 45000, true},
        {57600, 64000, 50, 28800, true},   // exactly 90 %
        {57599, 64000, 50, 57599, false},  // just below
        {131072, 131072, 50, 65536, true},
        {0, 64000, 50, 0, false},
        {8000, 0, 50, 8000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hw::SchedulableVRAMMB(c.vram, c.ram, c.reserve), c.want)
            << c.vram << "/" << c.ram << " reserve " << c.reserve;
        EXPECT_EQ(hw::IsUnifiedMemory(c.vram, c.ram), c.unified) << c.vram << "/" << c.ram;
    }
}

TEST(HwInfo, ReserveShareIsAPercentFromZeroToNinety) {
    // The whole text must be a decimal number from 0 to 90; a leading plus is allowed, but spaces,
    // a percent sign and hexadecimal are not. Bad text gives nullopt and not 0, because 0 is a
    // valid choice that reserves nothing.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"0", 0}, {"25", 25}, {"90", 90}, {"+40", 40}, {"", std::nullopt}, {"91", std::nullopt},
        {"95", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt}, {"25%", std::nullopt},
        {" 25", std::nullopt}, {"0x10", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hw::ParseUnifiedReservePct(text), want) << '"' << text << '"';
}

TEST(HwFingerprint, HashesUUIDZeroByteAndFamily) {
    EXPECT_EQ(hw::HardwareFingerprint("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    // No NVIDIA tool and no machine-id: an empty UUID before the zero byte.
    EXPECT_EQ(hw::HardwareFingerprint("", "unknown"), "b1b6b391498fb13c454c9c1b09ee3d93ed05c9704c007eec74ee9c4c14fc5734");
    // The expected digests are written out in full, so a change to the hash, the order of the
    // parts or the separator fails here. Such a change would give the same machine another
    // fingerprint.
    EXPECT_EQ(hw::HardwareFingerprint("GPU-6f1c", "NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)"),
              "005dd5158fa87804a61a91d9f4004c22d4ebbf60c926a5eb40bedf10f8b2dc89");
    // The separator keeps "ab"+"c" apart from "a"+"bc".
    EXPECT_NE(hw::HardwareFingerprint("ab", "c"), hw::HardwareFingerprint("a", "bc"));
}

TEST(HwReport, EffectiveVRAMSnapshotAndConsentTable) {
    hw::Hardware hw({.OS = "linux", .OSVer = "6.1.0", .GPU = "NVIDIA GA102", .VRAMMB = 24576, .CPU = "Xeon",
                     .CPUCores = 16, .RAMMB = 64000, .GPUUUID = "GPU-a", .GPUFamilyCode = "NVIDIA GA102"});
    EXPECT_EQ(hw.VRAMMB(), 24576);
    // Zero and negative values are ignored, so the detected 24576 stays in force.
    hw.SetSchedulableVRAMMB(0);
    hw.SetSchedulableVRAMMB(-100);
    EXPECT_EQ(hw.VRAMMB(), 24576);
    hw.SetSchedulableVRAMMB(12000);
    EXPECT_EQ(hw.VRAMMB(), 12000);
    // Zero does not undo an earlier setting either: once 12000 is set, it stays until another
    // positive value replaces it.
    hw.SetSchedulableVRAMMB(0);
    EXPECT_EQ(hw.VRAMMB(), 12000);
    hw.SetGPUDriver("nvidia", "550.54.14");

    // The snapshot is taken after the setters and must show their effect: the schedulable 12000 in
    // place of the detected 24576, and the driver that was set separately.
    hw::Snapshot s = hw.Snapshot();
    EXPECT_EQ(s.VRAMMB, 12000);
    EXPECT_EQ(s.GPUUUID, "GPU-a");
    EXPECT_EQ(s.GPUFamilyCode, "NVIDIA GA102");
    EXPECT_EQ(s.GPUDriver, "nvidia");
    EXPECT_EQ(s.GPUDriverVersion, "550.54.14");

    auto table = s.ConsentHardware();
    // The comparison is with the serialized text, so the names, the order of the keys and the
    // number types are all fixed by it.
    EXPECT_EQ(table.dump(),
              R"({"os":"linux","os_version":"6.1.0","gpu":"NVIDIA GA102","gpu_driver":"nvidia",)"
              R"("gpu_driver_version":"550.54.14","vram_mb":12000,"cpu":"Xeon","cpu_cores":16,"ram_mb":64000})");
    // The GPU identifier and the family code are in the snapshot but must stay out of the table
    // shown for consent.
    EXPECT_FALSE(table.contains("gpu_uuid"));
    EXPECT_FALSE(table.contains("gpu_family_code"));
}
