/*
 * Limits further writing by the free space statvfs reports for a directory.
 */
#include "base/space.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace morvalin::base {

uint64_t SpaceAllowance(const std::string& dir, uint64_t cap, uint64_t margin) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return cap;
    const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    // The comparison keeps the unsigned subtraction from wrapping.
    return std::min(cap, free > margin ? free - margin : 0);
}

}  // namespace morvalin::base
