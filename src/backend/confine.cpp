/*
 * Builds the sandbox an engine runs in and starts the engine inside it. PlanCage turns a role into
 * plain data: path rules, ports and refused calls. PreparedCage::Prepare compiles that data in the
 * worker into a Landlock ruleset descriptor and a seccomp program, and SpawnEngine forks a child
 * that calls Enter just before execve. The split matters because the forked child may not
 * allocate, so everything that needs memory or can be computed early happens before the fork.
 * Protections the kernel lacks are left out rather than treated as errors, and ConfinementOf
 * reports which ones are active.
 */
#include "backend/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend/landlock_abi.h"
#include "base/files.h"

namespace morvalin::backend {

namespace {

// The files of the system an engine needs to load and run: its loader,
// libraries and tools, read and executed; the loader's and the C library's
// few configuration files; and the kernel's views of the machine.
const std::vector<PathRule>& systemRules() {
    // Paths that do not exist on a given machine, such as /lib32, may stay in the list, because
    // addPathRule skips what it cannot open.
    static const std::vector<PathRule> rules = {
        {"/usr", Allow::ReadExec},
        {"/lib", Allow::ReadExec},
        {"/lib64", Allow::ReadExec},
        {"/lib32", Allow::ReadExec},
        {"/bin", Allow::ReadExec},
        {"/sbin", Allow::ReadExec},
        {"/etc/ld.so.cache", Allow::Read},
        {"/etc/ld.so.conf", Allow::Read},
        {"/etc/ld.so.conf.d", Allow::Read},
        {"/etc/localtime", Allow::Read},
        {"/proc", Allow::Read},  // CPU count and topology; other processes' secrets need ptrace rights it lacks
        {"/sys", Allow::Read},   // CPU and NUMA topology, GPU enumeration
    };
    // PlanCage copies this shared list before adding a role's own rules, so one role's rules do
    // not leak into another's plan.
    return rules;
}

// The character devices every program may use.
const char* const kPlainDevices[] = {"null", "zero", "full", "random", "urandom"};

// One entry of the GPU device table: a device file (or a name prefix of
// device files) under the device root, or a file of the system the GPU
// drivers read.
struct GpuEntry {
    const char* name;
    bool prefix;  // every entry of the device root whose name starts with name
    bool device;  // under the device root, read-write; else a system path, read
};

// Everything a GPU engine may need beyond what every engine gets.
const GpuEntry kGpuTable[] = {
    {"nvidia", true, true},            // NVIDIA: nvidiactl, nvidia0.., nvidia-modeset, nvidia-uvm, nvidia-uvm-tools
    {"nvidia-caps", false, true},      // NVIDIA: MIG capability devices (a directory)
    {"dri", false, true},              // Intel, AMD and Vulkan: render nodes (/dev/dri/renderD*) and cards
    {"kfd", false, true},              // AMD ROCm: the compute driver's device
    {"/etc/OpenCL", false, false},     // OpenCL: the installable client drivers' list
    {"/etc/vulkan", false, false},     // Vulkan: drivers and layers configured by the owner
    {"/opt/rocm", false, false},       // AMD ROCm's libraries, where its packages put them
    {"/opt/amdgpu", false, false},     // AMD's user-space driver files
};

// The calls a server never needs: reaching into other processes, changing
// the system, loading code into the kernel, leaving its namespaces.
const char* const kDeniedSyscalls[] = {
    "ptrace",          "process_vm_readv", "process_vm_writev", "mount",          "umount2",
    "pivot_root",      "chroot",           "unshare",           "setns",          "bpf",
    "perf_event_open", "keyctl",           "add_key",           "request_key",    "init_module",
    "finit_module",    "delete_module",    "kexec_load",        "kexec_file_load", "reboot",
    "swapon",          "swapoff",          "open_by_handle_at", "fsopen",         "fsmount",
    "move_mount",      "open_tree",        "userfaultfd",       "io_uring_setup", "acct",
    "settimeofday",    "clock_settime",    "iopl",              "ioperm",         "syslog",
};

// stat follows links, so a link to a directory counts as a directory too; a path that cannot be
// examined counts as none.
bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The same name pattern is left out of the build record by ofTheBuild in buildrecord.cpp, so a new
// log name has to be changed in both places.
bool engineLog(const std::string& name) { return name.starts_with("llama-server-") && name.ends_with(".log"); }

// The rights that make sense on something other than a directory. The kernel rejects a rule that
// gives a plain file directory rights such as READ_DIR, so addPathRule cuts the access down to
// this set.
constexpr uint64_t kFsFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                   LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                   LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The filesystem rights each ABI knows.
uint64_t fsRightsOf(int abi) {
    // The first ABI's rights are the consecutive bits 0 to 12, MAKE_SYM being the highest: (1 <<
    // 12) << 1 is 0x2000, and minus 1 gives 0x1fff. Later rights are added by ABI because a kernel
    // refuses a ruleset that names bits it does not know.
    uint64_t r = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
    if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) r |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return r;
}

// The result ignores the running kernel's ABI; addPathRule masks it with the rights the ruleset
// handles.
uint64_t rightsOf(Allow a) {
    constexpr uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    switch (a) {
        case Allow::List:
            return LANDLOCK_ACCESS_FS_READ_DIR;
        case Allow::Read:
            return read;
        case Allow::ReadExec:
            return read | LANDLOCK_ACCESS_FS_EXECUTE;
        case Allow::Device:
            return read | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_IOCTL_DEV;
        case Allow::ReadWrite:
            // 99 stands above every ABI tested in fsRightsOf, so all known rights are the starting
            // point. Taken away are creating device nodes, device ioctls and REFER; without REFER,
            // a rename or link from one directory to another fails even inside the writable tree.
            return fsRightsOf(99) & ~(LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV | LANDLOCK_ACCESS_FS_REFER);
    }
    return 0;
}

// A raw system call wrapper: it returns a new ruleset descriptor, or the ABI number when asked
// with the version flag, and -1 with errno set on failure.
long landlockCreate(const landlock::RulesetAttr* attr, size_t size, uint32_t flags) {
    return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Lets a unique_ptr release the libseccomp context on each early return of buildFilter.
struct SeccompFree {
    void operator()(void* c) const { seccomp_release(c); }
};

// buildFilter returns the seccomp program of plan: the denied calls fail
// with EPERM, new namespaces cannot be made by clone either, and socket()
// yields TCP sockets only (and UNIX ones where allowed), since the
// network rules cover TCP alone.
base::Result<std::vector<sock_filter>> buildFilter(const CagePlan& plan) {
    // Calls are allowed by default, so the filter refuses only what the rules below name.
    std::unique_ptr<void, SeccompFree> ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (!ctx) return base::Fail("seccomp_init failed");
    // no_new_privs is set by the cage itself, before Landlock.
    seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0);
    // An empty args list matches every call of nr; several comparisons must all hold for the rule
    // to apply. libseccomp returns a negative errno, hence -rc in the message.
    auto deny = [&](int nr, int err, std::initializer_list<scmp_arg_cmp> args) -> base::Status {
        int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ERRNO(static_cast<uint32_t>(err)), nr,
                                        static_cast<unsigned>(args.size()), args.begin());
        if (rc != 0) return base::Fail("seccomp rule: " + base::ErrnoText(-rc));
        return base::Ok();
    };
    for (const auto& name : plan.deniedSyscalls) {
        int nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
        if (auto st = deny(nr, EPERM, {}); !st) return base::Fail(st.error());
    }
    // clone3 passes its flags in memory a filter cannot read: its callers
    // fall back to clone, whose flags it can.
    if (auto st = deny(SCMP_SYS(clone3), ENOSYS, {}); !st) return base::Fail(st.error());
    // The masked comparison matches when the bit is set, whatever other flags come with it. For
    // example 0x30000000 (CLONE_NEWPID with CLONE_NEWUSER) masked with 0x10000000 equals
    // 0x10000000 and is refused, while a plain fork's flags, SIGCHLD or 0x11, contain none of
    // these bits.
    for (uint64_t ns : std::initializer_list<uint64_t>{CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                                       CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET,
                                                       0x80 /* CLONE_NEWTIME */})
        if (auto st = deny(SCMP_SYS(clone), EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, ns, ns)}); !st)
            return base::Fail(st.error());
    // socket(): every family but IPv4, IPv6 (and UNIX where allowed) is
    // refused, and of those two only stream sockets are made.
    for (int family = 0; family < AF_MAX; ++family) {
        if (family == AF_INET || family == AF_INET6 || (family == AF_UNIX && plan.unixSockets)) continue;
        if (auto st = deny(SCMP_SYS(socket), EAFNOSUPPORT, {SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(family))}); !st)
            return base::Fail(st.error());
    }
    // The loop above covers the families below AF_MAX; this one rule takes the rest, including
    // families newer than the headers this was built with.
    if (auto st = deny(SCMP_SYS(socket), EAFNOSUPPORT, {SCMP_A0(SCMP_CMP_GE, AF_MAX)}); !st) return base::Fail(st.error());
    constexpr uint64_t kTypeMask = 0xf;  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
    // libseccomp has no masked "not equal", so "anything but a stream" is spelled out as one rule
    // for each of the other 15 values. SOCK_STREAM | SOCK_CLOEXEC is 0x80001 and masks to 1, which
    // has no rule and passes; SOCK_DGRAM masks to 2 and is refused.
    for (int family : {AF_INET, AF_INET6})
        for (uint64_t type = 0; type <= kTypeMask; ++type) {
            if (type == SOCK_STREAM) continue;
            if (auto st = deny(SCMP_SYS(socket), EPROTONOSUPPORT,
                               {SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(family)),
                                SCMP_A1(SCMP_CMP_MASKED_EQ, kTypeMask, type)});
                !st)
                return base::Fail(st.error());
        }
    // libseccomp exports the program to a descriptor, so a memory file catches it and it is read
    // back into the vector that PreparedCage keeps.
    int fd = ::memfd_create("morvalin-seccomp", MFD_CLOEXEC);
    if (fd < 0) return base::Fail("memfd_create: " + base::ErrnoText(errno));
    int rc = seccomp_export_bpf(ctx.get(), fd);
    off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<sock_filter> prog(size > 0 ? static_cast<size_t>(size) / sizeof(sock_filter) : 0);
    // The export leaves the file position at the end, so the read names offset 0 itself.
    ssize_t got = size > 0 ? ::pread(fd, prog.data(), prog.size() * sizeof(sock_filter), 0) : 0;
    ::close(fd);
    // An empty program has to be an error here: Enter takes an empty filter to mean that seccomp
    // is unavailable and would start the engine without it.
    if (rc != 0 || prog.empty() || got != static_cast<ssize_t>(prog.size() * sizeof(sock_filter)))
        return base::Fail("seccomp_export_bpf failed");
    return prog;
}

