#pragma once
// The command-line control of a running worker, for machines without a
// desktop: "morvalin-client status|pause|resume|logs|rules|gpus". It is one more client
// of the worker's loopback dashboard API and goes through the same checks as
// the dashboard page (its requests name the dashboard's own origin); it has
// no way in of its own.
//
// Exit status: 0 on success, 1 when the worker could not be reached or
// refused (with what to do), 2 for a malformed command line.
#include <cstdint>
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

// RecordDashboardAddr writes addr to the data directory's address file, with
// the recording process's id on the line after it: the control trusts the
// address only while that process runs.
void RecordDashboardAddr(const std::string& dataDir, const std::string& addr);

// RecordedDashboardAddr is the address the running worker recorded, or ""
// when there is none or the process that recorded it no longer runs: while
// the worker is down any local user may listen there.
std::string RecordedDashboardAddr(const std::string& dataDir);

// ForgetDashboardAddr removes the address file at a clean exit, when this
// process recorded it.
void ForgetDashboardAddr(const std::string& dataDir);

// The most the control reads of one answer (the log file is at most 4 MiB),
// and of one line of a followed log.
inline constexpr uint64_t kMaxAnswerBytes = 8 << 20;
inline constexpr size_t kMaxStreamLineBytes = 256 << 10;

// Printable is value as the control writes it to a terminal: every control
// character (C0, DEL and the C1 range) written as an escape, "\x1b" for ESC,
// or in JSON's "\u001b" form when asJSON, so that what the worker (or
// whatever answers on its port) sends cannot retitle or clear the terminal.
std::string Printable(std::string_view value, bool asJSON = false);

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
