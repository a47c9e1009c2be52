/*
 * Turns protocol records into JSON text and back, driven by the field lists in Rec<T>::Visit.
 * Encode lets a Writer visit the fields and append each to one string; Decode validates the whole
 * text first, then a Reader walks the object's members and visits the record to find the field for
 * each. Both choose the form of a value by its C++ type at compile time, and both keep a path of
 * field names for error messages. The first error is kept, and Encode and Decode then return it in
 * place of a result.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "protocol/fields.h"
#include "protocol/json_scan.h"

namespace morvalin::protocol {

namespace {

using fields::Rec;
namespace js = jsonscan;

// This text stands for a time that is not set: the Writer puts it out for an empty Time, and
// readTime turns it back into an empty one.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A type counts as a record when Rec<T>::name exists. The write and read chains test this last,
// after the types that have a form of their own.
template <class T>
concept Record = requires { Rec<T>::name; };

std::string joinPath(const std::vector<std::string_view>& path) {
    std::string out;
    for (auto p : path) {
        // The parts "a", "b" and "c" give "a.b.c". List positions are not in the path, as elements
        // are written and read without pushing anything.
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

// ---- encoding ---------------------------------------------------------------

// needsEscape reports whether a text must go through the library's string
// writer (quotes, backslashes, control bytes, or bytes outside ASCII whose
// UTF-8 form has to be checked).
bool needsEscape(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
    return false;
}

// kMaxFloatText bounds one number's text: "-0.000001234567890123456" is the
// longest form (a sign, "0.", five zeros and seventeen digits).
constexpr size_t kMaxFloatText = 25;

// putFloat writes the shortest text of a finite number that reads back
// exactly at o, in the decimal/exponent split described in codec.h, and
// returns its end. The digits and the exponent come from the library's
// shortest scientific form, "d[.ddd]e(+|-)xx[x]"; only the places of the
// point and the exponent are moved, in whole runs of digits.
char* putFloat(char* o, double v) {
    // Zero is handled apart because -0.0 < 0 is false, so the sign test below would lose its
    // minus.
    if (v == 0) {
        if (std::signbit(v)) *o++ = '-';
        *o++ = '0';
        return o;
    }
    if (v < 0) {
        *o++ = '-';
        v = -v;
    }
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    // The exponent has two or three digits after its sign.
    const char* e = end[-5] == 'e' ? end - 5 : end - 4;
    int exp = 0;
    for (const char* p = e + 2; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (e[1] == '-') exp = -exp;
    // With a single digit there is no point, and rest then points past the "e"; k is 1 in that
    // case, so nothing is copied from it.
    const char* rest = sci + 2;  // the digits after the first one
    // k counts the digits: 12.5 comes as "1.25e+01", which gives k = 3, exp = 1 and n = 2.
    const int k = e == sci + 1 ? 1 : static_cast<int>(e - rest) + 1;
    const int n = exp + 1;  // the decimal point's place after the first digit
    auto put = [&o](const char* s, int len) {
        std::memcpy(o, s, static_cast<size_t>(len));
        o += len;
    };
    // Whole numbers of up to 21 digits are written out, padded with zeros: 1.5e+07 has k = 2 and n
    // = 8, so six zeros follow "15". 1e20 (n = 21) still comes here, 1e21 takes the exponent form.
    if (k <= n && n <= 21) {
        *o++ = sci[0];
        put(rest, k - 1);
        std::memset(o, '0', static_cast<size_t>(n - k));
        return o + (n - k);
    }
    // The point falls among the digits: for 12.5, n = 2 puts "12" before it and the one remaining
    // digit after it.
    if (0 < n && n <= 21) {
        *o++ = sci[0];
        put(rest, n - 1);
        *o++ = '.';
        put(rest + n - 1, k - n);
        return o;
    }
    if (-6 < n && n <= 0) {
        // The length 2 - n takes "0." and -n zeros from the constant: 0.001 has n = -2, so "0.00"
        // is followed by "1". The smallest power of ten written this way is 0.000001 (n = -5).
        put("0.000000", 2 - n);
        *o++ = sci[0];
        put(rest, k - 1);
        return o;
    }
    put(sci, static_cast<int>(e - sci));
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // The exponent is written anew from its number, which drops the leading zero of the library's
    // form: "1.5e-07" becomes "1.5e-7".
    return std::to_chars(o, o + 4, std::abs(exp)).ptr;
}

// Writer is the visitor that Rec<T>::Visit calls for each field. It keeps going after an error, so
// that the code needs no early exits; the text is then of no use and err must be looked at before
// it.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    std::optional<base::Error> err;

    template <class T>
    void operator()(std::string_view key, const T& value, bool omit = false) {
        // This test comes before the comma, so an omitted field leaves no separator behind.
        if (omit && isEmpty(value)) return;
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        // The key goes in without escaping, so field names must not hold quotes, backslashes or
        // control characters.
        out_ += key;
        out_ += "\":";
        // The path holds views, so the names must outlive the visit.
        path_.push_back(key);
        write(value);
        path_.pop_back();
    }

    template <class T>
    void WriteRecord(const T& rec) {
        // first_ belongs to the object being written. A nested record starts with its own and puts
        // the outer value back; without that, an empty nested object would leave first_ true and
        // the next outer field would lack its comma.
        bool saved = first_;
        first_ = true;
        out_ += '{';
        Rec<T>::Visit(const_cast<T&>(rec), *this);  // the visitor only reads
        out_ += '}';
        first_ = saved;
    }

    void SetRoot(std::string_view name) { path_.push_back(name); }

private:
    std::string& out_;
    bool first_ = true;
    std::vector<std::string_view> path_;

    void fail(const std::string& text) {
        if (!err) err = base::Error(text + " in field " + joinPath(path_));
    }

    template <class T>
    static bool isEmpty(const T& v) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON> || IsList<T>::value ||
                      IsVector<T>::value) {
            return v.empty();
        } else if constexpr (std::is_same_v<T, bool>) {
            return !v;
        } else if constexpr (std::is_arithmetic_v<T>) {
            return v == 0;
        } else if constexpr (IsOptional<T>::value) {
            // An optional that holds a value is written even if that value is itself zero or
            // empty.
            return !v.has_value();
        } else {
            return false;  // records and times are always written
        }
    }

    void writeString(std::string_view s) {
        if (!needsEscape(s)) {
            out_ += '"';
            out_ += s;
            out_ += '"';
            return;
        }
        // The library writes "<", ">" and "&" as they are and replaces
        // invalid UTF-8 with U+FFFD.
        nlohmann::json j = std::string(s);
        out_ += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // writeNumbers writes a list of numbers straight into room made for the
    // longest texts, of which the unused part is given back at the end.
    template <class V>
    void writeNumbers(const V& v) {
        const size_t start = out_.size();
        // Three numbers get 2 + 3 * 26 = 80 bytes: the brackets, and for each number its longest
        // text and a comma. "[1,2,3]" uses 7 of them, and the returned length cuts off the rest.
        // The callback must write through buf, as out_ may not be touched while it runs.
        out_.resize_and_overwrite(start + 2 + v.size() * (kMaxFloatText + 1), [&](char* buf, size_t) {
            char* o = buf + start;
            *o++ = '[';
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) *o++ = ',';
                if (!std::isfinite(v[i])) {
                    fail(std::string("unsupported value ") +
                         (std::isnan(v[i]) ? "NaN" : (v[i] > 0 ? "+Inf" : "-Inf")));
                    std::memcpy(o, "null", 4);
                    o += 4;
                    continue;
                }
                o = putFloat(o, v[i]);
            }
            *o++ = ']';
            return static_cast<size_t>(o - buf);
        });
    }

    template <class T>
    void write(const T& v) {
        if constexpr (std::is_same_v<T, std::string>) {
            writeString(v);
        } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
            // The longest int64 text, "-9223372036854775808", has 20 characters.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no form for NaN or infinity. The null merely fills the place, since the
            // recorded error makes Encode fail.
            if (!std::isfinite(v)) {
                fail(std::string("unsupported value ") + (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
                out_ += "null";
                return;
            }
            char buf[kMaxFloatText];
            out_.append(buf, putFloat(buf, v));
        } else if constexpr (std::is_same_v<T, RawJSON>) {
            if (v.empty()) {
                out_ += "null";
                return;
            }
            // Raw text is validated before it goes in, because a broken piece would break the
            // message around it.
            auto valid = js::Validate(v.text);
            if (!valid) {
                fail("invalid raw JSON (" + valid.error().message + ")");
                out_ += "null";
                return;
            }
            out_ += js::Compact(*valid);
        } else if constexpr (std::is_same_v<T, Time>) {
            out_ += '"';
            out_ += v.at ? base::FormatRFC3339Nano(*v.at) : std::string(kZeroTime);
            out_ += '"';
        } else if constexpr (IsOptional<T>::value) {
            if (!v) {
                out_ += "null";
            } else {
                write(*v);
            }
        } else if constexpr (IsList<T>::value || IsVector<T>::value) {
            if constexpr (IsList<T>::value) {
                // A list marked null is written as null and an unmarked empty one as []. The mark
                // counts only while the list is empty; with elements it is written as an array.
                if (v.empty() && v.null) {
                    out_ += "null";
                    return;
                }
            }
            if constexpr (std::is_same_v<typename T::value_type, double>) return writeNumbers(v);
            out_ += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out_ += ',';
                first = false;
                write(e);
            }
            out_ += ']';
        } else if constexpr (Record<T>) {
            WriteRecord(v);
        } else {
            // The condition depends on T, so the assertion fires only when a type without a branch
            // above is really used.
            static_assert(!sizeof(T*), "no JSON form for this type");
        }
    }
};

// ---- decoding ---------------------------------------------------------------

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Case is folded for ASCII letters alone: "Role" matches "role", while bytes outside ASCII
        // must be equal.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reader fills a record from text that must already be validated, as it tests kinds and ranges but
// not the syntax. Members that match no field are passed over, and fields without a member keep
// their value.
class Reader {
public:
    std::optional<base::Error> err;

    explicit Reader(std::string_view root) { path_.push_back(root); }

    template <class T>
    void ReadRecord(std::string_view value, T& rec) {
        js::Kind k = js::KindOf(value);
        if (k == js::Kind::Null) return;
        if (k != js::Kind::Object) return mismatch(k, "object");
        js::ForEachMember(value, [&](std::string_view keyLit, std::string_view val) {
            // decoded lives outside the branch because key may point into it until the visit is
            // done.
            std::string decoded;
            std::string_view key = keyLit.size() >= 2 ? keyLit.substr(1, keyLit.size() - 2) : std::string_view{};
            // Most keys hold no escape and are used straight from the input; one with a backslash
            // has to be decoded before it can be compared.
            if (key.find('\\') != std::string_view::npos) {
                decoded = js::StringValue(keyLit);
                key = decoded;
            }
            Member m{*this, key, val};
            // Each member visits the whole record, so members may come in any order. When a key is
            // repeated, a later plain value replaces the earlier one, while a nested record is
            // filled further.
            Rec<T>::Visit(rec, m);
            return !err;
        });
    }

private:
    std::vector<std::string_view> path_;

    struct Member {
        Reader& r;
        std::string_view key;
        std::string_view value;
        bool matched = false;

        template <class T>
        void operator()(std::string_view name, T& field, bool = false) {
            // After the first match the other fields are skipped, so one member fills at most one
            // field, even if two names differ only in case.
            if (matched || !equalFold(name, key)) return;
            matched = true;
            // The path gets the field's own name and not the key as received, so errors show the
            // declared spelling.
            r.path_.push_back(name);
            r.read(value, field);
            r.path_.pop_back();
        }
    };

    void fail(std::string text) {
        if (!err) err = base::Error(std::move(text));
    }

    void mismatch(js::Kind got, const char* want) {
        fail(std::string("cannot unmarshal ") + js::KindName(got) + " into field " + joinPath(path_) + " of type " +
             want);
    }

    // readNumbers reads a validated array made only of numbers that read
    // exactly as they are written, in one pass; for anything else (a null, a
    // number out of range) it says false and the caller reads element by
    // element.
    template <class V>
    static bool readNumbers(std::string_view arr, V& out) {
        // The first byte is taken to be the opening bracket, so arr must be the array's text
        // without leading space.
        const char* p = arr.data() + 1;
        const char* end = arr.data() + arr.size();
        auto space = [&] {
            while (p < end && js::IsSpace(*p)) ++p;
        };
        space();
        if (p < end && *p == ']') return true;
        while (p < end) {
            // This turns away null and other non-numbers. For [1, 2.5, null] the first two are
            // already in out when the answer is false, so the caller must clear it before reading
            // again.
            if (*p != '-' && (*p < '0' || *p > '9')) return false;
            double d = 0;
            auto r = std::from_chars(p, end, d);
            if (r.ec != std::errc()) return false;
            out.push_back(d);
            p = r.ptr;
            space();
            if (p < end && *p == ']') return true;
            if (p >= end || *p != ',') return false;
            ++p;
            space();
        }
        return false;
    }

    // readNull: null leaves a field as it is, except that it clears lists
    // and optional objects and is kept as the text of a raw value.
    template <class T>
    static void readNull(std::string_view v, T& field) {
        if constexpr (IsOptional<T>::value) {
            field.reset();
        } else if constexpr (IsList<T>::value) {
            field.clear();
            // The mark keeps null apart from [], so that encoding the record again writes null.
            field.null = true;
        } else if constexpr (IsVector<T>::value) {
            field.clear();
        } else if constexpr (std::is_same_v<T, RawJSON>) {
            field.text = std::string(v);
        }
    }

    void readInt(std::string_view v, js::Kind k, int64_t& field) {
        if (k != js::Kind::Number) return mismatch(k, "int64");
        int64_t n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole text must be used up: "1.5" and "1e3" stop after the first digit and are
        // refused, as is 9223372036854775808, which is one too large.
        if (r.ec != std::errc() || r.ptr != v.data() + v.size())
            return fail("cannot unmarshal number " + std::string(v) + " into field " + joinPath(path_) +
                        " of type int64");
        field = n;
    }

    void readDouble(std::string_view v, js::Kind k, double& field) {
        if (k != js::Kind::Number) return mismatch(k, "float64");
        double d = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), d);
        // from_chars reports the same error for too small and too large, and strtod tells them
        // apart: 1e-400 gives 0 and is taken, 1e400 gives infinity and is refused. The copy into a
        // string supplies the terminating zero that strtod needs.
        if (r.ec == std::errc::result_out_of_range && r.ptr == v.data() + v.size()) {
            // A number too small to hold reads as zero (or the nearest
            // subnormal); only one too large to hold is refused.
            double near = std::strtod(std::string(v).c_str(), nullptr);
            if (std::isfinite(near)) {
                field = near;
                return;
            }
        }
        if (r.ec != std::errc() || r.ptr != v.data() + v.size())
            return fail("cannot unmarshal number " + std::string(v) + " into field " + joinPath(path_) +
                        " of type float64");
        field = d;
    }

    void readTime(std::string_view v, js::Kind k, Time& field) {
        if (k != js::Kind::String) return mismatch(k, "time");
        std::string text = js::StringValue(v);
        if (text == kZeroTime) {
            field.at.reset();
            return;
        }
        auto t = base::ParseRFC3339(text);
        if (!t) return fail(t.error().message + " in field " + joinPath(path_));
        field.at = *t;
    }

    template <class T>
    void readList(std::string_view v, js::Kind k, T& field) {
        if (k != js::Kind::Array) return mismatch(k, "list");
        // A list is replaced, not added to, also when its key comes twice.
        field.clear();
        if constexpr (IsList<T>::value) field.null = false;
        if constexpr (std::is_same_v<typename T::value_type, double>) {
            if (readNumbers(v, field)) return;
            field.clear();
        }
        js::ForEachElement(v, [&](std::string_view e) {
            // The element is made first and then read in place, so a null element of a plain type
            // keeps its initial value.
            field.emplace_back();
            read(e, field.back());
            return !err;
        });
    }

    template <class T>
    void read(std::string_view v, T& field) {
        js::Kind k = js::KindOf(v);
        // Null is dealt with before the type is looked at, so the branches below never see it.
        if (k == js::Kind::Null) return readNull(v, field);
        if constexpr (std::is_same_v<T, std::string>) {
            if (k != js::Kind::String) return mismatch(k, "string");
            field = js::StringValue(v);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (k != js::Kind::Bool) return mismatch(k, "bool");
            field = v == "true";
        } else if constexpr (std::is_same_v<T, int64_t>) {
            readInt(v, k, field);
        } else if constexpr (std::is_same_v<T, double>) {
            readDouble(v, k, field);
        } else if constexpr (std::is_same_v<T, RawJSON>) {
            // A raw value is kept as it stands, of whatever kind; spaces inside it stay until it
            // is encoded.
            field.text = std::string(v);
        } else if constexpr (std::is_same_v<T, Time>) {
            readTime(v, k, field);
        } else if constexpr (IsOptional<T>::value) {
            // An object already there is kept and filled further; a new one is made only when the
            // field is empty.
            if (!field) field.emplace();
            read(v, *field);
        } else if constexpr (IsList<T>::value || IsVector<T>::value) {
            readList(v, k, field);
        } else if constexpr (Record<T>) {
            ReadRecord(v, field);
        } else {
            static_assert(!sizeof(T*), "no JSON form for this type");
        }
    }
};

}  // namespace

std::string FormatFloat(double v) {
    char buf[kMaxFloatText];
    // v must be finite, because putFloat looks for an exponent, which the text of NaN or infinity
    // does not have. The Writer tests for this before it calls putFloat.
    return std::string(buf, putFloat(buf, v));
}

base::Result<std::string> CompactJSON(std::string_view text) {
    auto v = jsonscan::Validate(text);
    if (!v) return std::unexpected(v.error());
    return jsonscan::Compact(*v);
}

template <class T>
base::Result<std::string> Encode(const T& msg) {
    std::string out;
    out.reserve(256);
    Writer w(out);
    w.SetRoot(Rec<T>::name);
    w.WriteRecord(msg);
    // The error is looked at only after the whole record is written, and the partial text is
    // dropped with it.
    if (w.err) return std::unexpected(*w.err);
    out += '\n';
    return out;
}

template <class T>
base::Result<T> Decode(std::string_view bytes) {
    auto value = jsonscan::Validate(bytes);
    if (!value) return std::unexpected(value.error());
    auto kind = jsonscan::KindOf(*value);
    // A top-level null passes and gives a record with its default values, since ReadRecord leaves
    // the record alone. Other kinds are refused here, where the message can name the record and
    // not a field.
    if (kind != jsonscan::Kind::Object && kind != jsonscan::Kind::Null)
        return base::Fail(std::string("cannot unmarshal ") + jsonscan::KindName(kind) + " into " +
                          std::string(Rec<T>::name));
    T rec{};
    Reader r(Rec<T>::name);
    r.ReadRecord(*value, rec);
    if (r.err) return std::unexpected(*r.err);
    return rec;
}

#define MORVALIN_INSTANTIATE(T)                                  \
    template base::Result<std::string> Encode<T>(const T& msg); \
    template base::Result<T> Decode<T>(std::string_view bytes);
// The templates are defined in a .cpp, so other sources can link only against the types
// instantiated here. A new record has to be in MORVALIN_PROTOCOL_RECORDS, or its Encode and Decode
// are missing at link time.
MORVALIN_PROTOCOL_RECORDS(MORVALIN_INSTANTIATE)
#undef MORVALIN_INSTANTIATE

}  // namespace morvalin::protocol