// Adds one Landlock rule covering path and, for a directory, everything beneath it. handled must
// be the same set the ruleset was created with.
base::Status addPathRule(int ruleset, const std::string& path, uint64_t access, uint64_t handled) {
    // O_PATH only identifies the file, so a device node is not actually opened by its driver. The
    // rule belongs to the file found now, not to the name.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return base::Ok();  // absent on this machine: nothing to allow
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return base::Ok();
    }
    // For instance Allow::Read on /etc/ld.so.cache loses READ_DIR here and keeps READ_FILE.
    if (!S_ISDIR(st.st_mode)) access &= kFsFileRights;
    landlock_path_beneath_attr attr{};
    // The kernel rejects rights the ruleset does not handle. Under ABI 3, for example, a Device
    // rule loses IOCTL_DEV here.
    attr.allowed_access = access & handled;
    attr.parent_fd = fd;
    // The kernel also refuses a rule that grants nothing, such as Allow::List on a regular file,
    // so that case counts as done without a call.
    long rc = attr.allowed_access == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0);
    // Saved because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    if (rc != 0) return base::Fail("landlock rule for " + path + ": " + base::ErrnoText(e));
    return base::Ok();
}

}  // namespace

// Only looks at the disk and restricts nothing, so a plan can be inspected, for instance with
// Allowed, before it is used. Directories that cannot be listed simply add no rules.
CagePlan PlanCage(const CageRole& role) {
    CagePlan plan;
    plan.paths = systemRules();
    for (const char* d : kPlainDevices) plan.paths.push_back({base::Join(role.devRoot, d), Allow::Device});
    if (!role.buildDir.empty()) {
        // The build's files, not the engines' logs kept beside them: each
        // role writes its own log through the descriptor it is given and
        // reads no other.
        plan.paths.push_back({role.buildDir, Allow::List});
        // Landlock rules only add rights and reach everything beneath a directory, so the logs
        // cannot be carved out of a rule on the whole build. Each file therefore gets its own
        // rule, and a file added after this point is not covered by one.
        if (DIR* d = ::opendir(role.buildDir.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == ".." || engineLog(n)) continue;
                std::string p = base::Join(role.buildDir, n);
                if (isDir(p)) continue;  // scratch directories are their roles' own
                names.push_back(p);
            }
            ::closedir(d);
            // readdir gives no fixed order; sorting makes the same build yield the same plan.
            std::sort(names.begin(), names.end());
            for (auto& p : names) plan.paths.push_back({p, Allow::ReadExec});
        }
    }
    for (const auto& f : role.readFiles) plan.paths.push_back({f, Allow::Read});
    if (!role.scratchDir.empty()) plan.paths.push_back({role.scratchDir, Allow::ReadWrite});
    if (!role.sharedDir.empty()) plan.paths.push_back({role.sharedDir, Allow::ReadWrite});
    if (role.gpu) {
        DIR* d = ::opendir(role.devRoot.c_str());
        std::vector<std::string> devs;
        // With a device root that cannot be opened, d is null, the loop does not run and no device
        // rules are added.
        while (d) {
            dirent* e = ::readdir(d);
            if (!e) break;
            std::string n = e->d_name;
            for (const auto& g : kGpuTable)
                if (g.device && (g.prefix ? n.starts_with(g.name) : n == g.name)) devs.push_back(n);
        }
        if (d) ::closedir(d);
        std::sort(devs.begin(), devs.end());
        // An entry can match twice: nvidia-caps fits both the "nvidia" prefix and its own exact
        // name. unique drops only neighbours, so it depends on the sort before it.
        devs.erase(std::unique(devs.begin(), devs.end()), devs.end());
        for (const auto& n : devs) plan.paths.push_back({base::Join(role.devRoot, n), Allow::Device});
        for (const auto& g : kGpuTable)
            if (!g.device) plan.paths.push_back({g.name, Allow::Read});
        // Some drivers talk to their daemons over UNIX sockets (NVIDIA's
        // persistence daemon); abstract ones stay scoped to the cage.
        plan.unixSockets = true;
    }
    // Without a positive port the plan has no bind rule, and a kernel with Landlock's network
    // rules then refuses every TCP bind.
    if (role.port > 0) plan.bindPorts.push_back(role.port);
    plan.deniedSyscalls.assign(std::begin(kDeniedSyscalls), std::end(kDeniedSyscalls));
    return plan;
}

