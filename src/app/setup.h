#pragma once
// Setup mode: without a manager URL the worker serves only its dashboard,
// opens it in the owner's browser and waits for the owner to enter the
// manager's URL there. The URL is stored in the data directory's
// "manager-url" file and setup mode ends; the next start reads the file and
// connects. There is no manager connection, tray, error reporter or engine.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "hw/hwinfo.h"
#include "identity/identity.h"
#include "server/server.h"

namespace morvalin::log {
class Buffer;
}

namespace morvalin::app {

inline constexpr const char* kManagerURLFileName = "manager-url";

// ValidateManagerURL accepts what the worker can later connect to: a URL that
// parses, whose scheme is "ws" or "wss" in lower case (the manager's HTTP base
// is derived from that prefix) and which names a host and, if any, a port
// between 1 and 65535. Surrounding white space is allowed, since the file is
// read back trimmed.
base::Status ValidateManagerURL(const std::string& url);

// ManagerURLStore takes the URL the owner enters in setup mode. Set refuses
// an invalid URL, otherwise creates the data directory (0700), writes the URL
// exactly as received to "manager-url" (0600) without ever leaving a
// half-written file, and then ends the run. When the file cannot be written
// the run goes on, so that the owner can try again rather than be left with a
// worker that has stopped without its URL.
class ManagerURLStore {
public:
    ManagerURLStore(std::string dataDir, base::CancelFunc endRun);
    base::Status Set(const std::string& url);
    std::string Path() const;

private:
    const std::string dataDir_;
    base::CancelFunc endRun_;
    // Two submissions at once must not share the temporary file.
    std::mutex mu_;
};

struct SetupOptions {
    // The run ends with this context too (besides SIGINT, SIGTERM and a stored URL).
    base::Context parent = base::Context::Background();
    // The pause before the dashboard is opened, and how it is opened.
    std::chrono::milliseconds browserDelay = std::chrono::milliseconds(500);
    std::function<base::Status(const std::string& url)> openBrowser;
    // Whether a browser can be shown at all; without a display the page's
    // address is printed as the thing to do instead.
    std::function<bool()> hasDisplay;
    std::string machineIDPath = identity::kDefaultMachineIDPath;
    // The hardware inventory shown on the dashboard; collected when absent.
    std::optional<hw::Info> inventory;
    server::Options serverOptions;
};

// SetupEnd: how setup mode ended, and the address its dashboard served on.
struct SetupEnd {
    bool managerURLStored = false;
    std::string dashboardAddr;
};

// runUnconfigured runs setup mode until a manager URL is stored or the run is
// ended by a signal; args are the program's arguments after its name (for
// the autostart unit). With a stored URL the caller goes on into the normal
// run (the page waits for it on the same address); otherwise it ends the
// process with status 0. A dashboard that cannot listen ends the process
// with status 1 (a fatal event): nothing can happen in setup mode without it.
SetupEnd runUnconfigured(const config::Config& cfg, std::shared_ptr<log::Buffer> logBuf, const std::string& logPath,
                     std::vector<std::string> args, SetupOptions opts = {});

}  // namespace morvalin::app
