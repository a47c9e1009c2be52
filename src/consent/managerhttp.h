#pragma once
// The HTTP exchange shared by the consent and preferences syncs: a JSON POST
// to the manager with the worker key as bearer token.
#include <chrono>
#include <string>

#include "base/error.h"
#include "httpc/httpc.h"

namespace morvalin::consent {

struct SyncTexts {
    std::string warnMessage;  // logged on a transport failure
    std::string errorPrefix;  // "sync consent" / "sync config"
};

// PostToManager sends body to url. A transport failure is logged with
// texts.warnMessage and returned as "<errorPrefix>: cause"; any status but 200
// is "manager returned %d: %s" with the answer's body. An URL that cannot be
// parsed is "create request: cause".
base::Status PostToManager(const std::string& url, const std::string& workerKey, const std::string& body,
                           std::chrono::milliseconds timeout, const SyncTexts& texts);

// CheckRequestURL is the request-building step: an URL that does not parse
// as an absolute URL cannot make a request.
base::Status CheckRequestURL(const std::string& url);

// StatusError is "manager returned %d: %s".
base::Error StatusError(const httpc::Response& resp);

}  // namespace morvalin::consent
