#pragma once
// Requests to a server on this machine (the engines the worker runs): one
// plain TCP connection per request, the request written in one call and the
// answer read with blocking reads, with Beast's HTTP parser. libcurl's general
// machinery (its connection cache checks, its poll loop around a non-blocking
// connect, the address look-ups it repeats on every new connection) was the
// larger part of a unit's way to the engine; none of it buys anything on
// loopback, where there is no proxy, no TLS and no redirect to follow.
#include <string>

#include "httpc/httpc.h"

namespace morvalin::httpc {

// IsLoopback tells a plain http:// URL whose host is a loopback address:
// 127.0.0.0/8, [::1] or "localhost".
bool IsLoopback(const std::string& url);

// DoLoopback performs req like Do, for a URL that IsLoopback accepts: the
// method, headers and body, the time limit, the context, onSent, onStatus,
// onData and maxBodyBytes as Do has them. A redirect is answered as it is, and
// no proxy is used. "localhost" is tried at 127.0.0.1, then at [::1].
base::Result<Response> DoLoopback(const Request& req);

}  // namespace morvalin::httpc
