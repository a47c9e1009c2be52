#pragma once
// Hexadecimal (lower case), standard Base64 with padding, and PEM (RFC 7468).
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"

namespace morvalin::base {

std::string HexEncode(std::string_view bytes);
// HexDecode accepts upper and lower case; odd lengths and other characters are errors.
Result<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
// Base64Decode takes the standard alphabet with padding; anything else is an error.
Result<std::string> Base64Decode(std::string_view text);

struct PemBlock {
    std::string type;
    std::string bytes;
};
// PemEncode writes one block with 64-character lines and a final line feed.
std::string PemEncode(const std::string& type, std::string_view bytes);
// PemDecodeFirst finds the first well-formed block; empty when there is none.
std::optional<PemBlock> PemDecodeFirst(std::string_view text);
// PemDecodeAll returns every well-formed block in order.
std::vector<PemBlock> PemDecodeAll(std::string_view text);

// HeaderValue makes text safe as one HTTP header value: every control
// character (line breaks, tabs, NUL, DEL) is dropped and the result trimmed,
// so a value read from a tool or a file can never end the header early or
// smuggle in another one.
std::string HeaderValue(std::string_view text);

}  // namespace morvalin::base
