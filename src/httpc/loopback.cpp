#include "httpc/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/thread_annotations.h"

namespace morvalin::httpc {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct Target {
    std::string host;  // the Host header: host and port as the URL has them
    std::string path;  // the request target
    uint16_t port = 80;
    std::vector<sockaddr_storage> addrs;
};

sockaddr_storage v4(uint32_t hostOrderAddr, uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(hostOrderAddr);
    return ss;
}

sockaddr_storage v6Loopback(uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return ss;
}

std::optional<Target> loopbackTarget(const std::string& url) {
    auto r = boost::urls::parse_absolute_uri(url);
    if (!r || r->scheme_id() != boost::urls::scheme::http || r->has_userinfo()) return std::nullopt;
    Target t;
    if (r->has_port()) {
        if (r->port().empty() || r->port_number() == 0) return std::nullopt;
        t.port = r->port_number();
    }
    switch (r->host_type()) {
        case boost::urls::host_type::ipv4: {
            auto a = r->host_ipv4_address();
            if ((a.to_uint() >> 24) != 127) return std::nullopt;
            t.addrs.push_back(v4(a.to_uint(), t.port));
            break;
        }
        case boost::urls::host_type::ipv6:
            if (!r->host_ipv6_address().is_loopback()) return std::nullopt;
            t.addrs.push_back(v6Loopback(t.port));
            break;
        case boost::urls::host_type::name: {
            std::string name = r->host();
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name != "localhost") return std::nullopt;
            // The engines listen on 127.0.0.1; a server of the owner's may
            // listen on [::1] only.
            t.addrs.push_back(v4(INADDR_LOOPBACK, t.port));
            t.addrs.push_back(v6Loopback(t.port));
            break;
        }
        default:
            return std::nullopt;
    }
    t.host = std::string(r->encoded_host_and_port());
    t.path = std::string(r->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (r->has_query()) t.path += "?" + std::string(r->encoded_query());
    return t;
}

std::string addrText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Conn is the connection in use, shared with the context's end: the callback
// shuts the socket down (a blocking read then returns at once), under a lock
// so that it never touches a descriptor number that was closed and reused or
// handed back to the pool.
struct Conn {
    std::mutex mu;
    int fd GUARDED_BY(mu) = -1;

    void Shutdown() {
        std::lock_guard lk(mu);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
};

// Stream is the connection as Beast's synchronous reads and writes take it.
// With a deadline every read and write first waits for the socket within
// what is left of it; without one they block, and only the context's end
// (which shuts the socket down) interrupts them.
class Stream {
public:
    Stream(int fd, std::optional<Clock::time_point> deadline) : fd_(fd), deadline_(deadline) {}

    // Received is how many bytes the server has sent.
    uint64_t Received() const { return received_; }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            for (;;) {
                if (!ready(POLLIN, ec)) return 0;
                ssize_t n = ::recv(fd_, b.data(), b.size(), deadline_ ? MSG_DONTWAIT : 0);
                if (n > 0) {
                    received_ += static_cast<uint64_t>(n);
                    return static_cast<size_t>(n);
                }
                if (n == 0) {
                    ec = net::error::eof;
                    return 0;
                }
                if (errno == EINTR || errno == EAGAIN) continue;
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
        ec = {};
        return 0;
    }
    // The throwing forms complete what Beast asks of a stream; only the
    // forms that report through ec are used.
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        return orThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
    }

    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
        iovec iov[64];
        size_t k = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && k < 64; ++it) {
            net::const_buffer b = *it;
            if (b.size() > 0) iov[k++] = {const_cast<void*>(b.data()), b.size()};
        }
        ec = {};
        if (k == 0) return 0;
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = k;
        for (;;) {
            if (!ready(POLLOUT, ec)) return 0;
            ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR || errno == EAGAIN) continue;
            ec = beast::error_code(errno, boost::system::system_category());
            return 0;
        }
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return orThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    template <class Op>
    static size_t orThrow(Op op) {
        beast::error_code ec;
        size_t n = op(ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    bool ready(short events, beast::error_code& ec) {
        if (!deadline_) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        pollfd p{fd_, events, 0};
        int r = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) : 0;
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) return ready(events, ec);
        ec = r == 0 ? beast::error_code(net::error::timed_out) : beast::error_code(errno, boost::system::system_category());
        return false;
    }

    int fd_;
    std::optional<Clock::time_point> deadline_;
    uint64_t received_ = 0;
};