// Picks the arguments that are themselves paths of existing regular files. "/m/a.gguf" is kept
// when it exists; a bare "a.gguf" is not, for lack of a slash, and "--model=/m/a.gguf" is looked
// up as one whole path and normally fails.
std::vector<std::string> FilesNamedIn(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        struct stat st {};
        if (a.find('/') != std::string::npos && ::stat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(a);
    }
    return out;
}

// Answers from the plan alone, by comparing text: links and ".." are not resolved, whereas the
// kernel judges the file actually opened. No value means that no rule covers the path.
std::optional<Allow> Allowed(const CagePlan& plan, const std::string& path) {
    const PathRule* best = nullptr;
    for (const auto& r : plan.paths) {
        // The '/' test keeps a rule for /usr from covering /usr2. A List rule speaks for the
        // directory alone, so with /b as List and /b/tool as ReadExec, /b/tool gives ReadExec and
        // /b/other gives nothing.
        bool covers = path == r.path || (path.starts_with(r.path) && path[r.path.size()] == '/' && r.allow != Allow::List);
        // The longest, most specific rule wins; among rules of equal length the first in the plan
        // stays.
        if (covers && (!best || r.path.size() > best->path.size())) best = &r;
    }
    if (!best) return std::nullopt;
    return best->allow;
}

