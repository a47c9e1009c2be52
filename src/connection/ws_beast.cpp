// The WebSocket client on Boost.Beast: dialing (TCP, optional CONNECT proxy,
// TLS with host-name checks, upgrade) and the blocking Read/Write calls that
// Connection makes from its tasks. All socket work happens on the dialer's
// io_context thread; callers wait on a future and never run handlers.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/threadname.h"
#include "base/thread_annotations.h"
#include "connection/ws.h"

namespace morvalin::connection {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
    bool tls = false;
    std::string host, port, path;
};

base::Result<Target> parseTarget(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return base::Fail("malformed ws or wss URL");
    Target t;
    std::string scheme(u->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        return base::Fail("malformed ws or wss URL");
    }
    t.host = std::string(u->host_address());
    if (t.host.empty()) return base::Fail("malformed ws or wss URL");
    t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
    t.path = std::string(u->encoded_path());
    // "host:12ab/" must not turn into port 12 with the path "ab/".
    if (u->has_port() &&
        (u->port_number() == 0 || u->port().find_first_not_of("0123456789") != std::string_view::npos))
        return base::Fail("malformed ws or wss URL");
    if (!t.path.empty() && t.path.front() != '/') return base::Fail("malformed ws or wss URL");
    if (t.path.empty()) t.path = "/";
    if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
    return t;
}

std::string hostHeader(const Target& t) {
    bool defaultPort = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
    std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    return defaultPort ? h : h + ":" + t.port;
}

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Blocking wait for a result produced on the io thread.
template <class T>
T await(std::future<T>& f, T onBroken) {
    try {
        return f.get();
    } catch (const std::future_error&) {
        return onBroken;
    }
}

template <class Ws>
class Core : public std::enable_shared_from_this<Core<Ws>> {
public:
    // One message for the write queue; done is set only for a sender that
    // waits for its write.
    struct Outgoing {
        std::string text;
        std::shared_ptr<std::promise<base::Status>> done;
        std::optional<uint16_t> closeCode;  // a close frame instead of a text
    };

    template <class... Args>
    explicit Core(Args&&... args) : ws(std::forward<Args>(args)...), writeTimer(ws.get_executor()) {}

    base::Result<std::string> Read() {
        auto p = std::make_shared<std::promise<base::Result<std::string>>>();
        auto f = p->get_future();
        net::post(ws.get_executor(), [self = this->shared_from_this(), p] {
            self->readBuf.clear();
            self->ws.async_read(self->readBuf, [self, p](beast::error_code ec, size_t) {
                if (ec) {
                    p->set_value(base::Fail(self->errText(ec)));
                } else {
                    p->set_value(beast::buffers_to_string(self->readBuf.data()));
                }
            });
        });
        return await(f, base::Result<std::string>(base::Fail("connection closed")));
    }

    // Listen reads message after message on the io thread and hands each to
    // the listener there: a message costs no wake-up of another task before
    // it is dispatched. The listener may hold the reading (Resume goes on).
    bool Listen(Inbound in) {
        net::post(ws.get_executor(), [self = this->shared_from_this(), in = std::move(in)]() mutable {
            self->inbound = std::move(in);
            self->readNext();
        });
        return true;
    }

    void Resume() {
        net::post(ws.get_executor(), [self = this->shared_from_this()] {
            if (!self->held) return;
            self->held = false;
            self->readNext();
        });
    }

