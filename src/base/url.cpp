#include "base/url.h"

namespace morvalin::base {

std::string RedactURL(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t start = scheme + 3;
    // The authority ends at the path, the query or the fragment; its user
    // part at its last "@", since a password may itself hold one.
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

}  // namespace morvalin::base
