// An engine build installed through the worker's own install path
// (backend::Manager::Apply: the archive downloaded to a temporary file, then
// unpacked from that file into a fresh directory, the executable hashed and
// the build swapped in), while a thread samples this process's resident
// memory every millisecond. Prints the idle figure (after the manager is
// made, before the install), the highest sample during the install, and the
// install's time, and how much of what stays afterwards is the process's own
// memory and how much the code it mapped; exits 1 when the install fails.
//   usage: engine_install ARCHIVE_URL DATA_DIR EXECUTABLE_SHA256
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "backend/manager.h"
#include "log/logger.h"

namespace {

// residentBytes reads the resident set from /proc/self/statm without
// allocating, so that the sampler adds nothing to what it measures.
long residentBytes() {
    static const long page = ::sysconf(_SC_PAGESIZE);
    char buf[128];
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    long size = 0, resident = 0;
    if (std::sscanf(buf, "%ld %ld", &size, &resident) != 2) return 0;
    return resident * page;
}

// statusKB reads one "Rss..." line of /proc/self/status, in kB.
long statusKB(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace morvalin;
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine_install ARCHIVE_URL DATA_DIR EXECUTABLE_SHA256\n");
        return 2;
    }
    log::SetOutputs({});
    backend::Manager mgr("", "", argv[2]);
    std::atomic<bool> sampling{true}, installing{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long r = residentBytes();
            if (installing.load()) peak.store(std::max(peak.load(), r));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Idle: the lowest of a few readings once the sampler runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long idle = residentBytes();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        idle = std::min(idle, residentBytes());
    }
    const long idleAnon = statusKB("RssAnon"), idleFile = statusKB("RssFile");
    installing.store(true);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = mgr.Apply(backend::BuildUpdate{.Version = "bench", .DownloadURL = argv[1], .SHA256 = argv[3]});
    const auto t1 = std::chrono::steady_clock::now();
    installing.store(false);
    const long after = residentBytes();
    const long afterAnon = statusKB("RssAnon"), afterFile = statusKB("RssFile");
    sampling.store(false);
    sampler.join();
    if (!r || !*r) {
        std::fprintf(stderr, "install failed: %s\n", r ? "nothing installed" : r.error().message.c_str());
        return 1;
    }
    // What stays after the install, split into the process's own memory
    // (anonymous) and the code and files it maps.
    std::printf("idle_mb %.2f peak_mb %.2f after_mb %.2f seconds %.2f anon_growth_mb %.2f file_growth_mb %.2f\n",
                idle / 1048576.0, peak.load() / 1048576.0, after / 1048576.0,
                std::chrono::duration<double>(t1 - t0).count(), (afterAnon - idleAnon) / 1024.0,
                (afterFile - idleFile) / 1024.0);
    return 0;
}
