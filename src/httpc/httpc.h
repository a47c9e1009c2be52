#pragma once
// The program's outbound HTTP client on libcurl: manager endpoints, downloads
// and engine calls all go through Do. Process-wide trust settings (a custom CA
// added to the system roots, which also turns proxies off) apply to every
// request that does not bring its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <expected>

namespace morvalin::httpc {

// Trust is what TLS connections trust: the system roots, or exactly the PEM
// bundle given (which then also disables proxies from the environment).
struct Trust {
    std::optional<std::string> caBundlePem;
    bool noProxy = false;
};

// SetDefaultTrust replaces the process-wide default transport's trust.
void SetDefaultTrust(Trust t);
Trust DefaultTrust();

// BuildCustomTrust reads a CA file and joins its certificates to the system
// roots. Errors are the start-up's: "failed to read TLS CA certificate" when the
// file cannot be read and "failed to parse TLS CA certificate" when it holds no
// certificate. An unreadable system bundle is logged through onNoSystemPool
// and the pool starts empty.
struct CustomTrustError {
    std::string message;  // one of the two texts above
    std::string cause;    // the underlying error, if any
};
std::expected<Trust, CustomTrustError> BuildCustomTrust(const std::string& caFile,
                                                        const std::function<void(const base::Error&)>& onNoSystemPool,
                                                        const std::string& systemBundle = "/etc/ssl/certs/ca-certificates.crt");

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Overall limit for the whole exchange; zero means none.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connectTimeout{0};
    // Cancels the request when it ends.
    std::optional<base::Context> ctx;
    // When set, the body is handed over as it arrives instead of being kept;
    // returning false aborts the transfer.
    std::function<bool(std::string_view)> onData;
    // Called once the status and headers are known, before any body data.
    std::function<void(int status)> onStatus;
    // Called once the request's body has gone out on the socket (at the
    // latest when the answer starts), on the calling task; again for each
    // redirected request.
    std::function<void()> onSent;
    bool followRedirects = true;
    // Trust for this request; the process default when empty.
    std::optional<Trust> trust;
    // Receive buffer size; large for downloads.
    long bufferSize = 0;
    // A body longer than this, announced or arriving, ends the transfer with
    // an error that IsTooLarge recognises; zero means no limit.
    uint64_t maxBodyBytes = 0;
};

// DownloadCap is the most any one download of the process may write:
// kDefaultDownloadCap until SetDownloadCap, which start-up calls once with
// the configured bound before anything is downloaded.
inline constexpr uint64_t kDefaultDownloadCap = uint64_t{256} << 30;
void SetDownloadCap(uint64_t bytes);
uint64_t DownloadCap();
// The free space a download leaves on its disk.
inline constexpr uint64_t kDiskMargin = uint64_t{512} << 20;
// DownloadAllowance is the most a download into dir may write: the smaller
// of the download cap and the free space there less kDiskMargin, so that a
// server that never stops sending cannot fill the disk.
uint64_t DownloadAllowance(const std::string& dir);

// IsTooLarge tells an error of a body past Request.maxBodyBytes, which
// TooLarge makes.
bool IsTooLarge(const base::Error& err);
base::Error TooLarge(uint64_t limit);
// StatusError is "what: HTTP <status>", of the kind the answer means:
// NotFound for 404 and 410, Refused for 403, else Internal.
base::Error StatusError(const std::string& what, int status);

// OriginOf is scheme://host:port of an absolute URL ("" when it is none).
std::string OriginOf(const std::string& url);

// OriginAllowed: url is absolute and its origin is ownerURL's or one of
// extra's (each an origin or a URL of it).
bool OriginAllowed(const std::string& url, const std::string& ownerURL, const std::vector<std::string>& extra);

// AddBearerFor adds "Authorization: Bearer <key>" only when the request goes
// to the origin of ownerURL, the one the key belongs to (the manager): a
// download from anywhere else carries no credentials.
void AddBearerFor(Request& r, const std::string& ownerURL, const std::string& key);

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string url;  // the URL of the last request of a redirect chain

    std::string Header(const std::string& lowerName) const;
};

// Do performs the request, following redirects (each logged at debug level
// "following redirect"; refused with "too many redirects" once ten requests of
// the chain were made). Any HTTP status is a Response; only transport
// failures, time-outs and cancellation are errors.
base::Result<Response> Do(const Request& req);

}  // namespace morvalin::httpc
