// Decoding of the engine's embedding answers. The engine has answered in
// several shapes over its versions; each decoder below accepts exactly one of
// them (missing keys and nulls count as empty, wrong types reject the shape).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "llm/client.h"

namespace morvalin::llm {

namespace {

using json = nlohmann::json;
using Vec = std::vector<double>;

// The vectors of an answer are most of its bytes. Lifted reads each list of
// numbers under an "embedding" key (or each list of such lists) with
// from_chars in one pass and hands the JSON library the answer with a short
// string in its place, "\u0001" and the list's number; decodeVec takes the
// vector back. A list is lifted only where the library would read the same:
// numbers alone, each in the JSON number form and finite ("-0" reads as 0, as
// the library reads an integer), and a value standing after the key's colon
// or inside such a list, so the answer parses exactly as before. An answer
// that holds "\u0001" itself is read as it is.
struct Lifted {
    std::string text;
    std::vector<Vec> vecs;
};

thread_local const std::vector<Vec>* tLifted = nullptr;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// jsonNumber reads the JSON number at p into d and returns its end, or null.
const char* jsonNumber(const char* p, const char* end, double& d) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q >= end || !isDigit(*q)) return nullptr;
    bool integral = true;
    if (*q == '0') {
        ++q;
    } else {
        while (q < end && isDigit(*q)) ++q;
    }
    if (q < end && *q == '.') {
        integral = false;
        if (++q >= end || !isDigit(*q)) return nullptr;
        while (q < end && isDigit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        integral = false;
        if (++q < end && (*q == '+' || *q == '-')) ++q;
        if (q >= end || !isDigit(*q)) return nullptr;
        while (q < end && isDigit(*q)) ++q;
    }
    auto r = std::from_chars(p, q, d);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return nullptr;
    if (integral && d == 0) d = 0;  // "-0" as an integer is plain 0
    return q;
}

// numberList reads "[n, n, ...]" at p (at least one number) and returns its end.
const char* numberList(const char* p, const char* end, Vec& out) {
    out.clear();
    p = skipSpace(p + 1, end);
    for (;;) {
        double d;
        p = jsonNumber(p, end, d);
        if (!p) return nullptr;
        out.push_back(d);
        p = skipSpace(p, end);
        if (p < end && *p == ']') return p + 1;
        if (p >= end || *p != ',') return nullptr;
        p = skipSpace(p + 1, end);
    }
}

void appendPlaceholder(Lifted& l, Vec v) {
    l.text += "\"\\u0001";
    l.text += std::to_string(l.vecs.size());
    l.text += '"';
    l.vecs.push_back(std::move(v));
}

// listAt lifts the list (or list of lists) of numbers at p into l and returns
// its end, or null, leaving l as it was.
const char* listAt(const char* p, const char* end, Lifted& l) {
    Vec v;
    if (const char* e = numberList(p, end, v)) {
        appendPlaceholder(l, std::move(v));
        return e;
    }
    const size_t mark = l.text.size(), count = l.vecs.size();
    const char* q = skipSpace(p + 1, end);
    l.text += '[';
    for (;;) {
        if (q >= end || *q != '[') break;
        const char* e = numberList(q, end, v);
        if (!e) break;
        appendPlaceholder(l, std::move(v));
        q = skipSpace(e, end);
        if (q < end && *q == ']') {
            l.text += ']';
            return q + 1;
        }
        if (q >= end || *q != ',') break;
        l.text += ',';
        q = skipSpace(q + 1, end);
    }
    l.text.resize(mark);
    l.vecs.resize(count);
    return nullptr;
}

Lifted lift(std::string_view body) {
    Lifted l;
    if (body.find("\\u0001") != std::string_view::npos) {
        l.text = body;
        return l;
    }
    l.text.reserve(256);
    const char* p = body.data();
    const char* end = p + body.size();
    const char* copied = p;
    while (p < end) {
        if (*p != '"') {
            ++p;
            continue;
        }
        const char* lit = p;
        for (++p; p < end && *p != '"'; ++p)
            if (*p == '\\') ++p;
        if (p >= end) break;
        ++p;
        if (std::string_view(lit, static_cast<size_t>(p - lit)) != "\"embedding\"") continue;
        const char* v = skipSpace(p, end);
        if (v >= end || *v != ':') continue;
        v = skipSpace(v + 1, end);
        if (v >= end || *v != '[') continue;
        l.text.append(copied, v);
        if (const char* e = listAt(v, end, l)) {
            copied = p = e;
        } else {
            copied = v;
            p = v;
        }
    }
    l.text.append(copied, end);
    return l;
}

bool decodeVec(const json& j, Vec& out) {
    out.clear();
    if (j.is_null()) return true;
    if (j.is_string() && tLifted) {
        const auto& s = j.get_ref<const std::string&>();
        if (s.empty() || s[0] != '\x01') return false;
        size_t i = 0;
        std::from_chars(s.data() + 1, s.data() + s.size(), i);
        if (i >= tLifted->size()) return false;
        out = (*tLifted)[i];
        return true;
    }
    if (!j.is_array()) return false;
    out.reserve(j.size());
    for (const auto& x : j) {
        if (x.is_null()) {
            out.push_back(0);
        } else if (x.is_number()) {
            out.push_back(x.get<double>());
        } else {
            return false;
        }
    }
    return true;
}

// A null entry becomes an empty vector instead of being dropped: [[1],null] gives two vectors, the
// second empty.
bool decodeVecs(const json& j, std::vector<Vec>& out) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    for (const auto& x : j) {
        Vec v;
        if (!decodeVec(x, v)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

// The JSON type decides, not the value: 3 is accepted, while 3.0 is a floating-point number and
// rejects the shape.
bool decodeTokens(const json& obj, int64_t& tokens) {
    tokens = 0;
    auto it = obj.find("tokens");
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    tokens = it->get<int64_t>();
    return true;
}

// Lets callers treat a missing key and an explicit null alike. The result refers either into obj
// or to the shared static null, so it must not be used after obj is gone.
const json& field(const json& obj, const char* key) {
    static const json null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// A list of objects whose "embedding" is a list of vectors.
bool tryObjects2D(const json& j, Embedding& out) {
    if (!j.is_array() || j.empty()) return false;
    std::vector<std::vector<Vec>> all;
    int64_t tokens = 0;
    for (const auto& o : j) {
        if (o.is_null()) {
            // Adds an empty group, which yields no vector when the groups are flattened.
            all.emplace_back();
            continue;
        }
        if (!o.is_object()) return false;
        std::vector<Vec> vs;
        int64_t t = 0;
        // This is where the one-vector shape drops out: for "embedding":[0.1,0.2] decodeVecs finds
        // a number where it needs a list, and tryObjects1D gets its turn.
        if (!decodeVecs(field(o, "embedding"), vs) || !decodeTokens(o, t)) return false;
        all.push_back(std::move(vs));
        tokens += t;
    }
    // Only the first entry decides. A missing, null or empty "embedding" there decodes without
    // error, so without this test the shape would win with nothing in it.
    if (all.front().empty()) return false;
    out = {};
    // Flattens in order: entries with 2 and 1 vectors and token counts 5 and 3 give three vectors
    // and 8 tokens.
    for (auto& vs : all)
        for (auto& v : vs) out.vectors.push_back(std::move(v));
    out.tokens = tokens;
    return true;
}

// A list of objects whose "embedding" is one vector.
bool tryObjects1D(const json& j, Embedding& out) {
    if (!j.is_array() || j.empty()) return false;
    Embedding e;
    for (const auto& o : j) {
        if (o.is_null()) {
            // Unlike in tryObjects2D, a null entry keeps its place as an empty vector, so vectors
            // still line up with the entries.
            e.vectors.emplace_back();
            continue;
        }
        if (!o.is_object()) return false;
        Vec v;
        int64_t t = 0;
        if (!decodeVec(field(o, "embedding"), v) || !decodeTokens(o, t)) return false;
        e.vectors.push_back(std::move(v));
        e.tokens += t;
    }
    if (e.vectors.front().empty()) return false;
    out = std::move(e);
    return true;
}

// A bare list of vectors.
bool tryVectors(const json& j, Embedding& out) {
    std::vector<Vec> vs;
    // The order of the tests matters: front needs an element, which a non-empty list that decoded
    // fully guarantees.
    if (!j.is_array() || j.empty() || !decodeVecs(j, vs) || vs.front().empty()) return false;
    out = Embedding{std::move(vs), 0};
    return true;
}

// Parsed holds an answer read with its vectors lifted, and points decodeVec
// at them while it lives.
struct Parsed {
    Lifted lifted;
    json j;
    explicit Parsed(std::string_view body) : lifted(lift(body)) {
        j = json::parse(lifted.text, nullptr, false);
        tLifted = &lifted.vecs;
    }
    ~Parsed() { tLifted = nullptr; }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

}  // namespace

base::Result<Embedding> ParseEmbedResponse(std::string_view body) {
    Parsed parsed(body);
    const json& j = parsed.j;
    if (!j.is_discarded()) {
        Embedding e;
        if (tryObjects2D(j, e) || tryObjects1D(j, e) || tryVectors(j, e)) return e;
    }
    // Last, a single object with one vector.
    if (j.is_discarded()) return base::Fail("parse embed response: invalid JSON");
    if (!j.is_object() && !j.is_null()) return base::Fail("parse embed response: expected an object, got " + std::string(j.type_name()));
    Embedding e;
    Vec v;
    if (j.is_object()) {
        if (!decodeVec(field(j, "embedding"), v)) return base::Fail("parse embed response: \"embedding\" is not a list of numbers");
        if (!decodeTokens(j, e.tokens)) return base::Fail("parse embed response: \"tokens\" is not an integer");
    }
    if (v.empty()) return base::Fail("parse embed response: embedding field is empty");
    e.vectors.push_back(std::move(v));
    return e;
}

base::Result<Embedding> ParseOpenAIEmbedResponse(std::string_view body) {
    Parsed parsed(body);
    const json& j = parsed.j;
    if (!j.is_object()) return base::Fail("parse embed response: not an object");
    const json& data = field(j, "data");
    const json& usage = field(j, "usage");
    if (!data.is_array() || data.empty() || !usage.is_object())
        return base::Fail("parse embed response: no \"data\" list or \"usage\"");
    const json& prompt = field(usage, "prompt_tokens");
    if (!prompt.is_number_integer()) return base::Fail("parse embed response: \"prompt_tokens\" is not an integer");
    std::vector<std::pair<int64_t, Vec>> indexed;
    for (const auto& o : data) {
        if (!o.is_object()) return base::Fail("parse embed response: a \"data\" entry is not an object");
        Vec v;
        if (!decodeVec(field(o, "embedding"), v) || v.empty())
            return base::Fail("parse embed response: \"embedding\" is not a list of numbers");
        const json& idx = field(o, "index");
        indexed.emplace_back(idx.is_number_integer() ? idx.get<int64_t>() : static_cast<int64_t>(indexed.size()),
                             std::move(v));
    }
    std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Embedding e;
    for (auto& [_, v] : indexed) e.vectors.push_back(std::move(v));
    e.tokens = prompt.get<int64_t>();
    return e;
}

}  // namespace morvalin::llm
