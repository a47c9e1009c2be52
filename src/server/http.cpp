// The dashboard's HTTP/1.1 server on Boost.Beast: one coroutine per
// connection on a single I/O thread; each request's handler runs on a task of
// its own, because handlers may wait on an engine or a disk; event streams
// wait on the I/O thread and pin no task. Both are bounded, since any local
// process can open connections.
#include "server/http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "base/pool.h"
#include "log/logger.h"

namespace morvalin::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Request bodies are small JSON objects; anything larger is refused.
constexpr uint64_t kMaxBodyBytes = 1 << 20;
constexpr uint32_t kMaxHeaderBytes = 16 << 10;
// A connection's read buffer is kept between requests up to this size.
constexpr size_t kKeptBufferBytes = 64 << 10;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string errorText(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
    return ec.message();
}

void logEscaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::Error().Err(x.what()).Msg("dashboard connection failed");
    } catch (...) {
        log::Error().Msg("dashboard connection failed");
    }
}

Request toRequest(const http::request<http::string_body>& msg) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    return r;
}

}  // namespace

// ---- records ---------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

bool Request::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void Response::Set(const std::string& name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, std::move(value));
}

std::string Response::Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

Response Response::Text(int status, const std::string& message) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("X-Content-Type-Options", "nosniff");
    r.body = message + "\n";
    return r;
}

Response Response::JSON(std::string body, int status) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

bool EventQueue::TryOffer(std::string v) {
    {
        std::lock_guard lk(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
    }
    wake();
    return true;
}

std::optional<std::string> EventQueue::TryTake() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::string v = std::move(items_.front());
    items_.erase(items_.begin());
    return v;
}

void EventQueue::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    wake();
}

bool EventQueue::Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

size_t EventQueue::Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

void EventQueue::SetWake(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

void EventQueue::wake() {
    std::function<void()> w;
    {
        std::lock_guard lk(mu_);
        w = wake_;
    }
    if (w) w();
}

void Inflight::Add() {
    std::lock_guard lk(mu_);
    ++n_;
}

void Inflight::Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
}

void Inflight::WaitIdle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return n_ == 0; });
}

// ---- routing -----------------------------------------------------------------

std::string OwnOrigin(const Request& req) { return "http://" + req.Header("Host"); }

std::optional<std::string> PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

base::Result<Request> ParseRequest(std::string_view bytes) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
        const size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        // The parser wants more than there is: no more is coming (giving it
        // the same bytes again breaks its assumptions).
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) return base::Fail(ec.message());
        if (used == 0) break;  // the rest does not make a whole request
    }
    if (!parser.is_done()) {
        parser.put_eof(ec);
        if (ec) return base::Fail(ec.message());
    }
    Request req = toRequest(parser.get());
    auto path = PercentDecode(req.path);
    if (!path) return base::Fail("invalid URL escape");
    req.path = std::move(*path);
    return req;
}

// trustedHost: the Host header names this machine by an address, as
// "localhost" or by its own name. A page of another site that makes its name
// resolve to this machine (DNS rebinding) sends that name and is refused;
// otherwise its origin would pass for the dashboard's own.
bool trustedHost(const std::string& hostHeader) {
    if (hostHeader.empty()) return true;  // local tools speaking plain HTTP/1.0
    std::string host = hostHeader;
    if (host.front() == '[') {
        auto end = host.find(']');
        if (end == std::string::npos) return false;
        host = host.substr(1, end - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.ends_with(".")) host.pop_back();
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    if (!ec || host == "localhost" || host.ends_with(".localhost")) return true;
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
        std::string own = name;
        std::transform(own.begin(), own.end(), own.begin(), [](unsigned char c) { return std::tolower(c); });
        if (host == own || host == own + ".local") return true;
    }
    return false;
}

