// Choosing the CONNECT proxy of the default dialer from the environment.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/encoding.h"
#include "base/files.h"
#include "connection/ws.h"

namespace morvalin::connection {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A variable that is set but empty counts as unset, so b is then consulted.
std::string firstEnv(const std::function<std::string(const char*)>& getenv, const char* a, const char* b) {
    std::string v = getenv(a);
    return v.empty() ? getenv(b) : v;
}

// Accepts IPv6 with or without brackets, so "[::1]" and "::1" give the same address. A host name
// gives nullopt.
std::optional<boost::asio::ip::address> parseIP(const std::string& host) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(h, ec);
    if (ec) return std::nullopt;
    return a;
}

// Bytes come most significant first, 4 for IPv4 and 16 for IPv6, which is the order inCIDR walks
// them in.
std::vector<unsigned char> ipBytes(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = ip.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// inCIDR matches an address against "ip/bits".
bool inCIDR(const boost::asio::ip::address& ip, const std::string& cidr) {
    auto slash = cidr.find('/');
    auto net = parseIP(cidr.substr(0, slash));
    // Both addresses must be of one family, which also makes the two byte arrays below equally
    // long.
    if (!net || net->is_v4() != ip.is_v4()) return false;
    int bits = 0;
    try {
        bits = std::stoi(cidr.substr(slash + 1));
    } catch (...) {
        return false;
    }
    auto a = ipBytes(ip), b = ipBytes(*net);
    if (bits < 0 || bits > static_cast<int>(a.size() * 8)) return false;
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

// noProxyMatches applies one no_proxy list to a host and port.
bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
    auto ip = parseIP(host);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string entry = lower(base::TrimSpace(list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                                                : comma - pos)));
        // After the last entry pos moves past list.size(), which ends the loop.
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (ip && inCIDR(*ip, entry)) return true;
            continue;
        }
        // Addresses are compared by value, so different spellings of one IPv6 address match. This
        // must precede the split at the last colon, which would tear "::1" apart.
        if (auto eip = parseIP(entry)) {
            if (ip && *ip == *eip) return true;
            continue;
        }
        std::string ehost = entry, eport;
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
            ehost = entry.substr(0, colon);
            eport = entry.substr(colon + 1);
        }
        // An entry with a port, such as "example.com:8080", applies to that port only; one without
        // applies to every port.
        if (!eport.empty() && eport != port) continue;
        // "*.example.com" becomes ".example.com", and both forms match the subdomains as well as
        // example.com itself.
        if (ehost.starts_with("*.")) ehost = ehost.substr(1);
        if (ehost.starts_with(".")) {
            if (host.ends_with(ehost) || host == ehost.substr(1)) return true;
            continue;
        }
        // The added dot keeps "example.com" from matching "badexample.com" while still matching
        // "a.example.com".
        if (host == ehost || host.ends_with("." + ehost)) return true;
    }
    return false;
}

}  // namespace

// nullopt means a direct connection, and it is also the answer when the URL or the proxy setting
// cannot be used; no error is reported.
std::optional<HTTPProxy> ProxyForURL(const std::string& url,
                                     const std::function<std::string(const char*)>& getenv) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return std::nullopt;
    std::string scheme = lower(std::string(u->scheme()));
    bool tls = scheme == "wss" || scheme == "https";
    std::string host = lower(std::string(u->host_address()));
    // The default port is filled in so that a no_proxy entry with ":443" also matches a wss URL
    // that names no port.
    std::string port = u->has_port() ? std::string(u->port()) : (tls ? "443" : "80");
    if (host == "localhost") return std::nullopt;
    if (auto ip = parseIP(host); ip && ip->is_loopback()) return std::nullopt;

    std::string proxy = tls ? firstEnv(getenv, "https_proxy", "HTTPS_PROXY") : firstEnv(getenv, "http_proxy", "HTTP_PROXY");
    proxy = base::TrimSpace(proxy);
    if (proxy.empty()) return std::nullopt;
    if (noProxyMatches(firstEnv(getenv, "no_proxy", "NO_PROXY"), host, port)) return std::nullopt;

    // Settings such as "proxy.local:3128" are common, but parse_uri needs a scheme.
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto pu = boost::urls::parse_uri(proxy);
    // Only proxies spoken to over plain HTTP are taken; an https or socks5 setting leads to a
    // direct connection.
    if (!pu || lower(std::string(pu->scheme())) != "http" || pu->host_address().empty()) return std::nullopt;
    HTTPProxy p;
    p.host = std::string(pu->host_address());
    p.port = pu->has_port() ? std::string(pu->port()) : "80";
    if (pu->has_userinfo()) {
        // user() and password() return percent-decoded text, so "%40" in the setting enters the
        // credentials as "@". Without a password the text ends in the colon.
        p.basicAuth = base::Base64Encode(std::string(pu->user()) + ":" + std::string(pu->password()));
    }
    return p;
}

}  // namespace morvalin::connection
