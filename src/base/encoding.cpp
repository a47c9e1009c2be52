/*
 * Turns bytes into hex, Base64 and PEM text and back, and strips text down to one header value.
 * The PEM writer and reader are built on the Base64 pair, so a PEM body is held to the same strict
 * rules. The hex and Base64 decoders stop with an error at the first bad character, while the PEM
 * reader passes over a bad block and goes on. Nothing is kept between calls but a constant lookup
 * table.
 */
#include "base/encoding.h"

#include <array>

namespace morvalin::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reverse of kB64, indexed by the character's unsigned value, with -1 for what is outside the
// alphabet. It is built on the first call, and the language makes that first build safe between
// threads.
const std::array<int, 256>& b64Table() {
    static const std::array<int, 256> t = [] {
        std::array<int, 256> a{};
        a.fill(-1);
        for (int i = 0; i < 64; ++i) a[static_cast<unsigned char>(kB64[i])] = i;
        return a;
    }();
    return t;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the shift from going negative for bytes of 0x80 and up: 0xAF gives
    // indexes 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

Result<std::string> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexVal(text[i]), lo = hexVal(text[i + 1]);
        if (hi < 0 || lo < 0) {
            char bad = hi < 0 ? text[i] : text[i + 1];
            return Fail(std::string("encoding/hex: invalid byte: ") + Quote(std::string(1, bad)));
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += kB64[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left gives two characters and two pads: "M" (0x4D) splits into 19 and 16, so
    // "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::string> Base64Decode(std::string_view text) {
    const auto& t = b64Table();
    // The offset named is where the incomplete group starts: 8 for a text of 10 characters.
    if (text.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only in its last two places,
                // and nothing but padding after it.
                if (i + 4 != text.size() || k < 2) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
            v[k] = t[static_cast<unsigned char>(c)];
            if (v[k] < 0) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
        }
        // Pads count as zero bits here, and their number decides how many bytes come out. "TQ=="
        // gives 0x4D0000 with pad 2, so just "M"; "TR==" fails below because 17 & 15 is 1.
        uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out += static_cast<char>(x >> 16 & 255);
        if (pad < 2) out += static_cast<char>(x >> 8 & 255);
        if (pad < 1) out += static_cast<char>(x & 255);
        // Unused bits of the last character must be zero (strict decoding).
        if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15)))
            return Fail("illegal base64 data at input byte " + std::to_string(i + 3 - pad));
    }
    return out;
}

std::string PemEncode(const std::string& type, std::string_view bytes) {
    std::string b64 = Base64Encode(bytes);
    std::string out = "-----BEGIN " + type + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += "-----END " + type + "-----\n";
    return out;
}

std::vector<PemBlock> PemDecodeAll(std::string_view text) {
    std::vector<PemBlock> blocks;
    size_t pos = 0;
    const std::string_view begin = "-----BEGIN ", dashes = "-----";
    while (true) {
        size_t b = text.find(begin, pos);
        if (b == std::string_view::npos) break;
        // The BEGIN line must start a line.
        if (b > 0 && text[b - 1] != '\n') {
            pos = b + begin.size();
            continue;
        }
        size_t typeStart = b + begin.size();
        size_t typeEnd = text.find(dashes, typeStart);
        size_t eol = text.find('\n', typeStart);
        // The dashes closing the label must stand on the BEGIN line itself, or text from later
        // lines would become part of the type.
        if (typeEnd == std::string_view::npos || (eol != std::string_view::npos && typeEnd > eol)) {
            pos = typeStart;
            continue;
        }
        std::string type(text.substr(typeStart, typeEnd - typeStart));
        std::string endLine = "-----END " + type + "-----";
        size_t bodyStart = typeEnd + dashes.size();
        size_t e = text.find(endLine, bodyStart);
        // Without a matching END line the search resumes right after this BEGIN line, so a
        // complete block further on is still found.
        if (e == std::string_view::npos) {
            pos = bodyStart;
            continue;
        }
        std::string b64;
        bool headers = false;
        for (char c : text.substr(bodyStart, e - bodyStart)) {
            // A colon is not in the Base64 alphabet; it marks a block with header lines, which is
            // dropped as a whole.
            if (c == ':') headers = true;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            b64 += c;
        }
        auto bytes = Base64Decode(b64);
        // Moved past the END line before the check, so a rejected block is not scanned again.
        pos = e + endLine.size();
        if (headers || !bytes) continue;
        blocks.push_back({type, *bytes});
    }
    return blocks;
}

std::optional<PemBlock> PemDecodeFirst(std::string_view text) {
    auto all = PemDecodeAll(text);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::string HeaderValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The test is on the unsigned value, so bytes of 0x80 and up, such as UTF-8 text, stay.
        // Trimming comes afterwards because dropping a control character can expose a space at
        // either end.
        if (u < 0x20 || u == 0x7f) continue;
        out.push_back(c);
    }
    const size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

}  // namespace morvalin::base
