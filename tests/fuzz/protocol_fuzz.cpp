// Feeds arbitrary bytes through the envelope decoder and the decoder of every
// record. Whatever decodes must encode, and encoding what that decodes to must
// give the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/fields.h"

namespace {

using namespace morvalin::protocol;

template <class T>
void roundTrip(std::string_view in) {
    auto decoded = Decode<T>(in);
    if (!decoded) return;
    auto first = Encode(*decoded);
    if (!first) std::abort();
    auto again = Decode<T>(*first);
    if (!again) std::abort();
    auto second = Encode(*again);
    if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)DecodeEnvelope(in);
    (void)CompactJSON(in);
#define MORVALIN_FUZZ_ONE(T) roundTrip<T>(in);
    MORVALIN_PROTOCOL_RECORDS(MORVALIN_FUZZ_ONE)
#undef MORVALIN_FUZZ_ONE
    return 0;
}