    // readNext reads the next message for the listener; on the io thread only.
    void readNext() {
        readBuf.clear();
        ws.async_read(readBuf, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                auto in = std::move(self->inbound);
                self->inbound = {};
                if (in.onEnd) in.onEnd(base::Error(self->errText(ec)));
                return;
            }
            // A flat buffer holds the message in one piece.
            auto data = self->readBuf.cdata();
            std::string_view msg(static_cast<const char*>(data.data()), data.size());
            if (self->inbound.onMessage(msg)) {
                self->readNext();
            } else {
                self->held = true;
            }
        });
    }

    // Writes go through one queue served on the io thread, one message at a
    // time in the order they were given. WriteText waits for its own write;
    // WriteTextQueued returns once the message is queued, unless the queue
    // already holds more than kMaxQueuedBytes (then it waits too, so a peer
    // that reads slowly holds back the sender instead of filling memory). A
    // failed write fails every later one at once.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;

    base::Status WriteText(std::string_view data) { return enqueue({std::string(data), nullptr, std::nullopt}, true); }
    base::Status WriteTextQueued(std::string data) { return enqueue({std::move(data), nullptr, std::nullopt}, false); }

    // enqueue hands a message to the io thread. Messages given while the io
    // thread has not yet taken the earlier ones join them without waking it
    // again, so a stream of quick messages costs one hand-off per batch, not
    // per message; only a sender that waits gets a promise.
    base::Status enqueue(Outgoing item, bool wait) {
        if (broken.load()) return base::Fail(brokenText());
        const size_t n = item.text.size();
        const size_t before = queuedBytes.fetch_add(n);
        wait = wait || before + n > kMaxQueuedBytes;
        std::future<base::Status> f;
        if (wait) {
            item.done = std::make_shared<std::promise<base::Status>>();
            f = item.done->get_future();
        }
        bool post = false;
        {
            std::lock_guard lk(handOffMu);
            handOff.push_back(std::move(item));
            post = !takePosted;
            takePosted = true;
        }
        if (post) net::post(ws.get_executor(), [self = this->shared_from_this()] { self->takeHandOff(); });
        if (!wait) return base::Ok();
        return await(f, base::Status(base::Fail("connection closed")));
    }

    // takeHandOff moves what senders handed over into the write queue; on the
    // io thread only.
    void takeHandOff() {
        {
            std::lock_guard lk(handOffMu);
            for (auto& item : handOff) queue.push_back(std::move(item));
            handOff.clear();
            takePosted = false;
        }
        if (!writing) writeNext();
    }

    static void finish(Outgoing& item, const base::Status& st) {
        if (item.done) item.done->set_value(st);
    }

    // writeNext starts the write of the queue's first message; on the io
    // thread only. A peer that stops reading must not hold the writer (and
    // every sender behind it) for ever: a write still under way past the limit
    // drops the link and the reconnect loop takes over.
    void writeNext() {
        if (queue.empty()) {
            writing = false;
            return;
        }
        writing = true;
        if (broken.load()) {
            auto fail = base::Status(base::Fail(brokenText()));
            for (auto& item : queue) {
                queuedBytes -= item.text.size();
                finish(item, fail);
            }
            queue.clear();
            writing = false;
            return;
        }
        auto self = this->shared_from_this();
        writeStarted = std::chrono::steady_clock::now();
        if (!timerArmed) armWriteTimer(writeStarted + writeTimeout);
        auto done = [self](beast::error_code ec) {
            auto item = std::move(self->queue.front());
            self->queue.pop_front();
            self->queuedBytes -= item.text.size();
            if (ec) {
                {
                    std::lock_guard lk(self->brokenMu);
                    self->brokenWhy = self->timedOut ? "write timed out — dropping the connection" : self->errText(ec);
                }
                self->broken.store(true);
                finish(item, base::Fail(self->brokenText()));
            } else {
                finish(item, base::Ok());
            }
            self->writeNext();
        };
        if (auto code = queue.front().closeCode) {
            ws.async_close(websocket::close_reason(*code), done);
        } else {
            ws.text(true);
            ws.async_write(net::buffer(queue.front().text), [done](beast::error_code ec, size_t) { done(ec); });
        }
    }

    // The write timer is armed once for a run of writes rather than once per
    // write: when it fires it drops the link if the write under way started
    // longer than the limit ago, and otherwise waits for that write's own
    // limit. Idle, it is left to lapse.
    void armWriteTimer(std::chrono::steady_clock::time_point due) {
        timerArmed = true;
        writeTimer.expires_at(due);
        writeTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            self->timerArmed = false;
            if (ec || !self->writing) return;
            const auto due = self->writeStarted + self->writeTimeout;
            if (std::chrono::steady_clock::now() < due) return self->armWriteTimer(due);
            self->timedOut = true;
            self->dropNow();
        });
    }

    std::string brokenText() {
        std::lock_guard lk(brokenMu);
        return brokenWhy;
    }

    // The close frame takes its turn in the write queue: the stream allows
    // only one write at a time, and queued messages go out before it.
    base::Status WriteClose(uint16_t code) { return enqueue({std::string(), nullptr, code}, true); }

    void Drop() {
        net::post(ws.get_executor(), [self = this->shared_from_this()] { self->dropNow(); });
    }

    // dropNow closes the socket; on the io thread only.
    void dropNow() {
        dropped = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).close();
    }

    std::string errText(const beast::error_code& ec) const {
        if (ec == websocket::error::message_too_big) return "websocket: message too big";
        if (ec == beast::error::timeout) return "websocket: no sign of life from the manager — link taken for dead";
        if (dropped && ec == net::error::operation_aborted) return "use of closed network connection";
        if (ec == websocket::error::closed) {
            auto r = ws.reason();
            return "websocket: close " + std::to_string(r.code) + (r.reason.empty() ? "" : ": " + std::string(r.reason.data(), r.reason.size()));
        }
        return ec.message();
    }

    Ws ws;
    beast::flat_buffer readBuf;
    Inbound inbound;    // io thread only
    bool held = false;  // io thread only: the listener holds the reading
    net::steady_timer writeTimer;
    std::deque<Outgoing> queue;  // io thread only
    bool writing = false;        // io thread only
    bool timedOut = false;       // io thread only
    bool timerArmed = false;     // io thread only
    std::chrono::steady_clock::time_point writeStarted;  // io thread only
    std::mutex handOffMu;
    std::vector<Outgoing> handOff GUARDED_BY(handOffMu);
    bool takePosted GUARDED_BY(handOffMu) = false;
    std::atomic<bool> broken{false};
    std::atomic<size_t> queuedBytes{0};
    std::mutex brokenMu;
    std::string brokenWhy GUARDED_BY(brokenMu);
    std::chrono::milliseconds writeTimeout{30000};
    http::response<http::string_body> upgradeResponse;
    bool dropped = false;
};

