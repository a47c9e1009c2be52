#pragma once
// The main task's crash handler: an exception that nothing catches is logged
// as "unrecovered panic in main" with its stack and reported when an error
// reporter exists; a fatal signal writes its name and stack with
// async-signal-safe calls only. Either way the process ends with status 2,
// within a few seconds even when reporting hangs.
#include <functional>
#include <string>

namespace morvalin::errorreporter { class Reporter; }

namespace morvalin::app {

// Report is called with the crash value and the stack text; it may block
// briefly so that the report reaches the manager.
using CrashReport = std::function<void(const std::string& panic, const std::string& stack)>;

void InstallCrashHandler();
// SetCrashLogPath names the log file that a fatal signal appends its line to
// (the signal handler itself may only make async-signal-safe calls).
void SetCrashLogPath(const std::string& path);
// SetCrashReport installs (or clears) the reporting step; safe from any task.
void SetCrashReport(CrashReport fn);

// InstallFatalHook makes every fatal log event reach the manager first:
// "FATAL: " + message is reported and delivery gets up to 2 s before the
// event is written and the process ends with status 1.
void InstallFatalHook(errorreporter::Reporter& reporter);

// CurrentStack renders the calling task's stack, at most maxBytes long.
std::string CurrentStack(size_t maxBytes = 16384);

}  // namespace morvalin::app
