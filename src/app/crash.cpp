#include "app/crash.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>

#include "errorreporter/errorreporter.h"
#include "log/logger.h"

namespace morvalin::app {

namespace {

std::thread::id gMainThread;
std::mutex gReportMu;
CrashReport gReport;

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
    // Leave the handler in place only once: a second fault while reporting ends at once.
    std::signal(sig, SIG_DFL);
    crash(std::string("fatal signal: ") + strsignal(sig));
}

}  // namespace

std::string CurrentStack(size_t maxBytes) {
    std::ostringstream os;
    // Skip this function's own frame.
    os << boost::stacktrace::stacktrace(1, 64);
    std::string s = os.str();
    if (s.size() > maxBytes) s.resize(maxBytes);
    return s;
}

void InstallCrashHandler() {
    gMainThread = std::this_thread::get_id();
    std::set_terminate(onTerminate);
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
