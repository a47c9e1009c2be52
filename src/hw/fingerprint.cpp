/*
 * Hashes the two GPU texts with a zero byte between them, so "ab" + "c" and "a" + "bc" differ.
 */
#include "hw/fingerprint.h"

#include "base/crypto.h"

namespace morvalin::hw {

std::string HardwareFingerprint(std::string_view gpuUUID, std::string_view gpuFamilyCode) {
    std::string data;
    data.reserve(gpuUUID.size() + 1 + gpuFamilyCode.size());
    data.append(gpuUUID);
    data.push_back('\0');
    data.append(gpuFamilyCode);
    return base::Sha256Hex(data);
}

}  // namespace morvalin::hw
