#pragma once
// Service is the desktop's tray as the Tray sees it: an item with an icon, a
// tooltip and a menu, whose loop runs until Quit. The D-Bus status notifier
// item is the real one; tests use a fake.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/icons.h"

namespace morvalin::tray {

struct MenuItem {
    int id = 0;  // above 0; the click reports it
    std::string title;
    std::string tooltip;
    bool separator = false;
    bool visible = true;
};

class Service {
public:
    virtual ~Service() = default;
    // Run blocks until Quit has been called (also when it was called before
    // Run). onReady runs once the item is shown to the desktop; onClick runs
    // with a menu item's id and must not block. Both run on Run's task.
    virtual void Run(std::function<void()> onReady, std::function<void(int)> onClick) = 0;
    // Quit ends Run; it may be called from any task, and more than once.
    virtual void Quit() = 0;
    // The setters may be called from any task and never wait for the loop.
    virtual void SetIcon(Icon icon) = 0;
    virtual void SetTooltip(const std::string& text) = 0;
    virtual void SetMenu(const std::vector<MenuItem>& items) = 0;
    virtual void SetVisible(int id, bool visible) = 0;
};

// DBusOptions: the bus address ("" for the session bus the environment names:
// DBUS_SESSION_BUS_ADDRESS, else the "bus" socket in XDG_RUNTIME_DIR)
// and the item's names.
struct DBusOptions {
    std::string busAddress;
    std::string id = "morvalin-client";
    std::string title = "Morvalin Worker";
};

// NewDBusService is the status notifier item with its D-Bus menu. Without a
// session bus its Run only waits for Quit; without a tray host it registers
// as soon as one appears.
std::unique_ptr<Service> NewDBusService(DBusOptions opts = {});

}  // namespace morvalin::tray
