#pragma once
// A small reader over JSON text that has already been validated: it finds the
// extent of values, members and elements without building a document, so the
// decoder can keep raw values byte for byte and see duplicate keys in order.
// Every function stays within the text it is given, even on malformed input.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvalin::protocol::jsonscan {

// Validate checks that text is exactly one JSON value (white space around it
// allowed, nothing else) and returns the value's own text.
base::Result<std::string_view> Validate(std::string_view text);

// Kind of a value by its first byte.
enum class Kind { Null, Bool, Number, String, Array, Object };
Kind KindOf(std::string_view value);
const char* KindName(Kind k);

// StringValue decodes a validated string literal (quotes included).
std::string StringValue(std::string_view literal);

// Compact removes the white space outside strings of a validated value.
std::string Compact(std::string_view value);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipSpace(std::string_view s, size_t i) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    return i;
}

// SkipString returns the index after the string literal starting at i.
inline size_t SkipString(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// The bytes that SkipValue looks at inside a container; the long runs of
// number text between them are passed over sixteen bytes at a time.
inline constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
    return t;
}();

// HasStructural16 tells whether one of the sixteen bytes at p is a quote or a
// bracket (GCC's vector types: one compare for each kind, on any target). A
// byte with 0x20 set in addition is '{' or '}' for the brackets of both kinds.
inline bool HasStructural16(const char* p) {
    typedef unsigned char Bytes __attribute__((vector_size(16)));
    Bytes w;
    std::memcpy(&w, p, sizeof w);
    const Bytes folded = w | 0x20;
    const auto hit = (w == '"') | (folded == '{') | (folded == '}');
    typedef uint64_t Halves __attribute__((vector_size(16)));
    Halves h;
    std::memcpy(&h, &hit, sizeof h);
    return (h[0] | h[1]) != 0;
}

// SkipValue returns the index after the value starting at i.
inline size_t SkipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return s.size();
    char c = s[i];
    if (c == '"') return SkipString(s, i);
    if (c == '{' || c == '[') {
        int depth = 0;
        while (i < s.size()) {
            if (i + 16 <= s.size() && !HasStructural16(s.data() + i)) {
                i += 16;
                continue;
            }
            char d = s[i];
            if (!kStructural[static_cast<unsigned char>(d)]) {
                ++i;
                continue;
            }
            if (d == '"') {
                i = SkipString(s, i);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return s.size();
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
    return i;
}

// ForEachMember calls fn(key literal with quotes, value text) for each member
// of an object value, in order; fn returns false to stop.
template <class Fn>
void ForEachMember(std::string_view obj, Fn&& fn) {
    size_t i = SkipSpace(obj, 1);
    while (i < obj.size() && obj[i] == '"') {
        size_t keyEnd = SkipString(obj, i);
        std::string_view key = obj.substr(i, keyEnd - i);
        i = SkipSpace(obj, keyEnd);
        if (i >= obj.size() || obj[i] != ':') return;
        i = SkipSpace(obj, i + 1);
        size_t valEnd = SkipValue(obj, i);
        if (!fn(key, obj.substr(i, valEnd - i))) return;
        i = SkipSpace(obj, valEnd);
        if (i >= obj.size() || obj[i] != ',') return;
        i = SkipSpace(obj, i + 1);
    }
}

// ForEachElement calls fn(value text) for each element of an array value.
template <class Fn>
void ForEachElement(std::string_view arr, Fn&& fn) {
    size_t i = SkipSpace(arr, 1);
    if (i >= arr.size() || arr[i] == ']') return;
    while (i < arr.size()) {
        size_t end = SkipValue(arr, i);
        if (end == i) return;
        if (!fn(arr.substr(i, end - i))) return;
        i = SkipSpace(arr, end);
        if (i >= arr.size() || arr[i] != ',') return;
        i = SkipSpace(arr, i + 1);
    }
}

}  // namespace morvalin::protocol::jsonscan