StreamReply Dispatch(const RouteTable& routes, const Fallback& fallback, const Request& req, bool localRules) {
    if (localRules && !trustedHost(req.Header("Host"))) return {Response::Text(403, "forbidden"), nullptr, nullptr, nullptr};
    const std::string own = OwnOrigin(req);
    // A page of another site may make the owner's browser send requests here;
    // it must not be able to change anything, nor read or hold the API (a
    // stream it opens takes a slot the owner's pages need).
    const bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    const bool api = req.path.starts_with("/api/");
    if (localRules && (changes || api) && req.HasHeader("Origin") && req.Header("Origin") != own)
        return {Response::Text(403, "forbidden"), nullptr, nullptr, nullptr};

    auto it = routes.find(req.path);
    if (it == routes.end()) return {fallback(req), nullptr, nullptr, nullptr};
    const Route& route = it->second;
    auto addCORS = [&](Response& r) {
        if (!route.cors) return;
        r.Set("Access-Control-Allow-Origin", own);
        if (!route.allowMethods.empty()) {
            r.Set("Access-Control-Allow-Methods", route.allowMethods);
            r.Set("Access-Control-Allow-Headers", "Content-Type");
        }
    };
    if (req.method == "OPTIONS" && route.cors && !route.allowMethods.empty()) {
        Response r;
        addCORS(r);
        return {std::move(r), nullptr, nullptr, nullptr};
    }
    StreamReply out;
    if (route.stream)
        out = route.stream(req);
    else
        out.response = route.handler(req);
    addCORS(out.response);
    return out;
}

// ---- the server ----------------------------------------------------------------

namespace {

struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = true;       // waiting for the next request
    bool streaming = false;  // serving an event stream

    void close() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
    }
};

// Shared is the state of one Serve call. Only the I/O thread touches the
// connection table and the shutdown flag; request tasks hold a reference so
// that the I/O context outlives them.
struct Shared {
    Shared(RouteTable r, Fallback f, HttpOptions o, std::shared_ptr<Inflight> in)
        : routes(std::move(r)), fallback(std::move(f)), opts(o), inflight(std::move(in)) {}

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer grace{ioc};
    RouteTable routes;
    Fallback fallback;
    HttpOptions opts;
    std::shared_ptr<Inflight> inflight;
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
    uint64_t nextConn = 0;
    bool shuttingDown = false;
    size_t streams = 0;  // stream slots taken
    size_t tasks = 0;    // request tasks running
    size_t bodyBytes = 0;  // bytes of request bodies being read, reserved up front

    // beginShutdown stops accepting, closes idle connections and streams at
    // once and gives requests in progress the grace to finish.
    void beginShutdown() {
        if (shuttingDown) return;
        shuttingDown = true;
        beast::error_code ec;
        acceptor.close(ec);
        for (auto& [id, c] : conns)
            if (c->idle || c->streaming) c->close();
        if (conns.empty()) return;
        grace.expires_after(opts.shutdownGrace);
        grace.async_wait([this](const beast::error_code& e) {
            if (e) return;
            // Requests still running past the grace lose their connection;
            // their tasks end on their own and find it closed.
            for (auto& [id, c] : conns) c->close();
        });
    }

    void connDone(uint64_t id) {
        conns.erase(id);
        if (shuttingDown && conns.empty()) grace.cancel();
    }
};

Response busy(const std::string& what) {
    Response r = Response::Text(503, what);
    r.Set("Retry-After", "5");
    return r;
}

StreamReply dispatchSafely(const Shared& sh, const Request& req) {
    try {
        return Dispatch(sh.routes, sh.fallback, req, sh.opts.localRules);
    } catch (const std::exception& e) {
        log::Error().Err(e.what()).Str("path", req.path).Msg("dashboard request failed");
        return {Response::Text(500, "internal server error"), nullptr, nullptr, nullptr};
    }
}