// The kernel is asked once per process and the answer is kept; threads arriving during the first
// call wait for it.
KernelSupport DetectKernelSupport() {
    static std::once_flag once;
    static KernelSupport k;
    std::call_once(once, [] {
        // A null attribute with the version flag creates no ruleset and returns the ABI number
        // instead.
        long abi = landlockCreate(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        if (abi > 0) {
            k.landlockABI = static_cast<int>(abi);
        } else if (errno == EOPNOTSUPP) {
            k.landlockWhy = "Landlock is disabled in this kernel";
        } else {
            k.landlockWhy = "this kernel has no Landlock";
        }
        // Two questions: whether seccomp exists at all, and whether filters can answer with an
        // errno, the action each rule of buildFilter uses.
        if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) {
            k.seccompWhy = "this kernel has no seccomp";
        } else if (uint32_t action = SECCOMP_RET_ERRNO; ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
            k.seccompWhy = "this kernel's seccomp has no filters";
        } else {
            k.seccomp = true;
        }
    });
    return k;
}

// The ABI numbers here must agree with the ones Prepare tests, or the report would differ from
// what is enforced. ABI 5 gives filesystem and network as active and signals as missing, "kernel
// Landlock ABI 5; needs 6".
Confinement ConfinementOf(const KernelSupport& k) {
    Confinement c;
    auto part = [&](const char* name, int needs) {
        if (k.landlockABI >= needs)
            c.active.emplace_back(name);
        else if (k.landlockABI == 0)
            c.missing.push_back(std::string(name) + " (" + k.landlockWhy + ")");
        else
            c.missing.push_back(std::string(name) + " (kernel Landlock ABI " + std::to_string(k.landlockABI) +
                                "; needs " + std::to_string(needs) + ")");
    };
    part("filesystem", 1);
    part("network", 4);
    part("signals", 6);
    if (k.seccomp)
        c.active.emplace_back("seccomp");
    else
        c.missing.push_back("seccomp (" + k.seccompWhy + ")");
    return c;
}

