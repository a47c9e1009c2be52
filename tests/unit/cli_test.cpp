/*
 * Drives the command-line control through its entry point Main and checks exit codes, printed
 * text, JSON and the requests it sends. run() supplies the arguments, an environment made from a
 * map and two string streams, then returns what came out. FakeWorker answers the dashboard's HTTP
 * API on a loopback port and keeps the requests, so a test can tell what the control asked for as
 * well as what it printed. Many tests name the fake with --dashboard-addr; the ones about the
 * recorded address write it into a data directory and let the control find it there.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/test_http_server.h"

namespace morvalin::cli {
namespace {

using morvalin::testing::HttpReply;
using morvalin::testing::HttpRequest;
using morvalin::testing::TestHttpServer;

// A worker's dashboard API as far as the control uses it.
class FakeWorker {
public:
    FakeWorker()
        : srv_([this](const HttpRequest& r) { return answer(r); }) {}

    std::string Addr() const { return "127.0.0.1:" + std::to_string(srv_.Port()); }
    std::vector<HttpRequest> Requests() { return srv_.Requests(); }

    // Set by POST and cleared by DELETE on /api/pause, and reported by /api/status, so the control
    // sees the effect of its own earlier command.
    bool paused = false;
    std::string logFile;

private:
    HttpReply answer(const HttpRequest& r) {
        const HttpReply json{200, {{"Content-Type", "application/json"}}, ""};
        if (r.target == "/api/status" && r.method == "GET") {
            HttpReply rep = json;
            // The fixed values here are the ones StatusReadsTheDashboardAPI expects to find
            // formatted. One piece uses the delimiter x because its text contains a closing
            // bracket followed by a quote, which would end a plain raw string early.
            rep.body = std::string(R"({"status_label":"Connected — Ready","worker_status":")") +
                       (paused ? "paused" : "ready") + R"(","paused":)" + (paused ? "true" : "false") +
                       R"(,"manager_url":"wss://m.example/ws","units_processed":3,"units_by_role":{"inference":3},)"
                       R"("llm_instances":[{"role":"inference","port":"9878","pid":4242}],"engines_note":"",)"
                       R"x("engine_confinement":{"text":"filesystem, seccomp — missing: network (kernel Landlock ABI 3; needs 4)",)x"
                       R"("full":false},)"
                       R"("gpu_supported":false,"gpu_support_reason":"no GPU monitoring tool found",)"
                       R"("version":"v0.0.94","uptime_seconds":3725,"status_reason":{"code":"","text":""}})";
            return rep;
        }
        if (r.target == "/api/history" && r.method == "GET") {
            HttpReply rep = json;
            // Only today carries the full set of fields. The week and all objects give units
            // alone, which makes the control fill in the absent figures as zero.
            rep.body = R"({"today":{"units":12,"tokens":3456,"failed":1,"lent_seconds":7260,"lent_share":0.5,)"
                       R"("aside_seconds":65},"week":{"units":40},"all":{"units":90}})";
            return rep;
        }
        if (r.target == "/api/pause" && (r.method == "POST" || r.method == "DELETE")) {
            // The method decides the new state, so repeating a POST leaves the worker paused
            // instead of toggling it.
            paused = r.method == "POST";
            HttpReply rep = json;
            rep.body = paused ? R"({"paused":true})" : R"({"paused":false})";
            return rep;
        }
        if (r.target == "/api/logs-file" && r.method == "GET") return HttpReply{200, {}, logFile};
        // A known target with the wrong method ends here too, so a control that used the wrong
        // verb would get a 404.
        return HttpReply{404, {}, "404 page not found\n"};
    }

    // Declared last so that paused and logFile exist before the server can call answer(), and
    // outlive it when the object is destroyed.
    TestHttpServer srv_;
};

struct Ran {
    int code;
    std::string out, err;
};

// Runs one command in this process. The lookup sees only the given map and returns an empty string
// for a name that is not in it, so the settings of the machine running the tests don't reach the
// control through it.
Ran run(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
    std::ostringstream out, err;
    Env env;
    env.getenv = [vars](const std::string& k) {
        auto it = vars.find(k);
        return it == vars.end() ? std::string() : it->second;
    };
    env.out = &out;
    env.err = &err;
    int code = Main(args, env);
    return {code, out.str(), err.str()};
}

TEST(CliTest, MalformedCommandLinesExitWith2AndTheUsage) {
    // Each case pairs arguments with a part of the expected message. Zero is refused as a line
    // count although it is a number, and "-1" after --lend is taken as that option's value and
    // refused, not read as another option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"stauts"}, "unknown command \"stauts\""},
        {{"status", "--bogus"}, "unknown option \"--bogus\" for status"},
        {{"status", "-f"}, "unknown option \"-f\" for status"},
        {{"logs", "-n", "0"}, "-n needs a whole number of lines"},
        {{"logs", "-n", "ten"}, "-n needs a whole number of lines"},
        {{"logs", "--lines"}, "--lines needs a whole number of lines"},
        {{"pause", "--dashboard-addr"}, "--dashboard-addr needs a value"},
        {{"status", "--dashboard-addr", "worker.lan:9876"}, "is not an IP address or localhost"},
        {{"status", "--json=yes"}, "unknown option \"--json=yes\""},
        {{"gpus", "--keep"}, "--keep needs a GPU index"},
        {{"gpus", "--lend", "-1"}, "--lend needs a GPU index"},
        {{"gpus", "--keep", "first"}, "--keep needs a GPU index"},
        {{"status", "--keep", "0"}, "unknown option \"--keep\" for status"},
    };
    for (const auto& [args, msg] : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        auto r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: morvalin-client COMMAND"), std::string::npos);
    }
    // Asking for help is no error: it exits with kExitOK and writes to the output stream, and help
    // for one command still lists the others.
    auto help = run({"logs", "--help"});
    EXPECT_EQ(help.code, kExitOK);
    for (const char* cmd : {"status", "pause", "resume", "logs [-f]"})
        EXPECT_NE(help.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
}

TEST(CliTest, NoWorkerListeningExits1AndSaysHowToStartIt) {
    std::string addr;
    {
        FakeWorker gone;  // a port that was just free and is closed again
        addr = gone.Addr();
    }
    for (const char* cmd : {"status", "pause", "resume", "logs"}) {
        SCOPED_TRACE(cmd);
        auto r = run({cmd, "--dashboard-addr", addr});
        EXPECT_EQ(r.code, kExitNotRunning);
        EXPECT_NE(r.err.find("morvalin-client is not running: nothing answers at http://" + addr), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Start it with `morvalin-client`"), std::string::npos);
        // The explanation goes to the error stream alone, so a script that captures the output
        // gets nothing it could mistake for a status.
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliTest, StatusReadsTheDashboardAPI) {
    FakeWorker w;
    auto r = run({"status", "--dashboard-addr", w.Addr()});
    ASSERT_EQ(r.code, kExitOK) << r.err;
    // rfind with position 0 can match only at the start, so this checks that the label is the very
    // first line.
    EXPECT_EQ(r.out.rfind("Connected — Ready\n", 0), 0u) << r.out;
    // The figures trace back to the fake's JSON: 3725 seconds is 3600 + 120 + 5, printed as 1h 2m
    // 5s; 7260 seconds lent is 2h 01m; a share of 0.5 is 50 %; 65 seconds aside is 1m 05s. The
    // week has only its 40 units, so its other figures print as zeros.
    for (const char* line : {"  status        ready\n", "  units         3 (inference 3)\n",
                             "  engines       inference on port 9878, pid 4242\n",
                             "  confinement   filesystem, seccomp — missing: network (kernel Landlock ABI 3; needs 4)\n",
                             "  GPU           not monitored: no GPU monitoring tool found\n",
                             "  uptime        1h 2m 5s\n", "What this machine did:\n",
                             "  today    12 units, 3456 tokens, 1 failed; lent 2h 01m (50 %), stepped aside 1m 05s\n",
                             "  7 days   40 units, 0 tokens, 0 failed; lent 0m 00s (0 %), stepped aside 0m 00s\n",
                             "  in all   90 units"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    auto j = run({"status", "--json", "--dashboard-addr", w.Addr()});
    ASSERT_EQ(j.code, kExitOK);
    // parse throws on anything that is not JSON, so a stray line of text beside the object would
    // fail the test.
    auto parsed = nlohmann::json::parse(j.out);
    EXPECT_EQ(parsed["units_processed"], 3);
    EXPECT_EQ(parsed["worker_status"], "ready");
}

// Pausing goes through the same cross-origin check as the page: the request
// names the dashboard's own origin. Pausing a paused worker is no error and
// sends nothing.
TEST(CliTest, PauseAndResumeChangeOnlyWhatNeedsChanging) {
    FakeWorker w;
    auto first = run({"pause", "--dashboard-addr", w.Addr()});
    ASSERT_EQ(first.code, kExitOK) << first.err;
    EXPECT_TRUE(w.paused);
    EXPECT_NE(first.out.find("paused: the worker takes no work"), std::string::npos);
    // Requests() returns a copy, so posts stays as it was after the first pause while later
    // commands add to the server's own list.
    auto posts = w.Requests();
    ASSERT_EQ(posts.back().method, "POST");
    EXPECT_EQ(posts.back().headers["origin"], "http://" + w.Addr());

    const size_t before = w.Requests().size();
    auto again = run({"pause", "--json", "--dashboard-addr", w.Addr()});
    EXPECT_EQ(again.code, kExitOK);
    // With --json, changed tells a script that the worker was paused already, while the exit code
    // is the same as for a real change.
    EXPECT_EQ(nlohmann::json::parse(again.out), (nlohmann::json{{"paused", true}, {"changed", false}}));
    // Counting starts after the first pause, so its POST is left out. Reading the state is
    // allowed; a second POST is not.
    for (size_t i = before; i < w.Requests().size(); ++i) EXPECT_EQ(w.Requests()[i].method, "GET");

    auto resumed = run({"resume", "--dashboard-addr", w.Addr()});
    EXPECT_EQ(resumed.code, kExitOK);
    EXPECT_FALSE(w.paused);
    // The DELETE has to be the last request, so resume sends nothing more once the change is made.
    EXPECT_EQ(w.Requests().back().method, "DELETE");
    EXPECT_EQ(run({"resume", "--dashboard-addr", w.Addr()}).out, "not paused\n");
}

// Without an address given, the control uses the one the running worker
// recorded (it may have taken a fallback port); the environment and the
// option come first.
TEST(CliTest, FindsTheWorkerThroughItsRecordedAddress) {
    FakeWorker w;
    const auto dir = std::filesystem::path(::testing::TempDir()) / "cli-data";
    std::filesystem::create_directories(dir);
    // The record names this test process, which is alive during the runs below, so the address is
    // accepted.
    RecordDashboardAddr(dir.string(), w.Addr());
    EXPECT_EQ(run({"status", "--data-dir", dir.string()}).code, kExitOK);
    EXPECT_EQ(run({"status"}, {{"CLUSTER_CLIENT_DATA_DIR", dir.string()}}).code, kExitOK);
    // HOME points at a directory that was never created, so no recorded address can be found there
    // and the variable alone leads to the fake.
    EXPECT_EQ(run({"status"}, {{"HOME", dir.parent_path().string() + "/nohome"}, {"CLUSTER_DASHBOARD_ADDR", w.Addr()}})
                  .code,
              kExitOK);
    std::filesystem::remove_all(dir);
}

// An address left behind by a worker that is gone is not trusted: while it
// is down, anyone may listen there. A clean exit removes the file.
TEST(CliTest, AnAddressWhoseWorkerIsGoneIsIgnored) {
    FakeWorker w;
    const auto dir = std::filesystem::path(::testing::TempDir()) / "cli-stale";
    std::filesystem::create_directories(dir);
    const auto file = dir / kDashboardAddrFile;
    pid_t gone = ::fork();
    // _exit ends the child without running exit handlers or flushing the buffers it inherited, so
    // test output isn't written twice.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // The first text names a process that has ended and been waited for; the second names none.
    // Both have to be ignored, although the fake does answer at that address.
    for (const std::string& text : {w.Addr() + "\n" + std::to_string(gone) + "\n", w.Addr() + "\n"}) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the control reads it.
        std::ofstream(file) << text;
        const size_t before = w.Requests().size();
        // Falls back to the default address, where the fake worker is not.
        (void)run({"status", "--data-dir", dir.string()});
        // Requests are counted instead of checking the exit code, because a real worker might be
        // listening at the default address.
        EXPECT_EQ(w.Requests().size(), before) << text;
    }
    RecordDashboardAddr(dir.string(), w.Addr());
    EXPECT_EQ(run({"status", "--data-dir", dir.string()}).code, kExitOK);
    ForgetDashboardAddr(dir.string());
    EXPECT_FALSE(std::filesystem::exists(file));
    // Another process's record stays.
    std::ofstream(file) << w.Addr() + "\n1\n";
    // Process 1 is not this test, so the record belongs to someone else and has to survive the
    // clean-up.
    ForgetDashboardAddr(dir.string());
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove_all(dir);
}

TEST(CliTest, ControlCharactersReachTheTerminalEscaped) {
    struct Case {
        std::string in, text, json;
    } cases[] = {
        {"plain — text", "plain — text", "plain — text"},
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "\\u001b]0;pwned\\u0007"},
        {"\x1b[2J\r\n\t", "\\x1b[2J\\x0d\\x0a\\x09", "\\u001b[2J\\u000d\\u000a\\u0009"},
        {std::string("a\0b", 3), "a\\x00b", "a\\u0000b"},
        {"\x7f", "\\x7f", "\\u007f"},
        {"\xc2\x9b" "2J", "\\x9b2J", "\\u009b2J"},  // CSI as a C1 control
        {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},       // a no-break space is no control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.text) << c.in;
        EXPECT_EQ(Printable(c.in, true), c.json) << c.in;
    }
}

TEST(CliTest, LogsPrintsTheLastLinesReadably) {
    FakeWorker w;
    w.logFile =
        R"({"level":"info","time":"2026-01-02T03:04:05Z","caller":"a.cpp:1","message":"first"})" "\n"
        R"({"level":"warn","time":"2026-01-02T03:04:06Z","role":"inference","message":"second"})" "\n"
        R"({"level":"error","time":"2026-01-02T03:04:07Z","error":"no such file","message":"third"})" "\n";
    auto r = run({"logs", "-n", "2", "--dashboard-addr", w.Addr()});
    ASSERT_EQ(r.code, kExitOK) << r.err;
    // Asking for two of the three lines drops the oldest. The level is put in capitals and padded
    // to five columns, which is why WARN is followed by two spaces, and leftover fields follow the
    // message as name=value, quoted when the value contains a space.
    EXPECT_EQ(r.out,
              "2026-01-02T03:04:06Z WARN  second role=inference\n"
              "2026-01-02T03:04:07Z ERROR third error=\"no such file\"\n");
    auto raw = run({"logs", "--lines=1", "--json", "--dashboard-addr", w.Addr()});
    // With --json the stored line is passed through byte for byte, with its fields in their
    // original order.
    EXPECT_EQ(raw.out, R"({"level":"error","time":"2026-01-02T03:04:07Z","error":"no such file","message":"third"})" "\n");
}

}  // namespace
}  // namespace morvalin::cli
