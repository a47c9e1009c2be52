// Feeds arbitrary bytes through the decoders of the signed pushes, their
// canonical texts and the signature check. A push signed by the pinned key
// must verify, in either hex case; the same signature must fail on any other
// text; and the canonical text of a push must not change when the push is
// encoded and decoded again (otherwise a relayed push would stop verifying).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "log/logger.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"

namespace {

using namespace morvalin;
using namespace morvalin::protocol;

struct Keys {
    Keys() {
        log::SetOutputs({});
        auto kp = base::Ed25519Generate();
        if (!kp) std::abort();
        priv = kp->privateKey;
        pinned = kp->publicKey;
    }
    std::string priv;
    std::optional<std::string> pinned;
};

const Keys& keys() {
    static Keys k;
    return k;
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void checkCanonical(const std::string& canonical, std::string_view typeName, std::string_view carried) {
    const auto& k = keys();
    // Without a pinned key every push passes.
    if (!VerifyPushSig(canonical, carried, typeName, std::nullopt)) std::abort();
    auto sig = base::Ed25519Sign(k.priv, canonical);
    if (!sig) std::abort();
    const std::string hex = base::HexEncode(*sig);
    if (!VerifyPushSig(canonical, hex, typeName, k.pinned)) std::abort();
    if (!VerifyPushSig(canonical, upper(hex), typeName, k.pinned)) std::abort();
    if (VerifyPushSig(canonical + "x", hex, typeName, k.pinned)) std::abort();
    // Whatever the push carries is checked without a fault; if it verifies,
    // it must not also verify for a changed text.
    if (VerifyPushSig(canonical, carried, typeName, k.pinned) &&
        VerifyPushSig(canonical + "x", carried, typeName, k.pinned))
        std::abort();
}

template <class T, class F>
void push(std::string_view in, F canonicalOf) {
    auto msg = Decode<T>(in);
    if (!msg) return;
    const std::string canonical = canonicalOf(*msg);
    checkCanonical(canonical, T::kType, msg->Signature);
    auto bytes = Encode(*msg);
    if (!bytes) std::abort();
    auto again = Decode<T>(*bytes);
    if (!again || canonicalOf(*again) != canonical) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    push<SyncResponse>(in, [](const SyncResponse& m) { return CanonicalSyncResponse(m.AssignedRole, m.Models); });
    push<RoleModelUpdate>(in, [](const RoleModelUpdate& m) { return CanonicalRoleModelUpdate(m); });
    push<StartEngines>(in, [](const StartEngines& m) { return CanonicalStartEngines(m); });
    push<ModelUpdate>(in, [](const ModelUpdate& m) { return CanonicalModelUpdate(m); });
    push<BinaryUpdate>(in, [](const BinaryUpdate& m) { return CanonicalUpdate("binary_update", m.Version, m.SHA256); });
    push<BackendUpdate>(in,
                        [](const BackendUpdate& m) { return CanonicalUpdate("backend_update", m.Version, m.SHA256); });
    push<EngineUpdate>(in, [](const EngineUpdate& m) { return CanonicalUpdate("engine_update", m.Version, m.SHA256); });
    return 0;
}
