/*
 * Checks JSON text with a full parser once, then lets callers look at the accepted value by its
 * bytes. Validate returns a view with the outer white space cut off; KindOf, StringValue and
 * Compact rely on that form, since they go by the first byte or the outer quotes. The views point
 * into the caller's buffer, which must outlive them.
 */
#include "protocol/json_scan.h"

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

}  // namespace

base::Result<std::string_view> Validate(std::string_view text) {
    size_t start = SkipSpace(text, 0);
    if (start >= text.size()) return base::Fail("unexpected end of JSON input");
    char c = text[start];
    // The parser would skip a byte order mark; a message must not start with one.
    if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
          c == 'n'))
        return base::Fail("invalid character at offset " + std::to_string(start) + " looking for beginning of value");
    Checker checker;
    // The parse is strict by default, so a second value, as in "1 2", fails too.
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