// runHandler dispatches req on a thread of the process's pool and resumes the connection
// with the answer on the I/O thread. Past the task limit, or when no task can
// be started (threads or memory exhausted), the request is answered 503.
net::awaitable<StreamReply> runHandler(std::shared_ptr<Shared> sh, Request req) {
    if (sh->tasks >= sh->opts.maxRequestTasks)
        co_return StreamReply{busy("server busy"), nullptr, nullptr, nullptr};
    ++sh->tasks;
    auto init = [sh, req = std::move(req)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Job {
            Request req;
            Handler h;
        };
        // The job outlives a task that fails to start, so its handler can
        // still be resumed with the refusal.
        auto job = std::make_shared<Job>(Job{std::move(req), std::move(handler)});
        auto finish = [sh](const std::shared_ptr<Job>& j, StreamReply out) {
            auto ex = net::get_associated_executor(j->h, sh->ioc.get_executor());
            net::post(ex, [sh, j, out = std::move(out)]() mutable {
                --sh->tasks;
                std::move(j->h)(std::move(out));
            });
        };
        sh->inflight->Add();
        const bool posted = base::Pool::Default().Post([sh, job, finish, work = net::make_work_guard(sh->ioc)]() mutable {
            finish(job, dispatchSafely(*sh, job->req));
            work.reset();
            sh->inflight->Done();
        });
        if (!posted) {
            sh->inflight->Done();
            log::Warn().Msg("dashboard request refused: no task available");
            finish(job, StreamReply{busy("server busy"), nullptr, nullptr, nullptr});
        }
    };
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(StreamReply)>(std::move(init),
                                                                                         net::use_awaitable);
}

// StreamSlot holds one of the stream slots while a stream request is handled
// and served; only the I/O thread touches the count.
struct StreamSlot {
    Shared* sh = nullptr;
    void release() {
        if (sh) --sh->streams;
        sh = nullptr;
    }
    ~StreamSlot() { release(); }
};

// streamReader notices the client going away while nothing is being written.
net::awaitable<void> streamReader(std::shared_ptr<Conn> c, std::shared_ptr<bool> gone,
                                  std::shared_ptr<net::steady_timer> wake) {
    char buf[512];
    for (;;) {
        auto [ec, n] = co_await c->stream.async_read_some(net::buffer(buf), kAwait);
        if (ec) break;
    }
    *gone = true;
    wake->cancel();
}

// serveStream writes the stream's header, its first bytes and then every
// queued event as one chunk each, with no time limit on writing.
net::awaitable<void> serveStream(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c, StreamReply out,
                                 unsigned version) {
    struct Closer {
        std::function<void()> fn;
        ~Closer() {
            if (fn) fn();
        }
    } closer{std::move(out.onClose)};
    c->streaming = true;
    c->stream.expires_never();

    http::response<http::empty_body> res{static_cast<http::status>(out.response.status), version};
    for (const auto& [k, v] : out.response.headers) res.insert(k, v);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    if (auto [ec, n] = co_await http::async_write_header(c->stream, sr, kAwait); ec) co_return;

    auto wake = std::make_shared<net::steady_timer>(sh->ioc);
    auto gone = std::make_shared<bool>(false);
    std::weak_ptr<net::steady_timer> weakWake = wake;
    auto ex = sh->ioc.get_executor();
    out.queue->SetWake([ex, weakWake] {
        net::post(ex, [weakWake] {
            if (auto w = weakWake.lock()) w->cancel();
        });
    });
    net::co_spawn(ex, streamReader(c, gone, wake), net::detached);

    std::string pending = std::move(out.response.body);
    for (;;) {
        if (!pending.empty()) {
            auto [ec, n] = co_await net::async_write(c->stream, http::make_chunk(net::buffer(pending)), kAwait);
            if (ec) break;
            pending.clear();
        }
        if (auto item = out.queue->TryTake()) {
            pending = out.format ? out.format(*item) : std::move(*item);
            continue;
        }
        if (*gone || sh->shuttingDown) break;
        if (out.queue->Closed()) {
            c->stream.expires_after(sh->opts.writeTimeout);
            co_await net::async_write(c->stream, http::make_chunk_last(), kAwait);
            break;
        }
        wake->expires_at(net::steady_timer::time_point::max());
        co_await wake->async_wait(kAwait);
    }
    out.queue->SetWake(nullptr);
}

using RequestParser = http::request_parser<http::string_body>;

// BodyPlan is what a request's header says of its body: the room to keep
// for it, or why it is refused before it is read.
struct BodyPlan {
    std::optional<Response> refusal;
    size_t reserve = 0;
};

