#pragma once
// Running external tools: directly, with an argument vector, found through the
// search path, never through a shell. A tool that cannot start, fails or runs
// past its time limit counts as absent to its callers.
#include <chrono>
#include <map>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::base {

struct ToolOutput {
    int exitStatus = -1;   // exit status, or -1 when the tool was ended by a signal
    std::string out;       // captured standard output
    std::string err;       // captured standard error
    bool timedOut = false; // killed after the time limit
};

struct ToolOptions {
    // Vendor tools can hang on a wedged driver; nobody waits longer than this.
    std::chrono::milliseconds timeout{5000};
    std::optional<std::string> input;             // written to standard input
    std::map<std::string, std::string> extraEnv;  // added to the environment
    size_t maxOutput = 16 * 1024 * 1024;          // output beyond this is dropped
};

// ToolRunner is the edge to the operating system that tests replace.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    // Run starts name (searched on PATH unless it holds a "/") with args.
    // An error means the tool could not be started; a started tool always
    // yields a ToolOutput, whatever its exit status.
    virtual Result<ToolOutput> Run(const std::string& name, const std::vector<std::string>& args,
                                   const ToolOptions& opts = {}) = 0;
};

class SystemToolRunner : public ToolRunner {
public:
    Result<ToolOutput> Run(const std::string& name, const std::vector<std::string>& args,
                           const ToolOptions& opts = {}) override;
};

// Output runs a tool and returns its standard output when it exits with 0;
// any other outcome is an error.
Result<std::string> Output(ToolRunner& runner, const std::string& name, const std::vector<std::string>& args,
                           const ToolOptions& opts = {});

// CloseOnExecAll marks every descriptor from 3 up close-on-exec, so that an
// exec in place of this process hands the new image none of its sockets
// (the manager connection, the dashboard listener) or files.
void CloseOnExecAll();

// Spawn starts a program without waiting for it: exe is found on PATH unless
// it holds a "/", argv is the full argument vector (argv[0] included), and the
// standard streams go to /dev/null. With newSession the child leads a session
// of its own, so it outlives this process's terminal and signals.
Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& argv, bool newSession = false);

// Reap waits for pid on a task of its own, so that no zombie is left behind.
void Reap(pid_t pid);

// KeptFromUser tells why the running user must leave the program file at path
// alone: "installed by the package manager" (dpkg knows the file), "its
// folder is not writable by this user", or "" when the user may replace or
// remove it.
std::string KeptFromUser(const std::string& path);

// LookPath finds name on PATH (or checks it when it holds a "/"); empty when absent.
std::string LookPath(const std::string& name);

}  // namespace morvalin::base
