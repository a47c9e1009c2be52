// The cost of checking the owner's rules with 500 more processes on the
// machine: CPU time of one check, and of an hour of checks at the default
// interval (5 s), against the target of 0.1 % of one core. The reference,
// measured in the same run, is pgrep looking for the same name.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "log/logger.h"
#include "rules/pause.h"
#include "rules/rules.h"
#include "rules/sources.h"

namespace {

constexpr int kExtraProcesses = 500;
constexpr int kChecks = 2000;
constexpr double kIntervalS = 5.0;
constexpr double kTargetPct = 0.1;

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCPU() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int processCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
    return n;
}

template <typename F>
double perCheck(F&& check) {
    const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kChecks; ++i) check();
    return (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start) / kChecks;
}

void row(const char* what, double seconds, double refSeconds) {
    const double pct = seconds / kIntervalS * 100.0;
    std::printf("%-34s %9.1f us/check %8.3f s/hour %7.4f %% of a core (goal < %.1f %%)  pgrep %8.1f us  ratio %5.2f  %s\n",
                what, seconds * 1e6, seconds * 3600.0 / kIntervalS, pct, kTargetPct, refSeconds * 1e6,
                seconds / refSeconds, pct < kTargetPct ? "pass" : "miss");
}

}  // namespace

int main() {
    morvalin::log::SetOutputs({});
    std::vector<pid_t> kids;
    for (int i = 0; i < kExtraProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) kids.push_back(pid);
    }
    std::printf("rules_bench: %d processes running (%zu started for the benchmark)\n", processCount(), kids.size());

    const std::vector<std::string> names = {"no-such-game", "no-such-editor", "renderer-x"};
    morvalin::rules::ProcessScanner scanner;
    const double scan = perCheck([&] { (void)scanner.FirstRunning(names); });

    // The whole check with programs, hours and battery on: nothing matches,
    // so every process is looked at.
    const std::string dir = std::filesystem::temp_directory_path() / ("rules_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    morvalin::rules::Pause pause(nullptr, nullptr);
    morvalin::rules::Options opts;
    opts.temperatureC = [] { return int64_t{50}; };
    morvalin::rules::Rules rules(dir, pause, opts);
    (void)rules.Update(R"({"programs":{"enabled":true,"names":["no-such-game","no-such-editor","renderer-x"]},
        "hours":{"enabled":true,"windows":"Mon-Sun 00:00-24:00"},"battery":{"enabled":true},
        "temperature":{"enabled":true}})");
    const double whole = perCheck([&] { rules.Check(); });
    std::filesystem::remove_all(dir);

    // pgrep doing the same search, as a process of its own.
    constexpr int kRefRuns = 50;
    const double refStart = childrenCPU();
    for (int i = 0; i < kRefRuns; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("pgrep", "pgrep", "-x", "no-such-game", static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
    }
    const double ref = (childrenCPU() - refStart) / kRefRuns;

    for (pid_t pid : kids) kill(pid, SIGKILL);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);

    row("process scan (3 names)", scan, ref);
    row("whole check (programs+hours+battery)", whole, ref);
    return scan / kIntervalS * 100.0 < kTargetPct && whole / kIntervalS * 100.0 < kTargetPct ? 0 : 1;
}
