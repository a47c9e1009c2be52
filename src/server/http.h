#pragma once
// The dashboard's HTTP/1.1 layer: requests and answers as plain records, a
// route table with the shared cross-origin rules, event streams fed from any
// task without waiting, and the server itself on its own I/O thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace morvalin::server {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path
    std::string query;   // after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header is the first value of the named header (any letter case), or "".
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Set replaces every value of the named header.
    void Set(const std::string& name, std::string value);
    std::string Get(std::string_view name) const;

    // Text is a plain-text error: the message and one line feed.
    static Response Text(int status, const std::string& message);
    // JSON is a body with the JSON content type.
    static Response JSON(std::string body, int status = 200);
};

// EventQueue holds the events waiting for one stream. Offers never wait: a
// full queue drops the new event. The stream's connection is woken through
// the wake function, which must not block either.
class EventQueue {
public:
    explicit EventQueue(size_t capacity) : capacity_(capacity) {}
    // TryOffer queues v unless the queue is full or closed; false when dropped.
    bool TryOffer(std::string v);
    // TryTake takes the oldest event, if any.
    std::optional<std::string> TryTake();
    void Close();
    bool Closed() const;
    size_t Size() const;
    void SetWake(std::function<void()> wake);

private:
    void wake();
    mutable std::mutex mu_;
    const size_t capacity_;
    std::vector<std::string> items_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    std::function<void()> wake_ GUARDED_BY(mu_);
};

// StreamReply opens an event stream: the status and headers of response, its
// body as the first bytes, then every item of queue as it arrives, until the
// client goes, the server shuts down or the queue is closed; onClose runs
// once at the end. format turns each queued item into the bytes written
// (unchanged without it). Without a queue, response is an ordinary answer.
struct StreamReply {
    Response response;
    std::shared_ptr<EventQueue> queue;
    std::function<void()> onClose;
    std::function<std::string(const std::string&)> format;
};

// Route is one exact path of the table: an ordinary handler or a stream.
// With cors set, every answer names the dashboard's own origin; with
// allowMethods as well, answers also list the methods and OPTIONS is
// answered 200 with an empty body without calling the handler.
struct Route {
    std::function<Response(const Request&)> handler;
    std::function<StreamReply(const Request&)> stream;
    bool cors = false;
    std::string allowMethods;
};

using RouteTable = std::map<std::string, Route>;
using Fallback = std::function<Response(const Request&)>;

// Dispatch applies the shared rules and picks the route: a POST or DELETE,
// and any request for an "/api/" path, whose Origin names another origin is
// refused 403 before any handler runs;
// a path missing from the table goes to the fallback. Without localRules
// (a read-only listener meant for other machines) the Host and Origin rules
// are left out.
StreamReply Dispatch(const RouteTable& routes, const Fallback& fallback, const Request& req, bool localRules = true);

// OwnOrigin is the dashboard's origin as the request reached it.
std::string OwnOrigin(const Request& req);

// PercentDecode decodes %XX escapes; nothing on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);

// ParseRequest reads one whole request from bytes as the listener reads it
// from a connection (the same limits), its path percent-decoded.
base::Result<Request> ParseRequest(std::string_view bytes);

// Inflight counts request tasks still running, so their owner can wait for
// them before it goes away.
class Inflight {
public:
    void Add();
    void Done();
    void WaitIdle();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t n_ GUARDED_BY(mu_) = 0;
};

// The dashboard's limits: a page keeps two streams open, so a few dozen
// cover every tab an owner opens; any local process may connect, so what one
// can make the worker hold must stay small.
inline constexpr size_t kDefaultMaxStreams = 64;
inline constexpr size_t kDefaultMaxRequestTasks = 64;
// Connections open at once: every stream and every request task, and as many
// again waiting between requests. Further ones are closed at once.
inline constexpr size_t kDefaultMaxConnections = 2 * (kDefaultMaxStreams + kDefaultMaxRequestTasks);
// Request bodies being read at once, all connections together (each one at
// most 1 MiB); a body that does not fit is answered 503 unread.
inline constexpr size_t kDefaultMaxBodyBytesInFlight = 16 << 20;

struct HttpOptions {
    std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
    std::chrono::milliseconds shutdownGrace = std::chrono::seconds(3);
    // Event streams open at once; more are answered 503.
    size_t maxStreams = kDefaultMaxStreams;
    // Request handlers running at once (each on a task); more are answered 503.
    size_t maxRequestTasks = kDefaultMaxRequestTasks;
    // The Host and Origin rules of the loopback dashboard; off only for a
    // read-only listener that other machines reach.
    bool localRules = true;
    size_t maxConnections = kDefaultMaxConnections;
    size_t maxBodyBytesInFlight = kDefaultMaxBodyBytesInFlight;
    // Without bodies (the read-only listener) only GET and HEAD without a
    // body are read; anything else is answered at once, unread, and closed.
    bool bodies = true;
};

// Serve listens on addr (host:port) and serves until ctx ends, then shuts
// down: no new connections, idle ones and streams closed at once, requests
// in progress get the grace to finish, after which their connections are
// closed too. Each request's handler runs on a thread of the process's pool
// (a task of its own, never queued behind another request), counted in
// inflight; Serve returns once every connection and request task has ended.
// Streams, request tasks, connections and the bytes of request bodies being
// read are bounded by opts; a connection that cannot get memory or a task is
// refused, and the server goes on. A request's header may be 16 KiB at most.
// onListening runs once the socket listens, with the address it got (the
// port filled in when addr asked for port 0). The error is the listen failure
// ("listen tcp ADDR: bind: ...").
base::Status Serve(const base::Context& ctx, const std::string& addr, RouteTable routes, Fallback fallback,
                   HttpOptions opts, std::shared_ptr<Inflight> inflight,
                   std::function<void(const std::string& boundAddr)> onListening = nullptr);

}  // namespace morvalin::server
