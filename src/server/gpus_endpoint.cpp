// The machine's GPUs on the dashboard: GET "/api/gpus" lists them with
// whether each is lent; PUT (or POST) with a list of {"index", "lent"}
// changes the choice and answers with the new list.
#include "server/endpoint.h"
#include "server/server.h"

namespace morvalin::server {

void Server::SetGPUsAPI(GPUsAPI api) {
    std::lock_guard lk(mu_);
    gpus_ = std::move(api);
}

Response Server::handleGPUs(const Request& req) {
    GPUsAPI api;
    {
        std::lock_guard lk(mu_);
        api = gpus_;
    }
    if (!api.get || !api.update) return Response::Text(404, "404 page not found");
    if (req.method == "GET") return endpoint::JSONLine(api.get());
    if (req.method != "PUT" && req.method != "POST") return endpoint::MethodNotAllowed();
    auto changed = api.update(req.body);
    if (!changed) {
        nlohmann::ordered_json err;
        err["error"] = changed.error().message;
        return endpoint::JSONLine(err, 400);
    }
    if (*changed && api.changed) later(api.changed);
    return endpoint::JSONLine(api.get());
}

}  // namespace morvalin::server
