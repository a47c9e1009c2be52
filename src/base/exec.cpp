/*
 * Runs other programs through posix_spawn, either captured or on their own. A captured run finds
 * the executable, opens three pipes, starts the tool, feeds its input, collects its output and
 * then reaps it; the steps hand descriptors on, so their order matters. Collecting and reaping
 * share one deadline. The other way starts a program on /dev/null and returns its pid at once,
 * leaving the wait to a separate call.
 */
#include "base/exec.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"

extern char** environ;

namespace morvalin::base {

// A name with a slash is tested as it stands; any other is tried in each PATH entry in order, and
// the first hit wins. The regular-file test matters because a directory can pass the X_OK check
// too. An empty result means nothing was found.
std::string LookPath(const std::string& name) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name) ? name : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes p.size() so that a trailing colon still counts as an empty entry:
    // for "/bin:" the second round starts at 5, equal to the size, and tries ".".
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        // An empty entry means the working directory.
        std::string cand = end > start ? p.substr(start, end - start) : std::string(".");
        cand += '/';
        cand += name;
        if (executable(cand)) return cand;
        start = end + 1;
    }
    return "";
}

namespace {


// ToolPipes are the tool's standard input, output and error; [0] is the
// reading end of each.
struct ToolPipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
};

// Either all three pipes are open on return or none is. O_CLOEXEC keeps the ends out of programs
// started elsewhere at the same time; the copies that spawnTool makes on 0, 1 and 2 do not carry
// the flag.
Result<ToolPipes> openPipes() {
    ToolPipes p;
    if (::pipe2(p.out, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
    if (::pipe2(p.err, O_CLOEXEC) != 0) {
        ::close(p.out[0]);
        ::close(p.out[1]);
        return Fail("pipe: " + ErrnoText(errno));
    }
    if (::pipe2(p.in, O_CLOEXEC) != 0) {
        for (int fd : {p.out[0], p.out[1], p.err[0], p.err[1]}) ::close(fd);
        return Fail("pipe: " + ErrnoText(errno));
    }
    return p;
}

// toolEnvironment is ours with extraEnv laid over it.
std::vector<std::string> toolEnvironment(const ToolOptions& opts) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // An overridden variable is left out here and added below, so it does not appear twice
        // with two values.
        if (eq != std::string::npos && opts.extraEnv.count(kv.substr(0, eq))) continue;
        env.push_back(kv);
    }
    for (auto& [k, v] : opts.extraEnv) env.push_back(k + "=" + v);
    return env;
}

// pointers is the null-terminated vector execve wants, over strs.
std::vector<char*> pointers(std::vector<std::string>& strs) {
    std::vector<char*> ptrs;
    for (auto& s : strs) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

// spawnTool starts exe on the pipes and closes the tool's ends of them.
Result<pid_t> spawnTool(const std::string& exe, const std::string& name, const std::vector<std::string>& args,
                        const ToolOptions& opts, const ToolPipes& p) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
    // The tool gets its three pipes and nothing else of ours.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<std::string> argStore;
    // The tool sees the name as the caller gave it as argv[0], not the path that was found.
    argStore.push_back(name);
    argStore.insert(argStore.end(), args.begin(), args.end());
    auto argv = pointers(argStore);
    auto envStore = toolEnvironment(opts);
    auto envp = pointers(envStore);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    // Our copies of the tool's ends are closed whether or not the spawn worked. While we held a
    // writing end of its output, collectOutput would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(p.in[0]);
    ::close(p.out[1]);
    ::close(p.err[1]);
    // posix_spawn returns the error number instead of setting errno. Our own ends are closed here
    // too, so the caller has nothing left to close after a failure.
    if (rc != 0) {
        for (int fd : {p.in[1], p.out[0], p.err[0]}) ::close(fd);
        return Fail("exec: " + Quote(name) + ": " + ErrnoText(rc));
    }
    return pid;
}

// feedInput writes standard input (small inputs only) and closes it so the
// tool sees EOF.
void feedInput(int fd, const std::optional<std::string>& input) {
    if (input) {
        ::signal(SIGPIPE, SIG_IGN);
        std::string_view in = *input;
        while (!in.empty()) {
            ssize_t n = ::write(fd, in.data(), in.size());
            // A tool that exits without reading its input ends the loop here: with SIGPIPE
            // ignored, the write fails instead of ending this process.
            if (n <= 0) break;
            in.remove_prefix(static_cast<size_t>(n));
        }
    }
    ::close(fd);
}

