/*
 * Rewrites URLs and tests addresses by really listening on them. Both URL functions first map ws
 * and wss to http and https, then either cut the path or work out a second URL. The dashboard
 * choice binds a short-lived socket and uses the errno to decide whether other ports are worth
 * trying. No state is kept between calls.
 */
#include "app/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/url/parse.hpp>
#include <numeric>
#include <random>
#include <vector>

#include "log/logger.h"

namespace morvalin::app {

namespace {

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
    auto pos = s.find(from);
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
}

std::string schemeToHTTP(const std::string& url) {
    return replaceFirst(replaceFirst(url, "wss://", "https://"), "ws://", "http://");
}

// splitHostPort splits "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    if (!addr.empty() && addr[0] == '[') {
        // "[::1]:80" gives host "::1" and port "80": the brackets are dropped. The size check
        // comes before the look at the character after the bracket, so "[::1]" alone is refused.
        auto close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
        return true;
    }
    // ":8080" splits into an empty host and port "8080". On a false return host may already have
    // been written.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
    port = addr.substr(colon + 1);
    return true;
}

// listenError tries to listen on addr and closes the listener again: 0 when
// that works, else the errno of the failing step (EINVAL when addr cannot be
// split or resolved).
int listenError(const std::string& addr) {
    std::string host, port;
    if (!splitHostPort(addr, host, port)) return EINVAL;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // An empty host becomes a null node, which with AI_PASSIVE means the wildcard address.
    // AI_NUMERICSERV refuses service names such as "http" as a port.
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return EINVAL;
    int err = 0;
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        err = errno;
    } else {
        // With SO_REUSEADDR, connections of an earlier run still in TIME_WAIT don't make the port
        // look taken.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // errno is saved before close, which could overwrite it.
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return err;
}

bool canListen(const std::string& addr) { return listenError(addr) == 0; }

}  // namespace

std::string wsToHTTP(const std::string& url) {
    std::string s = schemeToHTTP(url);
    auto slashes = s.find("//");
    if (slashes == std::string::npos) return s;
    // The search starts past the scheme's own slashes, so the first hit is where the path begins.
    auto slash = s.find('/', slashes + 2);
    if (slash == std::string::npos) return s;
    return s.substr(0, slash);
}

std::string localAdminURL(const std::string& url, const std::string& workerKey) {
    const std::string text = schemeToHTTP(url);  // the parsed view points into it
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return "";
    // host_name is empty for an IP address, so the two address forms are read separately below.
    // The IPv6 form comes without brackets, as the comparison with "::1" needs.
    std::string host = std::string(parsed->host_name());
    if (parsed->host_type() == boost::urls::host_type::ipv6) host = std::string(parsed->encoded_host_address());
    if (parsed->host_type() == boost::urls::host_type::ipv4) host = std::string(parsed->encoded_host());
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") return "";
    std::string scheme = std::string(parsed->scheme());
    long port = 0;
    if (parsed->has_port()) {
        std::string p = std::string(parsed->port());
        // At most nine digits keeps stol from throwing on overflow.
        if (p.empty() || !std::all_of(p.begin(), p.end(), ::isdigit) || p.size() > 9) return "";
        port = std::stol(p);
    } else {
        port = scheme == "https" ? 443 : 80;
    }
    return scheme + "://" + host + ":" + std::to_string(port + 1) + "/?key=" + workerKey;
}

std::string selectDashboardAddr(const std::string& addr) {
    const int err = listenError(addr);
    if (err == 0) return addr;
    std::string host, port;
    if (!splitHostPort(addr, host, port)) {
        // A failed split can leave a fragment, such as ":" from "::1". Clearing it makes the
        // candidates use 127.0.0.1.
        host.clear();
        log::Warn().Str("addr", addr).Msg("dashboard address has no port — selecting fallback port in 9876-9916");
    } else if (err == EADDRINUSE) {
        log::Warn().Str("addr", addr).Msg("dashboard address in use — selecting fallback port in 9876-9916");
    } else {
        // Another port of the same host would fail the same way: the server
        // reports the failure when it listens.
        log::Warn().Str("addr", addr).Err(std::strerror(err)).Msg("dashboard address cannot be listened on");
        return addr;
    }
    // 41 ports, 9876 to 9916 with both ends included.
    std::vector<int> ports(41);
    std::iota(ports.begin(), ports.end(), 9876);
    std::shuffle(ports.begin(), ports.end(), std::mt19937(std::random_device{}()));
    for (int p : ports) {
        // An address like ":8080" has no host, so its fallback is on loopback only.
        std::string cand = (host.empty() ? "127.0.0.1" : host) + ":" + std::to_string(p);
        if (canListen(cand)) return cand;
    }
    return addr;
}

}  // namespace morvalin::app
