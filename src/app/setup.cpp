#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <boost/url/parse.hpp>
#include <thread>

#include "app/addr.h"
#include "app/signals.h"
#include "autostart/autostart.h"
#include "base/files.h"
#include "base/url.h"
#include "branding/branding.h"
#include "browser/browser.h"
#include "cli/cli.h"
#include "consent/consent.h"
#include "log/buffer.h"
#include "log/logger.h"
#include "server/status_adapter.h"
#include "state/state.h"
#include "status/provider.h"
#include "workerconfig/workerconfig.h"

namespace morvalin::app {

base::Status ValidateManagerURL(const std::string& url) {
    const std::string text = base::TrimSpace(url);
    if (text.empty()) return base::Fail("manager URL is empty");
    // The HTTP base of the manager is made by replacing these exact prefixes.
    if (!text.starts_with("ws://") && !text.starts_with("wss://"))
        return base::Fail("manager URL must start with ws:// or wss://");
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return base::Fail("manager URL cannot be parsed: " + parsed.error().message());
    // The parser would take "host:12ab/" as port 12 and the path "ab/"; a
    // path that follows a host must start with "/".
    const std::string path(parsed->encoded_path());
    if (!path.empty() && path[0] != '/')
        return base::Fail("manager URL cannot be parsed: " + base::Quote(path) + " follows the host");
    if (parsed->host().empty()) return base::Fail("manager URL has no host");
    if (parsed->has_port()) {
        const std::string port(parsed->port());
        const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
            return base::Fail("manager URL has an invalid port " + base::Quote(port));
    }
    return base::Ok();
}

ManagerURLStore::ManagerURLStore(std::string dataDir, base::CancelFunc endRun)
    : dataDir_(std::move(dataDir)), endRun_(std::move(endRun)) {}

std::string ManagerURLStore::Path() const { return dataDir_ + "/" + kManagerURLFileName; }

base::Status ManagerURLStore::Set(const std::string& url) {
    if (auto valid = ValidateManagerURL(url); !valid) {
        log::Warn().Str("url", base::RedactURL(url)).Err(valid.error()).Msg("manager URL refused");
        return valid;
    }
    std::lock_guard lk(mu_);
    log::Info().Str("url", base::RedactURL(url)).Msg("manager URL configured — restart required");
    base::Status stored = base::MkdirAll(dataDir_, 0700);
    if (stored) stored = base::WriteFileAtomic(Path(), url, 0600);
    if (!stored) {
        // Ending now would leave a stopped worker that has lost the URL.
        log::Error().Err(stored.error()).Str("path", Path()).Msg("failed to store manager URL — setup mode continues");
        return stored;
    }
    endRun_();
    return base::Ok();
}

namespace {

void announceSetupPage(const std::string& pageURL) {
    log::Info().Str("dashboard", pageURL).Msg("open the dashboard to configure the manager URL");
    // The same in plain words for whoever started the program from a terminal.
    std::fprintf(stderr,
                 "morvalin-client is in setup mode: no manager URL is configured.\n"
                 "Finish the set-up at %s (enter the manager URL there; the worker then connects).\n",
                 pageURL.c_str());
}

// openSetupPage shows the page in the owner's browser after a short delay;
// without a display no browser can appear, and the address is the one
// thing to do.
void openSetupPage(const base::Context& ctx, const SetupOptions& opts, const std::string& pageURL) {
    std::function<bool()> hasDisplay = opts.hasDisplay ? opts.hasDisplay : [] { return browser::HasDisplay(); };
    std::function<base::Status(const std::string&)> openBrowser = opts.openBrowser;
    if (!openBrowser) openBrowser = [](const std::string& u) { return browser::Open(u); };
    if (!ctx.SleepFor(opts.browserDelay)) return;
    if (!hasDisplay()) {
        log::Warn()
            .Str("dashboard", pageURL)
            .Msg("no display to open a browser on — open the dashboard address in a browser to enter the manager URL");
        return;
    }
    if (auto st = openBrowser(pageURL); !st) log::Warn().Err(st.error()).Msg("failed to open browser");
}

}  // namespace

SetupEnd runUnconfigured(const config::Config& cfg, std::shared_ptr<log::Buffer> logBuf, const std::string& logPath,
                         std::vector<std::string> args, SetupOptions opts) {
    // The dashboard address: the configured one, or a free fallback port
    // when something else holds it (otherwise the owner could never reach
    // the page that ends setup mode).
    log::Warn().Msg("no manager URL configured — starting in setup mode");
    const std::string addr = selectDashboardAddr(cfg.DashboardAddr);
    const std::string pageURL = "http://" + addr + "/static/index.html";
    announceSetupPage(pageURL);

    // The run ends on SIGINT or SIGTERM, or once the URL is stored.
    SignalWatch run(opts.parent);

    // Identity; its fingerprint stays the key-derived one.
    auto id = identity::LoadOrCreate(cfg.DataDir, opts.machineIDPath);
    if (!id) log::Fatal().Err(id.error()).Msg("identity error");
    const identity::Identity ident = *id;

    // Runtime state and a status provider over it (not polled).
    state::State runtime(ident.Fingerprint, "", "");
    status::Provider statusProvider(runtime);
    statusProvider.SetUnconfigured();

    // Consent, preferences and branding know no manager; autostart.
    hw::Info inventory = opts.inventory ? *opts.inventory : hw::Collect();
    consent::Manager consentMgr(cfg.DataDir, "", "", ident.Fingerprint, false, inventory);
    workerconfig::Manager prefs(cfg.DataDir, "", "", ident.Fingerprint);
    branding::Manager brandingMgr(cfg.DataDir, "", "");
    auto autostartMgr = autostart::New(std::move(args));
    autostartMgr->SetEnvironment(base::Join(cfg.DataDir, autostart::kEnvFileName), autostart::ConfiguringEnvironment());

    // Dashboard server.
    server::Options serverOpts = opts.serverOptions;
    if (!serverOpts.hwInfo) serverOpts.hwInfo = inventory;
    serverOpts.unifiedReservePct = cfg.UnifiedVRAMReservePct;
    serverOpts.setupMode = true;
    server::StatusAdapter dashboardStatus(statusProvider);
    server::Server dashboard(addr, dashboardStatus, consentMgr, prefs, &brandingMgr, autostartMgr.get(),
                             std::move(logBuf), logPath, cfg.DataDir, serverOpts);

    // The URL the owner enters ends setup mode once it is stored.
    bool stored = false;
    ManagerURLStore store(cfg.DataDir, [&run, &stored] {
        stored = true;
        run.Cancel();
    });
    dashboard.SetManagerURLCallback([&store](const std::string& url) { return store.Set(url); });

    // The server. Without it the owner can never enter the URL, so a
    // listen failure ends the run.
    base::Status served = base::Ok();
    // The shell control and a second start find the page by this record.
    cli::RecordDashboardAddr(cfg.DataDir, addr);
    std::jthread serverTask([&] {
        served = dashboard.Run(run.Context());
        if (!served) run.Cancel();
    });

    // The owner's browser shows the page shortly after.
    std::jthread browserTask([&] { openSetupPage(run.Context(), opts, pageURL); });

    // Wait for the end of the run.
    run.Context().Wait();
    run.Stop();
    // The server's shutdown lets the request that stored the URL finish, so
    // the owner's page learns that it worked.
    serverTask.join();
    browserTask.join();
    if (served) log::Info().Bool("manager_url_stored", stored).Msg("setup mode exiting");
    if (!served)
        log::Fatal()
            .Str("addr", addr)
            .Err(served.error())
            .Msg("the dashboard cannot listen, and setup mode cannot go on without it — choose another "
                 "--dashboard-addr");
    return SetupEnd{stored, addr};
}

}  // namespace morvalin::app