// collectOutput reads both outputs until the tool closes them or the
// deadline passes (timedOut), keeping at most maxOutput of each.
void collectOutput(int outFd, int errFd, std::chrono::steady_clock::time_point deadline, size_t maxOutput, ToolOutput& res) {
    // Both pipes are watched together, since a tool blocked on a full error pipe would never
    // finish its output.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        // Recomputed each round, so steady output cannot extend the limit. The cast cuts to whole
        // milliseconds: 0.7 ms left counts as 0 and is a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            break;
        }
        int pr = ::poll(fds, 2, static_cast<int>(left.count()));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // Output past the limit is still read and thrown away, so the tool does not block on a
            // full pipe. With maxOutput 100000 and two reads of 65536 bytes, the second adds
            // 34464.
            if (n > 0) {
                std::string& dst = i == 0 ? res.out : res.err;
                if (dst.size() < maxOutput) dst.append(buf, std::min(static_cast<size_t>(n), maxOutput - dst.size()));
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                // poll passes over negative descriptors, so the closed pipe drops out while the
                // other is still watched.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a timeout or a failed poll, one or both pipes may still be open.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
}

// reapTool waits for the tool's exit. A tool that closed its output but
// keeps running is held to the same limit: it is killed at the deadline and
// always reaped.
void reapTool(pid_t pid, std::chrono::steady_clock::time_point deadline, ToolOutput& res) {
    int status = 0;
    while (!res.timedOut) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A tool ended by a signal has no exit code and is reported as -1.
            res.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return;
        }
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            res.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait below comes to an end. A tool that
    // exited just before the kill keeps its own exit status, with timedOut still set.
    if (res.timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// An error means the tool could not be started. A timeout or a non-zero exit is still a successful
// Result, so callers must look at timedOut and exitStatus, as Output does.
Result<ToolOutput> SystemToolRunner::Run(const std::string& name, const std::vector<std::string>& args,
                                         const ToolOptions& opts) {
    std::string exe = LookPath(name);
    if (exe.empty()) return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
    auto pipes = openPipes();
    if (!pipes) return std::unexpected(pipes.error());
    auto pid = spawnTool(exe, name, args, opts, *pipes);
    if (!pid) return std::unexpected(pid.error());
    feedInput(pipes->in[1], opts.input);

    ToolOutput res;
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    collectOutput(pipes->out[0], pipes->err[0], deadline, opts.maxOutput, res);
    reapTool(*pid, deadline, res);
    return res;
}

// Marks the descriptors open now, from 3 up, so that a later exec closes them; ones opened
// afterwards are not covered.
void CloseOnExecAll() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Older kernels: one descriptor at a time.
    long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (most > 0 ? most : 65536); ++fd) {
        // F_GETFD fails for a number that is not open, which is then skipped.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Unlike the arguments of Run, argvIn is the whole vector including argv[0]; when it is empty, the
// name alone is used. The child must still be waited for once it ends, which Reap can do.
Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& argvIn, bool newSession) {
    std::string exe = LookPath(name);
    if (exe.empty()) return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // A program that outlives this one (a browser, the sleep inhibitor) must
    // not keep its sockets open, such as the dashboard's listening port.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own takes the program off our controlling terminal, so a hangup there does
    // not reach it.
    if (newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> store = argvIn.empty() ? std::vector<std::string>{name} : argvIn;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail("exec: " + Quote(name) + ": " + ErrnoText(rc));
    return pid;
}

// Waits in a detached thread, so the caller goes on at once and the ended child does not stay
// behind as a zombie. The pid must be a child of this process that nobody else waits for.
void Reap(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Result<std::string> Output(ToolRunner& runner, const std::string& name, const std::vector<std::string>& args,
                           const ToolOptions& opts) {
    auto r = runner.Run(name, args, opts);
    if (!r) return Fail(r.error());
    // Tested before the exit status, because a tool killed at the deadline also has a non-zero
    // status and would be reported as a plain failure.
    if (r->timedOut) return Fail(name + ": timed out");
    if (r->exitStatus != 0) return Fail(name + ": exit status " + std::to_string(r->exitStatus));
    return std::move(r->out);
}

// Returns the reason the file is out of the user's hands, or an empty text when neither test finds
// one. If dpkg is absent or does not know the path, the folder test decides.
std::string KeptFromUser(const std::string& path) {
    SystemToolRunner tools;
    auto owner = tools.Run("dpkg", {"-S", path}, {});
    if (owner && !owner->timedOut && owner->exitStatus == 0) return "installed by the package manager";
    const auto slash = path.find_last_of('/');
    // "tool" gives ".", "/tool" gives "/" and "/opt/x/tool" gives "/opt/x". The folder is what
    // counts, since replacing or removing a file needs write access to its directory.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(dir.c_str(), W_OK) != 0) return "its folder is not writable by this user";
    return "";
}

}  // namespace morvalin::base