template <class Ws>
class Handle : public WsConn {
public:
    explicit Handle(std::shared_ptr<Core<Ws>> c) : core_(std::move(c)) {}
    ~Handle() override { core_->Drop(); }
    base::Result<std::string> Read() override { return core_->Read(); }
    bool Listen(Inbound in) override { return core_->Listen(std::move(in)); }
    void Resume() override { core_->Resume(); }
    base::Status WriteText(std::string_view d) override { return core_->WriteText(d); }
    base::Status WriteTextQueued(std::string d) override { return core_->WriteTextQueued(std::move(d)); }
    base::Status WriteClose(uint16_t code) override { return core_->WriteClose(code); }
    void Drop() override { core_->Drop(); }
    std::string ResponseHeader(const std::string& name) const override {
        auto it = core_->upgradeResponse.find(name);
        return it == core_->upgradeResponse.end() ? std::string() : std::string(it->value());
    }

private:
    std::shared_ptr<Core<Ws>> core_;
};

// DialState is what the dial coroutine and its aborters share.
struct DialState {
    explicit DialState(net::io_context& ioc) : resolver(ioc), timer(ioc) {}
    tcp::resolver resolver;
    net::steady_timer timer;
    std::function<void()> closeStream;
    bool timedOut = false;
    bool cancelled = false;
    void abort() {
        resolver.cancel();
        if (closeStream) closeStream();
    }
};

class BeastDialer : public Dialer {
public:
    explicit BeastDialer(DialOptions opts)
        : opts_(std::move(opts)), work_(net::make_work_guard(ioc_)), sslctx_(ssl::context::tls_client) {
        sslctx_.set_verify_mode(ssl::verify_peer);
        if (opts_.caBundlePem) {
            boost::system::error_code ec;
            sslctx_.add_certificate_authority(net::buffer(*opts_.caBundlePem), ec);
        } else {
            sslctx_.set_default_verify_paths();
        }
        thread_ = std::thread([this] {
            base::NameThread("link-io");
            ioc_.run();
        });
    }

    ~BeastDialer() override {
        work_.reset();
        ioc_.stop();
        thread_.join();
    }

    base::Result<std::unique_ptr<WsConn>> Dial(const base::Context& ctx, const std::string& url,
                                                const Headers& headers) override {
        auto target = parseTarget(url);
        if (!target) return base::Fail(target.error());
        std::optional<HTTPProxy> proxy;
        if (opts_.proxyFromEnv) {
            proxy = ProxyForURL(url, [](const char* n) {
                const char* v = std::getenv(n);
                return std::string(v ? v : "");
            });
        }
        auto st = std::make_shared<DialState>(ioc_);
        auto p = std::make_shared<std::promise<base::Result<std::unique_ptr<WsConn>>>>();
        auto f = p->get_future();
        auto done = [p](base::Result<std::unique_ptr<WsConn>> r) { p->set_value(std::move(r)); };

        uint64_t h = ctx.OnDone([st, this] {
            net::post(ioc_, [st] {
                st->cancelled = true;
                st->abort();
            });
        });
        if (target->tls) {
            auto core = std::make_shared<Core<TlsWs>>(ioc_, sslctx_);
            start(core, st, *target, proxy, headers, done);
        } else {
            auto core = std::make_shared<Core<PlainWs>>(ioc_);
            start(core, st, *target, proxy, headers, done);
        }
        auto r = await(f, base::Result<std::unique_ptr<WsConn>>(base::Fail("dialer stopped")));
        ctx.RemoveOnDone(h);
        if (!r && ctx.Done()) return base::Fail(ctx.Cause());
        return r;
    }

private:
    template <class Ws, class Done>
    void start(std::shared_ptr<Core<Ws>> core, std::shared_ptr<DialState> st, Target t,
               std::optional<HTTPProxy> proxy, Headers headers, Done done) {
        net::post(ioc_, [=, this] {
            st->closeStream = [core] {
                beast::error_code ec;
                beast::get_lowest_layer(core->ws).socket().close(ec);
            };
            st->timer.expires_after(opts_.handshakeTimeout);
            st->timer.async_wait([st](beast::error_code ec) {
                if (ec) return;
                st->timedOut = true;
                st->abort();
            });
            if (st->cancelled) {
                done(base::Fail(base::Cancelled()));
                return;
            }
            core->writeTimeout = opts_.writeTimeout;
            net::co_spawn(ioc_,
                          dial(core, st, t, proxy, headers, opts_.handshakeTimeout, opts_.maxMessageBytes,
                               opts_.idleTimeout),
                          [core, st, done](std::exception_ptr e, std::string err) {
                              st->timer.cancel();
                              if (e) err = "websocket dial failed";
                              if (err.empty()) {
                                  done(std::unique_ptr<WsConn>(new Handle<Ws>(core)));
                              } else {
                                  beast::error_code ec;
                                  beast::get_lowest_layer(core->ws).socket().close(ec);
                                  done(base::Fail(err));
                              }
                          });
        });
    }

