#include "protocol/json_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace morvalin::protocol::jsonscan {

namespace {

// Checker is a SAX handler that builds nothing and keeps the parser's message.
struct Checker {
    using json = nlohmann::json;
    // Stays empty unless parse_error runs.
    std::string error;

    // True tells the parser to go on; a callback that returned false would end the parse as a
    // failure.
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = error.find("] "); !error.empty() && error[0] == '[' && p != std::string::npos)
            error.erase(0, p + 2);
        // Makes sax_parse return false, which is how Validate learns of the error.
        return false;
    }
};

// The plain forms below cover what the manager and the engine send; a text
// that steps outside them (bytes beyond ASCII, \u escapes, numbers that may
// not stay finite, deep nesting, any error) goes to the library's parser,
// which has the last word and words the error. So quickValid may say false
// to a valid text, but never true to one the parser refuses.

// plainString checks the string literal at i and moves i past it.
bool plainString(std::string_view s, size_t& i) {
    for (++i; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20 || c >= 0x80) return false;
        if (c == '\\') {
            if (++i >= s.size()) return false;
            switch (s[i]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                default: return false;
            }
        }
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// skipDigits returns the index after the run of digits at i, eight bytes at a
// time: a byte is a digit when its high half is 3 and adding 6 keeps it so (a
// carry out of a byte only reaches the bytes after it, past the first
// non-digit, which is the one found).
size_t skipDigits(std::string_view s, size_t i) {
    constexpr uint64_t highHalves = 0xF0F0F0F0F0F0F0F0ULL, threes = 0x3030303030303030ULL,
                       sixes = 0x0606060606060606ULL;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const uint64_t other = ((w & highHalves) ^ threes) | (((w + sixes) & highHalves) ^ threes);
        if (other) return i + static_cast<size_t>(std::countr_zero(other) / 8);
    }
    while (i < s.size() && isDigit(s[i])) ++i;
    return i;
}

// plainNumber checks the number at i and moves i past it. The parser refuses
// a number that reads as infinite; one below 10^308 never does, and one too
// small to hold reads as zero, which the parser takes.
bool plainNumber(std::string_view s, size_t& i) {
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    const size_t intStart = i;
    i = s[i] == '0' ? i + 1 : skipDigits(s, i);
    long magnitude = static_cast<long>(i - intStart);  // the value is below 10^magnitude
    if (i < s.size() && s[i] == '.') {
        if (++i >= s.size() || !isDigit(s[i])) return false;
        i = skipDigits(s, i);
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        bool neg = false;
        if (++i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        if (i >= s.size() || !isDigit(s[i])) return false;
        long exp = 0;
        for (int n = 0; i < s.size() && isDigit(s[i]); ++i, ++n) {
            if (n == 6) return false;
            exp = exp * 10 + (s[i] - '0');
        }
        magnitude += neg ? -exp : exp;
    }
    return magnitude <= 308;
}

bool literal(std::string_view s, size_t& i, std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
}

// memberKey checks a key and its colon at i and moves i to the value.
bool memberKey(std::string_view s, size_t& i) {
    if (i >= s.size() || s[i] != '"' || !plainString(s, i)) return false;
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    return true;
}

// Scan is quickValid's place in the text and the brackets not yet closed.
struct Scan {
    std::string_view s;
    size_t i = 0;
    char open[256] = {};
    size_t depth = 0;

    char top() const { return open[depth - 1]; }
};

bool isNumberStart(char c) { return c == '-' || isDigit(c); }

// value reads the value at the scan's place: a scalar whole, a container up to
// its first value. done says whether a value was completed (a scalar or an
// empty container), so that what follows a value comes next.
bool value(Scan& sc, bool& done) {
    std::string_view s = sc.s;
    if (sc.i >= s.size()) return false;
    const char c = s[sc.i];
    done = true;
    if (c == '{' || c == '[') {
        if (sc.depth == sizeof sc.open) return false;
        sc.open[sc.depth++] = c;
        sc.i = SkipSpace(s, sc.i + 1);
        if (sc.i < s.size() && s[sc.i] == (c == '{' ? '}' : ']')) {
            --sc.depth;
            ++sc.i;
            return true;
        }
        done = false;
        return c == '[' || memberKey(s, sc.i);
    }
    if (c == '"') return plainString(s, sc.i);
    if (c == 't' || c == 'f' || c == 'n') return literal(s, sc.i, c == 't' ? "true" : c == 'f' ? "false" : "null");
    return plainNumber(s, sc.i);
}

enum class Next { Value, End, Fail };

// afterValue passes the commas and closing brackets after a value up to the
// next value. The numbers of a list are read here too, one after the other,
// which is most of an embedding's text.
Next afterValue(Scan& sc) {
    std::string_view s = sc.s;
    for (;;) {
        sc.i = SkipSpace(s, sc.i);
        if (sc.depth == 0) return sc.i == s.size() ? Next::End : Next::Fail;
        if (sc.i >= s.size()) return Next::Fail;
        const char top = sc.top();
        if (s[sc.i] == ',') {
            sc.i = SkipSpace(s, sc.i + 1);
            if (top == '{') return memberKey(s, sc.i) ? Next::Value : Next::Fail;
            if (sc.i < s.size() && isNumberStart(s[sc.i])) {
                if (!plainNumber(s, sc.i)) return Next::Fail;
                continue;
            }
            return Next::Value;
        }
        if (s[sc.i] != (top == '{' ? '}' : ']')) return Next::Fail;
        --sc.depth;
        ++sc.i;
    }
}

bool quickValid(std::string_view s) {
    Scan sc{.s = s, .i = SkipSpace(s, 0)};
    for (;;) {
        bool done = false;
        if (!value(sc, done)) return false;
        if (!done) continue;
        switch (afterValue(sc)) {
            case Next::Value: break;
            case Next::End: return true;
            case Next::Fail: return false;
        }
    }
}

}  // namespace

base::Result<std::string_view> Validate(std::string_view text) {
    size_t start = SkipSpace(text, 0);
    if (start >= text.size()) return base::Fail("unexpected end of JSON input");
    char c = text[start];
    // The parser would skip a byte order mark; a message must not start with one.
    if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
          c == 'n'))
        return base::Fail("invalid character at offset " + std::to_string(start) + " looking for beginning of value");
    if (quickValid(text)) {
        size_t end = text.size();
        while (end > start && IsSpace(text[end - 1])) --end;
        return text.substr(start, end - start);
    }
    Checker checker;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &checker)) {
        return base::Fail(checker.error.empty() ? "invalid JSON" : checker.error);
    }
    size_t end = text.size();
    while (end > start && IsSpace(text[end - 1])) --end;
    return text.substr(start, end - start);
}

Kind KindOf(std::string_view v) {
    // There is no first byte to switch on, so absent text counts as null.
    if (v.empty()) return Kind::Null;
    switch (v[0]) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return Kind::Number;
    }
}

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

std::string StringValue(std::string_view lit) {
    // An empty view would make substr(1) throw.
    if (lit.size() < 2) return {};
    std::string_view inner = lit.substr(1, lit.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    try {
        return nlohmann::json::parse(lit).get<std::string>();
    } catch (const nlohmann::json::exception&) {
        // The caller cannot tell this from a valid empty literal.
        return {};
    }
}

std::string Compact(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size();) {
        char c = v[i];
        if (c == '"') {
            // A string is copied whole, so {"a b": 1} becomes {"a b":1} with the key's blank kept.
            size_t end = SkipString(v, i);
            out.append(v.substr(i, end - i));
            i = end;
        } else {
            if (!IsSpace(c)) out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace morvalin::protocol::jsonscan
