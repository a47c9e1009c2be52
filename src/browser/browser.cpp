#include "browser/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "base/exec.h"
#include "base/files.h"

extern char** environ;

namespace morvalin::browser {

Launcher SystemLauncher() {
    Launcher l;
    l.lookPath = base::LookPath;
    l.start = [](const std::string& exe, const std::vector<std::string>& args) -> base::Status {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        std::vector<std::string> store = args;
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return base::Fail("exec: " + base::Quote(exe) + ": " + base::ErrnoText(rc));
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return base::Ok();
    };
    return l;
}

base::Status Open(const std::string& url) { return Open(url, SystemLauncher()); }

base::Status Open(const std::string& url, const Launcher& launcher) {
    static const std::vector<std::vector<std::string>> openers = {
        {"xdg-open"},
        {"kde-open5"},
        {"gio", "open"},
        {"flatpak", "run", "org.mozilla.firefox"},
        {"firefox"},
    };
    for (auto& opener : openers) {
        std::string exe = launcher.lookPath(opener[0]);
        if (exe.empty()) continue;
        std::vector<std::string> argv = opener;
        argv.push_back(url);
        if (launcher.start(exe, argv)) return base::Ok();
    }
    return base::Fail("no browser opener found");
}

}  // namespace morvalin::browser
