#pragma once
// The duration text: an optional sign, then one or more decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"),
// such as "5s", "1.5h" or "1m30s". "0" alone is also valid.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvalin::base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// FormatDuration writes the same form back ("1m30s", "500ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace morvalin::base
