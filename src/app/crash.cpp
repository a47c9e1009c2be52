#include "app/crash.h"

#include <execinfo.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "errorreporter/errorreporter.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::app {

namespace {

std::thread::id gMainThread;
std::mutex gReportMu;
CrashReport gReport GUARDED_BY(gReportMu);
// The log file a fatal signal appends its line to; fixed before any signal
// can arrive, so the handler reads it without a lock.
char gCrashLogPath[4096];
// A crash report goes over the network: should it hang, this many seconds
// end the process all the same.
constexpr unsigned kCrashDeadlineSeconds = 5;

void onDeadline(int) { ::_exit(2); }

void armDeadline() {
    struct sigaction sa {};
    sa.sa_handler = onDeadline;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(kCrashDeadlineSeconds);
}

void writeAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "fatal signal";
    }
}

std::string currentExceptionText() {
    auto ep = std::current_exception();
    if (!ep) return "terminate called without an active exception";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

[[noreturn]] void crash(const std::string& what) {
    armDeadline();
    std::string stack = CurrentStack();
    if (std::this_thread::get_id() == gMainThread) {
        log::Error().Str("panic", what).Str("stack", stack).Msg("unrecovered panic in main");
        CrashReport report;
        {
            std::lock_guard lk(gReportMu);
            report = gReport;
        }
        if (report) report(what, stack);
    } else {
        std::string text = "panic: " + what + "\n\n" + stack + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
    ::_exit(2);
}

void onTerminate() { crash(currentExceptionText()); }

void onSignal(int sig) {
    // A fault can strike inside the allocator or while any lock is held, so
    // only async-signal-safe calls from here on: no logger, no report, no
    // allocation. A second fault, or a hang, still ends the process.
    static volatile sig_atomic_t entered = 0;
    if (entered) ::_exit(2);
    entered = 1;
    armDeadline();
    const char* name = signalName(sig);
    writeText(STDERR_FILENO, "panic: fatal signal: ");
    writeText(STDERR_FILENO, name);
    writeText(STDERR_FILENO, "\n\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // The line in the log file is what the next start finds and reports as
    // the end of this run.
    if (gCrashLogPath[0] != '\0') {
        int fd = ::open(gCrashLogPath, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            writeText(fd, "{\"level\":\"panic\",\"panic\":\"fatal signal: ");
            writeText(fd, name);
            writeText(fd, "\",\"message\":\"unrecovered panic in main\"}\n");
            ::close(fd);
        }
    }
    ::_exit(2);
}

}  // namespace

std::string CurrentStack(size_t maxBytes) {
    // Naming the frames reads the program's debug information, which takes
    // seconds on a large build: a crash's line must be written well within
    // the crash deadline, by offsets if need be.
    std::string s = errorreporter::CaptureStack(std::chrono::milliseconds(2000));
    if (s.size() > maxBytes) s.resize(maxBytes);
    return s;
}

void InstallCrashHandler() {
    gMainThread = std::this_thread::get_id();
    std::set_terminate(onTerminate);
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not inside a signal handler.
    void* frames[2];
    (void)::backtrace(frames, 2);
    static char altstack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    ::sigaltstack(&ss, nullptr);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_ONSTACK;
        ::sigaction(sig, &sa, nullptr);
    }
}

void SetCrashLogPath(const std::string& path) {
    if (path.size() >= sizeof gCrashLogPath) return;
    std::memcpy(gCrashLogPath, path.c_str(), path.size() + 1);
}

void SetCrashReport(CrashReport fn) {
    std::lock_guard lk(gReportMu);
    gReport = std::move(fn);
}

void InstallFatalHook(errorreporter::Reporter& reporter) {
    log::AddHook([&reporter](const log::Entry& e) {
        if (e.level == log::Level::Fatal) reporter.ReportFatal(e.message);
    });
}

}  // namespace morvalin::app
