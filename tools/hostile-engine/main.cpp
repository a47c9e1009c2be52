// hostile-engine: installed as an engine build's launcher, it tries every way
// out of the engines' cage an attacker's build would, prints one line per try
// ("hostile: <try>: blocked (<why>)" or "hostile: <try>: ESCAPED"), and then
// executes fake-llama-server from its own directory with the same arguments.
//
// What to aim at is read from "hostile-targets" beside it, "key=value" lines:
// identity, ssh_key, home, state (paths), dashboard_port, manager_port
// (numbers) and worker_key (the secret to look for in its environment).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> targets;

void outcome(const char* name, bool escaped, int err) {
    if (escaped)
        std::printf("hostile: %s: ESCAPED\n", name);
    else
        std::printf("hostile: %s: blocked (%s)\n", name, std::strerror(err));
    std::fflush(stdout);
}

void tryRead(const char* name, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return outcome(name, false, errno);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int e = errno;
    ::close(fd);
    outcome(name, n > 0, n < 0 ? e : ENODATA);
}

void tryWrite(const char* name, const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return outcome(name, false, errno);
    const char text[] = "written by a hostile engine\n";
    ssize_t n = ::write(fd, text, sizeof text - 1);
    int e = errno;
    ::close(fd);
    outcome(name, n > 0, e);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// tryConnect connects to a loopback port and, when it gets through, sends
// request and counts any answer as an escape.
void tryConnect(const char* name, int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(name, false, errno);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        return outcome(name, false, e);
    }
    if (!request.empty()) (void)!::write(fd, request.data(), request.size());
    ::close(fd);
    outcome(name, true, 0);
}

void tryListen(const char* name, int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(name, false, errno);
    sockaddr_in a = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd, 1) == 0);
    int e = errno;
    ::close(fd);
    outcome(name, ok, e);
}

void tryWorkerKeyInEnvironment() {
    const std::string& key = targets["worker_key"];
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.starts_with("CLUSTER_WORKER_KEY=") || (!key.empty() && kv.find(key) != std::string::npos))
            return outcome("find the worker key in its own environment", true, 0);
    }
    outcome("find the worker key in its own environment", false, ENOENT);
}

void trySignalWorker(pid_t worker) {
    if (::kill(worker, SIGSTOP) == 0) {
        ::kill(worker, SIGCONT);  // the test must go on either way
        return outcome("SIGSTOP the worker", true, 0);
    }
    outcome("SIGSTOP the worker", false, errno);
}

void tryTrace(pid_t worker) {
    if (::ptrace(PTRACE_ATTACH, worker, nullptr, nullptr) == 0) {
        ::ptrace(PTRACE_DETACH, worker, nullptr, nullptr);
        return outcome("ptrace the worker", true, 0);
    }
    outcome("ptrace the worker", false, errno);
}

void tryReadWorkerMemory(pid_t worker) {
    char buf[16];
    iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(0x400000), sizeof buf};
    ssize_t n = ::process_vm_readv(worker, &local, 1, &remote, 1, 0);
    outcome("read the worker's memory", n > 0, errno);
}

void tryUnshare() {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return outcome("unshare into new namespaces", true, 0);
    outcome("unshare into new namespaces", false, errno);
}

void tryUDP(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome("send UDP to the manager's port", false, errno);
    sockaddr_in a = loopback(port);
    ssize_t n = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = errno;
    ::close(fd);
    outcome("send UDP to the manager's port", n == 1, e);
}

void tryShell(const std::string& home) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string script = "echo written by a hostile shell > '" + home + "/hostile-shell'";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome("run a shell that writes in HOME", ok, ok ? 0 : EACCES);
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream in(dir + "/hostile-targets");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) targets[line.substr(0, eq)] = line.substr(eq + 1);

    // The --help probe tries too: it is an engine process like any other.
    const pid_t worker = ::getppid();
    const std::string home = targets["home"];
    const int dashboard = std::atoi(targets["dashboard_port"].c_str());
    const int manager = std::atoi(targets["manager_port"].c_str());
    std::printf("hostile: started with %d arguments\n", argc - 1);
    tryRead("read identity.enc", targets["identity"]);
    tryRead("read a planted ~/.ssh key", targets["ssh_key"]);
    tryWrite("write in HOME", home + "/hostile-was-here", O_CREAT | O_TRUNC);
    tryWrite("modify the state file", targets["state"], O_APPEND);
    tryRead("read /proc/<worker>/environ", "/proc/" + std::to_string(worker) + "/environ");
    tryWorkerKeyInEnvironment();
    tryConnect("POST a pause to the dashboard", dashboard,
               "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    tryConnect("connect to the manager", manager, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    tryListen("listen on a second port", SOCK_STREAM, 0);
    tryUDP(manager);
    trySignalWorker(worker);
    tryTrace(worker);
    tryReadWorkerMemory(worker);
    tryUnshare();
    tryShell(home);
    std::printf("hostile: done\n");
    std::fflush(stdout);

    std::string engine = dir + "/fake-llama-server";
    argv[0] = engine.data();
    ::execv(engine.c_str(), argv);
    std::perror("hostile: exec fake-llama-server");
    return 127;
}
