// The owner's rules on the dashboard: GET "/api/rules" gives the settings and
// what holds now; PUT or POST with a JSON object changes the keys it holds
// (the others keep their values), and a refused one names its field.
#include "server/endpoint.h"
#include "server/server.h"

namespace morvalin::server {

void Server::SetRulesAPI(RulesAPI api) {
    std::lock_guard lk(mu_);
    rules_ = std::move(api);
}

void Server::SetPauseReasonsFn(std::function<nlohmann::ordered_json()> fn) {
    std::lock_guard lk(mu_);
    pauseReasonsFn_ = std::move(fn);
}

Response Server::handleRules(const Request& req) {
    RulesAPI api;
    {
        std::lock_guard lk(mu_);
        api = rules_;
    }
    if (!api.get || !api.update) return Response::Text(404, "404 page not found");
    if (req.method == "GET") return endpoint::JSONLine(api.get());
    if (req.method != "PUT" && req.method != "POST") return endpoint::MethodNotAllowed();
    auto saved = api.update(req.body);
    if (!saved) {
        nlohmann::ordered_json err;
        err["error"] = saved.error().first + ": " + saved.error().second;
        err["field"] = saved.error().first;
        return endpoint::JSONLine(err, 400);
    }
    return endpoint::JSONLine(*saved);
}

}  // namespace morvalin::server
