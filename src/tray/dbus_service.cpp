// The tray on D-Bus: a status notifier item (org.kde.StatusNotifierItem)
// with its menu as a com.canonical.dbusmenu object, registered with the
// desktop's org.kde.StatusNotifierWatcher. One task, the one in Run, owns the
// bus connection: the setters only record what changed and wake it.
#include "tray/service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/error.h"
#include "log/logger.h"

#if __has_include(<sdbus-c++/sdbus-c++.h>)
#include <sdbus-c++/sdbus-c++.h>
#include "base/thread_annotations.h"
// Picks which of the two DBusService classes below is built; NewDBusService returns either one
// through the same interface.
#define MORVALIN_TRAY_DBUS 1
#endif

namespace morvalin::tray {

namespace {

// State shared by every form of the service: what the item shows, and the
// quit request.
class ServiceBase : public Service {
public:
    // An eventfd lets other threads interrupt the poll in loop(). It is non-blocking so that
    // drainWake can read until nothing is left.
    ServiceBase() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ServiceBase() override {
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    void Quit() override {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        // Run may be waiting in either of two places: the condition variable reaches waitQuit, and
        // wake reaches the poll in loop().
        cv_.notify_all();
        wake();
    }
    void SetIcon(Icon icon) override {
        std::lock_guard lk(mu_);
        icon_ = icon;
        // The new icon is not sent from here: flush announces it on the bus task, and the host
        // then reads the property, which takes icon_ under the same lock.
        dirtyIcon_ = true;
        wake();
    }
    void SetTooltip(const std::string& text) override {
        std::lock_guard lk(mu_);
        tooltip_ = text;
        dirtyTooltip_ = true;
        wake();
    }
    void SetMenu(const std::vector<MenuItem>& items) override {
        std::lock_guard lk(mu_);
        menu_ = items;
        // Goes up with each change to the menu, so a host can tell that the layout it holds is out
        // of date.
        ++revision_;
        dirtyLayout_ = true;
        wake();
    }
    void SetVisible(int id, bool visible) override {
        std::lock_guard lk(mu_);
        for (auto& it : menu_)
            if (it.id == id && it.visible != visible) {
                // Only a real change raises the revision and marks the item, so repeating the same
                // visibility sends no signal. An unknown id changes nothing.
                it.visible = visible;
                ++revision_;
                dirtyItems_.insert(id);
                dirtyLayout_ = true;
            }
        wake();
    }

protected:
    void wake() {
        if (wakeFd_ < 0) return;
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    void drainWake() {
        uint64_t n;
        while (::read(wakeFd_, &n, sizeof n) == sizeof n) {
        }
    }
    // waitQuit is the loop of a tray that cannot show anything.
    void waitQuit() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&]() REQUIRES(mu_) { return quit_; });
    }
    // unavailable logs, once per process run of the service, why there is no icon.
    void unavailable(const std::string& why) {
        if (warned_) return;
        warned_ = true;
        log::Warn().Err(why).Msg("system tray unavailable — running without a tray icon");
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ GUARDED_BY(mu_) = false;
    Icon icon_ GUARDED_BY(mu_) = Icon::Ready;
    std::string tooltip_ GUARDED_BY(mu_);
    std::vector<MenuItem> menu_ GUARDED_BY(mu_);
    uint32_t revision_ GUARDED_BY(mu_) = 1;
    bool dirtyIcon_ GUARDED_BY(mu_) = false;
    bool dirtyTooltip_ GUARDED_BY(mu_) = false;
    bool dirtyLayout_ GUARDED_BY(mu_) = false;
    std::set<int> dirtyItems_ GUARDED_BY(mu_);
    int wakeFd_;
    bool warned_ = false;
};

#ifdef MORVALIN_TRAY_DBUS

const char* const kItemIface = "org.kde.StatusNotifierItem";
const char* const kMenuIface = "com.canonical.dbusmenu";
const char* const kWatcherName = "org.kde.StatusNotifierWatcher";
const char* const kItemPath = "/StatusNotifierItem";
const char* const kMenuPath = "/MenuBar";

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

// Callers hold mu_, since it refers into menu_. An empty names list asks for the full set;
// otherwise the result has just the requested properties that exist, so asking a separator for
// "label" gives an empty map.
Props itemProps(const MenuItem& it, const std::vector<std::string>& names) {
    Props all;
    if (it.separator) {
        all["type"] = std::string("separator");
    } else {
        all["label"] = it.title;
        all["enabled"] = true;
        all["tooltip"] = it.tooltip;
    }
    all["visible"] = it.visible;
    if (names.empty()) return all;
    Props some;
    for (const auto& n : names)
        if (auto f = all.find(n); f != all.end()) some.insert(*f);
    return some;
}

// sessionBusAddress is where the session bus listens, as the environment
// tells; empty when there is none. A unix socket that does not exist counts
// as none, so a headless machine never gets as far as opening a connection.
std::string sessionBusAddress(const std::string& given) {
    std::string addr = given;
    if (addr.empty()) {
        if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
            addr = env;
        } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
            // With XDG_RUNTIME_DIR set to /run/user/1000 this gives
            // "unix:path=/run/user/1000/bus". It is used only when neither the options nor the bus
            // variable name an address.
            addr = std::string("unix:path=") + run + "/bus";
        }
    }
    const std::string unixPath = "unix:path=";
    // Only a plain single path can be checked as a file. An address with "," carries further
    // options and one with ";" lists alternatives, so those go to the library unchecked, and a
    // failure there ends in Run's catch.
    if (addr.starts_with(unixPath) && addr.find_first_of(",;") == std::string::npos &&
        ::access(addr.substr(unixPath.size()).c_str(), F_OK) != 0)
        return "";
    return addr;
}

