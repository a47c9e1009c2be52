#pragma once
// The WebSocket transport under Connection, kept behind this narrow header so
// that only ws_beast.cpp compiles the WebSocket library. A Transport owns the
// io_context thread; every socket operation runs there, and the blocking
// calls below wait for it from the caller's task.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morvalin::connection {

using Headers = std::vector<std::pair<std::string, std::string>>;

// HTTPProxy is an HTTP CONNECT proxy: host, port and the Basic credentials
// taken from the proxy URL (empty when none).
struct HTTPProxy {
    std::string host;
    std::string port;
    std::string basicAuth;  // base64 of "user:password", without "Basic "
};

struct DialOptions {
    // PEM bundle that TLS connections trust; the system roots when empty.
    std::optional<std::string> caBundlePem;
    // Take a CONNECT proxy from the environment.
    bool proxyFromEnv = true;
    // Limit for the opening handshake (TCP, proxy, TLS and upgrade).
    std::chrono::milliseconds handshakeTimeout{45000};
    // The largest inbound message; a bigger one (announced or arriving)
    // closes the connection with 1009 before its bytes are buffered.
    size_t maxMessageBytes = 64u << 20;
    // A write that cannot finish in this time drops the connection.
    std::chrono::milliseconds writeTimeout{30000};
    // With nothing received for half this time a ping is sent; with nothing
    // for all of it the link is taken for dead and dropped.
    std::chrono::milliseconds idleTimeout{60000};
};

// Inbound takes a link's messages on the link's own I/O thread, as they
// arrive, so that none waits for another task to wake up and read it.
struct Inbound {
    // Called with each whole message, in order; the text is valid only during
    // the call. True reads on; false holds the reading until Resume (the
    // message was handed to a task that may wait).
    std::function<bool(std::string_view msg)> onMessage;
    // Called once, when a read fails (the link broke or was dropped).
    std::function<void(base::Error)> onEnd;
};

// WsConn is one open WebSocket connection.
class WsConn {
public:
    virtual ~WsConn() = default;
    // Read waits for the next whole message (text or binary).
    virtual base::Result<std::string> Read() = 0;
    // Listen hands every message from now on to in, on the I/O thread; false
    // when this connection cannot (then Read serves). Read and Listen are
    // never used on the same connection.
    virtual bool Listen(Inbound in) {
        (void)in;
        return false;
    }
    // Resume reads on after onMessage held the reading.
    virtual void Resume() {}
    // WriteText sends one text message and waits until it is written.
    virtual base::Status WriteText(std::string_view data) = 0;
    // WriteTextQueued sends one text message after those given before it,
    // without waiting for it to be written (unless many are waiting already);
    // a failed write shows on a later call.
    virtual base::Status WriteTextQueued(std::string data) { return WriteText(data); }
    // WriteClose sends a close frame with the given code and no reason.
    virtual base::Status WriteClose(uint16_t code) = 0;
    // Drop closes the network connection at once, without a close frame; a
    // pending Read fails. Never blocks.
    virtual void Drop() = 0;
    // ResponseHeader is a header of the upgrade response ("" when absent).
    virtual std::string ResponseHeader(const std::string& name) const = 0;
};

// Dialer opens WebSocket connections. The default one (NewBeastDialer) runs
// its own io_context thread for as long as it lives.
class Dialer {
public:
    virtual ~Dialer() = default;
    // Dial opens url with the given upgrade headers. It gives up when ctx
    // ends or the handshake limit passes.
    virtual base::Result<std::unique_ptr<WsConn>> Dial(const base::Context& ctx, const std::string& url,
                                                        const Headers& headers) = 0;
};

std::unique_ptr<Dialer> NewBeastDialer(DialOptions opts);

// ProxyForURL picks the CONNECT proxy for a ws:// or wss:// URL from the
// environment: https_proxy/HTTPS_PROXY for wss, http_proxy/HTTP_PROXY for ws,
// nothing for hosts matched by no_proxy/NO_PROXY or for loopback hosts.
// getenv is a parameter so tests can give their own environment.
std::optional<HTTPProxy> ProxyForURL(const std::string& url,
                                     const std::function<std::string(const char*)>& getenv);

}  // namespace morvalin::connection
