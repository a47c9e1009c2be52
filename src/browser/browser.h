#pragma once
// Open shows a URL in the desktop's browser by trying a fixed list of openers.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::browser {

// Launcher is the edge to the operating system: lookPath finds a program on
// the search path (empty when absent), start starts it without waiting for it.
struct Launcher {
    std::function<std::string(const std::string&)> lookPath;
    std::function<base::Status(const std::string& exe, const std::vector<std::string>& argv)> start;
};

// SystemLauncher searches PATH and starts real processes; they are reaped in
// the background when they end.
Launcher SystemLauncher();

// HasDisplay tells whether a graphical session is there to show a browser
// in: DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDisplay();

// Open tries xdg-open, kde-open5, gio open, the Firefox flatpak and firefox,
// in that order; the first one that starts wins. Open(url) fails at once
// without a display, where an opener could start but show nothing.
base::Status Open(const std::string& url);
base::Status Open(const std::string& url, const Launcher& launcher);

}  // namespace morvalin::browser