// Sink is where the answer's body goes as Beast parses it (its chunked
// framing already taken off): the request's onData, or the response's body.
// Once onData has said stop, the rest of what was read is dropped.
struct Sink {
    const Request* req = nullptr;
    Response* resp = nullptr;
    bool aborted = false;
};

struct SinkBody {
    struct value_type {
        Sink* sink = nullptr;
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            Sink& sink = *body_.sink;
            size_t n = 0;
            for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
                net::const_buffer b = *it;
                std::string_view piece(static_cast<const char*>(b.data()), b.size());
                if (sink.aborted) {
                    // dropped
                } else if (sink.req->onData) {
                    sink.aborted = !sink.req->onData(piece);
                } else {
                    sink.resp->body.append(piece);
                }
                n += b.size();
            }
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        // The parser makes its reader before the body's sink is set.
        value_type& body_;
    };
};

// IdlePool keeps connections for the next request to the same server: a new
// loopback connection costs as much as the rest of a unit's way to the engine
// (the handshake has to wake the server's side), a kept one next to nothing.
// When a server did not keep one (the engine never keeps the connection of a
// streamed answer), a new one is made for the next request once the answer
// is in, off any request's way. A server closes a connection it has kept
// idle for a while (the engine after 5 s), so one is kept for kKeepIdle at
// most and checked before use (one the server has closed reads as ready); a
// request that finds it closed all the same, before any byte of an answer,
// goes again on a new connection.
class IdlePool {
public:
    static constexpr size_t kMaxIdle = 4;
    static constexpr auto kKeepIdle = std::chrono::seconds(4);

    // Take is a live kept connection to key, or -1.
    int Take(const std::string& key) {
        std::vector<int> stale;
        int fd = -1;
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (now - it->since > kKeepIdle) {
                    stale.push_back(it->fd);
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
            auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; });
            if (it != idle_.end()) {
                fd = it->fd;
                idle_.erase(it);
            }
        }
        for (int s : stale) ::close(s);
        if (fd < 0) return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) {  // closed by the server, or bytes nobody asked for
            ::close(fd);
            return Take(key);
        }
        return fd;
    }

    bool Has(const std::string& key) {
        std::lock_guard lk(mu_);
        return std::any_of(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; });
    }

    // Put keeps fd as the one idle connection to key (a server gives each
    // open connection a task of its own, and the engine has only a few).
    void Put(std::string key, int fd) {
        int drop = -1;
        {
            std::lock_guard lk(mu_);
            auto same = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; });
            if (same != idle_.end()) {
                drop = same->fd;
                idle_.erase(same);
            } else if (idle_.size() >= kMaxIdle) {
                drop = idle_.front().fd;
                idle_.erase(idle_.begin());
            }
            idle_.push_back({std::move(key), fd, Clock::now()});
        }
        if (drop >= 0) ::close(drop);
    }

private:
    struct Entry {
        std::string key;
        int fd;
        Clock::time_point since;
    };
    std::mutex mu_;
    std::vector<Entry> idle_ GUARDED_BY(mu_);
};

IdlePool& idlePool() {
    static IdlePool* pool = new IdlePool();  // never destroyed: requests may run during exit
    return *pool;
}

base::Result<int> connectTo(const Target& t) {
    std::string lastErr;
    for (const auto& a : t.addrs) {
        int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::Fail("socket: " + base::ErrnoText(errno));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int r;
        do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
        while (r < 0 && errno == EINTR);
        if (r == 0) return fd;
        lastErr = "failed to connect to " + addrText(a) + " port " + std::to_string(t.port) + ": " + base::ErrnoText(errno);
        ::close(fd);
    }
    return base::Fail(lastErr);
}

// Exchange is one request and its answer on one connection.
struct Exchange {
    base::Result<Response> result = base::Fail("no answer");
    bool answered = false;  // the server sent the head of an answer
    bool keep = false;      // the connection may carry another request
    bool again = false;     // nothing came back: the server had closed the connection
};

