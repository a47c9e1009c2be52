#pragma once
// The hardware fingerprint that identifies a worker to the manager: it is
// derived from the GPU identifier and the GPU name, so it stays the same when
// the key pair is regenerated on the same machine.
#include <string>
#include <string_view>

namespace morvalin::hw {

// HardwareFingerprint is SHA-256 over the UUID text, one zero byte and the
// family text, in lower-case hex.
std::string HardwareFingerprint(std::string_view gpuUUID, std::string_view gpuFamilyCode);

}  // namespace morvalin::hw
