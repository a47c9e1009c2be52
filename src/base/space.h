#pragma once
// How much a download or an unpacked archive may still write into a
// directory's file system.
#include <cstdint>
#include <string>

namespace morvalin::base {

// SpaceAllowance is the smaller of cap and the space left to an unprivileged
// writer in dir's file system less margin (0 when less than margin is left;
// cap when the file system cannot be asked).
uint64_t SpaceAllowance(const std::string& dir, uint64_t cap, uint64_t margin);

}  // namespace morvalin::base
