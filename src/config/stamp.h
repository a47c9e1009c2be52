#pragma once
// Stamping writes a manager URL and a worker key into the two slots of a
// built executable's image, found by their unstamped content.
#include <optional>
#include <string>

#include "base/error.h"

namespace morvalin::config {

struct StampValues {
    std::optional<std::string> managerURL;
    std::optional<std::string> workerKey;  // the raw key; the slot holds its Base64 text
};

// StampImage overwrites the requested slots in image. It refuses values that
// do not fit or would read back as empty, and an image in which a requested
// slot's unstamped content is not found exactly once; image is unchanged then.
base::Status StampImage(std::string& image, const StampValues& values);

// StampFile reads input, stamps it and writes output with input's mode.
base::Status StampFile(const std::string& input, const std::string& output, const StampValues& values);

}  // namespace morvalin::config