// The body is read only once it is known to fit: here, for this
// connection, and in what all connections may hold at once.
BodyPlan planBody(const Shared& sh, const RequestParser& parser) {
    BodyPlan plan;
    const auto length = parser.content_length();
    const bool hasBody = parser.chunked() || (length && *length > 0);
    const auto method = parser.get().method();
    if (!sh.opts.bodies && method != http::verb::get && method != http::verb::head)
        plan.refusal = Response::Text(405, "method not allowed");
    else if (!sh.opts.bodies && hasBody)
        plan.refusal = Response::Text(413, "request body not allowed");
    else if (length && *length > kMaxBodyBytes)
        plan.refusal = Response::Text(413, "request body too large");
    plan.reserve = !hasBody ? 0 : length ? static_cast<size_t>(*length) : kMaxBodyBytes;
    if (!plan.refusal && plan.reserve > 0 && sh.bodyBytes + plan.reserve > sh.opts.maxBodyBytesInFlight)
        plan.refusal = busy("server busy");
    return plan;
}

// writeClosing writes a plain text response that ends the connection.
net::awaitable<void> writeClosing(Shared& sh, Conn& c, http::response<http::string_body> res) {
    res.set(http::field::connection, "close");
    res.prepare_payload();
    c.stream.expires_after(sh.opts.writeTimeout);
    co_await http::async_write(c.stream, res, kAwait);
}

// readRequest reads the next request whole; false ends the session (the
// client left, or its request was refused or could not be parsed, and the
// answer is written).
net::awaitable<bool> readRequest(Shared& sh, Conn& c, beast::flat_buffer& buf, RequestParser& parser) {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    c.stream.expires_after(sh.opts.readTimeout);
    auto [ec, n] = co_await http::async_read_header(c.stream, buf, parser, kAwait);
    if (!ec) {
        auto plan = planBody(sh, parser);
        if (plan.refusal) {
            http::response<http::string_body> res{static_cast<http::status>(plan.refusal->status),
                                                  parser.get().version()};
            for (const auto& [k, v] : plan.refusal->headers) res.insert(k, v);
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = std::move(plan.refusal->body);
            co_await writeClosing(sh, c, std::move(res));
            co_return false;
        }
        if (plan.reserve > 0) {
            sh.bodyBytes += plan.reserve;
            auto [bec, bn] = co_await http::async_read(c.stream, buf, parser, kAwait);
            sh.bodyBytes -= plan.reserve;
            ec = bec;
        }
    }
    if (!ec) co_return true;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set("X-Content-Type-Options", "nosniff");
        bad.body() = "400 Bad Request";
        co_await writeClosing(sh, c, std::move(bad));
    }
    co_return false;
}

// answer runs the request's handler; a stream request holds one of the
// stream slots in slot.
net::awaitable<StreamReply> answer(std::shared_ptr<Shared> sh, Request req, StreamSlot& slot) {
    StreamReply out;
    auto decoded = PercentDecode(req.path);
    if (!decoded) {
        out.response = Response::Text(400, "invalid URL escape");
        co_return out;
    }
    req.path = std::move(*decoded);
    const auto route = sh->routes.find(req.path);
    const bool wantsStream = route != sh->routes.end() && route->second.stream;
    if (wantsStream && sh->streams >= sh->opts.maxStreams) {
        out.response = busy("too many streams");
        co_return out;
    }
    if (wantsStream) {
        ++sh->streams;
        slot.sh = sh.get();
    }
    co_return co_await runHandler(sh, std::move(req));
}

// writeReply writes a handler's plain response; false ends the session.
net::awaitable<bool> writeReply(Shared& sh, Conn& c, Response response, unsigned version, bool head,
                                bool keepAlive) {
    keepAlive = keepAlive && !sh.shuttingDown;
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [k, v] : response.headers) res.insert(k, v);
    res.body() = std::move(response.body);
    res.prepare_payload();
    if (head) res.body().clear();
    res.keep_alive(keepAlive);
    c.stream.expires_after(sh.opts.writeTimeout);
    auto [wec, wn] = co_await http::async_write(c.stream, res, kAwait);
    co_return !wec && keepAlive;
}

