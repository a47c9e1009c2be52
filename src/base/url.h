#pragma once
// Text forms of URLs that are safe to show: what the owner typed may carry a
// password in its user part, and that never goes to a log, the console or a
// page.
#include <string>
#include <string_view>

namespace morvalin::base {

// RedactURL replaces the password of url's user part ("ws://user:secret@host")
// with "***" and leaves everything else, a URL without one included, as it
// is. Text that is not a URL with an authority comes back unchanged.
std::string RedactURL(std::string_view url);

}  // namespace morvalin::base
