// Feeds arbitrary bytes to the state file loader as "worker-state.yaml". The
// first byte chooses whether the file carries a valid signature, a broken one
// or none. Loading must never fail on content, and whatever the file held
// must survive a save: it encodes, and the encoded text decodes to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "fuzz_support.h"
#include "log/logger.h"
#include "workerstate/workerstate.h"

namespace {

using namespace morvalin;
using namespace morvalin::workerstate;

struct Harness {
    Harness() {
        log::SetOutputs({});
        auto kp = base::Ed25519Generate();
        if (!kp) std::abort();
        priv = kp->privateKey;
    }
    fuzz::ScratchDir dir;
    std::string priv;
};

Persisted normalised(Persisted p) {
    // A save always writes a time; a file without one reads back as the zero time.
    if (!p.UpdatedAt) p.UpdatedAt = base::TimePoint{};
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;  // 0: signed, 1: bad signature, 2: no signature
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Persisted decoded = DecodeYAML(text);
    auto encoded = EncodeYAML(decoded);
    if (!encoded) std::abort();
    if (normalised(DecodeYAML(*encoded)) != normalised(decoded)) std::abort();

    const std::string& dir = h.dir.Clear();
    if (!base::WriteFile(base::Join(dir, kStateFile), text, 0600)) std::abort();
    if (mode == 0) {
        auto sig = base::Ed25519Sign(h.priv, text);
        if (!sig || !base::WriteFile(base::Join(dir, kSigFile), base::HexEncode(*sig), 0600)) std::abort();
    } else if (mode == 1) {
        if (!base::WriteFile(base::Join(dir, kSigFile), "00ff", 0600)) std::abort();
    }
    auto store = Store::Load(dir, h.priv);
    if (!store) std::abort();
    const Persisted loaded = (*store)->Get();
    // A signed or unsigned file is taken as it stands; a broken signature
    // starts from nothing.
    if (mode == 1 && loaded != Persisted{}) std::abort();
    if (mode != 1 && loaded.ManagerURL != decoded.ManagerURL) std::abort();
    return 0;
}