// With ABI 3 and seccomp the text starts "filesystem, seccomp — missing: network (kernel Landlock
// ABI 3; needs 4)", followed by signals.
std::string Confinement::Text() const {
    std::string out;
    for (const auto& a : active) out += (out.empty() ? "" : ", ") + a;
    if (out.empty()) out = "none";
    if (!missing.empty()) {
        out += " — missing: ";
        for (size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
    }
    return out;
}

// The cage owns its ruleset descriptor. Closing it does not loosen a process that has already
// entered.
PreparedCage::~PreparedCage() {
    if (rulesetFd_ >= 0) ::close(rulesetFd_);
}
// Relies on the members' defaults being in place first: the assignment closes whatever
// non-negative descriptor it finds.
PreparedCage::PreparedCage(PreparedCage&& o) noexcept { *this = std::move(o); }
PreparedCage& PreparedCage::operator=(PreparedCage&& o) noexcept {
    if (this == &o) return *this;
    if (rulesetFd_ >= 0) ::close(rulesetFd_);
    rulesetFd_ = std::exchange(o.rulesetFd_, -1);
    filter_ = std::move(o.filter_);
    // prog_ holds a raw pointer into filter_, so it is rebuilt from this object's vector after the
    // move instead of being copied.
    prog_ = {static_cast<unsigned short>(filter_.size()), filter_.data()};
    dropCaps_ = o.dropCaps_;
    lastCap_ = o.lastCap_;
    return *this;
}

// Runs in the worker and leaves the worker itself unrestricted. A mechanism the kernel lacks is
// skipped, but one that is present and fails makes the whole call fail, so no half-built cage is
// returned.
base::Result<PreparedCage> PreparedCage::Prepare(const CagePlan& plan, const KernelSupport& k) {
    PreparedCage c;
    if (k.landlockABI >= 1) {
        landlock::RulesetAttr attr;
        // Every right handled here is denied unless a path rule grants it.
        attr.handledAccessFs = fsRightsOf(k.landlockABI);
        // The size tells the kernel which fields are present; it grows with the ABI because an
        // older kernel does not know the later ones.
        size_t size = landlock::kRulesetAttrSizeV1;
        if (k.landlockABI >= 4) {
            // Connecting is handled but no rule below grants it, so outgoing TCP connections are
            // refused altogether; binding works only on the plan's ports.
            attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
            size = landlock::kRulesetAttrSizeV4;
        }
        if (k.landlockABI >= 6) {
            // Keeps the engine from signalling processes outside its cage and from connecting to
            // abstract UNIX sockets created outside it.
            attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
            size = landlock::kRulesetAttrSizeV6;
        }
        long fd = landlockCreate(&attr, size, 0);
        if (fd < 0) return base::Fail("landlock_create_ruleset: " + base::ErrnoText(errno));
        c.rulesetFd_ = static_cast<int>(fd);
        for (const auto& r : plan.paths)
            if (auto st = addPathRule(c.rulesetFd_, r.path, rightsOf(r.allow), attr.handledAccessFs); !st)
                return base::Fail(st.error());
        if (k.landlockABI >= 4)
            for (int port : plan.bindPorts) {
                landlock_net_port_attr net{};
                net.allowed_access = LANDLOCK_ACCESS_NET_BIND_TCP;
                // Landlock takes the port in host byte order, so there is no htons.
                net.port = static_cast<uint64_t>(port);
                if (::syscall(SYS_landlock_add_rule, c.rulesetFd_, LANDLOCK_RULE_NET_PORT, &net, 0) != 0)
                    return base::Fail("landlock port rule: " + base::ErrnoText(errno));
            }
    }
    if (k.seccomp) {
        auto f = buildFilter(plan);
        if (!f) return base::Fail(f.error());
        c.filter_ = std::move(*f);
        c.prog_ = {static_cast<unsigned short>(c.filter_.size()), c.filter_.data()};
    }
    // A worker with capabilities (root) hands none of them on.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of this interface splits the 64 capability bits over two 32-bit words, hence two
    // elements.
    __user_cap_data_struct data[2]{};
    // User 0 counts even with empty sets, since an exec as root can bring capabilities back.
    if (::syscall(SYS_capget, &hdr, data) == 0)
        c.dropCaps_ = data[0].effective || data[1].effective || data[0].permitted || data[1].permitted || ::geteuid() == 0;
    if (auto last = base::ReadFile("/proc/sys/kernel/cap_last_cap"); last) c.lastCap_ = std::atoi(last->c_str());
    return c;
}

// Called in the forked child, so it makes system calls only, without allocating or locking.
// Returns 0 or the errno of the failed step. The steps cannot be undone, so after a failure the
// process has to exit, as SpawnEngine's child does.
int PreparedCage::Enter() const noexcept {
    rlimit none{0, 0};
    // Forbids core dumps, which would write the engine's memory to disk; the hard limit is lowered
    // as well.
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return errno;
    if (dropCaps_) {
        // Dropping from the bounding set and setting the secure bits need CAP_SETPCAP, so both
        // must come before the capset below gives it up.
        for (int cap = 0; cap <= lastCap_; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        // Root regains no capabilities through exec or a change of user.
        ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                       SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                0, 0, 0);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        // All zero: effective, permitted and inheritable capabilities are cleared together.
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capset, &hdr, data) != 0) return errno;
    }
    // Without CAP_SYS_ADMIN, which is gone by now, the kernel accepts neither the Landlock ruleset
    // nor the filter unless this is set first.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (rulesetFd_ >= 0 && ::syscall(SYS_landlock_restrict_self, rulesetFd_, 0) != 0) return errno;
    if (!filter_.empty() && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog_, 0, 0) != 0) return errno;
    return 0;
}

