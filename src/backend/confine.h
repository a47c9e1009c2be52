#pragma once
// The cage every engine process runs in. An engine build comes from the
// network and only its launcher's hash is signed, so nothing it runs may use
// the owner's rights: before exec the child gives up every capability,
// takes no_new_privs, a Landlock domain (files, TCP ports, signal and
// abstract-socket scopes, as far as the kernel offers them) and a seccomp
// filter, and it gets an allow-listed environment.
//
// PlanCage says what a role may do, from its description alone, so a test
// can read it without starting anything; PreparedCage turns a plan into the
// kernel objects (ruleset descriptor, filter program) in the parent, and
// Enter applies them in the forked child with async-signal-safe calls only.
#include <linux/filter.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"

namespace morvalin::backend {

// CageRole describes one engine process.
struct CageRole {
    std::string buildDir;                // the engine build: listed, its files read and executed
    std::vector<std::string> readFiles;  // the model, its sidecars, templates: read
    std::string scratchDir;              // HOME and TMPDIR of the engine: read-write ("" none)
    int port = 0;                        // the one TCP port it may bind (0: none)
    bool gpu = false;                    // the GPU device files and their drivers' files
    std::string devRoot = "/dev";        // where device files are looked for
    std::string sharedDir;               // the owner's directory for every engine: read-write ("" none)
};

// What a path rule grants.
enum class Allow {
    List,       // list the directory's entries
    Read,       // read files (and list directories) beneath
    ReadExec,   // read and execute beneath
    Device,     // read, write and ioctl a device file (or the devices beneath)
    ReadWrite,  // everything beneath: create, write, remove
};

struct PathRule {
    std::string path;
    Allow allow;
};

struct CagePlan {
    std::vector<PathRule> paths;
    std::vector<int> bindPorts;  // TCP ports it may bind; it may connect to none
    bool unixSockets = false;    // UNIX sockets pass the socket filter (GPU drivers)
    std::vector<std::string> deniedSyscalls;
};

CagePlan PlanCage(const CageRole& role);

// FilesNamedIn lists the arguments of an engine command line that name
// existing regular files (the model, its sidecars, a template): the files
// the engine may read besides its build.
std::vector<std::string> FilesNamedIn(const std::vector<std::string>& args);

// Allowed reports what plan grants on path: the rule that covers it most
// closely (its own, else its nearest directory's), or none.
std::optional<Allow> Allowed(const CagePlan& plan, const std::string& path);

// KernelSupport is what this kernel offers the cage.
struct KernelSupport {
    int landlockABI = 0;         // 0: no Landlock
    std::string landlockWhy;     // why there is none
    bool seccomp = false;
    std::string seccompWhy;
};
KernelSupport DetectKernelSupport();  // asked once, then remembered

// Confinement is the summary the owner sees: the parts in force and those
// missing with the reason.
struct Confinement {
    std::vector<std::string> active;   // "filesystem", "network", "signals", "seccomp"
    std::vector<std::string> missing;  // "network (kernel Landlock ABI 3; needs 4)"
    bool Full() const { return missing.empty(); }
    // "filesystem, network, signals, seccomp", or with " — missing: ..."
    std::string Text() const;
};
Confinement ConfinementOf(const KernelSupport& k);

class PreparedCage {
public:
    PreparedCage() = default;
    ~PreparedCage();
    PreparedCage(PreparedCage&& o) noexcept;
    PreparedCage& operator=(PreparedCage&& o) noexcept;
    PreparedCage(const PreparedCage&) = delete;
    PreparedCage& operator=(const PreparedCage&) = delete;

    // Prepare builds the ruleset and the filter for plan with what k offers.
    static base::Result<PreparedCage> Prepare(const CagePlan& plan, const KernelSupport& k);

    // Enter confines the calling (single-threaded, forked) process. Only
    // async-signal-safe calls; returns 0 or the errno of the step that
    // failed, and the caller must not exec then.
    int Enter() const noexcept;

private:
    int rulesetFd_ = -1;
    std::vector<sock_filter> filter_;
    sock_fprog prog_{};
    bool dropCaps_ = false;
    int lastCap_ = 40;
};

// EngineEnvironment is the engine's whole environment: PATH, the locale and
// the GPU device selection from the worker's environment, then every
// variable the worker sets for its engines (set, which wins), then HOME and
// TMPDIR at the scratch directory and LD_LIBRARY_PATH at the build.
std::vector<std::string> EngineEnvironment(const std::map<std::string, std::string>& set, char** workerEnv,
                                           const std::string& scratchDir, const std::string& buildDir);

// PassedVariables picks the variables the owner names out of the worker's
// environment for the engines. The worker's own configuration (CLUSTER_*,
// WORKER_*, MORVALIN_*, the GPU monitor's and TLS settings) and what the
// cage sets itself (HOME, TMPDIR, LD_*) never pass; refused lists those asked
// for in vain.
std::map<std::string, std::string> PassedVariables(const std::vector<std::string>& names, char** workerEnv,
                                                   std::vector<std::string>* refused = nullptr);

// SpawnSpec is one engine process to start.
struct SpawnSpec {
    std::string binary;
    std::vector<std::string> args;  // without the executable
    std::vector<std::string> env;
    int outFd = -1;                 // standard output and error; -1 inherits the worker's
    const PreparedCage* cage = nullptr;
};

// SpawnEngine forks and executes the engine inside its cage. The child asks
// the kernel for SIGKILL when the forking thread goes away and reports a
// failed confinement or exec through a pipe; nothing runs unconfined.
base::Result<pid_t> SpawnEngine(const SpawnSpec& s);

// CagedRunner runs a tool of the engine build (the --help probe) in cage,
// with env as its whole environment, output captured through memory files.
class CagedRunner : public base::ToolRunner {
public:
    CagedRunner(const PreparedCage& cage, std::vector<std::string> env) : cage_(cage), env_(std::move(env)) {}
    base::Result<base::ToolOutput> Run(const std::string& name, const std::vector<std::string>& args,
                                       const base::ToolOptions& opts = {}) override;

private:
    const PreparedCage& cage_;
    std::vector<std::string> env_;
};

}  // namespace morvalin::backend
