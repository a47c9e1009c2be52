#include "httpc/httpc.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/space.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::httpc {

namespace {

std::mutex gTrustMu;
Trust gTrust GUARDED_BY(gTrustMu);

// Do calls this before it touches a handle or the share, so libcurl's global set-up is complete
// and has run once, even when several threads make their first request together.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection and name cache for every request of the process: a request
// to a host that was asked a moment ago (the local engine above all) goes out
// on the kept-alive connection instead of a new one. libcurl checks a cached
// connection before it reuses it, so a restarted peer costs nothing extra.
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

CURLSH* sharedCache() {
    static CURLSH* share = [] {
        CURLSH* sh = curl_share_init();
        if (!sh) return sh;
        curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void*) NO_THREAD_SAFETY_ANALYSIS {
            gShareLocks[d].lock();
        });
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void*) NO_THREAD_SAFETY_ANALYSIS { gShareLocks[d].unlock(); });
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return sh;
    }();
    return share;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// State of one hop, handed to the callbacks as their user pointer. Do makes a new one for each
// request of a redirect chain, so the flags and the byte count start over each time. It owns
// neither req nor resp; both must outlive the transfer.
struct Transfer {
    const Request* req = nullptr;
    Response* resp = nullptr;
    std::string headerBlock{};
    bool statusSent = false;
    bool sentSignalled = false;
    bool aborted = false;
    bool tooLarge = false;
    uint64_t received = 0;
};

// TooLarge writes this text and IsTooLarge searches for it, so the wording is what identifies the
// error. The search accepts it anywhere in the message, which lets a caller put context in front.
constexpr std::string_view kTooLarge = "body larger than the limit of ";

// signalSent tells the caller that the request is out, once.
void signalSent(Transfer* t) {
    if (t->sentSignalled || !t->req->onSent) return;
    t->sentSignalled = true;
    t->req->onSent();
}

// Gets one header line per call. A request without a body never reaches the upload test in
// onProgress, so the first line of the answer is what signals it as sent. Returning fewer bytes
// than were given would make libcurl fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    signalSent(t);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new response in the chain (redirect or 100-continue): start over.
        t->resp->headers.clear();
        auto sp = line.find(' ');
        // The status is needed here, before the transfer ends, because onBody decides by it. For
        // "HTTP/1.1 200 OK" the space is at index 8 and atoi reads 200, stopping at the next
        // space.
        if (sp != std::string::npos) t->resp->status = std::atoi(line.c_str() + sp + 1);
        return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over. Names are stored in
    // lower case because Response::Header compares exactly.
    if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = base::TrimSpace(line.substr(colon + 1));
        t->resp->headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

}  // namespace

std::string OriginOf(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return "";
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so https on a
        // host with and without ":443" gives the same origin. If one part fails, the later
        // pointers stay null, which curl_free accepts.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            out = lower(scheme) + "://" + lower(host) + ":" + port;
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

namespace {
std::atomic<uint64_t> gDownloadCap{kDefaultDownloadCap};
}  // namespace

void SetDownloadCap(uint64_t bytes) { gDownloadCap.store(bytes, std::memory_order_relaxed); }

uint64_t DownloadCap() { return gDownloadCap.load(std::memory_order_relaxed); }

uint64_t DownloadAllowance(const std::string& dir) {
    // Never zero: zero would mean "no limit" to the request.
    return std::max<uint64_t>(1, base::SpaceAllowance(dir, DownloadCap(), kDiskMargin));
}

bool IsTooLarge(const base::Error& err) { return err.Is(base::ErrorKind::TooLarge); }

base::Error StatusError(const std::string& what, int status) {
    const base::ErrorKind kind = status == 404 || status == 410 ? base::ErrorKind::NotFound
                                 : status == 403                ? base::ErrorKind::Refused
                                                                : base::ErrorKind::Internal;
    return base::Error(kind, what + ": HTTP " + std::to_string(status));
}

base::Error TooLarge(uint64_t limit) {
    return base::Error(base::ErrorKind::TooLarge, std::string(kTooLarge) + std::to_string(limit) + " bytes");
}

bool OriginAllowed(const std::string& url, const std::string& ownerURL, const std::vector<std::string>& extra) {
    const std::string origin = OriginOf(url);
    if (origin.empty()) return false;
    if (origin == OriginOf(ownerURL)) return true;
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return origin == OriginOf(e); });
}

