#pragma once
// The command-line control of a running worker, for machines without a
// desktop: "morvalin-client status|pause|resume|logs|rules|gpus". It is one more client
// of the worker's loopback dashboard API and goes through the same checks as
// the dashboard page (its requests name the dashboard's own origin); it has
// no way in of its own.
//
// Exit status: 0 on success, 1 when the worker could not be reached or
// refused (with what to do), 2 for a malformed command line.
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace morvalin::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitNotRunning = 1;
inline constexpr int kExitUsage = 2;

// The file in the data directory where a running worker records the address
// its dashboard listens on, which differs from the configured one when that
// was taken and a fallback port was chosen.
inline constexpr const char* kDashboardAddrFile = "dashboard-addr";

// RecordDashboardAddr writes addr to the data directory's address file.
void RecordDashboardAddr(const std::string& dataDir, const std::string& addr);

struct Env {
    // getenv returns "" for an unset variable.
    std::function<std::string(const std::string&)> getenv;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Env of this process: its environment, standard output and error.
Env ProcessEnv();

// Main runs one command; args are the program's arguments after its name,
// the command first.
int Main(const std::vector<std::string>& args, const Env& env);

}  // namespace morvalin::cli
