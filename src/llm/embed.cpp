// Decoding of the engine's embedding answers. The engine has answered in
// several shapes over its versions; each decoder below accepts exactly one of
// them (missing keys and nulls count as empty, wrong types reject the shape).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "llm/client.h"

namespace morvalin::llm {

namespace {

using json = nlohmann::json;
using Vec = std::vector<double>;

// A null element becomes 0 so later values keep their positions: [1,null,2.5] gives 1, 0, 2.5. On
// failure out may hold the values read so far, so callers must discard it.
bool decodeVec(const json& j, Vec& out) {
    out.clear();
    if (j.is_null()) return true;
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

}  // namespace

base::Result<Embedding> ParseEmbedResponse(std::string_view body) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    json j = json::parse(body, nullptr, false);
    if (!j.is_discarded()) {
        Embedding e;
        // Each decoder writes e only once its shape has fully matched, so a rejected try leaves
        // nothing behind for the next.
        if (tryObjects2D(j, e) || tryObjects1D(j, e) || tryVectors(j, e)) return e;
    }
    // Last, a single object with one vector.
    if (j.is_discarded()) return base::Fail("parse embed response: invalid JSON");
    // A bare null gets past this test and ends below as an empty embedding.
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
    json j = json::parse(body, nullptr, false);
    // Covers invalid JSON too, since a discarded value is not an object.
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
        // decodeVec accepts null and [], so the emptiness test is what refuses an entry without
        // numbers.
        if (!decodeVec(field(o, "embedding"), v) || v.empty())
            return base::Fail("parse embed response: \"embedding\" is not a list of numbers");
        const json& idx = field(o, "index");
        // Without an integer "index" an entry takes its position in the list; size() is read
        // before the new element is added, so the first gets 0.
        indexed.emplace_back(idx.is_number_integer() ? idx.get<int64_t>() : static_cast<int64_t>(indexed.size()),
                             std::move(v));
    }
    // Entries arriving with indexes 1, 0 are swapped; stable, so equal indexes keep their order of
    // arrival.
    std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Embedding e;
    for (auto& [_, v] : indexed) e.vectors.push_back(std::move(v));
    e.tokens = prompt.get<int64_t>();
    return e;
}

}  // namespace morvalin::llm