net::awaitable<void> session(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c, uint64_t id) {
    // However the session ends (an exception included), its connection
    // leaves the table.
    struct Done {
        Shared* sh;
        Conn* c;
        uint64_t id;
        ~Done() {
            c->close();
            sh->connDone(id);
        }
    } done{sh.get(), c.get(), id};
    beast::flat_buffer buf;
    for (;;) {
        c->idle = true;
        if (sh->shuttingDown) break;
        if (buf.capacity() > kKeptBufferBytes) buf.shrink_to_fit();
        RequestParser parser;
        if (!co_await readRequest(*sh, *c, buf, parser)) break;
        c->idle = false;
        c->stream.expires_never();
        const auto& msg = parser.get();
        const unsigned version = msg.version();
        const bool head = msg.method() == http::verb::head;
        const bool keepAlive = msg.keep_alive();

        StreamSlot slot;
        StreamReply out = co_await answer(sh, toRequest(msg), slot);
        if (out.queue) {
            if (!sh->shuttingDown) co_await serveStream(sh, c, std::move(out), version);
            else if (out.onClose) out.onClose();
            break;
        }
        slot.release();
        if (!co_await writeReply(*sh, *c, std::move(out.response), version, head, keepAlive)) break;
    }
}

net::awaitable<void> acceptLoop(std::shared_ptr<Shared> sh) {
    for (;;) {
        auto [ec, sock] = co_await sh->acceptor.async_accept(kAwait);
        if (sh->shuttingDown || ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            net::steady_timer pause(sh->ioc, std::chrono::milliseconds(50));
            co_await pause.async_wait(kAwait);
            continue;
        }
        // Past the cap a connection is closed before a byte is read.
        if (sh->conns.size() >= sh->opts.maxConnections) {
            beast::error_code ignored;
            sock.close(ignored);
            continue;
        }
        // Out of memory for a new connection refuses that connection only.
        try {
            auto c = std::make_shared<Conn>(std::move(sock));
            const uint64_t id = sh->nextConn++;
            sh->conns.emplace(id, c);
            try {
                net::co_spawn(sh->ioc, session(sh, c, id), logEscaped);
            } catch (const std::bad_alloc&) {
                c->close();
                sh->conns.erase(id);
                throw;
            }
        } catch (const std::bad_alloc&) {
            beast::error_code ignored;
            sock.close(ignored);
            log::Warn().Msg("dashboard connection refused: out of memory");
        }
    }
}

// listen opens the listening socket on addr ("host:port"; an empty host
// listens on every interface).
base::Status listen(tcp::acceptor& acceptor, net::io_context& ioc, const std::string& addr) {
    const std::string prefix = "listen tcp " + addr + ": ";
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Fail(prefix + "missing port in address");
    std::string host = addr.substr(0, colon);
    const std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";

    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return base::Fail(prefix + "lookup " + host + ": " + errorText(ec));
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
    if (ec) return base::Fail(prefix + "socket: " + errorText(ec));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return base::Fail(prefix + "bind: " + errorText(ec));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(prefix + "listen: " + errorText(ec));
    return base::Ok();
}

}  // namespace

base::Status Serve(const base::Context& ctx, const std::string& addr, RouteTable routes, Fallback fallback,
                   HttpOptions opts, std::shared_ptr<Inflight> inflight,
                   std::function<void(const std::string& boundAddr)> onListening) {
    auto sh = std::make_shared<Shared>(std::move(routes), std::move(fallback), opts, std::move(inflight));
    if (auto st = listen(sh->acceptor, sh->ioc, addr); !st) return st;
    if (onListening) {
        beast::error_code ec;
        const auto ep = sh->acceptor.local_endpoint(ec);
        const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        onListening(host + ":" + std::to_string(ep.port()));
    }

    net::co_spawn(sh->ioc, acceptLoop(sh), logEscaped);
    const uint64_t hook = ctx.OnDone([sh] { net::post(sh->ioc, [sh] { sh->beginShutdown(); }); });
    sh->ioc.run();
    ctx.RemoveOnDone(hook);
    return base::Ok();
}

}  // namespace morvalin::server
