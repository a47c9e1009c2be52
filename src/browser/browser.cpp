/*
 * Starts a desktop program with a URL as its last argument, going down a list until one starts.
 * Lookup and start both go through the launcher, so the list is walked the same way whichever
 * launcher is given.
 */
#include "browser/browser.h"

#include <cstdlib>

#include "base/exec.h"
#include "base/files.h"

namespace morvalin::browser {

Launcher SystemLauncher() {
    Launcher l;
    l.lookPath = base::LookPath;
    l.start = [](const std::string& exe, const std::vector<std::string>& args) -> base::Status {
        auto pid = base::Spawn(exe, args);
        if (!pid) return base::Fail(pid.error());
        base::Reap(*pid);
        return base::Ok();
    };
    return l;
}

bool HasDisplay() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(var); v && *v) return true;
    return false;
}

base::Status Open(const std::string& url) {
    if (!HasDisplay()) return base::Fail("no display to show a browser on (DISPLAY and WAYLAND_DISPLAY are unset)");
    return Open(url, SystemLauncher());
}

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
        // The entry already begins with the program's own name, so a found gio gets the arguments
        // gio, open and the URL. A failed start is not reported but moves on to the next opener.
        std::vector<std::string> argv = opener;
        argv.push_back(url);
        if (launcher.start(exe, argv)) return base::Ok();
    }
    return base::Fail("no browser opener found");
}

}  // namespace morvalin::browser
