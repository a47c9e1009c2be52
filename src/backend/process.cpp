// Operating-system helpers of the engine manager: free ports, processes
// running the engine binary, file hashes and tails.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <numeric>
#include <random>
#include <sstream>

#include "backend/manager.h"
#include "base/encoding.h"
#include "base/files.h"
#include "log/logger.h"

namespace morvalin::backend {

namespace {

bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // With SO_REUSEADDR, Linux can let two sockets bind the same port while neither listens, so
    // only a successful listen shows that the port is usable.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string SelectPort(const std::string& preferredPort) {
    int port = 0;
    auto [ptr, ec] = std::from_chars(preferredPort.data(), preferredPort.data() + preferredPort.size(), port);
    // The whole text must be a positive number: "", "98x", "-1" and a value too big for int all
    // fall back to the default. "70000" passes here and is turned away by the range check below.
    if (ec != std::errc() || ptr != preferredPort.data() + preferredPort.size() || port <= 0)
        port = Manager::kDefaultPort;
    // The range check must come first, because portFree narrows to 16 bits and would probe 4464
    // when given 70000.
    if (port <= 65535 && portFree(port)) return std::to_string(port);

    log::Warn().Int("port", port).Msg(
        "preferred llama-server port is taken by a foreign process — selecting random port in 8850-8890");
    // Both ends are included, which gives 8890 - 8850 + 1 = 41 candidates.
    std::vector<int> candidates(Manager::kFallbackPortHigh - Manager::kFallbackPortLow + 1);
    std::iota(candidates.begin(), candidates.end(), Manager::kFallbackPortLow);
    std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device{}()));
    for (int p : candidates)
        if (portFree(p)) return std::to_string(p);
    log::Error().Int("port", port).Msg("no free port found in 8850-8890 — falling back to preferred port");
    return preferredPort;
}

std::vector<pid_t> FindOrphanPIDs(const std::string& binaryPath, const std::string& procRoot) {
    std::vector<pid_t> out;
    DIR* d = ::opendir(procRoot.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        pid_t pid = 0;
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only entries whose full name is a positive number are processes; names such as "self" or
        // "meminfo" are skipped.
        if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
        char buf[4096];
        std::string link = procRoot + "/" + std::string(name) + "/exe";
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        // readlink adds no terminator and cuts long targets silently, so a completely filled
        // buffer is treated as truncated. A failure, as for a process that has just exited, skips
        // that entry only.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
        // The comparison is exact, so binaryPath has to be the absolute, symlink-free path that
        // the kernel reports.
        if (std::string_view(buf, static_cast<size_t>(n)) == binaryPath) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::string ReadFileTail(const std::string& path, size_t n) {
    // An engine log can grow large; its last lines are all that is wanted,
    // and they are in the file's last 256 KiB.
    constexpr off_t kTailBytes = 256 * 1024;
    // An engine's log: a link there is never followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t from = size > kTailBytes ? size - kTailBytes : 0;
    std::string data(static_cast<size_t>(size > 0 ? size - from : 0), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    data.resize(got);
    std::string text = base::TrimSpace(data);
    if (text.empty()) return "";
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (;;) {
        auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // A tail cut from a larger file starts mid-line: that piece is dropped.
    size_t first = from > 0 && lines.size() > 1 ? 1 : 0;
    size_t start = lines.size() - first > n ? lines.size() - n : first;
    std::string out;
    for (size_t i = start; i < lines.size(); ++i) {
        if (i > start) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string EngineErrorLine(const std::string& tail) {
    std::string_view rest = tail, last, found;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string lower(line);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (base::TrimSpace(std::string(line)).empty()) continue;
        last = line;
        // Later matches overwrite earlier ones, so the match nearest the end wins.
        if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
            lower.find("invalid") != std::string::npos)
            found = line;
    }
    return base::TrimSpace(std::string(found.empty() ? last : found));
}

}  // namespace morvalin::backend