void AddBearerFor(Request& r, const std::string& ownerURL, const std::string& key) {
    if (key.empty()) return;
    const std::string origin = OriginOf(r.url);
    // The empty test matters: two URLs that cannot be parsed both give "" and would otherwise
    // count as the same origin and receive the key.
    if (origin.empty() || origin != OriginOf(ownerURL)) return;
    r.headers.emplace_back("Authorization", "Bearer " + key);
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The body of a redirect that will be followed is nobody's business.
    int st = t->resp->status;
    // Claims the bytes as consumed so that the transfer finishes normally and Do can go on to the
    // next hop. onStatus is not called for them either.
    if (t->req->followRedirects && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308)) return len;
    if (!t->statusSent) {
        t->statusSent = true;
        if (t->req->onStatus) t->req->onStatus(t->resp->status);
    }
    if (t->req->maxBodyBytes > 0) {
        t->received += len;
        // The count is raised before the data is passed on, so the receiver never gets more than
        // the limit. With a limit of 10 and 8 bytes received, a piece of 4 makes 12 and is refused
        // whole; exactly 10 is accepted.
        if (t->received > t->req->maxBodyBytes) {
            t->tooLarge = true;
            // Taking fewer bytes than offered makes libcurl stop with a general write error. The
            // flag set just before lets Do report the real reason.
            return 0;
        }
    }
    if (t->req->onData) {
        if (!t->req->onData(std::string_view(data, len))) {
            t->aborted = true;
            return 0;
        }
        return len;
    }
    t->resp->body.append(data, len);
    return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl reports progress right after it has written the request, before
    // it waits for the answer.
    if (ulTotal > 0 && ulNow >= ulTotal) signalSent(t);
    // A non-zero return aborts the transfer. libcurl also calls this while no data moves, so a
    // cancelled context ends a request that is merely waiting.
    return t->req->ctx && t->req->ctx->Done() ? 1 : 0;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Each thread keeps its handle from one request to the next: a fresh handle
// builds its transfer machinery again (libcurl's own multi handle, with a
// socket pair to wake it) and tears it down after every request, which cost
// more than anything else on a unit's way to the engine. A request made from
// within another one's callback on the same thread gets a handle of its own.
class ThreadHandle {
public:
    ThreadHandle() {
        if (!inUse_) {
            // The reset drops the last request's options, which point into locals of a finished
            // Do, but keeps the handle's live connections and caches. It has to come before any
            // new option is set.
            if (!kept_) kept_.reset(curl_easy_init());
            else curl_easy_reset(kept_.get());
            if (kept_) {
                inUse_ = true;
                handle_ = kept_.get();
                return;
            }
        }
        own_.reset(curl_easy_init());
        handle_ = own_.get();
    }
    ~ThreadHandle() {
        // A nested request holds its own handle, so its end leaves the mark alone and the outer
        // request keeps the thread's handle to itself.
        if (handle_ && handle_ == kept_.get()) inUse_ = false;
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    CURL* get() const { return handle_; }

private:
    static thread_local std::unique_ptr<CURL, CurlFree> kept_;
    static thread_local bool inUse_;
    std::unique_ptr<CURL, CurlFree> own_;
    CURL* handle_ = nullptr;
};
thread_local std::unique_ptr<CURL, CurlFree> ThreadHandle::kept_;
thread_local bool ThreadHandle::inUse_ = false;
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void SetDefaultTrust(Trust t) {
    std::lock_guard lk(gTrustMu);
    gTrust = std::move(t);
}

Trust DefaultTrust() {
    std::lock_guard lk(gTrustMu);
    return gTrust;
}

std::expected<Trust, CustomTrustError> BuildCustomTrust(const std::string& caFile,
                                                        const std::function<void(const base::Error&)>& onNoSystemPool,
                                                        const std::string& systemBundle) {
    auto file = base::ReadFile(caFile);
    if (!file) return std::unexpected(CustomTrustError{"failed to read TLS CA certificate", file.error().message});
    std::string pool;
    if (auto sys = base::ReadFile(systemBundle); sys) {
        pool = *sys;
        // The newline keeps the first added certificate's BEGIN marker on a line of its own when
        // the system bundle ends without one.
        if (!pool.empty() && pool.back() != '\n') pool += '\n';
    } else if (onNoSystemPool) {
        onNoSystemPool(sys.error());
    }
    // Keep only blocks that really are certificates.
    int added = 0;
    // The BIO reads straight from file's memory without a copy, so file must stay unchanged until
    // the BIO is freed.
    BIO* bio = BIO_new_mem_buf(file->data(), static_cast<int>(file->size()));
    // The PEM reader skips text and blocks of other kinds, such as keys. Each certificate is
    // written out again from its parsed form, so nothing else in the file reaches the pool.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, cert);
        char* p = nullptr;
        long len = BIO_get_mem_data(out, &p);
        // p points into memory owned by out, so the bytes are copied before out is freed.
        pool.append(p, static_cast<size_t>(len));
        BIO_free(out);
        X509_free(cert);
        ++added;
    }
    BIO_free(bio);
    if (added == 0) return std::unexpected(CustomTrustError{"failed to parse TLS CA certificate", ""});
    return Trust{pool, true};
}

