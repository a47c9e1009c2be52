/*
 * Checks the URL, posts the JSON body with the worker key and turns a bad URL, a transport failure
 * or an unexpected answer into one status for the caller.
 */
#include "consent/managerhttp.h"

#include <boost/url/parse.hpp>

#include "log/logger.h"

namespace morvalin::consent {

// parse_uri insists on a scheme, so an empty manager URL, which leaves just "/v1/consent", fails
// here before anything is sent.
base::Status CheckRequestURL(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return base::FailWrap("create request", base::Error(u.error().message()));
    return base::Ok();
}

base::Error StatusError(const httpc::Response& resp) {
    return base::Error("manager returned " + std::to_string(resp.status) + ": " + resp.body);
}

base::Status PostToManager(const std::string& url, const std::string& workerKey, const std::string& body,
                           std::chrono::milliseconds timeout, const SyncTexts& texts) {
    if (auto ok = CheckRequestURL(url); !ok) return ok;
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + workerKey}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = timeout;
    auto resp = httpc::Do(req);
    if (!resp) {
        log::Warn().Err(resp.error()).Msg(texts.warnMessage);
        return base::FailWrap(texts.errorPrefix, resp.error());
    }
    // Other success codes such as 204 count as failures too; unlike a transport failure, this one
    // is not logged here.
    if (resp->status != 200) return base::Fail(StatusError(*resp));
    return base::Ok();
}

}  // namespace morvalin::consent