// Later layers win: passed worker variables, then set, then the directories. HOME, TMPDIR and
// LD_LIBRARY_PATH are written last, so set cannot redirect them when a scratch directory is given.
std::vector<std::string> EngineEnvironment(const std::map<std::string, std::string>& set, char** workerEnv,
                                           const std::string& scratchDir, const std::string& buildDir) {
    // Only these pass from the worker's own environment; an owner may
    // restrict the engine's GPUs with the device selection variables.
    static const char* const kPass[] = {"PATH", "LANG", "LANGUAGE", "TZ", "CUDA_VISIBLE_DEVICES",
                                        "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"};
    std::map<std::string, std::string> env;
    for (char** e = workerEnv; e && *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        bool pass = name.starts_with("LC_") || std::find(std::begin(kPass), std::end(kPass), name) != std::end(kPass);
        if (pass) env[name] = std::string(kv.substr(eq + 1));
    }
    if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [k, v] : set) env[k] = v;
    if (!scratchDir.empty()) {
        env["HOME"] = scratchDir;
        env["TMPDIR"] = scratchDir;
    }
    env["LD_LIBRARY_PATH"] = buildDir;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Looks up the named variables in the worker's environment. Names that are reserved go to refused,
// if the caller gave a list; names that are merely unset are left out silently.
std::map<std::string, std::string> PassedVariables(const std::vector<std::string>& names, char** workerEnv,
                                                   std::vector<std::string>* refused) {
    static const char* const kNeverPrefix[] = {"CLUSTER_", "WORKER_", "MORVALIN_", "GPU_MONITOR_", "GPU_CONTENTION_",
                                               "GPU_RESUME_", "TLS_", "LD_"};
    static const char* const kNever[] = {"HOME", "TMPDIR"};
    std::map<std::string, std::string> out;
    for (const auto& n : names) {
        bool never = std::find(std::begin(kNever), std::end(kNever), n) != std::end(kNever) ||
                     std::any_of(std::begin(kNeverPrefix), std::end(kNeverPrefix),
                                 [&](const char* p) { return n.starts_with(p); });
        if (never) {
            if (refused) refused->push_back(n);
            continue;
        }
        for (char** e = workerEnv; e && *e; ++e) {
            std::string_view kv = *e;
            // The length test keeps kv[n.size()] in range. For n "FOO", "FOO=1" matches and yields
            // "1", while "FOOBAR=1" has 'B' at index 3 and does not.
            if (kv.size() > n.size() && kv.starts_with(n) && kv[n.size()] == '=') out[n] = std::string(kv.substr(n.size() + 1));
        }
    }
    return out;
}

