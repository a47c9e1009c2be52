// The dashboard's route table and its monitoring endpoints: status, the
// status event stream, GPU detail, the data preview and liveness. The
// settings endpoints are in settings.cpp, the log, file and uninstall ones
// in maintenance.cpp.
#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "server/server.h"

namespace morvalin::server {

namespace {

Response methodNotAllowed() { return Response::Text(405, "method not allowed"); }

// The methods that the settings routes list for cross-origin callers.
constexpr const char* kGetPostOptions = "GET, POST, OPTIONS";

}  // namespace

// The constructor calls this once and keeps the result in routes_, which both Run and Handle use.
// A key is a path alone, with no method in it, so a handler that cares about the method checks it
// itself, as handleStatus does when it answers 405 to anything but GET.
RouteTable Server::buildRoutes() {
    RouteTable t;
    // Turns a member function pointer into a route that gives one Response. In this table a route
    // has either its first slot set, for a single answer, or its second, for a StreamReply; the
    // other is null. The lambda keeps this, so the table must not be used after the Server is
    // gone.
    auto plain = [this](Response (Server::*h)(const Request&), bool cors = false, std::string methods = "") {
        return Route{[this, h](const Request& r) { return (this->*h)(r); }, nullptr, cors, std::move(methods)};
    };

    // Monitoring.
    t["/api/status"] = Route{[this](const Request& r) { return handleStatus(r); }, nullptr, true, ""};
    t["/api/status-events"] = Route{nullptr, [this](const Request& r) { return handleStatusEvents(r); }, false, ""};
    t["/api/gpu"] = Route{[this](const Request& r) { return handleGPU(r); }, nullptr, false, ""};
    t["/api/hardware-info"] = Route{[this](const Request& r) { return handleHardwareInfo(r); }, nullptr, true, ""};
    t["/api/health"] = Route{[this](const Request& r) { return handleHealth(r); }, nullptr, false, ""};
    t["/metrics"] = plain(&Server::handleMetrics);
    t["/api/history"] = plain(&Server::handleHistory);

    // Settings (settings.cpp).
    t["/api/pause"] = plain(&Server::handlePause, true);
    t["/api/consent"] = plain(&Server::handleConsent, true, kGetPostOptions);
    t["/api/config"] = plain(&Server::handleConfig, true, kGetPostOptions);
    t["/api/roles"] = plain(&Server::handleRoles, true);
    t["/api/vram-budget"] = plain(&Server::handleVRAMBudget);
    t["/api/gpu-baseline"] = plain(&Server::handleGPUBaseline);
    t["/api/prevent-sleep"] = plain(&Server::handlePreventSleep, true, kGetPostOptions);
    t["/api/log-streaming"] = plain(&Server::handleLogStreaming, true, kGetPostOptions);
    t["/api/autostart"] = plain(&Server::handleAutostart, true, kGetPostOptions);
    t["/api/manager-url"] = plain(&Server::handleManagerURL, true, "POST, OPTIONS");
    t["/api/rules"] = plain(&Server::handleRules);
    t["/api/gpus"] = plain(&Server::handleGPUs);

    // Logs, files and uninstall (maintenance.cpp).
    t["/api/logs"] = Route{nullptr, [this](const Request& r) { return handleLogs(r); }, true, ""};
    t["/api/logs-file"] = plain(&Server::handleLogsFile);
    t["/api/log-level"] = plain(&Server::handleLogLevel);
    t["/api/open-path"] = plain(&Server::handleOpenPath);
    t["/api/uninstall"] = plain(&Server::handleUninstall);
    t["/static/branding.css"] = plain(&Server::handleBranding);
    // These assignments replace entries made above, so the block has to come after them; placed
    // earlier, the real handlers would overwrite the 409 answers. The stubs look at no method, so
    // reading "/api/rules" is refused just like changing it. The choice is fixed when the table is
    // built.
    if (opts_.setupMode) {
        for (const char* path : {"/api/pause", "/api/rules", "/api/gpus", "/api/gpu-baseline", "/api/prevent-sleep",
                                 "/api/log-streaming"}) {
            t[path] = Route{[](const Request&) {
                                return Response::Text(409, R"({"error":"not available in setup mode"})");
                            },
                            nullptr, false, ""};
        }
    }
    return t;
}

Response Server::handleStatus(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    return Response::JSON(StatusPayload());
}

StreamReply Server::handleStatusEvents(const Request& req) {
    // A refused request returns before SubscribeStatus, so it leaves no entry in the subscriber
    // table, and the null members give the reply no queue to wait on.
    if (req.method != "GET") return {methodNotAllowed(), nullptr, nullptr, nullptr};
    StreamReply out;
    out.response.Set("Content-Type", "text/event-stream");
    out.response.Set("Cache-Control", "no-cache");
    out.response.Set("Connection", "keep-alive");
    // The first event is a full snapshot, so a page need not wait for the next change. The empty
    // line ends the event. StatusPayload dumps without indentation and JSON escapes line breaks
    // inside strings, so the payload stays on one data line.
    out.response.body = "data: " + StatusPayload() + "\n\n";
    auto [id, queue] = SubscribeStatus();
    out.queue = queue;
    out.format = [](const std::string& payload) { return "data: " + payload + "\n\n"; };
    // Undoes SubscribeStatus: without it the table would keep the queue after the stream has
    // closed, and later broadcasts would go on offering payloads to it.
    out.onClose = [this, id = id] { UnsubscribeStatus(id); };  // clang 14 cannot capture a structured binding by name
    return out;
}

Response Server::handleHistory(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    std::function<nlohmann::ordered_json()> history;
    {
        std::lock_guard lk(mu_);
        // Copied under mu_ but called after the block, so a slow history holds up no setter or
        // other request, and the callback may use the Server's own methods without locking mu_
        // twice.
        history = activity_.history;
    }
    if (!history) return Response::Text(404, "no history here");
    // By default dump throws on a string that is not valid UTF-8. With replace, the bad bytes
    // become U+FFFD and the rest of the history still gets through.
    return Response::JSON(history().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Server::handleGPU(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    const auto stats = status_.GPUStats();
    nlohmann::ordered_json statsJSON;
    statsJSON["mean"] = stats.Mean;
    statsJSON["baseline_mean"] = stats.BaselineMean;
    statsJSON["min"] = stats.Min;
    statsJSON["max"] = stats.Max;
    statsJSON["sample_count"] = stats.SampleCount;

    bool haveInstances;
    int64_t fleet, user;
    {
        std::lock_guard lk(mu_);
        haveInstances = static_cast<bool>(llmInstancesFn_);
        fleet = fleetGPUBaseline_;
        user = userGPUBaseline_;
    }
    // Built as a table: keys in alphabetical order.
    nlohmann::ordered_json j;
    j["fleet_baseline"] = fleet;
    // The flag tells a source that was never set from one with nothing running: the first leaves
    // the key out, the second gives an empty array. instances() locks mu_ itself and the mutex is
    // not recursive, so this must stay outside the locked block above.
    if (haveInstances) {
        nlohmann::ordered_json insts = nlohmann::ordered_json::array();
        for (const auto& in : instances()) insts.push_back(ToJSON(in));
        j["llm_instances"] = std::move(insts);
    }
    j["sent_to_manager"] = status_.GPUSentAvg();
    j["state"] = gpu::StateString(status_.GPUState());
    j["stats"] = std::move(statsJSON);
    j["user_baseline"] = user;
    j["utilization"] = status_.GPUUtilization();
    return Response::JSON(j.dump() + "\n");
}

Response Server::handleHardwareInfo(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    nlohmann::ordered_json j;
    j["config"] = configJSON();
    j["fingerprint"] = status_.Fingerprint();
    j["hardware"] = hardwareJSON();
    return Response::JSON(j.dump() + "\n");
}

// Takes no lock and asks no provider, so the answer does not depend on the state of the worker,
// and the request's method is not looked at.
Response Server::handleHealth(const Request&) { return Response::JSON(R"({"status":"ok"})"); }

Response Server::handleMetrics(const Request& req) {
    std::function<std::string()> fn;
    {
        std::lock_guard lk(mu_);
        fn = metricsFn_;
    }
    // This comes before the method check in MetricsResponse, so a POST gets 404 while no source is
    // set and 405 once there is one.
    if (!fn) return Response::Text(404, "404 page not found");
    return MetricsResponse(req, fn);
}

// Both the dashboard's "/metrics" and the separate listener answer through here. The method is
// checked first, so a refused request costs no rendering, while HEAD renders just as GET does.
// render must hold a function, since calling an empty std::function throws.
Response MetricsResponse(const Request& req, const std::function<std::string()>& render) {
    if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed();
    Response r;
    r.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    r.body = render();
    return r;
}

base::Status ServeMetrics(const base::Context& ctx, const std::string& addr, std::function<std::string()> render,
                          std::function<void(const std::string& boundAddr)> onListening) {
    RouteTable routes;
    routes["/metrics"] = Route{[render](const Request& r) { return MetricsResponse(r, render); }, nullptr, false, ""};
    HttpOptions opts;
    opts.localRules = false;
    opts.maxStreams = 0;  // no streams here
    // Open to other machines: no bodies, and few connections at once.
    opts.bodies = false;
    opts.maxConnections = kMaxMetricsConnections;
    Fallback notFound = [](const Request&) { return Response::Text(404, "404 page not found"); };
    log::Info().Str("addr", addr).Msg("metrics listener starting");
    // This listener has an Inflight of its own, so a dashboard Server's destructor does not wait
    // for scrapes. Serve's result is logged on failure and also returned, for the caller to act
    // on.
    auto served = Serve(ctx, addr, std::move(routes), std::move(notFound), opts, std::make_shared<Inflight>(),
                        std::move(onListening));
    if (!served) log::Error().Err(served.error()).Msg("metrics listener error");
    return served;
}

}  // namespace morvalin::server
