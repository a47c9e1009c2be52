/*
 * Checks address helpers, the crash handler and the hook for fatal log events. The address tests
 * call their functions directly. The others need a process that dies, so they run the failing code
 * in a child, with fork or RunChild, and the parent judges it by exit status and by the text it
 * wrote. Log lines and "reported:" notes share one stream there, so their order in the text is the
 * order in which they happened.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/addr.h"

using namespace morvalin::app;

// Only the scheme, host and port survive: wss becomes https, ws becomes http, and path and query
// are dropped. Text without a scheme comes back unchanged.
TEST(Addr, WsToHTTP) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"wss://mgr.example:8443/ws/worker", "https://mgr.example:8443"},
        {"ws://mgr.example", "http://mgr.example"},
        {"ws://127.0.0.1:9000/ws/worker?x=1", "http://127.0.0.1:9000"},
        {"no-scheme-here", "no-scheme-here"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(wsToHTTP(c.in), c.out) << c.in;
}

// The admin port is the worker URL's port plus one, so 8080 gives 8081. Without a port the
// scheme's default counts: 443 gives 444 and 80 gives 81. A remote host or an unusable port yields
// an empty string. The key goes in as it stands, with + / = not percent-encoded.
TEST(Addr, LocalAdminURLOnlyForThisMachine) {
    struct {
        const char* url;
        const char* out;
    } cases[] = {
        {"ws://localhost:8080/ws/worker", "http://localhost:8081/?key=k+/="},
        {"wss://127.0.0.1/ws/worker", "https://127.0.0.1:444/?key=k+/="},
        {"ws://localhost/ws/worker", "http://localhost:81/?key=k+/="},
        {"ws://[::1]:9000/ws", "http://::1:9001/?key=k+/="},
        {"wss://mgr.example:8443/ws/worker", ""},
        {"ws://localhost:abc/ws", ""},
        {"::not a url::", ""},
    };
    for (auto& c : cases) EXPECT_EQ(localAdminURL(c.url, "k+/="), c.out) << c.url;
}

TEST(Addr, DashboardFallsBackToAFreePortOfTheRange) {
    // Hold 127.0.0.1:9876 so the configured address is taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9876);
    bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    // Another program holding the port would make the result depend on that program, so the test
    // is skipped rather than failed.
    if (!held) {
        ::close(fd);
        GTEST_SKIP() << "port 9876 is in use by another program";
    }
    std::string got = selectDashboardAddr("127.0.0.1:9876");
    ::close(fd);
    ASSERT_TRUE(got.starts_with("127.0.0.1:"));
    int port = std::stoi(got.substr(10));
    EXPECT_GT(port, 9876);
    EXPECT_LE(port, 9916);
    // An address that cannot be split uses 127.0.0.1 with the fallback ports.
    std::string noPort = selectDashboardAddr("localhost");
    // Which fallback port is free depends on the machine, so only the start is compared; 9877 and
    // 9916 both match.
    EXPECT_TRUE(noPort.starts_with("127.0.0.1:98") || noPort.starts_with("127.0.0.1:99")) << noPort;
    // Port 0 is kept instead of being swapped for a fallback port; binding to it lets the kernel
    // choose.
    EXPECT_EQ(selectDashboardAddr("127.0.0.1:0"), "127.0.0.1:0");
}

#include <sys/wait.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/crash.h"
#include "base/files.h"
#include "log/logger.h"

namespace {
// runCrashing forks, installs the crash handler in the child, runs fn there
// and returns the child's exit status and what it logged.
std::pair<int, std::string> runCrashing(void (*fn)()) {
    // The pipe must exist before the fork so that both processes hold it. Each then closes the end
    // it does not use.
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        int fd = p[1];
        // Lines go to the pipe with a bare write, so nothing sits in a buffer that would be lost
        // when the child ends abruptly.
        morvalin::log::SetOutputs({std::make_shared<morvalin::log::LineOutput>(
            [fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); })});
        InstallCrashHandler();
        SetCrashReport([fd](const std::string& panic, const std::string&) {
            std::string note = "reported:" + panic + "\n";
            (void)!::write(fd, note.data(), note.size());
        });
        // The test framework would catch the exception; a noexcept frame lets it
        // escape the way it escapes main.
        [fn]() noexcept { fn(); }();
        ::_exit(0);
    }
    ::close(p[1]);
    // With the parent's write end closed, read returns 0 once the child is gone, so the loop needs
    // no length or end marker.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit statuses run from 0 to 255, so -1 marks a child that was killed by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
}  // namespace

TEST(Crash, UncaughtExceptionOnMainTaskIsLoggedReportedAndEndsWithTwo) {
    auto [status, out] = runCrashing([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(status, 2);
    // The JSON log line comes first and the report's note follows it, so only the text up to the
    // first newline is parsed.
    auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    auto line = nlohmann::json::parse(out.substr(0, nl));
    EXPECT_EQ(line["message"], "unrecovered panic in main");
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["panic"], "boom");
    EXPECT_FALSE(line["stack"].get<std::string>().empty());
    EXPECT_LE(line["stack"].get<std::string>().size(), 16384u);
    EXPECT_NE(out.find("reported:boom"), std::string::npos);
}

TEST(Crash, FatalSignalEndsWithTwoAndLeavesItsLineInTheLogFile) {
    // The handler may only use async-signal-safe calls: it writes the signal
    // to the log file named beforehand and ends; it never reports from there.
    static std::string logPath;
    logPath = ::testing::TempDir() + "crash_signal.log";
    ::unlink(logPath.c_str());
    ASSERT_TRUE(morvalin::base::WriteFile(logPath, "{\"message\":\"earlier line\"}\n", 0600));
    // runCrashing takes a plain function pointer, so this lambda cannot capture. It reads the
    // static logPath, which the fork copies into the child.
    auto [status, out] = runCrashing([] {
        SetCrashLogPath(logPath);
        ::raise(SIGSEGV);
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out.find("reported:"), std::string::npos) << out;
    auto text = morvalin::base::ReadFile(logPath);
    ASSERT_TRUE(text);
    // The search starts at the character before the final newline, so it finds the newline ahead
    // of the last line. For "a\nbc\n" it starts at 3, finds 1 and cuts from 2, giving "bc\n". With
    // no earlier newline, npos + 1 wraps to 0 and the whole text is taken.
    auto last = text->substr(text->rfind('\n', text->size() - 2) + 1);
    auto line = nlohmann::json::parse(last);
    EXPECT_EQ(line["panic"], "fatal signal: SIGSEGV");
    EXPECT_EQ(line["message"], "unrecovered panic in main");
}

TEST(Crash, AReportThatHangsDoesNotKeepTheProcessAlive) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        morvalin::log::SetOutputs({});
        InstallCrashHandler();
        SetCrashReport([](const std::string&, const std::string&) {
            // Stands for a report that never returns. The parent's waitpid has no time limit, so a
            // handler that waited for it forever would hang this test, not fail it.
            for (;;) ::pause();
        });
        void (*boom)() = [] { throw std::runtime_error("boom"); };
        [boom]() noexcept { boom(); }();
        ::_exit(0);
    }
    ::close(p[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(p[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

#include "errorreporter/errorreporter.h"
#include "support/child.h"
#include "support/test_http_server.h"

namespace {
// Installs the hook with a reporter for the URL given, logs a fatal event
// and never returns on its own.
int fatalChild(const std::string& url) {
    morvalin::log::SetOutputs({std::make_shared<morvalin::log::LineOutput>(
        [](std::string_view line) { (void)!::write(STDOUT_FILENO, line.data(), line.size()); })});
    // Static storage keeps the reporter alive until the process ends, so it is still there when
    // the fatal event needs it.
    static morvalin::errorreporter::Reporter reporter(url, "wk-key", "fp", "v0.0.94");
    reporter.SetOnReport([](const std::string& m) {
        std::string note = "reported:" + m + "\n";
        (void)!::write(STDOUT_FILENO, note.data(), note.size());
    });
    InstallFatalHook(reporter);
    morvalin::log::Info().Msg("before");
    // This call is expected to end the process with status 1; reaching the return below would show
    // up as status 0.
    morvalin::log::Fatal().Str("path", "/x").Msg("cannot go on");
    return 0;
}
// Registered during static initialisation, before any test runs. The name must match the one given
// to RunChild.
const bool gFatalChild = morvalin::testing::RegisterChild("fatal-hook", fatalChild);
}  // namespace

TEST(FatalHook, FatalEventIsDeliveredToTheManagerBeforeTheLineAndTheExit) {
    using morvalin::testing::HttpReply;
    using morvalin::testing::HttpRequest;
    morvalin::testing::TestHttpServer srv([](const HttpRequest&) { return HttpReply{201, {}, "", ""}; });
    auto [status, out] = morvalin::testing::RunChild("fatal-hook", srv.URL());
    EXPECT_EQ(status, 1) << out;

    auto reqs = srv.Requests();
    // One request for two log events: the info line "before" is not sent.
    ASSERT_EQ(reqs.size(), 1u) << out;
    EXPECT_EQ(reqs[0].target, "/v1/errors");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["error"], "FATAL: cannot go on");
    // The report is made before the fatal line is written; other levels pass untouched.
    auto reported = out.find("reported:FATAL: cannot go on");
    auto fatalLine = out.find("\"message\":\"cannot go on\"");
    ASSERT_NE(reported, std::string::npos) << out;
    ASSERT_NE(fatalLine, std::string::npos) << out;
    EXPECT_LT(reported, fatalLine);
    EXPECT_EQ(out.find("reported:before"), std::string::npos);
}
