// Feeds arbitrary bytes to the loaders of the owner's files: the first part
// as "consent.json", the rest as "config.json". A file either loads whole or
// counts as absent; loading it twice gives the same record. Numbers that
// fit no field (a budget of 1e300) are caught by the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "consent/consent.h"
#include "fuzz_support.h"
#include "log/logger.h"
#include "workerconfig/workerconfig.h"

namespace {

using namespace morvalin;

// Nothing listens on port 1: the harness never reaches a manager.
constexpr const char* kNoManager = "http://127.0.0.1:1";

struct Harness {
    Harness() { log::SetOutputs({}); }
    fuzz::ScratchDir dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = fuzz::Split(in, "\n====\n");
    const std::string& dir = h.dir.Clear();
    if (!base::WriteFile(base::Join(dir, "consent.json"), parts[0], 0600)) std::abort();
    if (parts.size() > 1 && !base::WriteFile(base::Join(dir, "config.json"), parts[1], 0600)) std::abort();

    consent::Manager first(dir, kNoManager, "key", "fp", false, hw::Info{});
    consent::Manager second(dir, kNoManager, "key", "fp", false, hw::Info{});
    if (first.GetState() != second.GetState()) std::abort();

    workerconfig::Manager prefs(dir, kNoManager, "key", "fp");
    workerconfig::Manager prefsAgain(dir, kNoManager, "key", "fp");
    if (prefs.Get() != prefsAgain.Get()) std::abort();
    return 0;
}
