// Feeds arbitrary bytes to the dashboard as one HTTP request read off a
// connection: parsed with the listener's limits, then answered by the server's
// own dispatch with every route, the settings endpoints included (their
// bodies are JSON from the input). No request may fault the worker, and every
// answer is a valid status. The manager it would sync with is unreachable,
// and uninstall, exit and opening a folder are replaced by nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "consent/consent.h"
#include "fuzz_support.h"
#include "log/buffer.h"
#include "log/logger.h"
#include "server/http.h"
#include "server/server.h"
#include "../unit/support/fixed_status.h"
#include "workerconfig/workerconfig.h"

namespace {

using namespace morvalin;
using namespace morvalin::server;

constexpr const char* kNoManager = "http://127.0.0.1:1";

using morvalin::testing::FixedStatus;

struct Harness {
    Harness() {
        log::SetOutputs({logBuf});
        const std::string& d = dir.Path();
        logFile = base::Join(d, "worker.log");
        if (!base::WriteFile(logFile, "{\"level\":\"info\",\"message\":\"started\"}\n", 0600)) std::abort();
        consentMgr = std::make_unique<consent::Manager>(d, kNoManager, "key", "fp", false, hw::Info{});
        prefs = std::make_unique<workerconfig::Manager>(d, kNoManager, "key", "fp");
        Options o;
        o.hwInfo = hw::Info{};
        o.hwInfo->VRAMMB = 8192;
        o.hwInfo->RAMMB = 16384;
        o.uninstallDelay = {};
        o.uninstall = [] {};
        o.exit = [](int) {};
        o.executablePath = [d] { return base::Result<std::string>(base::Join(d, "morvalin-client")); };
        o.homeDir = [d] { return base::Result<std::string>(d); };
        o.opener = browser::Launcher{[](const std::string&) { return std::string(); },
                                     [](const std::string&, const std::vector<std::string>&) {
                                         return base::Status(base::Fail("no file manager here"));
                                     }};
        srv = std::make_unique<Server>("127.0.0.1:9876", status, *consentMgr, *prefs, nullptr, nullptr, logBuf,
                                       logFile, d, std::move(o));
        srv->SetManagerURLCallback([](const std::string&) { return base::Ok(); });
    }
    fuzz::ScratchDir dir;
    std::shared_ptr<log::Buffer> logBuf = std::make_shared<log::Buffer>(50);
    std::string logFile;
    FixedStatus status;
    std::unique_ptr<consent::Manager> consentMgr;
    std::unique_ptr<workerconfig::Manager> prefs;
    std::unique_ptr<Server> srv;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    auto req = ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!req) return 0;
    auto out = h.srv->Handle(*req);
    if (out.queue) {
        while (out.queue->TryTake()) {
        }
    }
    if (out.onClose) out.onClose();
    h.srv->WaitFollowUps();
    if (out.response.status < 100 || out.response.status > 599) std::abort();
    return 0;
}
