#pragma once
// The owner's rules as they are kept in "rules.json" in the data directory
// and exchanged with the dashboard: every rule is off until the owner turns
// it on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/hours.h"

namespace morvalin::rules {

// The most a change may name: far more than an owner types, and few enough
// that checking and matching them stays cheap.
inline constexpr size_t kMaxPrograms = 1000;
inline constexpr size_t kMaxWindows = 100;

struct Settings {
    int64_t holdDownS = 60;
    bool programsOn = false;
    std::vector<std::string> programs;
    bool hoursOn = false;
    std::string hours;
    std::vector<Window> windows;  // parsed from hours
    bool batteryOn = false;
    bool temperatureOn = false;
    int64_t highC = 85;
    int64_t lowC = 75;
};

// FieldError is a refused setting: the field ("hours.windows") and why.
struct FieldError {
    std::string field;
    std::string reason;
    std::string Message() const { return field + ": " + reason; }
};

nlohmann::ordered_json ToJSON(const Settings& s);

// Merge applies the keys present in the JSON text over base and checks the
// whole result; keys left out keep their values, unknown keys are ignored.
std::expected<Settings, FieldError> Merge(const Settings& base, const std::string& text);

}  // namespace morvalin::rules