// Returns once the exec has succeeded or failed, not merely after the fork. On success the caller
// owns the pid and must wait for it. The argument arrays point into s and are built before the
// fork, as the child may not allocate.
base::Result<pid_t> SpawnEngine(const SpawnSpec& s) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(s.binary.c_str()));
    for (auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child reports {step, errno}: 1 confinement, 2 exec.
    int errPipe[2];
    // Close-on-exec makes the pipe a success signal: a successful exec closes the child's end, and
    // the parent reads end of file instead of a report.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoText(errno));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return base::Fail("fork: " + base::ErrnoText(e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the worker died before the prctl above, the death signal would not come, and the
        // changed parent pid reveals it. The signal follows the thread that forked, so that thread
        // must outlive the engine.
        if (::getppid() != parent) ::_exit(127);
        // The copies made by dup2 survive the exec. Descriptors from 3 up are only marked below,
        // not closed, because Enter still needs the ruleset and a failure still has to go through
        // errPipe.
        if (s.outFd >= 0) {
            ::dup2(s.outFd, 1);
            ::dup2(s.outFd, 2);
        }
        // The worker's sockets and files are none of the engine's business.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // A blocked signal mask survives both fork and exec, so the engine would otherwise start
        // with the worker's blocked signals.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int report[2] = {1, 0};
        // Without a cage the step counts as passed and the engine starts unconfined.
        if (s.cage) report[1] = s.cage->Enter();
        if (report[1] == 0) {
            ::execve(s.binary.c_str(), argv.data(), envp.data());
            // Reached only when execve fails, since a successful one does not return.
            report[0] = 2;
            report[1] = errno;
        }
        (void)!::write(errPipe[1], report, sizeof report);
        ::_exit(127);
    }
    ::close(errPipe[1]);
    int report[2] = {0, 0};
    ssize_t n;
    // The parent has closed its own write end, otherwise this read would not see end of file. It
    // blocks until the exec or a report, and the 8-byte report arrives whole because small pipe
    // writes are atomic.
    do {
        n = ::read(errPipe[0], report, sizeof report);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    // A full report means the child is exiting; it is reaped here, so the caller gets an error and
    // no pid to wait for.
    if (n == static_cast<ssize_t>(sizeof report)) {
        ::waitpid(pid, nullptr, 0);
        if (report[0] == 1) return base::Fail("confine " + s.binary + ": " + base::ErrnoText(report[1]));
        return base::Fail("fork/exec " + s.binary + ": " + base::ErrnoText(report[1]));
    }
    return pid;
}

