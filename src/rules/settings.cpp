#include "rules/settings.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace morvalin::rules {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Fail = std::unexpected<FieldError>;

// The longest base name a file system allows.
constexpr size_t kMaxName = 255;

// Section reads one object of the body, naming fields as "section.key".
struct Section {
    // Null when the section is absent, which makes every key read as absent. Otherwise it points
    // into the parsed body, which must outlive the Section.
    const json* obj = nullptr;
    std::string name;

    std::string field(const char* key) const { return name.empty() ? key : name + "." + key; }
    const json* get(const char* key) const {
        if (!obj) return nullptr;
        auto it = obj->find(key);
        return it == obj->end() || it->is_null() ? nullptr : &*it;
    }
    std::expected<void, FieldError> boolean(const char* key, bool& out) const {
        const json* v = get(key);
        if (!v) return {};
        if (!v->is_boolean()) return Fail({field(key), "must be true or false"});
        out = v->get<bool>();
        return {};
    }
    std::expected<void, FieldError> integer(const char* key, int64_t lo, int64_t hi, int64_t& out) const {
        const json* v = get(key);
        if (!v) return {};
        // The type is tested first because get throws on a value such as a string. 60.0 is refused
        // too, as it parses as a float. An unsigned number too large for int64_t turns negative
        // and fails the lower bound, since every lo used here is 0 or more.
        if (!v->is_number_integer() || v->get<int64_t>() < lo || v->get<int64_t>() > hi)
            return Fail({field(key), "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)});
        out = v->get<int64_t>();
        return {};
    }
};

std::expected<Section, FieldError> section(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return Section{nullptr, name};
    if (!it->is_object()) return Fail({name, "must be an object"});
    return Section{&*it, name};
}

std::expected<void, FieldError> programNames(const Section& s, std::vector<std::string>& out) {
    const json* v = s.get("names");
    if (!v) return {};
    if (!v->is_array()) return Fail({s.field("names"), "must be a list of program names"});
    if (v->size() > kMaxPrograms)
        return Fail({s.field("names"), "at most " + std::to_string(kMaxPrograms) + " program names"});
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& item : *v) {
        if (!item.is_string()) return Fail({s.field("names"), "must be a list of program names"});
        std::string n = item.get<std::string>();
        n.erase(0, n.find_first_not_of(" \t"));
        n.erase(n.find_last_not_of(" \t") + 1);
        if (n.empty()) continue;
        if (n.find('/') != std::string::npos || n.size() > kMaxName || n.find('\0') != std::string::npos)
            return Fail({s.field("names"), base::Quote(n) + " is not a program name (a file name without folders)"});
        if (seen.insert(n).second) names.push_back(std::move(n));
    }
    out = std::move(names);
    return {};
}

}  // namespace

ordered_json ToJSON(const Settings& s) {
    ordered_json j;
    j["hold_down_s"] = s.holdDownS;
    j["programs"] = {{"enabled", s.programsOn}, {"names", s.programs}};
    // Stores the owner's text, not the parsed windows, which Merge rebuilds from it.
    j["hours"] = {{"enabled", s.hoursOn}, {"windows", s.hours}};
    j["battery"] = {{"enabled", s.batteryOn}};
    j["temperature"] = {{"enabled", s.temperatureOn}, {"high_c", s.highC}, {"low_c", s.lowC}};
    return j;
}

std::expected<Settings, FieldError> Merge(const Settings& base, const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Fail({"body", "must be a JSON object"});
    Settings s = base;
    const Section top{&body, ""};
    if (auto r = top.integer("hold_down_s", 0, 3600, s.holdDownS); !r) return Fail(r.error());

    auto programs = section(body, "programs");
    if (!programs) return Fail(programs.error());
    if (auto r = programs->boolean("enabled", s.programsOn); !r) return Fail(r.error());
    if (auto r = programNames(*programs, s.programs); !r) return Fail(r.error());
    if (s.programsOn && s.programs.empty()) return Fail({"programs.names", "name at least one program to watch for"});

    auto hours = section(body, "hours");
    if (!hours) return Fail(hours.error());
    if (auto r = hours->boolean("enabled", s.hoursOn); !r) return Fail(r.error());
    if (const json* w = hours->get("windows")) {
        if (!w->is_string()) return Fail({"hours.windows", "must be a text like \"Mon-Fri 18:00-08:00\""});
        s.hours = w->get<std::string>();
        if (std::count(s.hours.begin(), s.hours.end(), ',') >= static_cast<std::ptrdiff_t>(kMaxWindows))
            return Fail({"hours.windows", "at most " + std::to_string(kMaxWindows) + " windows"});
    }
    auto windows = ParseWindows(s.hours);
    if (!windows) return Fail({"hours.windows", windows.error().message});
    s.windows = std::move(*windows);
    if (s.hoursOn && s.windows.empty()) return Fail({"hours.windows", "give at least one window, like \"Mon-Fri 18:00-08:00\""});

    auto battery = section(body, "battery");
    if (!battery) return Fail(battery.error());
    if (auto r = battery->boolean("enabled", s.batteryOn); !r) return Fail(r.error());

    auto temp = section(body, "temperature");
    if (!temp) return Fail(temp.error());
    if (auto r = temp->boolean("enabled", s.temperatureOn); !r) return Fail(r.error());
    if (auto r = temp->integer("high_c", 30, 120, s.highC); !r) return Fail(r.error());
    if (auto r = temp->integer("low_c", 0, 119, s.lowC); !r) return Fail(r.error());
    if (s.lowC >= s.highC) return Fail({"temperature.low_c", "must be below temperature.high_c (" + std::to_string(s.highC) + ")"});
    return s;
}

}  // namespace morvalin::rules
