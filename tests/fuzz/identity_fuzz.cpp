// Feeds arbitrary bytes to the identity file readers: the first part as the
// public key file ("identity.pub", PEM), the rest as the sealed private key
// ("identity.enc"). Neither may fault, and a key file that opens must have
// been sealed with the machine's key: the harness seals the second part
// itself and checks that it opens again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "identity/identity.h"
#include "log/logger.h"

namespace {

using namespace morvalin;

struct Harness {
    Harness() {
        log::SetOutputs({});
        auto k = identity::DeriveKeyFileKey("fuzz-machine");
        if (!k) std::abort();
        key = *k;
    }
    std::string key;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = fuzz::Split(in, "\n====\n");
    const std::string& pem = parts[0];
    const std::string sealed = parts.size() > 1 ? parts[1] : std::string();

    if (auto block = base::PemDecodeFirst(pem)) {
        // Whatever decodes encodes again to text that decodes to the same bytes.
        auto again = base::PemDecodeFirst(base::PemEncode(block->type, block->bytes));
        if (!again || again->bytes != block->bytes) std::abort();
    }
    (void)identity::OpenKeyFile(sealed, h.key);
    auto resealed = identity::SealKeyFile(sealed, h.key);
    if (!resealed) std::abort();
    auto opened = identity::OpenKeyFile(*resealed, h.key);
    if (!opened || *opened != sealed) std::abort();
    return 0;
}