// Output goes to a memory file rather than a pipe, so a talkative engine cannot block on a full
// pipe while the loop below only polls for its exit. Standard output and standard error end up
// mixed in it.
base::Result<base::ToolOutput> CagedRunner::Run(const std::string& name, const std::vector<std::string>& args,
                                                const base::ToolOptions& opts) {
    int out = ::memfd_create("engine-output", MFD_CLOEXEC);
    if (out < 0) return base::Fail("memfd_create: " + base::ErrnoText(errno));
    SpawnSpec s;
    s.binary = name;
    s.args = args;
    s.env = env_;
    s.outFd = out;
    s.cage = &cage_;
    auto pid = SpawnEngine(s);
    if (!pid) {
        ::close(out);
        return base::Fail(pid.error());
    }
    base::ToolOutput res;
    // The time limit counts from the successful exec, and the exit is checked about every 10 ms.
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            res.timedOut = true;
            ::kill(*pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie behind.
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(10000);
    }
    // -1 covers both a time-out and death by a signal.
    res.exitStatus = WIFEXITED(status) && !res.timedOut ? WEXITSTATUS(status) : -1;
    off_t size = ::lseek(out, 0, SEEK_END);
    // The clamp turns a failed lseek (-1) into 0 and keeps only the beginning of long output:
    // 10000 bytes with a limit of 4096 give the first 4096.
    res.out.resize(static_cast<size_t>(std::clamp<off_t>(size, 0, static_cast<off_t>(opts.maxOutput))));
    // The descriptor shares its position with the engine's copies, which stands after the last
    // write, so the read gives offset 0 explicitly.
    ssize_t got = res.out.empty() ? 0 : ::pread(out, res.out.data(), res.out.size(), 0);
    res.out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ::close(out);
    return res;
}

}  // namespace morvalin::backend
