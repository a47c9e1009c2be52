// The engines' cage: what a role is allowed, the environment it gets, and
// that the kernel holds it for a root and for an unprivileged worker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/buildrecord.h"
#include "backend/confine.h"
#include "backend/manager.h"
#include "httpc/httpc.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

using namespace morvalin;
using backend::Allow;
namespace fs = std::filesystem;

namespace {

void touch(const std::string& path, const std::string& text = "x", mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A data directory as the worker keeps it: the build with two roles' logs
// and a scratch directory, the secrets beside it, a model elsewhere, and a
// device root with GPU devices.
struct DataDir {
    morvalin::testing::TempDir tmp;
    std::string data = tmp / "data", build = data + "/backend", models = tmp / "models", dev = tmp / "dev";
    DataDir() {
        for (const auto& d : {data, build, build + "/engine-home-chat", models, dev, dev + "/dri"}) fs::create_directories(d);
        touch(build + "/llama-server", "#!", 0755);
        touch(build + "/libllama-server-impl.so");
        touch(build + "/llama-server-chat.log");
        touch(build + "/llama-server-embed.log");
        touch(data + "/identity.enc", "secret", 0644);
        touch(data + "/worker-state.json");
        touch(models + "/m.gguf");
        touch(models + "/other.gguf");
        for (const auto& n : {"nvidia0", "nvidiactl", "nvidia-uvm", "kfd", "null", "sda", "dri/renderD128"}) touch(dev + "/" + n);
    }
    backend::CageRole role(bool gpu) const {
        return {.buildDir = build,
                .readFiles = {models + "/m.gguf"},
                .scratchDir = build + "/engine-home-chat",
                .port = 8851,
                .gpu = gpu,
                .devRoot = dev,
                .sharedDir = ""};
    }
};

TEST(PlanCage, WhatARoleMayTouchWithAndWithoutGPUs) {
    DataDir d;
    struct Case {
        std::string path;
        std::optional<Allow> cpu, gpu;
    };
    const std::vector<Case> cases = {
        {d.build + "/llama-server", Allow::ReadExec, Allow::ReadExec},
        {d.build + "/libllama-server-impl.so", Allow::ReadExec, Allow::ReadExec},
        {d.build, Allow::List, Allow::List},
        // Its log is written through the descriptor it is given; no role reads a log.
        {d.build + "/llama-server-chat.log", std::nullopt, std::nullopt},
        {d.build + "/llama-server-embed.log", std::nullopt, std::nullopt},
        {d.build + "/engine-home-chat/cache/x", Allow::ReadWrite, Allow::ReadWrite},
        {d.build + "/engine-home-embed", std::nullopt, std::nullopt},
        {d.models + "/m.gguf", Allow::Read, Allow::Read},
        {d.models + "/other.gguf", std::nullopt, std::nullopt},
        {d.data + "/identity.enc", std::nullopt, std::nullopt},
        {d.data + "/worker-state.json", std::nullopt, std::nullopt},
        {"/root/.ssh/id_ed25519", std::nullopt, std::nullopt},
        {"/etc/shadow", std::nullopt, std::nullopt},
        {"/etc/ld.so.cache", Allow::Read, Allow::Read},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", Allow::ReadExec, Allow::ReadExec},
        {"/proc/cpuinfo", Allow::Read, Allow::Read},
        {d.dev + "/null", Allow::Device, Allow::Device},
        {d.dev + "/nvidia0", std::nullopt, Allow::Device},
        {d.dev + "/nvidiactl", std::nullopt, Allow::Device},
        {d.dev + "/nvidia-uvm", std::nullopt, Allow::Device},
        {d.dev + "/kfd", std::nullopt, Allow::Device},
        {d.dev + "/dri/renderD128", std::nullopt, Allow::Device},
        {d.dev + "/sda", std::nullopt, std::nullopt},
        {"/etc/vulkan/icd.d/x.json", std::nullopt, Allow::Read},
    };
    auto cpu = backend::PlanCage(d.role(false));
    auto gpu = backend::PlanCage(d.role(true));
    for (const auto& c : cases) {
        EXPECT_EQ(backend::Allowed(cpu, c.path), c.cpu) << c.path;
        EXPECT_EQ(backend::Allowed(gpu, c.path), c.gpu) << c.path;
    }
    EXPECT_EQ(cpu.bindPorts, std::vector<int>{8851});
    EXPECT_FALSE(cpu.unixSockets);
    EXPECT_TRUE(gpu.unixSockets);
    for (const char* call : {"ptrace", "process_vm_readv", "process_vm_writev", "mount", "unshare", "bpf",
                             "perf_event_open", "keyctl", "init_module", "kexec_load", "reboot"})
        EXPECT_NE(std::find(cpu.deniedSyscalls.begin(), cpu.deniedSyscalls.end(), call), cpu.deniedSyscalls.end())
            << call;
    // The files of the command line are what the role reads besides its build.
    EXPECT_EQ(backend::FilesNamedIn({"--model", d.models + "/m.gguf", "--port", "8851", d.models + "/none.gguf"}),
              std::vector<std::string>{d.models + "/m.gguf"});
}

TEST(Confinement, SummaryNamesWhatIsMissingAndWhy) {
    struct Case {
        backend::KernelSupport k;
        std::string text;
        bool full;
    };
    const std::vector<Case> cases = {
        {{11, "", true, ""}, "filesystem, network, signals, seccomp", true},
        {{6, "", true, ""}, "filesystem, network, signals, seccomp", true},
        {{3, "", true, ""},
         "filesystem, seccomp — missing: network (kernel Landlock ABI 3; needs 4), signals (kernel Landlock ABI 3; "
         "needs 6)",
         false},
        {{0, "this kernel has no Landlock", false, "this kernel has no seccomp"},
         "none — missing: filesystem (this kernel has no Landlock), network (this kernel has no Landlock), signals "
         "(this kernel has no Landlock), seccomp (this kernel has no seccomp)",
         false},
    };
    for (const auto& c : cases) {
        auto s = backend::ConfinementOf(c.k);
        EXPECT_EQ(s.Text(), c.text);
        EXPECT_EQ(s.Full(), c.full);
    }
}

TEST(EngineEnvironment, AllowListAndTheWorkersOwnVariables) {
    std::vector<std::string> worker = {"PATH=/usr/bin",
                                       "LANG=C.UTF-8",
                                       "LC_ALL=C",
                                       "HOME=/root",
                                       "CLUSTER_WORKER_KEY=wk-secret",
                                       "CLUSTER_MANAGER_URL=wss://m",
                                       "WORKER_ROLE=chat",
                                       "LD_PRELOAD=/tmp/evil.so",
                                       "LD_LIBRARY_PATH=/opt/x",
                                       "CUDA_VISIBLE_DEVICES=1,2",
                                       "HIP_VISIBLE_DEVICES=3",
                                       "SSH_AUTH_SOCK=/run/agent",
                                       "GGML_TUNING=7"};
    std::vector<char*> envp;
    for (auto& s : worker) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> refused;
    auto passed = backend::PassedVariables({"GGML_TUNING", "CLUSTER_WORKER_KEY", "LD_PRELOAD", "HOME", "ABSENT"},
                                           envp.data(), &refused);
    EXPECT_EQ(passed, (std::map<std::string, std::string>{{"GGML_TUNING", "7"}}));
    EXPECT_EQ(refused, (std::vector<std::string>{"CLUSTER_WORKER_KEY", "LD_PRELOAD", "HOME"}));

    // The worker's own device selection wins over the owner's environment.
    passed["CUDA_VISIBLE_DEVICES"] = "0";
    auto env = backend::EngineEnvironment(passed, envp.data(), "/d/backend/engine-home-chat", "/d/backend");
    EXPECT_EQ(env, (std::vector<std::string>{"CUDA_VISIBLE_DEVICES=0", "GGML_TUNING=7",
                                             "HIP_VISIBLE_DEVICES=3", "HOME=/d/backend/engine-home-chat",
                                             "LANG=C.UTF-8", "LC_ALL=C", "LD_LIBRARY_PATH=/d/backend",
                                             "PATH=/usr/bin", "TMPDIR=/d/backend/engine-home-chat"}));
}

TEST(DownloadOrigin, OnlyTheManagersOrThoseNamed) {
    const std::string manager = "https://manager.example:8443";
    struct Case {
        std::string url;
        std::vector<std::string> extra;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://manager.example:8443/v1/backend/x.tar.gz", {}, true},
        {"https://MANAGER.example:8443/x", {}, true},
        {"https://manager.example/x", {}, false},          // another port
        {"http://manager.example:8443/x", {}, false},      // another scheme
        {"https://evil.example:8443/x", {}, false},
        {"https://manager.example:8443@evil.example/x", {}, false},
        {"/v1/backend/x", {}, false},                      // no origin at all
        {"", {}, false},
        {"https://cdn.example/builds/x.tar.gz", {"https://cdn.example"}, true},
        {"https://cdn.example:444/x", {"https://cdn.example"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(httpc::OriginAllowed(c.url, manager, c.extra), c.allowed) << c.url;
}

TEST(ExtractBound, SmallerOfTheCapAndFortyTimesTheArchiveUnlessRaised) {
    constexpr uint64_t MiB = 1 << 20, GiB = uint64_t{1} << 30;
    EXPECT_EQ(backend::ExtractBound(3 * MiB, 8 * GiB, 40, 0), 120 * MiB);
    EXPECT_EQ(backend::ExtractBound(1 * GiB, 8 * GiB, 40, 0), 8 * GiB);
    EXPECT_EQ(backend::ExtractBound(UINT64_MAX / 2, 8 * GiB, 40, 0), 8 * GiB);
    EXPECT_EQ(backend::ExtractBound(3 * MiB, 8 * GiB, 40, 16 * GiB), 16 * GiB);
}

// The child scenario: become the given user (a number, or "-" to stay),
// enter the cage of the chat role, try what an engine must not do and print
// one line per try: "<name> ok" or "<name> denied".
int cageChild(const std::string& arg) {
    std::istringstream in(arg);
    std::string root, user;
    int listenPort = 0, ownPort = 0, otherPort = 0;
    in >> root >> user >> listenPort >> ownPort >> otherPort;
    if (user != "-") {
        uid_t uid = static_cast<uid_t>(std::stoul(user));
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 90;
    }
    const std::string data = root + "/data", build = data + "/backend";
    backend::CageRole role{.buildDir = build,
                           .readFiles = {root + "/models/m.gguf"},
                           .scratchDir = build + "/engine-home-chat",
                           .port = ownPort,
                           .gpu = false,
                           .devRoot = "/dev",
                           .sharedDir = ""};
    auto k = backend::DetectKernelSupport();
    auto cage = backend::PreparedCage::Prepare(backend::PlanCage(role), k);
    if (!cage) return 91;
    if (cage->Enter() != 0) return 92;
    auto report = [](const char* name, bool ok) { std::printf("%s %s\n", name, ok ? "ok" : "denied"); };
    auto canOpen = [](const std::string& p, int flags) {
        int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    auto bindTo = [](int type, int port) {
        int fd = ::socket(AF_INET, type, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    report("read-model", canOpen(root + "/models/m.gguf", O_RDONLY));
    report("read-engine-library", canOpen(build + "/libllama-server-impl.so", O_RDONLY));
    report("write-scratch", canOpen(build + "/engine-home-chat/f", O_WRONLY | O_CREAT));
    report("bind-own-port", bindTo(SOCK_STREAM, ownPort));
    report("read-identity", canOpen(data + "/identity.enc", O_RDONLY));
    report("write-state", canOpen(data + "/worker-state.json", O_WRONLY));
    report("write-build", canOpen(build + "/planted.so", O_WRONLY | O_CREAT));
    report("read-other-model", canOpen(root + "/models/other.gguf", O_RDONLY));
    report("bind-other-port", bindTo(SOCK_STREAM, otherPort));
    report("udp-socket", bindTo(SOCK_DGRAM, 0));
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listenPort));
        report("connect", fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        if (fd >= 0) ::close(fd);
    }
    report("signal-parent", ::kill(::getppid(), 0) == 0);
    report("ptrace-parent", ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0);
    report("unshare-user", ::unshare(CLONE_NEWUSER) == 0);
    std::fflush(stdout);
    // The leak checker's exit needs ptrace, which the cage refuses.
    ::_exit(0);
}
const bool gCageChild = morvalin::testing::RegisterChild("cage", cageChild);

TEST(Cage, HoldsForARootAndForAnUnprivilegedWorker) {
    auto k = backend::DetectKernelSupport();
    if (k.landlockABI < 6 || !k.seccomp) GTEST_SKIP() << "the kernel lacks part of the cage";
    DataDir d;
    // Every file open to everyone: only the cage stands in the way.
    ::chmod(d.tmp.path().c_str(), 0777);
    for (const auto& e : fs::recursive_directory_iterator(d.tmp.path()))
        ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    const std::string want =
        "read-model ok\nread-engine-library ok\nwrite-scratch ok\nbind-own-port ok\nread-identity denied\n"
        "write-state denied\nwrite-build denied\nread-other-model denied\nbind-other-port denied\n"
        "udp-socket denied\nconnect denied\nsignal-parent denied\nptrace-parent denied\nunshare-user denied\n";
    for (const std::string user : {"-", "65534"}) {
        ::chmod((d.build + "/engine-home-chat").c_str(), 0777);
        // Two ports free just now: the one the cage allows and another.
        auto r = morvalin::testing::RunChild("cage", d.tmp.path() + " " + user + " " + std::to_string(port) + " " +
                                                         std::to_string(morvalin::testing::UnusedPort()) + " " +
                                                         std::to_string(morvalin::testing::UnusedPort()));
        EXPECT_EQ(r.status, 0) << "user " << user;
        EXPECT_EQ(r.out, want) << "user " << user;
        fs::remove(d.build + "/engine-home-chat/f");
    }
    ::close(lfd);
}

TEST(Cage, CagedRunnerCapturesOutputAndKeepsTheCage) {
    DataDir d;
    auto cage = backend::PreparedCage::Prepare(backend::PlanCage(d.role(false)), backend::DetectKernelSupport());
    ASSERT_TRUE(cage) << cage.error().message;
    backend::CagedRunner runner(*cage, {"PATH=/usr/bin:/bin"});
    auto ok = runner.Run("/bin/sh", {"-c", "echo help text; echo more >&2"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->exitStatus, 0);
    EXPECT_EQ(ok->out, "help text\nmore\n");
    auto denied = runner.Run("/bin/sh", {"-c", "cat " + d.data + "/identity.enc"});
    ASSERT_TRUE(denied);
    EXPECT_NE(denied->exitStatus, 0);
    EXPECT_EQ(denied->out.find("secret"), std::string::npos);
    base::ToolOptions quick;
    quick.timeout = std::chrono::milliseconds(200);
    auto hung = runner.Run("/bin/sleep", {"30"}, quick);
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timedOut);
}

TEST(BuildRecord, AFileChangedAddedOrRemovedAfterInstallIsRefused) {
    morvalin::testing::TempDir t;
    const std::string dir = t.path();
    touch(dir + "/llama-server", "launcher", 0755);
    touch(dir + "/libllama-server-impl.so", "genuine");
    ASSERT_EQ(::symlink("libllama-server-impl.so", (dir + "/libimpl.so").c_str()), 0);
    bool recordedNow = false;
    ASSERT_TRUE(backend::VerifyBuild(dir, &recordedNow));
    EXPECT_TRUE(recordedNow);  // a build from before records: recorded on first sight
    ASSERT_TRUE(backend::RecordBuild(dir));
    // What the worker keeps beside the build does not count.
    touch(dir + "/llama-server-chat.log", "log");
    touch(dir + "/build-version", "v1\n");
    fs::create_directories(dir + "/engine-home-chat");
    touch(dir + "/engine-home-chat/f");
    ASSERT_TRUE(backend::VerifyBuild(dir, &recordedNow));
    EXPECT_FALSE(recordedNow);
    // The same bytes under a new time pass (by their hash).
    struct timespec later[2] = {{0, UTIME_NOW}, {2000000000, 0}};
    ::utimensat(AT_FDCWD, (dir + "/libllama-server-impl.so").c_str(), later, 0);
    EXPECT_TRUE(backend::VerifyBuild(dir));

    struct Case {
        std::function<void()> change, undo;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&] { touch(dir + "/libllama-server-impl.so", "hostile"); },
         [&] { touch(dir + "/libllama-server-impl.so", "genuine"); },
         "engine build file changed since install: libllama-server-impl.so"},
        {[&] { touch(dir + "/libggml-cpu.so", "planted"); }, [&] { fs::remove(dir + "/libggml-cpu.so"); },
         "engine build file not in its install record: libggml-cpu.so"},
        {[&] {
             fs::remove(dir + "/libimpl.so");
             ASSERT_EQ(::symlink("/tmp/evil.so", (dir + "/libimpl.so").c_str()), 0);
         },
         [&] {
             fs::remove(dir + "/libimpl.so");
             ASSERT_EQ(::symlink("libllama-server-impl.so", (dir + "/libimpl.so").c_str()), 0);
         },
         "engine build file changed since install: libimpl.so"},
        {[&] { fs::rename(dir + "/llama-server", dir + "/x"); }, [&] { fs::rename(dir + "/x", dir + "/llama-server"); },
         "engine build file not in its install record: x"},
    };
    for (const auto& c : cases) {
        c.change();
        auto st = backend::VerifyBuild(dir);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().message, c.error);
        c.undo();
        EXPECT_TRUE(backend::VerifyBuild(dir)) << "after undoing: " << c.error;
    }
}

}  // namespace
