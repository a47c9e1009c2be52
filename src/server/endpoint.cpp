/*
 * Reads what a request carries: fields of a JSON body, and single values of a query text. A Body
 * comes from Parse, which makes sure it holds an object, and the typed readers rely on that when
 * they look a key up. QueryValue splits the text first and decodes each half after.
 */
#include "server/endpoint.h"

#include <limits>

namespace morvalin::server::endpoint {

std::optional<Body> Body::Parse(const std::string& text) {
    Body b;
    try {
        b.obj_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Null becomes an empty object, so every key then reads as missing.
    if (b.obj_.is_null()) b.obj_ = nlohmann::json::object();
    if (!b.obj_.is_object()) return std::nullopt;
    return b;
}

bool Body::Present(const char* key) const {
    auto it = obj_.find(key);
    return it != obj_.end() && !it->is_null();
}

bool Body::Bool(const char* key, bool& out) const {
    if (!Present(key)) return true;
    const auto& v = obj_.at(key);
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool Body::Int(const char* key, int64_t& out) const {
    if (!Present(key)) return true;
    const auto& v = obj_.at(key);
    // The parser stores non-negative integers as unsigned, and a value above the int64_t maximum
    // would wrap negative if read directly. A number written as 1.0 is a float and is refused
    // below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return true;
}

bool Body::String(const char* key, std::string& out) const {
    if (!Present(key)) return true;
    const auto& v = obj_.at(key);
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            // Both digits must lie inside s: "%4" fails here, while "%4a" gives 4 * 16 + 10 = 74,
            // the letter J.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Decoding after the split keeps an escaped "%26" or "%3D" as data. Only the first "="
        // separates, so "a=b=c" gives "b=c"; a bare "a" gives an empty value, not nothing.
        auto k = unescape(pair.substr(0, eq));
        auto v = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // A pair that cannot be decoded is skipped, as if it were not sent.
        if (!k || !v) continue;
        if (*k == key) return v;
    }
    return std::nullopt;
}

}  // namespace morvalin::server::endpoint
