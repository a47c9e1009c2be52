#include "control.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fakeengine {

using nlohmann::json;

// Load takes the defaults from this table, findKey checks names against it, and Int falls back on
// it. A default must be valid JSON text, because Load parses it with exceptions enabled: a text
// default needs its own inner quotes, as in "\"2d\"", or the parse would throw.
const std::vector<ControlKey>& ControlKeys() {
    static const std::vector<ControlKey> keys = {
        {"load_delay_ms", "0", "ms after start during which /health answers 503 \"Loading model\" (and work requests 503 too)"},
        {"health_status", "200", "status of /health once loaded"},
        {"chat_status", "200", "status of POST /v1/chat/completions"},
        {"chat_body", "null", "fixed chat body (string sent as is, other JSON serialised); with \"stream\" it is the raw event stream"},
        {"reply_text", "null", "assistant reply text (default: \"fake reply: \" + last message text)"},
        {"stream_chunks", "0", "number of streamed content chunks (0: split the reply into stream_chunk_size pieces)"},
        {"stream_chunk_size", "4", "characters per streamed chunk (taken cyclically from the reply)"},
        {"stream_delay_ms", "0", "pause before each streamed chunk"},
        {"stream_omit_done", "false", "end the stream without the \"data: [DONE]\" line and cut the connection"},
        {"embedding_status", "200", "status of POST /embedding"},
        {"embedding_body", "null", "fixed /embedding body"},
        {"embedding_shape", "\"2d\"", "\"2d\" [{embedding:[[..]],tokens}], \"1d\" [{embedding:[..],tokens}], \"lists\" [[..]], \"object\" {embedding:[..],tokens} (first text only)"},
        {"embedding_dim", "8", "length of each vector"},
        {"response_delay_ms", "0", "pause before answering a POST (the slot counts as busy meanwhile)"},
        {"hold_requests", "false", "POSTs wait (as busy slots) while this is true, then are answered"},
        {"slots_busy", "-1", "busy slots reported by /slots (-1: the requests in progress)"},
        {"ignore_sigterm", "false", "keep running on SIGTERM/SIGINT (read when the signal arrives)"},
        {"crash_after", "-1", "answer this many POST requests, then die on receiving the next one (-1: never)"},
        {"crash_status", "-1", "exit status of that crash (-1: killed by SIGKILL)"},
        {"exit_status", "-1", "exit at once after the start lines with this status (-1: serve)"},
        {"stdout_lines", "[]", "lines written to stdout at start (env: one per line)"},
        {"stderr_lines", "[]", "lines written to stderr at start (env: one per line)"},
        {"check_files", "true", "refuse to start when the --model, --mmproj, --chat-template-file or extra flag files are missing"},
        {"extra_flags", "[]", "further value-taking flags to accept (sidecar flags)"},
        {"record", "null", "JSON-lines file recording argv, requests and signals (env: FAKE_LLAMA_RECORD)"},
        {"help_style", "\"none\"", "what --help does: \"none\" refuses it, \"bare\" prints an older engine's help (bare --flash-attn, no --alias), \"value\" a current one's (--flash-attn on|off|auto, --parallel -1 = auto, --alias); \"bare\" and \"value\" also refuse what those engines refuse"},
    };
    return keys;
}

std::string ControlFilePath() {
    const char* p = std::getenv("FAKE_LLAMA_CONTROL");
    return p ? p : "";
}

namespace {

// The returned pointer stays valid for the life of the program, since it points into the static
// table, which is not changed after it is built.
const ControlKey* findKey(const std::string& name) {
    for (const auto& k : ControlKeys()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

bool isListKey(const std::string& name) {
    return name == "stdout_lines" || name == "stderr_lines" || name == "extra_flags";
}

// An environment value: JSON when it parses as JSON of the right kind, else
// text (lists: one item per line, or comma separated for extra_flags).
json envValue(const std::string& key, const std::string& text) {
    // With the last argument false, text that isn't JSON gives a discarded value to test for
    // instead of an exception.
    json parsed = json::parse(text, nullptr, false);
    if (isListKey(key)) {
        // A JSON array is kept as it is, so an item may then contain the separator or a line
        // break; other text is split below.
        if (!parsed.is_discarded() && parsed.is_array()) return parsed;
        json list = json::array();
        std::string item;
        std::istringstream in(text);
        char sep = key == "extra_flags" ? ',' : '\n';
        // getline yields no extra item after a trailing separator: "a\n" gives one line, while
        // "a\n\nb" gives three, the middle one empty.
        while (std::getline(in, item, sep)) {
            // Flags are later compared exactly with the command line, so "--x, --y" must be stored
            // as "--x" and "--y". Blank items are dropped here, whereas blank output lines are
            // kept.
            if (key == "extra_flags") {
                while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
                while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.erase(0, 1);
                if (item.empty()) continue;
            }
            list.push_back(item);
        }
        return list;
    }
    // Numbers, booleans and null keep their JSON kind even for text keys: FAKE_LLAMA_REPLY_TEXT=42
    // stores the number 42, which Str turns back into "42".
    if (!parsed.is_discarded() && !parsed.is_string() && !parsed.is_object() && !parsed.is_array()) return parsed;
    // For these keys the text stays exactly as typed, so a body of {"a": 1} keeps its spacing and
    // a quoted string keeps its quotes.
    if (key == "chat_body" || key == "embedding_body" || key == "reply_text" || key == "record") return text;
    // For the remaining keys a JSON string loses its quotes, so the embedding shape may be given
    // as 1d or as "1d" with the same result.
    if (!parsed.is_discarded()) return parsed;
    return text;
}

// Replaces whole values; nested lists or objects are not combined. An unknown key is reported but
// still stored, and warnings may be null to drop the reports.
void merge(json& into, const json& from, const std::string& where, std::vector<std::string>* warnings) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        // These two hold sections for single engines, not controls, and Load merges the matching
        // ones afterwards.
        if (it.key() == "by_port" || it.key() == "by_model") continue;
        if (!findKey(it.key()) && warnings) warnings->push_back("unknown control " + where + ": " + it.key());
        into[it.key()] = it.value();
    }
}

}  // namespace

