// The two fixed-size slots in the executable's data. A packaging step finds
// them by their unstamped content and overwrites them in the finished file,
// so they must stay real, writable regions that the compiler never folds
// into the code that reads them.
#include <cstddef>
#include <cstring>

#include "base/encoding.h"
#include "build_info.h"
#include "config/config.h"

namespace {

template <size_t N>
struct SlotBytes {
    char bytes[N];
};

template <size_t N>
constexpr SlotBytes<N> makeSlot(const char* text) {
    SlotBytes<N> s{};
    for (size_t i = 0; text[i] != '\0' && i < N; ++i) s.bytes[i] = text[i];
    return s;
}

constexpr size_t textLen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

static_assert(textLen(MORVALIN_DEFAULT_MANAGER_URL) < morvalin::config::kManagerURLSlotSize,
              "the default manager URL does not fit its slot");
static_assert(textLen(MORVALIN_DEFAULT_MANAGER_URL) != 24,
              "a 24-byte manager URL would read as an empty slot");

// A build without a default URL carries the 24-byte marker, which reads as
// "no URL" and so starts in setup mode.
constexpr const char* kManagerSlotInit =
    textLen(MORVALIN_DEFAULT_MANAGER_URL) > 0 ? MORVALIN_DEFAULT_MANAGER_URL : "$$MORVALIN_MANAGER_URL$$";

}  // namespace

extern "C" {
__attribute__((used)) constinit SlotBytes<morvalin::config::kManagerURLSlotSize> morvalin_manager_url_slot =
    makeSlot<morvalin::config::kManagerURLSlotSize>(kManagerSlotInit);
__attribute__((used)) constinit SlotBytes<morvalin::config::kWorkerKeySlotSize> morvalin_worker_key_slot =
    makeSlot<morvalin::config::kWorkerKeySlotSize>("$$MORVALIN_WORKER_KEY$$");
}

namespace morvalin::config {
namespace {

// Volatile reads: the compiler may not assume the bytes it initialised.
std::string readVolatile(const volatile char* p, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = p[i];
    return out;
}

std::string trimTrailingNul(std::string_view raw) {
    size_t end = raw.size();
    while (end > 0 && raw[end - 1] == '\0') --end;
    return std::string(raw.substr(0, end));
}

}  // namespace

std::string ManagerURLSlotBytes() {
    return readVolatile(morvalin_manager_url_slot.bytes, kManagerURLSlotSize);
}

std::string WorkerKeySlotBytes() {
    return readVolatile(morvalin_worker_key_slot.bytes, kWorkerKeySlotSize);
}

// A text equal to the slot's own first 24 bytes is the unstamped marker.
std::string ReadManagerURLSlot(std::string_view raw) {
    std::string text = trimTrailingNul(raw);
    if (text.empty() || text.size() == 24) return "";
    return text;
}

std::string ReadWorkerKeySlot(std::string_view raw) {
    std::string text = trimTrailingNul(raw);
    if (text.empty() || text.size() == 23) return "";
    auto decoded = base::Base64Decode(text);
    if (!decoded) return "";
    return *decoded;
}

}  // namespace morvalin::config
