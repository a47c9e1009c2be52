#pragma once
// Small pieces shared by the dashboard's endpoint handlers: answers in the
// shared forms and the reading of request bodies and query texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace morvalin::server::endpoint {

inline Response MethodNotAllowed() { return Response::Text(405, "method not allowed"); }

// JSONLine is a JSON answer as the streaming encoder writes it: the object
// and one line feed. Text that is not valid UTF-8 is replaced, never thrown.
inline Response JSONLine(const nlohmann::ordered_json& j, int status = 200) {
    return Response::JSON(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", status);
}

// Body is a request's JSON object. Keys the endpoint does not use are
// ignored; a key that is missing or null reads as its zero value; a key of
// the wrong type makes the whole body invalid.
class Body {
public:
    // Parse accepts an object or null; anything else is invalid JSON.
    static std::optional<Body> Parse(const std::string& text);

    // Present is true when the key is there and not null.
    bool Present(const char* key) const;
    // Each reader leaves out as it is when the key is missing or null and
    // returns false when the value has another type (an integer must be a
    // whole number that fits).
    bool Bool(const char* key, bool& out) const;
    bool Int(const char* key, int64_t& out) const;
    bool String(const char* key, std::string& out) const;

private:
    nlohmann::json obj_;
};

// QueryValue is the first value of key in a query text ("a=1&b=2"),
// percent-decoded with "+" as a blank; nothing when it is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace morvalin::server::endpoint
