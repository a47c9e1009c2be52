#pragma once
// Process helpers read from /proc.
#include <cstdint>
#include <string>

namespace morvalin::proc {

// ProcRSSMB is the resident set size of pid in MiB (rounded down), 0 when it
// cannot be known. procRoot is "/proc" outside tests.
int64_t ProcRSSMB(int64_t pid, const std::string& procRoot = "/proc");

}  // namespace morvalin::proc