    // dial returns "" on success or the error text.
    template <class Ws>
    static net::awaitable<std::string> dial(std::shared_ptr<Core<Ws>> core, std::shared_ptr<DialState> st,
                                            Target t, std::optional<HTTPProxy> proxy, Headers headers,
                                            std::chrono::milliseconds hto, size_t maxMessage,
                                            std::chrono::milliseconds idle) {
        auto failText = [&](const std::string& step, const beast::error_code& ec) {
            if (st->timedOut) return std::string("websocket: opening handshake timed out");
            if (st->cancelled) return base::Cancelled().message;
            return step + ": " + ec.message();
        };
        auto tok = net::as_tuple(net::use_awaitable);
        auto& lowest = beast::get_lowest_layer(core->ws);

        const std::string& dialHost = proxy ? proxy->host : t.host;
        const std::string& dialPort = proxy ? proxy->port : t.port;
        auto [rec, results] = co_await st->resolver.async_resolve(dialHost, dialPort, tok);
        if (rec) co_return failText("dial tcp", rec);
        auto [cec, ep] = co_await lowest.async_connect(results, tok);
        if (cec) co_return failText("dial tcp", cec);
        beast::error_code nd;
        lowest.socket().set_option(tcp::no_delay(true), nd);

        if (proxy) {
            std::string authority = hostHeader(Target{true, t.host, t.port, ""});
            if (authority.find(':') == std::string::npos || authority.back() == ']') authority += ":" + t.port;
            http::request<http::empty_body> req{http::verb::connect, authority, 11};
            req.set(http::field::host, authority);
            if (!proxy->basicAuth.empty()) req.set(http::field::proxy_authorization, "Basic " + proxy->basicAuth);
            auto [wec, wn] = co_await http::async_write(lowest, req, tok);
            if (wec) co_return failText("proxy connect", wec);
            beast::flat_buffer buf;
            http::response_parser<http::empty_body> parser;
            parser.skip(true);
            auto [pec, pn] = co_await http::async_read_header(lowest, buf, parser, tok);
            if (pec) co_return failText("proxy connect", pec);
            if (parser.get().result_int() != 200) {
                co_return "proxy refused connection: " + std::to_string(parser.get().result_int());
            }
        }

        if constexpr (std::is_same_v<Ws, TlsWs>) {
            auto& tls = core->ws.next_layer();
            if (!isIPAddress(t.host)) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
            tls.set_verify_callback(ssl::host_name_verification(t.host));
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tok);
            if (hec) co_return failText("tls handshake", hec);
        }

        core->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (auto& [k, v] : headers) req.set(k, v);
        }));
        // The largest message bounds what a peer can make the worker hold;
        // frames are read as their bytes arrive, never sized up front.
        core->ws.read_message_max(maxMessage);
        websocket::response_type res;
        auto [wsec] = co_await core->ws.async_handshake(res, hostHeader(t), t.path, tok);
        if (wsec) {
            if (wsec == websocket::error::upgrade_declined) {
                co_return "websocket: bad handshake (HTTP " + std::to_string(res.result_int()) + ")";
            }
            co_return failText("websocket handshake", wsec);
        }
        for (auto& f : res) core->upgradeResponse.insert(f.name_string(), f.value());
        // The socket's own expiry is off; writes have their own limit, a close
        // handshake is bounded by the opening-handshake limit, and a link on
        // which nothing arrives is pinged at half the idle limit and dropped
        // at the whole of it.
        lowest.expires_never();
        websocket::stream_base::timeout to{};
        to.handshake_timeout = hto;
        to.idle_timeout = idle;
        to.keep_alive_pings = true;
        core->ws.set_option(to);
        co_return std::string();
    }

    DialOptions opts_;
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    ssl::context sslctx_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Dialer> NewBeastDialer(DialOptions opts) { return std::make_unique<BeastDialer>(std::move(opts)); }

}  // namespace morvalin::connection