Pixmaps pixmaps(Icon icon) {
    const Pixmap& pm = IconPixmap(icon);
    // A list with one entry: the icon is offered in a single size, and the host scales it if it
    // needs another.
    return {{pm.width, pm.height, pm.argb}};
}

class DBusService : public ServiceBase {
public:
    explicit DBusService(DBusOptions opts) : opts_(std::move(opts)) {}

    void Run(std::function<void()> onReady, std::function<void(int)> onClick) override {
        onReady_ = std::move(onReady);
        onClick_ = std::move(onClick);
        {
            std::lock_guard lk(mu_);
            // A Quit before Run ends it here, before a connection is opened and without calling
            // onReady.
            if (quit_) return;
        }
        const std::string address = sessionBusAddress(opts_.busAddress);
        if (address.empty()) {
            unavailable("no session bus");
            waitQuit();
            return;
        }
        try {
            connect(address);
        } catch (const sdbus::Error& e) {
            // connect can fail halfway, for instance after the name was taken, so whatever was
            // already created is dropped before the wait.
            release();
            unavailable(e.getName() + ": " + e.getMessage());
            waitQuit();
            return;
        }
        try {
            loop();
        } catch (const sdbus::Error& e) {
            // The bus went away under us: the worker goes on without an icon.
            unavailable(e.getName() + ": " + e.getMessage());
        }
        release();
        // Returns at once if loop() ended because of Quit. After a lost bus it blocks, so Run
        // still ends only when Quit is called.
        waitQuit();
    }

private:
    void connect(const std::string& address) {
        conn_ = sdbus::createSessionBusConnectionWithAddress(address);
        // The process id keeps the name unique on the bus: process 4242 asks for
        // "org.kde.StatusNotifierItem-4242-1".
        serviceName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        conn_->requestName(serviceName_);
        // Both objects are exported before the item registers, because the watcher's host may read
        // the icon and menu as soon as it learns the name.
        exportItem();
        exportMenu();
        // A tray host that starts (or restarts) later gets the item too.
        conn_->addMatch(std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                    "member='NameOwnerChanged',arg0='") +
                            kWatcherName + "'",
                        [this](sdbus::Message& msg) {
                            std::string name, oldOwner, newOwner;
                            msg >> name >> oldOwner >> newOwner;
                            // An empty new owner means the watcher has left the bus, so there is
                            // nobody to register with until the next signal.
                            if (!newOwner.empty()) registerWithWatcher();
                        },
                        sdbus::floating_slot);
        watcher_ = sdbus::createProxy(*conn_, kWatcherName, "/StatusNotifierWatcher");
        registerWithWatcher();
    }

    void release() {
        // The proxy and the objects were created on *conn_, so they have to go before the
        // connection does.
        watcher_.reset();
        menuObj_.reset();
        item_.reset();
        conn_.reset();
    }

    void registerWithWatcher() {
        // The call is asynchronous, so a missing or slow watcher does not hold up connect; the
        // reply is handled when loop() processes bus messages.
        watcher_->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withArguments(serviceName_)
            .uponReplyInvoke([this](const sdbus::Error* err) {
                if (err) {
                    // A failed registration does not end the loop. The item stays exported, and a
                    // watcher that appears later brings another attempt.
                    unavailable(err->getName() + ": " + err->getMessage());
                    return;
                }
                // Each restart of the watcher registers the item again, but the owner hears
                // onReady only after the first success.
                if (readyCalled_) return;
                readyCalled_ = true;
                onReady_();
            });
    }

    void exportItem() {
        item_ = sdbus::createObject(*conn_, kItemPath);
        auto prop = [&](const char* name, auto getter) {
            // Getters run each time a host reads the property, so the values are current and need
            // no push from the setters.
            item_->registerProperty(name).onInterface(kItemIface).withGetter(getter);
        };
        prop("Category", [] { return std::string("ApplicationStatus"); });
        prop("Id", [this] { return opts_.id; });
        prop("Title", [this] { return opts_.title; });
        prop("Status", [] { return std::string("Active"); });
        prop("WindowId", [] { return uint32_t(0); });
        prop("IconName", [] { return std::string(); });
        prop("IconThemePath", [] { return std::string(); });
        prop("IconPixmap", [this] {
            // The setters may run on other threads, so the icon is read under the lock and its
            // pixels are copied into the reply.
            std::lock_guard lk(mu_);
            return pixmaps(icon_);
        });
        prop("OverlayIconName", [] { return std::string(); });
        prop("OverlayIconPixmap", [] { return Pixmaps{}; });
        prop("AttentionIconName", [] { return std::string(); });
        prop("AttentionIconPixmap", [] { return Pixmaps{}; });
        prop("AttentionMovieName", [] { return std::string(); });
        prop("ToolTip", [this] {
            std::lock_guard lk(mu_);
            // The fields are icon name, icon pixmaps, title and description; the text goes in as
            // the title.
            return ToolTip{std::string(), Pixmaps{}, tooltip_, std::string()};
        });
        prop("ItemIsMenu", [] { return true; });
        prop("Menu", [] { return sdbus::ObjectPath(kMenuPath); });
        // Every click shows the menu; the item itself does nothing.
        for (const char* m : {"ContextMenu", "Activate", "SecondaryActivate"})
            item_->registerMethod(m).onInterface(kItemIface).implementedAs([](int32_t, int32_t) {});
        item_->registerMethod("Scroll").onInterface(kItemIface).implementedAs([](int32_t, const std::string&) {});
        for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
            item_->registerSignal(s).onInterface(kItemIface);
        item_->registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>();
        // Properties, methods and signals have to be registered before this call, which puts the
        // object on the bus.
        item_->finishRegistration();
    }

    // layoutOf is an item's layout; id 0 is the root holding them all.
    Layout layoutOf(int32_t id, const std::vector<std::string>& names) REQUIRES(mu_) {
        if (id == 0) {
            std::vector<sdbus::Variant> children;
            for (const auto& it : menu_) children.emplace_back(Layout{it.id, itemProps(it, names), {}});
            return Layout{0, Props{{"children-display", sdbus::Variant(std::string("submenu"))}}, children};
        }
        for (const auto& it : menu_)
            if (it.id == id) return Layout{it.id, itemProps(it, names), {}};
        throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item");
    }

    void exportMenu() {
        menuObj_ = sdbus::createObject(*conn_, kMenuPath);
        auto& m = *menuObj_;
        m.registerMethod("GetLayout")
            .onInterface(kMenuIface)
            .implementedAs([this](int32_t parent, int32_t, const std::vector<std::string>& names) {
                std::lock_guard lk(mu_);
                // Revision and layout are read under one lock, so the number always belongs to the
                // items sent with it. The requested depth is ignored because there is only one
                // level below the root.
                return std::tuple<uint32_t, Layout>(revision_, layoutOf(parent, names));
            });
        m.registerMethod("GetGroupProperties")
            .onInterface(kMenuIface)
            .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
                std::lock_guard lk(mu_);
                std::vector<sdbus::Struct<int32_t, Props>> out;
                for (const auto& it : menu_)
                    if (ids.empty() || std::find(ids.begin(), ids.end(), it.id) != ids.end())
                        out.emplace_back(it.id, itemProps(it, names));
                return out;
            });
        m.registerMethod("GetProperty")
            .onInterface(kMenuIface)
            .implementedAs([this](int32_t id, const std::string& name) {
                std::lock_guard lk(mu_);
                for (const auto& it : menu_)
                    if (it.id == id) {
                        auto props = itemProps(it, {name});
                        // An empty map means the item lacks this property; the search then runs
                        // out and ends in the same error as an unknown id.
                        if (!props.empty()) return props.begin()->second;
                    }
                throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item or property");
            });
        m.registerMethod("Event").onInterface(kMenuIface).implementedAs(
            [this](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) { menuEvent(id, event); });
        m.registerMethod("EventGroup")
            .onInterface(kMenuIface)
            .implementedAs([this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
                std::vector<int32_t> unknown;
                for (const auto& ev : events)
                    if (!menuEvent(std::get<0>(ev), std::get<1>(ev))) unknown.push_back(std::get<0>(ev));
                return unknown;
            });
        // False tells the host that it need not fetch the layout again before showing it; changes
        // are announced by LayoutUpdated.
        m.registerMethod("AboutToShow").onInterface(kMenuIface).implementedAs([](int32_t) { return false; });
        m.registerMethod("AboutToShowGroup").onInterface(kMenuIface).implementedAs([](const std::vector<int32_t>&) {
            return std::tuple<std::vector<int32_t>, std::vector<int32_t>>();
        });
        m.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t(3); });
        m.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
        m.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
        m.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] {
            return std::vector<std::string>();
        });
        m.registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuIface)
            .withParameters<std::vector<sdbus::Struct<int32_t, Props>>,
                            std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>();
        m.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>();
        m.registerSignal("ItemActivationRequested").onInterface(kMenuIface).withParameters<int32_t, uint32_t>();
        m.finishRegistration();
    }

    // menuEvent passes a click on a known item on; false for an unknown id.
    bool menuEvent(int32_t id, const std::string& event) {
        bool known = false;
        {
            std::lock_guard lk(mu_);
            for (const auto& it : menu_)
                if (it.id == id && !it.separator) known = true;
        }
        // Called after the lock is released: a click handler may well call SetMenu or Quit, which
        // take mu_, and std::mutex cannot be locked twice by one thread. Other events, such as
        // "hovered", are accepted without effect.
        if (known && event == "clicked") onClick_(id);
        return known;
    }

    // flush sends the signals for what the setters changed.
    void flush() {
        bool icon, tip, layout;
        uint32_t revision;
        std::vector<sdbus::Struct<int32_t, Props>> changed;
        {
            std::lock_guard lk(mu_);
            // Flags and revision are taken in one step under the lock, and the signals go out
            // after it. A setter that runs in between sets its flag again and wakes the loop, so
            // its change goes out in the next round.
            icon = std::exchange(dirtyIcon_, false);
            tip = std::exchange(dirtyTooltip_, false);
            layout = std::exchange(dirtyLayout_, false);
            revision = revision_;
            for (int id : dirtyItems_)
                for (const auto& it : menu_)
                    if (it.id == id) changed.emplace_back(id, Props{{"visible", sdbus::Variant(it.visible)}});
            dirtyItems_.clear();
        }
        if (icon) item_->emitSignal("NewIcon").onInterface(kItemIface);
        if (tip) item_->emitSignal("NewToolTip").onInterface(kItemIface);
        if (!changed.empty())
            menuObj_->emitSignal("ItemsPropertiesUpdated")
                .onInterface(kMenuIface)
                .withArguments(changed, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>{});
        // The 0 names the root as the changed part, so the host fetches the whole menu again.
        if (layout) menuObj_->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(revision, int32_t(0));
    }

    void loop() {
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (quit_) return;
            }
            // Comes after drainWake of the previous round, so a change recorded before the drain
            // is sent now, and one recorded later leaves the eventfd readable and the poll below
            // returns at once.
            flush();
            // Handles everything already received before sleeping. Messages the library has read
            // into its own queue would not make the socket readable again.
            while (conn_->processPendingRequest()) {
            }
            auto pd = conn_->getEventLoopPollData();
            pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd_, POLLIN, 0}};
            // Waits for the bus or a wake, at most as long as the library's own timers allow. An
            // interrupted poll goes round again, past the quit check.
            if (::poll(fds, 2, pd.getPollTimeout()) < 0) continue;
            if (fds[1].revents & POLLIN) drainWake();
        }
    }

    DBusOptions opts_;
    std::function<void()> onReady_;
    std::function<void(int)> onClick_;
    // Touched only by the task in Run.
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IObject> item_, menuObj_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    std::string serviceName_;
    bool readyCalled_ = false;
};

#else

// Built without a D-Bus library: there is never an icon.
class DBusService : public ServiceBase {
public:
    explicit DBusService(DBusOptions) {}
    // Neither callback is used, but Run still blocks until Quit, so callers can treat both builds
    // alike.
    void Run(std::function<void()>, std::function<void(int)>) override {
        unavailable("built without D-Bus support");
        waitQuit();
    }
};

#endif

}  // namespace

std::unique_ptr<Service> NewDBusService(DBusOptions opts) { return std::make_unique<DBusService>(std::move(opts)); }

}  // namespace morvalin::tray