// Returns the first match when a header is repeated, and "" both for a missing header and for an
// empty one. The name must be given in lower case.
std::string Response::Header(const std::string& lowerName) const {
    for (auto& [k, v] : headers)
        if (k == lowerName) return v;
    return "";
}

namespace {

// Hop is what may change from one request of a redirect chain to the next.
struct Hop {
    std::string url;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};


// setTransfer sets the callbacks and limits of one request on c; it fails
// when the request's time is already spent.
base::Status setTransfer(CURL* c, const Request& req, Trust& trust, Transfer& t, char* errbuf,
                         std::chrono::steady_clock::time_point started) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    if (CURLSH* sh = sharedCache()) curl_easy_setopt(c, CURLOPT_SHARE, sh);
    if (req.bufferSize > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.bufferSize);
    // An announced length past the limit fails before any byte arrives.
    if (req.maxBodyBytes > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));
    if (req.timeout.count() > 0) {
        auto left = req.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (left.count() <= 0) return base::Fail(base::ErrorKind::TimedOut, "request timed out");
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (req.connectTimeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
    if (trust.caBundlePem) {
        curl_blob blob{trust.caBundlePem->data(), trust.caBundlePem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (trust.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    return base::Ok();
}

// setRequest sets the URL, method, headers and body of hop on c; the header
// list it gives back must outlive the transfer.
std::unique_ptr<curl_slist, SlistFree> setRequest(CURL* c, const Hop& hop) {
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_slist* list = nullptr;
    for (auto& [k, v] : hop.headers) list = curl_slist_append(list, (k + ": " + base::HeaderValue(v)).c_str());
    // libcurl would otherwise add "Expect: 100-continue" to large bodies.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistFree> hdrs(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    if (hop.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    }
    return hdrs;
}

// transferError says why a transfer failed, the reason we know first.
base::Error transferError(CURLcode rc, const Request& req, const Transfer& t, const char* errbuf) {
    if (req.ctx && req.ctx->Done()) return base::Cancelled();
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return TooLarge(req.maxBodyBytes);
    if (t.aborted) return base::Error("transfer aborted by receiver");
    if (rc == CURLE_OPERATION_TIMEDOUT) return base::Error(base::ErrorKind::TimedOut, "request timed out");
    return base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// redirectHop turns hop into the request that follows a redirect to next.
void redirectHop(Hop& hop, long status, std::string next) {
    log::Debug().Str("from", hop.url).Str("to", next).Msg("following redirect");
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
    }
    // Credentials are meant for the origin they were given for: a redirect
    // to another host, port or scheme goes without them.
    if (OriginOf(next) != OriginOf(hop.url))
        std::erase_if(hop.headers, [](const auto& h) { return lower(h.first) == "authorization"; });
    hop.url = std::move(next);
}

}  // namespace

base::Result<Response> Do(const Request& req) {
    globalInit();
    Trust trust = req.trust ? *req.trust : DefaultTrust();
    Response resp;
    Hop hop{req.url, req.method, req.body, req.headers};
    auto started = std::chrono::steady_clock::now();

    for (int requests = 1;; ++requests) {
        ThreadHandle curl;
        CURL* c = curl.get();
        if (!c) return base::Fail("curl: cannot create handle");
        Transfer t{&req, &resp};
        resp = Response{};
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (auto st = setTransfer(c, req, trust, t, errbuf, started); !st) return std::unexpected(st.error());
        auto hdrs = setRequest(c, hop);

        if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) return std::unexpected(transferError(rc, req, t, errbuf));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        resp.status = static_cast<int>(status);
        resp.url = hop.url;
        char* redirect = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
        if (!req.followRedirects || !isRedirect(status) || !redirect) {
            if (!t.statusSent && req.onStatus) req.onStatus(resp.status);
            return resp;
        }
        if (requests >= 10) return base::Fail("too many redirects");
        redirectHop(hop, status, redirect);
    }
}

}  // namespace morvalin::httpc
