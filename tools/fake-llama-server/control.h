#pragma once
// The stand-in engine's behaviour controls: defaults, then FAKE_LLAMA_<KEY>
// environment variables, then the JSON control file named by
// FAKE_LLAMA_CONTROL, then its "by_model" and "by_port" sections. The file is
// read again on every request so a test can change it while the engine runs.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace fakeengine {

struct ControlKey {
    const char* name;
    const char* def;  // default as JSON text
    const char* help;
};

const std::vector<ControlKey>& ControlKeys();

class Controls {
public:
    // modelBase and port select the file's "by_model" and "by_port" sections
    // (empty / 0: none). Problems (unreadable file, bad JSON, unknown keys)
    // are written to warnings, one line each.
    static Controls Load(const std::string& modelBase, int port, std::vector<std::string>* warnings);

    int64_t Int(const char* key) const;
    bool Bool(const char* key) const;
    std::string Str(const char* key) const;
    std::vector<std::string> List(const char* key) const;
    // The raw value (absent keys give null).
    const nlohmann::json& Raw(const char* key) const;
    // A body value: a JSON string is taken as is, anything else is serialised;
    // null gives empty.
    std::string Body(const char* key) const;

private:
    nlohmann::json values_ = nlohmann::json::object();
};

// Where the control file is, or empty.
std::string ControlFilePath();

}  // namespace fakeengine
