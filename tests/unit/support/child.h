#pragma once
// Scenarios that must run in a process of their own: a fresh copy of the test
// program started with posix_spawn (forking a process whose other threads may
// hold the allocator's or a library's lock can hang the child).
#include <string>

namespace morvalin::testing {

// A scenario gets its argument and returns the exit status; it may also end
// the process itself.
using ChildMain = int (*)(const std::string& arg);

// RegisterChild makes a scenario known by name; use it from a namespace-scope
// initialiser: `const bool reg = RegisterChild("name", fn);`.
bool RegisterChild(const char* name, ChildMain fn);

struct ChildResult {
    int status = -1;  // exit status, or -1 when the child died of a signal
    std::string out;  // what it wrote to standard output
};

// RunChild runs the named scenario in a new copy of this program and waits.
ChildResult RunChild(const std::string& name, const std::string& arg);

}  // namespace morvalin::testing