// A control file that is absent or isn't a JSON object is not fatal: the values gathered so far
// are returned. With {"reply_text":"a","by_port":{"8080":{"reply_text":"b"}}} the engine on port
// 8080 replies "b" and the others "a".
Controls Controls::Load(const std::string& modelBase, int port, std::vector<std::string>* warnings) {
    Controls c;
    for (const auto& k : ControlKeys()) c.values_[k.name] = json::parse(k.def);

    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("FAKE_LLAMA_", 0) != 0) continue;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        // The prefix FAKE_LLAMA_ is 11 characters long, so FAKE_LLAMA_CHAT_STATUS=500 gives the
        // name CHAT_STATUS, the key chat_status and the value 500.
        std::string name = kv.substr(11, eq - 11);
        // These two variables are read directly with getenv and are not controls, so they must not
        // cause an unknown-variable warning.
        if (name == "CONTROL" || name == "HELP") continue;
        std::string key;
        for (char ch : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!findKey(key)) {
            if (warnings) warnings->push_back("unknown control variable FAKE_LLAMA_" + name);
            continue;
        }
        c.values_[key] = envValue(key, kv.substr(eq + 1));
    }

    std::string path = ControlFilePath();
    if (path.empty()) return c;
    std::ifstream in(path);
    if (!in) return c;  // no file yet: environment and defaults only
    std::stringstream ss;
    ss << in.rdbuf();
    json file = json::parse(ss.str(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        if (warnings) warnings->push_back("control file " + path + " is not a JSON object; ignored");
        return c;
    }
    merge(c.values_, file, "in " + path, warnings);
    // The kind of each level is tested before going into it, since looking up a string key in
    // something other than an object would throw.
    if (!modelBase.empty() && file.contains("by_model") && file["by_model"].is_object() &&
        file["by_model"].contains(modelBase) && file["by_model"][modelBase].is_object()) {
        merge(c.values_, file["by_model"][modelBase], "in by_model", warnings);
    }
    std::string portKey = std::to_string(port);
    if (port > 0 && file.contains("by_port") && file["by_port"].is_object() && file["by_port"].contains(portKey) &&
        file["by_port"][portKey].is_object()) {
        merge(c.values_, file["by_port"][portKey], "in by_port", warnings);
    }
    return c;
}

// The reference points into this object, or to a static null that outlives it, so a caller must
// not keep it after the Controls object is gone or reassigned.
const json& Controls::Raw(const char* key) const {
    static const json null;
    auto it = values_.find(key);
    return it == values_.end() ? null : *it;
}

// A fraction is cut towards zero and a boolean counts as 1 or 0. Text is read up to the first
// non-digit, so "12ms" gives 12. Text without a leading number falls back on the key's default: a
// chat_status of "abc" gives 200.
int64_t Controls::Int(const char* key) const {
    const json& v = Raw(key);
    if (v.is_number()) return v.get<int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
        }
    }
    const ControlKey* k = findKey(key);
    return k ? json::parse(k->def).get<int64_t>() : 0;
}

// Text counts as true just for the four spellings below, in lower case; null, lists and objects
// give false.
bool Controls::Bool(const char* key) const {
    const json& v = Raw(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    return false;
}

std::string Controls::Str(const char* key) const {
    const json& v = Raw(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// A lone string in the control file counts as a list of one, and items that aren't strings become
// their JSON text. Other kinds give an empty list.
std::vector<std::string> Controls::List(const char* key) const {
    std::vector<std::string> out;
    const json& v = Raw(key);
    if (v.is_array()) {
        for (const auto& item : v) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    } else if (v.is_string()) {
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::string Controls::Body(const char* key) const {
    const json& v = Raw(key);
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace fakeengine
