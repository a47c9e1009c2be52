/*
 * Takes the data directory's lock by retrying a non-blocking flock until a deadline, and on a
 * timeout reads the holder's id from the same file. The holder writes that id only once it has the
 * lock. Two text helpers, which take no lock, turn the id and the recorded dashboard address into
 * what the owner reads.
 */
#include "app/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/files.h"
#include "cli/cli.h"

namespace morvalin::app {

namespace {

// Gives 0 unless the text is one positive number: "4312\n" gives 4312, while an empty file, "12x"
// or "-5" gives 0.
int readPID(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    int pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc{} && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

}  // namespace

DataDirLock lockDataDir(const std::string& dataDir, std::chrono::milliseconds wait) {
    DataDirLock out;
    const std::string path = base::Join(dataDir, kLockFile);
    // Kept open (and so locked) until the process ends; closed on exec, so
    // that an image that replaces this one takes the lock afresh.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.error = "open " + path + ": " + base::ErrnoText(errno);
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            out.error = "lock " + path + ": " + base::ErrnoText(errno);
            ::close(fd);
            return out;
        }
        // Checked after an attempt, so even a wait of zero tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline) {
            out.holderPID = readPID(fd);
            ::close(fd);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the truncation a shorter id would leave old digits behind: "99\n" over "12345\n"
    // reads "99\n45\n", which readPID turns into 0. A failed write does not undo the lock.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    out.held = true;
    return out;
}

std::string alreadyRunningText(int pid, const std::string& dashboardURL) {
    std::string text = "morvalin-client is already running";
    if (pid > 0) text += " (pid " + std::to_string(pid) + ")";
    if (!dashboardURL.empty()) text += " — its dashboard is at " + dashboardURL;
    return text;
}

std::string runningDashboardURL(const std::string& dataDir) {
    std::string addr = cli::RecordedDashboardAddr(dataDir);
    if (addr.empty() || addr.find_first_of(" \t\r\n/") != std::string::npos) return "";
    if (addr.starts_with("0.0.0.0:")) addr = "127.0.0.1" + addr.substr(7);
    if (addr.starts_with("[::]:")) addr = "[::1]" + addr.substr(4);
    return "http://" + addr + "/";
}

}  // namespace morvalin::app