Exchange exchange(const Request& req, const http::request<http::string_body>& out, int fd,
                  std::optional<Clock::time_point> deadline, bool& sentSignalled) {
    Exchange x;
    Stream stream(fd, deadline);
    Response resp;
    resp.url = req.url;
    Sink sink{&req, &resp};
    auto fail = [&](const beast::error_code& ec) {
        x.again = stream.Received() == 0 && (ec == http::error::end_of_stream || ec == net::error::eof ||
                                             ec == net::error::connection_reset || ec == net::error::broken_pipe);
        if (req.ctx && req.ctx->Done()) x.result = base::Fail(base::Cancelled());
        else if (sink.aborted) x.result = base::Fail("transfer aborted by receiver");
        else if (ec == net::error::timed_out) x.result = base::Fail(base::ErrorKind::TimedOut, "request timed out");
        else if (ec == http::error::body_limit) x.result = std::unexpected(TooLarge(req.maxBodyBytes));
        else x.result = base::Fail(ec.message());
        return std::move(x);
    };

    beast::error_code ec;
    http::write(stream, out, ec);
    if (ec) return fail(ec);
    if (req.onSent && !sentSignalled) {
        sentSignalled = true;
        req.onSent();
    }

    http::response_parser<SinkBody> parser;
    parser.get().body().sink = &sink;
    parser.header_limit(64 * 1024);
    if (req.maxBodyBytes > 0) parser.body_limit(req.maxBodyBytes);
    else parser.body_limit(boost::none);
    if (req.method == "HEAD") parser.skip(true);
    beast::flat_buffer buf;
    http::read_header(stream, buf, parser, ec);
    if (ec) return fail(ec);
    x.answered = true;
    resp.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        resp.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    if (req.onStatus) req.onStatus(resp.status);

    while (!parser.is_done() && !sink.aborted) {
        http::read_some(stream, buf, parser, ec);
        if (ec) return fail(ec);
    }
    // The context's end shuts the connection, which also ends an answer that
    // runs until the server closes it: that is no complete answer.
    if (req.ctx && req.ctx->Done()) return fail(net::error::operation_aborted);
    if (sink.aborted) {
        x.result = base::Fail("transfer aborted by receiver");
        return x;
    }
    // The engine closes the connection after an answer sent in chunks (every
    // streamed one) without saying so beforehand.
    x.keep = parser.get().keep_alive() && !parser.chunked() && buf.size() == 0;
    x.result = std::move(resp);
    return x;
}

}  // namespace

bool IsLoopback(const std::string& url) { return loopbackTarget(url).has_value(); }

base::Result<Response> DoLoopback(const Request& req) {
    auto target = loopbackTarget(req.url);
    if (!target) return base::Fail("not a loopback http URL: " + req.url);
    std::optional<Clock::time_point> deadline;
    if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;
    if (req.ctx && req.ctx->Done()) return base::Fail(base::Cancelled());

    http::request<http::string_body> out{http::string_to_verb(req.method), target->path, 11};
    if (out.method() == http::verb::unknown) out.method_string(req.method);
    out.set(http::field::host, target->host);
    for (const auto& [k, v] : req.headers) out.set(k, v);
    if (req.method != "GET" && req.method != "HEAD") {
        out.body() = req.body;
        out.prepare_payload();
    }

    auto conn = std::make_shared<Conn>();
    uint64_t onDone = req.ctx ? req.ctx->OnDone([conn] { conn->Shutdown(); }) : 0;
    struct Unregister {
        const Request& req;
        uint64_t onDone;
        ~Unregister() {
            if (req.ctx) req.ctx->RemoveOnDone(onDone);
        }
    } unregister{req, onDone};

    bool sentSignalled = false;
    for (int attempt = 0;; ++attempt) {
        int fd = attempt == 0 ? idlePool().Take(target->host) : -1;
        const bool kept = fd >= 0;
        if (!kept) {
            auto c = connectTo(*target);
            if (!c) return base::Fail(c.error());
            fd = *c;
        }
        {
            std::lock_guard lk(conn->mu);
            conn->fd = fd;
        }
        if (req.ctx && req.ctx->Done()) conn->Shutdown();  // ended while the connection was being made
        auto x = exchange(req, out, fd, deadline, sentSignalled);
        int done;
        {
            std::lock_guard lk(conn->mu);
            done = conn->fd;
            conn->fd = -1;
        }
        const bool ended = req.ctx && req.ctx->Done();
        if (x.keep && !ended) idlePool().Put(target->host, done);
        else ::close(done);
        if (!x.result && x.again && kept && !ended) continue;
        if (x.answered && !x.keep && !ended && !idlePool().Has(target->host)) {
            if (auto spare = connectTo(*target)) idlePool().Put(target->host, *spare);
        }
        return std::move(x.result);
    }
}

}  // namespace morvalin::httpc
