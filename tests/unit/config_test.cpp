/*
 * Checks how the worker's configuration is put together from options, environment, stamped slots,
 * the manager-url file and stored state, and how a manager address and key are stamped into an
 * executable. ConfigTest::run packs chosen inputs into Sources and calls Parse, which yields a
 * Config, an error or an exit with text; load() is the shortcut for tests that expect a Config.
 * Tables of cases restore the same base environment before each entry. The stamping tests work
 * first on a small made-up image and then on a copy of this very binary, which is started to read
 * its own slots back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/exec.h"
#include "base/files.h"
#include "build_info.h"
#include "config/config.h"
#include "config/stamp.h"
#include "workerstate/workerstate.h"

namespace morvalin::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Marker texts are assembled at run time so that this file never places a
// complete slot pattern in the test binary.
std::string urlMarker() { return std::string("$$MORVALIN_") + "MANAGER_URL$$"; }
std::string keyMarker() { return std::string("$$MORVALIN_") + "WORKER_KEY$$"; }
// Builds a slot as it lies in a binary: the text, then NUL bytes up to the fixed size. The text
// must not be longer than size, because the unsigned subtraction would wrap round to a huge count.
// A 24-byte text in a 256-byte slot gets 232 NULs.
std::string slot(const std::string& text, size_t size) { return text + std::string(size - text.size(), '\0'); }

// Gives each test its own data directory, environment map and pair of slots, so that what Parse
// sees is under the test's control.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cfgtest-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // Points the data directory at the temporary one, so a manager-url file or stored state in
        // a real home directory can't influence the result.
        env["CLUSTER_CLIENT_DATA_DIR"] = dir;
        // Both slots start out holding their markers, which read as no value; a test that wants a
        // stamped binary replaces them.
        urlSlot = slot(urlMarker(), kManagerURLSlotSize);
        keySlot = slot(keyMarker(), kWorkerKeySlotSize);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Calls Parse and returns its result unjudged, for tests that expect an error or an exit.
    ParseResult run(std::vector<std::string> args) {
        Sources s;
        s.args = std::move(args);
        s.getenv = [this](const std::string& k) {
            auto it = env.find(k);
            // A missing name gives an empty string, so through this lookup the parser can't tell
            // an unset variable from one set to nothing.
            return it == env.end() ? std::string() : it->second;
        };
        s.managerURLSlot = urlSlot;
        s.workerKeySlot = keySlot;
        return Parse(s);
    }
    // For tests that expect parsing to succeed. Any other outcome is recorded as a failure with
    // its message, and a default Config is returned so that the caller's checks can go on without
    // a bad variant access.
    Config load(std::vector<std::string> args = {}) {
        ParseResult r = run(std::move(args));
        if (auto* e = std::get_if<base::Error>(&r)) ADD_FAILURE() << "error: " << e->message;
        if (auto* x = std::get_if<Exit>(&r)) ADD_FAILURE() << "exit " << x->status << ": " << x->text;
        return std::holds_alternative<Config>(r) ? std::get<Config>(r) : Config{};
    }

    std::string dir;
    std::map<std::string, std::string> env;
    std::string urlSlot, keySlot;
};

TEST_F(ConfigTest, DefaultsWithoutAnySource) {
    // The fixture's data directory would hide the default, which is derived from HOME.
    env.erase("CLUSTER_CLIENT_DATA_DIR");
    // The trailing slash checks the joining: the expected path has one slash before .morvalin, not
    // two.
    env["HOME"] = dir + "/";
    Config c = load();
    EXPECT_EQ(c.LLMURL, "http://localhost:9877");
    EXPECT_EQ(c.Model, "SmolLM2-135M-Instruct");
    EXPECT_EQ(c.Quantisation, "Q4_K_M");
    EXPECT_EQ(c.Role, "tester");
    // The role has its default value here, and the flag tells that apart from someone choosing
    // tester on purpose.
    EXPECT_FALSE(c.RoleExplicit);
    EXPECT_EQ(c.ModelFile, "");
    EXPECT_EQ(c.DataDir, dir + "/.morvalin/worker");
    EXPECT_EQ(c.DashboardAddr, "127.0.0.1:9876");
    EXPECT_EQ(c.GPUMonitorInterval, 5s);
    EXPECT_EQ(c.GPUContentionThresh, 15);
    EXPECT_EQ(c.GPUResumeDelay, 30s);
    EXPECT_FALSE(c.AutoApprove || c.AnyRole || c.Insecure || c.DevHashCache || c.NightlyRestart);
    EXPECT_TRUE(c.Unconfigured);
    EXPECT_EQ(c.ManagerURL, "");
    EXPECT_EQ(c.WorkerKey, "");

    env.erase("HOME");
    // With no home directory the default becomes a path relative to the working directory.
    EXPECT_EQ(load().DataDir, ".morvalin/worker");
}

TEST_F(ConfigTest, OptionsAndEnvironmentTable) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::function<void(const Config&)> check;
    };
    // Options beat the environment, which beats defaults. Boolean options accept spellings such as
    // TRUE, t and F, while a boolean variable counts only when it is exactly "true". A boolean
    // option never takes the next argument: in "--nightly-restart false --model=x" the word false
    // is the first non-option, so parsing stops there and the model keeps its default. The model
    // file is joined as directory, slash, model, dash, quantisation and .gguf, so a directory
    // ending in a slash gives a double one.
    const std::vector<Case> cases = {
        {"option beats environment", {{"WORKER_MODEL", "envmodel"}}, {"--model", "optmodel"},
         [](const Config& c) { EXPECT_EQ(c.Model, "optmodel"); }},
        {"environment beats default", {{"WORKER_MODEL", "envmodel"}}, {},
         [](const Config& c) { EXPECT_EQ(c.Model, "envmodel"); }},
        {"one dash and equals", {}, {"-model=a", "-quantisation", "Q8_0"},
         [](const Config& c) { EXPECT_EQ(c.Model + c.Quantisation, "aQ8_0"); }},
        {"later option wins", {}, {"--model=a", "--model=b"}, [](const Config& c) { EXPECT_EQ(c.Model, "b"); }},
        {"parsing stops at first non-option", {}, {"--model=a", "stray", "--model=b"},
         [](const Config& c) { EXPECT_EQ(c.Model, "a"); }},
        {"double dash ends options", {}, {"--", "--model=b"},
         [](const Config& c) { EXPECT_EQ(c.Model, "SmolLM2-135M-Instruct"); }},
        {"bool alone is true", {}, {"--insecure", "-auto-approve"},
         [](const Config& c) { EXPECT_TRUE(c.Insecure && c.AutoApprove); }},
        {"bool option TRUE", {}, {"--insecure=TRUE"}, [](const Config& c) { EXPECT_TRUE(c.Insecure); }},
        {"bool option t and F", {}, {"--any-role=t", "--dev-hash-cache=F"},
         [](const Config& c) { EXPECT_TRUE(c.AnyRole && !c.DevHashCache); }},
        {"bool option false overrides env", {{"CLUSTER_CLIENT_AUTO_APPROVE", "true"}}, {"--auto-approve=false"},
         [](const Config& c) { EXPECT_FALSE(c.AutoApprove); }},
        {"bool does not take the next argument", {}, {"--nightly-restart", "false", "--model=x"},
         [](const Config& c) { EXPECT_TRUE(c.NightlyRestart && c.Model != "x"); }},
        {"env TRUE is not true", {{"CLUSTER_INSECURE", "TRUE"}}, {}, [](const Config& c) { EXPECT_FALSE(c.Insecure); }},
        {"env exactly true", {{"CLUSTER_INSECURE", "true"}, {"WORKER_NIGHTLY_RESTART", "1"}}, {},
         [](const Config& c) { EXPECT_TRUE(c.Insecure && !c.NightlyRestart); }},
        {"role option with default value is explicit", {}, {"--role", "tester"},
         [](const Config& c) { EXPECT_TRUE(c.RoleExplicit); }},
        {"role from environment is explicit", {{"WORKER_ROLE", "embedding"}}, {},
         [](const Config& c) { EXPECT_TRUE(c.RoleExplicit && c.Role == "embedding"); }},
        {"model dir derivation", {}, {"--model-dir", "/models/"},
         [](const Config& c) { EXPECT_EQ(c.ModelFile, "/models//SmolLM2-135M-Instruct-Q4_K_M.gguf"); }},
        {"model file wins over derivation", {{"WORKER_MODEL_DIR", "/m"}}, {"--model-file=/x.gguf"},
         [](const Config& c) { EXPECT_EQ(c.ModelFile, "/x.gguf"); }},
        {"threshold env leading integer", {{"GPU_CONTENTION_THRESHOLD", "25%"}}, {},
         [](const Config& c) { EXPECT_EQ(c.GPUContentionThresh, 25); }},
        {"threshold env without digits", {{"GPU_CONTENTION_THRESHOLD", "high"}}, {},
         [](const Config& c) { EXPECT_EQ(c.GPUContentionThresh, 15); }},
        {"threshold option", {{"GPU_CONTENTION_THRESHOLD", "25"}}, {"--gpu-contention-threshold", "40"},
         [](const Config& c) { EXPECT_EQ(c.GPUContentionThresh, 40); }},
        {"durations from env and option", {{"GPU_MONITOR_INTERVAL", "250ms"}}, {"--gpu-resume-delay=1m30s"},
         [](const Config& c) {
             // One duration comes from the environment and one from an option, which shows both
             // paths use the same notation; 1m30s adds up to 90 seconds.
             EXPECT_EQ(c.GPUMonitorInterval, 250ms);
             EXPECT_EQ(c.GPUResumeDelay, 90s);
         }},
        {"threshold bounds", {}, {"--gpu-contention-threshold=0"},
         [](const Config& c) { EXPECT_EQ(c.GPUContentionThresh, 0); }},
        {"threshold upper bound", {{"GPU_CONTENTION_THRESHOLD", "100"}}, {},
         [](const Config& c) { EXPECT_EQ(c.GPUContentionThresh, 100); }},
        {"dashboard addresses that parse", {{"CLUSTER_DASHBOARD_ADDR", "localhost:1"}}, {},
         [](const Config& c) { EXPECT_EQ(c.DashboardAddr, "localhost:1"); }},
        {"dashboard IPv6 address", {}, {"--dashboard-addr", "[::1]:65535"},
         [](const Config& c) { EXPECT_EQ(c.DashboardAddr, "[::1]:65535"); }},
        {"no metrics listener unless asked", {}, {}, [](const Config& c) { EXPECT_EQ(c.MetricsAddr, ""); }},
        {"metrics listener on every interface", {}, {"--metrics-addr", "0.0.0.0:9100"},
         [](const Config& c) { EXPECT_EQ(c.MetricsAddr, "0.0.0.0:9100"); }},
    };
    // Each case starts again from this copy, so variables set for one case can't leak into the
    // next.
    const auto base = env;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        env = base;
        for (const auto& [k, v] : tc.env) env[k] = v;
        tc.check(load(tc.args));
    }
}

// The logging settings and the test knobs: a bad value never stops the
// start, it leaves the default (the message size is warned about).
TEST_F(ConfigTest, KnobsFromTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::function<void(const Config&)> check;
    };
    // The one variable ignored, of the two byte counts, was told with its value.
    auto ignoredOnly = [&](const Config& c, const std::string& var, const std::string& value) {
        // Both limits are optionals, so this asks whether they are set at all; a limit set to zero
        // would count as set and fail.
        EXPECT_FALSE(c.MaxMessageBytes || c.MaxDownloadBytes);
        // The assertion leaves only this lambda, but it does so before element 0 is read from a
        // list that might be empty.
        ASSERT_EQ(c.IgnoredVariables.size(), 1u);
        // The value is kept as the user wrote it, unit or minus sign included, so the warning can
        // quote it.
        EXPECT_EQ(c.IgnoredVariables[0].value, value);
        EXPECT_EQ(c.IgnoredVariables[0].message, var + " is not a byte count of at least 1024 — ignored");
    };
    const std::string message = "MORVALIN_MAX_MESSAGE_BYTES", download = "MORVALIN_MAX_DOWNLOAD_BYTES";
    // Byte counts start at 1024, so 1023 is ignored. The reconcile interval and the secondary
    // pause take plain seconds as well as durations: "0.25" is 250 ms and "300ms" is 300 ms.
    // Results that are not positive and finite leave the default, and so does "1e-12", which is
    // less than one nanosecond. The unified reserve accepts 0 but not 95, and unlike the
    // contention threshold it refuses "25%" instead of reading the leading digits.
    const std::vector<Case> cases = {
        {"defaults", {},
         [](const Config& c) {
             EXPECT_EQ(c.LogLevel, log::Level::Info);
             // The unset optionals mean that nobody chose a value; no number stands in for that
             // here.
             EXPECT_FALSE(c.LogLevelFromEnv || c.PrettyPrint || c.MaxMessageBytes || c.RollbackTimeout);
             EXPECT_FALSE(c.MaxDownloadBytes || c.BaselinePoll);
             EXPECT_EQ(c.UnifiedVRAMReservePct, 50);
             EXPECT_EQ(c.RulesInterval, 5s);
             EXPECT_EQ(c.HistoryInterval, 5s);
             EXPECT_EQ(c.HistorySaveInterval, 60s);
             EXPECT_EQ(c.GPUAvgInterval, 60s);
             EXPECT_EQ(c.ReconcileInterval, 5s);
             EXPECT_EQ(c.SecondaryEnginePause, 15s);
             EXPECT_EQ(c.SysfsRoot, "");
             EXPECT_TRUE(c.IgnoredVariables.empty());
         }},
        {"log level any case", {{"LOG_LEVEL", "WARN"}},
         [](const Config& c) { EXPECT_TRUE(c.LogLevel == log::Level::Warn && c.LogLevelFromEnv); }},
        // An unknown level logs at info, yet still keeps the stored level unused.
        {"unknown log level", {{"LOG_LEVEL", "verbose"}},
         [](const Config& c) { EXPECT_TRUE(c.LogLevel == log::Level::Info && c.LogLevelFromEnv); }},
        {"pretty print exactly true", {{"PRETTY_PRINT", "true"}}, [](const Config& c) { EXPECT_TRUE(c.PrettyPrint); }},
        {"pretty print TRUE is not", {{"PRETTY_PRINT", "TRUE"}}, [](const Config& c) { EXPECT_FALSE(c.PrettyPrint); }},
        {"message bytes", {{"MORVALIN_MAX_MESSAGE_BYTES", "1024"}},
         [](const Config& c) { EXPECT_EQ(c.MaxMessageBytes, std::optional<size_t>(1024)); }},
        {"message bytes below 1024", {{"MORVALIN_MAX_MESSAGE_BYTES", "1023"}},
         [&](const Config& c) { ignoredOnly(c, message, "1023"); }},
        {"message bytes with a unit", {{"MORVALIN_MAX_MESSAGE_BYTES", "64MiB"}},
         [&](const Config& c) { ignoredOnly(c, message, "64MiB"); }},
        // A minus sign would otherwise wrap round to an all but endless bound.
        {"negative message bytes", {{"MORVALIN_MAX_MESSAGE_BYTES", "-2048"}},
         [&](const Config& c) { ignoredOnly(c, message, "-2048"); }},
        {"download bytes", {{"MORVALIN_MAX_DOWNLOAD_BYTES", "4194304"}},
         [](const Config& c) {
             // 4194304 is 4 times 1024 times 1024. It has to be written out in bytes, since the
             // same size given as "4MiB" is ignored.
             EXPECT_EQ(c.MaxDownloadBytes, std::optional<uint64_t>(4194304));
             EXPECT_TRUE(c.IgnoredVariables.empty());
         }},
        {"download bytes with blanks and a plus sign", {{"MORVALIN_MAX_DOWNLOAD_BYTES", " +1024"}},
         [](const Config& c) { EXPECT_EQ(c.MaxDownloadBytes, std::optional<uint64_t>(1024)); }},
        {"download bytes below 1024", {{"MORVALIN_MAX_DOWNLOAD_BYTES", "1023"}},
         [&](const Config& c) { ignoredOnly(c, download, "1023"); }},
        {"download bytes with a unit", {{"MORVALIN_MAX_DOWNLOAD_BYTES", "4MiB"}},
         [&](const Config& c) { ignoredOnly(c, download, "4MiB"); }},
        {"negative download bytes", {{"MORVALIN_MAX_DOWNLOAD_BYTES", "-4096"}},
         [&](const Config& c) { ignoredOnly(c, download, "-4096"); }},
        {"durations of the periods",
         {{"MORVALIN_RULES_INTERVAL", "200ms"}, {"MORVALIN_HISTORY_INTERVAL", "1s"},
          {"MORVALIN_HISTORY_SAVE_INTERVAL", "2s"}, {"MORVALIN_GPU_AVG_INTERVAL", "1m"}},
         [](const Config& c) {
             // Four variables with four different values, so a mix-up between two of them would
             // show.
             EXPECT_EQ(c.RulesInterval, 200ms);
             EXPECT_EQ(c.HistoryInterval, 1s);
             EXPECT_EQ(c.HistorySaveInterval, 2s);
             EXPECT_EQ(c.GPUAvgInterval, 1min);
         }},
        {"periods that are not positive durations",
         {{"MORVALIN_RULES_INTERVAL", "0s"}, {"MORVALIN_HISTORY_INTERVAL", "-1s"},
          {"MORVALIN_HISTORY_SAVE_INTERVAL", "5"}, {"MORVALIN_GPU_AVG_INTERVAL", "soon"}},
         [](const Config& c) {
             // The four variables fail in different ways: zero, negative, a number without a unit
             // and a word. Each falls back to its own default, 5 or 60 seconds, and load() would
             // report a failure if one of them stopped the start.
             EXPECT_EQ(c.RulesInterval, 5s);
             EXPECT_EQ(c.HistoryInterval, 5s);
             EXPECT_EQ(c.HistorySaveInterval, 60s);
             EXPECT_EQ(c.GPUAvgInterval, 60s);
         }},
        {"reconcile decimal seconds", {{"MORVALIN_RECONCILE_INTERVAL", "0.25"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 250ms); }},
        {"reconcile whole seconds", {{"MORVALIN_RECONCILE_INTERVAL", "2"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 2s); }},
        {"reconcile duration text", {{"MORVALIN_RECONCILE_INTERVAL", "300ms"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 300ms); }},
        {"reconcile zero", {{"MORVALIN_RECONCILE_INTERVAL", "0"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 5s); }},
        {"reconcile negative", {{"MORVALIN_RECONCILE_INTERVAL", "-1"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 5s); }},
        {"reconcile not a number", {{"MORVALIN_RECONCILE_INTERVAL", "nan"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 5s); }},
        {"reconcile endless", {{"MORVALIN_RECONCILE_INTERVAL", "inf"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 5s); }},
        {"reconcile shorter than a nanosecond", {{"MORVALIN_RECONCILE_INTERVAL", "1e-12"}},
         [](const Config& c) { EXPECT_EQ(c.ReconcileInterval, 5s); }},
        {"secondary pause decimal seconds", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "0.5"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 500ms); }},
        {"secondary pause duration text", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "2s"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 2s); }},
        {"secondary pause zero", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "0"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 15s); }},
        {"secondary pause negative", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "-0.5"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 15s); }},
        {"secondary pause endless", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "inf"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 15s); }},
        {"secondary pause not a number", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "nan"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 15s); }},
        {"secondary pause a word", {{"MORVALIN_SECONDARY_ENGINE_PAUSE", "soon"}},
         [](const Config& c) { EXPECT_EQ(c.SecondaryEnginePause, 15s); }},
        {"rollback timeout", {{"MORVALIN_ROLLBACK_TIMEOUT", "5s"}},
         [](const Config& c) { EXPECT_EQ(c.RollbackTimeout, std::optional<std::chrono::nanoseconds>(5s)); }},
        {"rollback timeout unparsable", {{"MORVALIN_ROLLBACK_TIMEOUT", "5"}},
         [](const Config& c) { EXPECT_FALSE(c.RollbackTimeout); }},
        {"sysfs root", {{"MORVALIN_SYSFS_ROOT", "/tmp/sys"}}, [](const Config& c) { EXPECT_EQ(c.SysfsRoot, "/tmp/sys"); }},
        {"unified reserve", {{"MORVALIN_UNIFIED_VRAM_RESERVE_PCT", "0"}},
         [](const Config& c) { EXPECT_EQ(c.UnifiedVRAMReservePct, 0); }},
        {"unified reserve above 90", {{"MORVALIN_UNIFIED_VRAM_RESERVE_PCT", "95"}},
         [](const Config& c) { EXPECT_EQ(c.UnifiedVRAMReservePct, 50); }},
        {"unified reserve with a percent sign", {{"MORVALIN_UNIFIED_VRAM_RESERVE_PCT", "25%"}},
         [](const Config& c) { EXPECT_EQ(c.UnifiedVRAMReservePct, 50); }},
        {"baseline poll", {{"MORVALIN_BASELINE_POLL", "20ms"}},
         [](const Config& c) { EXPECT_EQ(c.BaselinePoll, std::optional<std::chrono::nanoseconds>(20ms)); }},
        {"baseline poll not a positive duration", {{"MORVALIN_BASELINE_POLL", "0s"}},
         [](const Config& c) { EXPECT_FALSE(c.BaselinePoll); }},
        {"baseline poll bare number", {{"MORVALIN_BASELINE_POLL", "20"}},
         [](const Config& c) { EXPECT_FALSE(c.BaselinePoll); }},
    };
    const auto base = env;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        env = base;
        // Assigning by key lets a case override a fixture variable as well as add new ones.
        for (const auto& [k, v] : tc.env) env[k] = v;
        tc.check(load());
    }
}

TEST_F(ConfigTest, MalformedCommandLinesExitWithStatus2AndTheOptionList) {
    // Messages name an option with one dash even when two were typed. The exception is
    // "---model=x", which is no valid option and is quoted as it stands.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--no-such-option"}, "flag provided but not defined: -no-such-option"},
        {{"--gpu-contention-threshold", "high"}, "invalid value \"high\" for flag -gpu-contention-threshold"},
        {{"--insecure=yes"}, "invalid boolean value \"yes\" for -insecure"},
        {{"--model"}, "flag needs an argument: -model"},
        {{"---model=x"}, "bad flag syntax: ---model=x"},
    };
    for (const auto& [args, msg] : cases) {
        SCOPED_TRACE(args[0]);
        ParseResult r = run(args);
        // get_if gives null for a Config or an error, so the assertion below has to come before x
        // is used.
        auto* x = std::get_if<Exit>(&r);
        ASSERT_TRUE(x);
        EXPECT_EQ(x->status, 2);
        // The complaint comes first in the text, ahead of the option list, so that the reader
        // meets the cause at the top.
        EXPECT_EQ(x->text.rfind(msg, 0), 0u) << x->text;
        // One entry is enough to show that the option list was printed; the help test checks the
        // order of the entries.
        EXPECT_NE(x->text.find("-gpu-resume-delay string"), std::string::npos);
    }
}

TEST_F(ConfigTest, HelpPrintsOptionsInRegistrationOrderAndExits0) {
    // Help shows the default in force, so a model set in the environment should appear there in
    // place of the built-in name.
    env["WORKER_MODEL"] = "m1";
    for (const char* h : {"-h", "--help"}) {
        ParseResult r = run({h});
        auto* x = std::get_if<Exit>(&r);
        ASSERT_TRUE(x);
        EXPECT_EQ(x->status, 0);
        const std::string& t = x->text;
        // Starting at 0 with a strict comparison means the first option can't sit at the very
        // start of the text: something has to come before it.
        size_t last = 0;
        // The entry "-model " keeps its trailing space so that it can't match -model-dir or
        // -model-file, which come later and would upset the order.
        for (const char* name : {"-manager-url", "-llm-url", "-model ", "-quantisation", "-role", "-model-dir",
                                 "-model-file", "-data-dir", "-dashboard-addr", "-nickname", "-auto-approve",
                                 "-any-role", "-insecure", "-tls-ca-cert", "-dev-hash-cache", "-nightly-restart",
                                 "-gpu-monitor-interval", "-gpu-contention-threshold", "-gpu-resume-delay"}) {
            // The two leading spaces tie the match to an option's own entry, not to a mention of
            // its name inside another description.
            size_t at = t.find(std::string("  ") + name);
            ASSERT_NE(at, std::string::npos) << name << "\n" << t;
            EXPECT_GT(at, last) << name;
            last = at;
        }
        EXPECT_NE(t.find("Model name to report (default \"m1\")"), std::string::npos) << t;
        EXPECT_NE(t.find("Off by default — the daily log rotation"), std::string::npos);
    }
}

TEST_F(ConfigTest, InvalidDurationsAreConfigurationErrors) {
    // A bare 5 has no unit, so it is refused instead of being taken as seconds. This is stricter
    // than the test knobs, where a bad duration just leaves the default.
    ParseResult r = run({"--gpu-monitor-interval", "5"});
    ASSERT_TRUE(std::holds_alternative<base::Error>(r));
    // Only the beginning is compared; the reason after the colon is left open here.
    EXPECT_EQ(std::get<base::Error>(r).message.rfind("invalid --gpu-monitor-interval \"5\": ", 0), 0u)
        << std::get<base::Error>(r).message;
    // A bad value from the environment is reported under the option's name as well, since both
    // feed the same setting.
    env["GPU_RESUME_DELAY"] = "soon";
    r = run({});
    ASSERT_TRUE(std::holds_alternative<base::Error>(r));
    EXPECT_EQ(std::get<base::Error>(r).message.rfind("invalid --gpu-resume-delay \"soon\": ", 0), 0u);
}

// Every value is checked before anything starts: the error names the
// option, the value and what is allowed, and the variable when it came from
// the environment.
TEST_F(ConfigTest, ValuesOutOfTheirRangeAreConfigurationErrors) {
    // A case fills either env or args but not both. The loop relies on this when it labels a case
    // and when it works out where the value came from.
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string message;
    };
    // Ports run from 1 to 65535, and the cases test just outside both ends, 0 and 65536. Host
    // names other than localhost are refused, as is an empty host. "::1:9876" is refused because
    // without brackets it is unclear where the address ends and the port begins. The metrics
    // address goes through the same checks, and the percentage is tested on both sides of 0 to
    // 100.
    const std::vector<Case> cases = {
        {{}, {"--dashboard-addr=999.1.1.1:80"},
         R"(invalid --dashboard-addr "999.1.1.1:80": host "999.1.1.1" is not an IP address or localhost)"},
        {{}, {"--dashboard-addr=example.org:80"},
         R"(invalid --dashboard-addr "example.org:80": host "example.org" is not an IP address or localhost)"},
        {{}, {"--dashboard-addr=127.0.0.1:0"},
         R"(invalid --dashboard-addr "127.0.0.1:0": port "0" is not a number from 1 to 65535)"},
        {{}, {"--dashboard-addr=127.0.0.1:65536"},
         R"(invalid --dashboard-addr "127.0.0.1:65536": port "65536" is not a number from 1 to 65535)"},
        {{}, {"--dashboard-addr=localhost:http"}, R"(port "http" is not a number from 1 to 65535)"},
        {{}, {"--dashboard-addr=127.0.0.1"},
         R"(invalid --dashboard-addr "127.0.0.1": expected host:port, such as 127.0.0.1:9876)"},
        {{}, {"--dashboard-addr=:9876"}, R"(host "" is not an IP address or localhost)"},
        {{}, {"--dashboard-addr=::1:9876"}, "an IPv6 address needs brackets"},
        {{}, {"--dashboard-addr=[fe80::zz]:9876"}, "is not an IPv6 address"},
        {{}, {"--metrics-addr=scraper.lan:9100"},
         R"(invalid --metrics-addr "scraper.lan:9100": host "scraper.lan" is not an IP address or localhost)"},
        {{}, {"--metrics-addr=0.0.0.0:0"},
         R"(invalid --metrics-addr "0.0.0.0:0": port "0" is not a number from 1 to 65535)"},
        {{{"CLUSTER_DASHBOARD_ADDR", "localhost:99999"}}, {},
         R"(invalid --dashboard-addr "localhost:99999": port "99999" is not a number from 1 to 65535 )"
         "(from the environment variable CLUSTER_DASHBOARD_ADDR)"},
        {{}, {"--gpu-contention-threshold", "250"},
         "invalid --gpu-contention-threshold 250: must be a percentage from 0 to 100"},
        {{}, {"--gpu-contention-threshold=-1"}, "invalid --gpu-contention-threshold -1: must be a percentage"},
        {{{"GPU_CONTENTION_THRESHOLD", "101"}}, {},
         "invalid --gpu-contention-threshold 101: must be a percentage from 0 to 100 (from the environment "
         "variable GPU_CONTENTION_THRESHOLD)"},
        {{}, {"--gpu-monitor-interval=0"},
         R"(invalid --gpu-monitor-interval "0": must be a positive duration, such as "5s" or "1m30s")"},
        {{}, {"--gpu-resume-delay=-5s"}, R"(invalid --gpu-resume-delay "-5s": must be a positive duration)"},
        {{{"GPU_MONITOR_INTERVAL", "0s"}}, {},
         R"(invalid --gpu-monitor-interval "0s": must be a positive duration, such as "5s" or "1m30s" )"
         "(from the environment variable GPU_MONITOR_INTERVAL)"},
        {{{"GPU_RESUME_DELAY", "soon"}}, {},
         R"(invalid --gpu-resume-delay "soon": )"},
    };
    const auto base = env;
    for (const auto& tc : cases) {
        // begin() is valid here because a case without arguments has at least one variable.
        SCOPED_TRACE(tc.args.empty() ? tc.env.begin()->first : tc.args[0]);
        env = base;
        for (const auto& [k, v] : tc.env) env[k] = v;
        ParseResult r = run(tc.args);
        ASSERT_TRUE(std::holds_alternative<base::Error>(r));
        const std::string& msg = std::get<base::Error>(r).message;
        // A substring is searched because some cases give only part of the message, such as the
        // reason or its opening words.
        EXPECT_NE(msg.find(tc.message), std::string::npos) << msg;
        const bool fromEnv = msg.find("from the environment variable") != std::string::npos;
        // An error has to name a variable exactly when the value came from one. This also covers
        // the last case, whose expected text stops at the colon and would not notice a missing
        // variable.
        EXPECT_EQ(fromEnv, !tc.env.empty()) << msg;
    }
    // The command line wins over a bad variable, and then names no variable.
    env = base;
    // On its own 300 would be an error, so a clean load shows that the overridden value isn't
    // checked.
    env["GPU_CONTENTION_THRESHOLD"] = "300";
    EXPECT_EQ(load({"--gpu-contention-threshold=20"}).GPUContentionThresh, 20);
    env = base;
    env["CLUSTER_DASHBOARD_ADDR"] = "nowhere";
    // Both the variable and the option are bad here. The option is the one in force, so the
    // message must not send the user to the environment.
    ParseResult r = run({"--dashboard-addr=nowhere:1"});
    ASSERT_TRUE(std::holds_alternative<base::Error>(r));
    EXPECT_EQ(std::get<base::Error>(r).message.find("environment"), std::string::npos);
}

TEST_F(ConfigTest, ManagerURLSlotIsUsedWithoutReadingFileOrState) {
    urlSlot = slot("wss://gw.example/ws/worker", kManagerURLSlotSize);
    // The file names a different address, so the result shows which source was used.
    ASSERT_TRUE(base::WriteFile(dir + "/manager-url", "ws://file/ws/worker", 0600));
    Config c = load();
    EXPECT_EQ(c.ManagerURL, "wss://gw.example/ws/worker");
    EXPECT_FALSE(c.Unconfigured);
    // Together with the next check this fixes the order: option first, then environment, then
    // slot.
    env["CLUSTER_MANAGER_URL"] = "ws://env/ws/worker";
    EXPECT_EQ(load().ManagerURL, "ws://env/ws/worker");
    EXPECT_EQ(load({"--manager-url=ws://opt/ws/worker"}).ManagerURL, "ws://opt/ws/worker");
}

TEST_F(ConfigTest, ExplicitEmptyManagerURLFallsBackToFileThenStateThenSetupMode) {
    // The slot is filled on purpose: an option given as empty has to hide it, otherwise the
    // stamped address would win and the file would never be reached.
    urlSlot = slot("wss://gw.example/ws/worker", kManagerURLSlotSize);
    // The blanks and the line break around the address have to be trimmed away.
    ASSERT_TRUE(base::WriteFile(dir + "/manager-url", "  ws://file/ws/worker\n", 0600));
    {
        // The store lives in its own block, so it is closed before the parser looks at the stored
        // state.
        auto store = workerstate::Store::Load(dir, std::nullopt);
        ASSERT_TRUE(store);
        (*store)->SetManagerURL("ws://state/ws/worker");
    }
    env["CLUSTER_WORKER_KEY"] = "k1";
    Config c = load({"--manager-url="});
    EXPECT_EQ(c.ManagerURL, "ws://file/ws/worker");
    EXPECT_EQ(c.WorkerKey, "k1");

    // A file with nothing but white space counts as no address, so the search moves on to the
    // stored state.
    ASSERT_TRUE(base::WriteFile(dir + "/manager-url", " \n", 0600));
    EXPECT_EQ(load({"--manager-url", ""}).ManagerURL, "ws://state/ws/worker");

    // With the state file gone as well, no source is left, which is what puts the worker in setup
    // mode.
    fs::remove(dir + "/" + workerstate::kStateFile);
    c = load({"--manager-url="});
    EXPECT_TRUE(c.Unconfigured);
    EXPECT_EQ(c.ManagerURL, "");
    // The environment still holds k1, so the empty key comes from setup mode and not from a
    // missing variable.
    EXPECT_EQ(c.WorkerKey, "") << "no key is resolved in setup mode";
}

TEST_F(ConfigTest, SlotReadingRules) {
    EXPECT_EQ(ReadManagerURLSlot(slot(urlMarker(), 256)), "");
    // The limit is the length of the URL marker itself, 24 bytes: a text of 24 bytes reads as
    // empty and one of 25 is taken.
    EXPECT_EQ(ReadManagerURLSlot(slot("ws://exactly-24-bytes.io", 256)), "");
    EXPECT_EQ(ReadManagerURLSlot(slot("ws://exactly-25-bytes.io/", 256)), "ws://exactly-25-bytes.io/");
    EXPECT_EQ(ReadManagerURLSlot(std::string(256, '\0')), "");

    EXPECT_EQ(ReadWorkerKeySlot(slot(keyMarker(), 96)), "");
    // A key is stored as Base64 and decoded on reading. Text that isn't Base64 gives an empty key,
    // not the raw text.
    EXPECT_EQ(ReadWorkerKeySlot(slot(base::Base64Encode("secret-key"), 96)), "secret-key");
    EXPECT_EQ(ReadWorkerKeySlot(slot("not base64!", 96)), "");
    EXPECT_EQ(ReadWorkerKeySlot(std::string(96, '\0')), "");
}

TEST_F(ConfigTest, WorkerKeyFromEnvironmentIsUnchangedAndSlotIsDecoded) {
    // Without a manager address the worker is in setup mode, which leaves the key empty, so both
    // checks below would fail.
    env["CLUSTER_MANAGER_URL"] = "ws://m/ws/worker";
    keySlot = slot(base::Base64Encode("wk_slot"), kWorkerKeySlotSize);
    EXPECT_EQ(load().WorkerKey, "wk_slot");
    // The value is valid Base64 on purpose: the variable is taken literally, and decoding it as
    // the slot is decoded would give wk_env.
    env["CLUSTER_WORKER_KEY"] = base::Base64Encode("wk_env");
    EXPECT_EQ(load().WorkerKey, base::Base64Encode("wk_env"));
}

TEST(ConfigSlots, UnstampedBuildHoldsDefaultsInFixedSizeSlots) {
    ASSERT_EQ(ManagerURLSlotBytes().size(), 256u);
    ASSERT_EQ(WorkerKeySlotBytes().size(), 96u);
    EXPECT_EQ(WorkerKeySlotBytes(), slot(keyMarker(), 96));
    EXPECT_EQ(ReadWorkerKeySlot(WorkerKeySlotBytes()), "");
    // A build can be given a default manager address, which then fills the slot in place of the
    // marker. The last check holds only if that default is empty or longer than 24 bytes, since
    // shorter texts read as empty.
    const std::string def = MORVALIN_DEFAULT_MANAGER_URL;
    EXPECT_EQ(ManagerURLSlotBytes(), slot(def.empty() ? urlMarker() : def, 256));
    EXPECT_EQ(ReadManagerURLSlot(ManagerURLSlotBytes()), def);
}

TEST(ConfigStamp, RefusesValuesThatDoNotFitAndImagesWithoutExactlyOneSlot) {
    // A miniature executable: 4 bytes, the URL slot, 3 bytes, the key slot and a tail. The URL
    // slot thus starts at 4 and the key slot at 4 + 256 + 3 = 263.
    const std::string image = "head" + slot(urlMarker(), 256) + "mid" + slot(keyMarker(), 96) + "tail";
    struct Case {
        std::string name;
        std::string image;
        StampValues values;
        std::string error;
    };
    // One byte of each slot stays free for a closing NUL, hence 255 and 95. The key limit applies
    // to the encoded text: 70 bytes need 24 groups of 4 characters, which is 96 and one too many.
    // A 24-byte address is refused here because the reader would treat it as empty.
    const std::vector<Case> cases = {
        {"url too long", image, {std::string(256, 'u'), std::nullopt}, "at most 255"},
        {"url of 24 bytes", image, {std::string(24, 'u'), std::nullopt}, "24 bytes"},
        {"key too long", image, {std::nullopt, std::string(70, 'k')}, "at most 95"},
        {"no url slot", "x" + slot(keyMarker(), 96), {"ws://m/ws/worker", std::nullopt}, "not found"},
        {"two key slots", image + slot(keyMarker(), 96), {std::nullopt, "k"}, "more than once"},
        {"nothing", image, {}, "nothing to stamp"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // StampImage changes the image it is given, so each case works on a copy.
        std::string img = tc.image;
        auto s = StampImage(img, tc.values);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().message.find(tc.error), std::string::npos) << s.error().message;
        // A refused stamp has to leave the image as it was, with no half-written slot.
        EXPECT_EQ(img, tc.image);
    }
    std::string img = image;
    // The longest values that fit: 255 bytes of address, and a 69-byte key that encodes to 23
    // groups of 4, or 92 characters.
    const std::string url(255, 'u'), key(69, 'k');
    ASSERT_TRUE(StampImage(img, {url, key}));
    // Slots are overwritten in place. A changed size would shift everything behind them, and in a
    // real executable that would break it.
    EXPECT_EQ(img.size(), image.size());
    EXPECT_EQ(ReadManagerURLSlot(img.substr(4, 256)), url);
    EXPECT_EQ(ReadWorkerKeySlot(img.substr(4 + 256 + 3, 96)), key);
}

// Run only inside a stamped copy of this binary, told what to expect.
TEST(ConfigStampReadback, StampedSlotsReadBack) {
    const char* url = std::getenv("MORVALIN_TEST_EXPECT_MANAGER_URL");
    const char* key = std::getenv("MORVALIN_TEST_EXPECT_WORKER_KEY");
    // An ordinary run of all tests sets neither variable, and skipping there keeps it from
    // failing.
    if (!url || !key) GTEST_SKIP() << "only meaningful in a stamped copy";
    EXPECT_EQ(ReadManagerURLSlot(ManagerURLSlotBytes()), url);
    EXPECT_EQ(ReadWorkerKeySlot(WorkerKeySlotBytes()), key);
    // An argument count of 0 with a null list has to be accepted; what matters here is that the
    // key slot is handed on from the binary to the parser.
    Sources s = ProcessSources(0, nullptr);
    EXPECT_EQ(s.workerKeySlot, WorkerKeySlotBytes());
}

// End-to-end check: stamps a copy of the running test binary, starts it with just the read-back
// test and looks at what it reports.
TEST(ConfigStamp, StampedCopyOfThisExecutableReadsBothSlots) {
    char tmpl[] = "/tmp/cfgstamp-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string copy = dir + "/stamped";
    const std::string url = "wss://stamped.example/ws/worker", key = "wk_live_0123456789";
    // /proc/self/exe is the running binary. It serves as the source only, and the stamped result
    // goes to a new path.
    auto st = StampFile("/proc/self/exe", copy, {url, key});
    ASSERT_TRUE(st) << st.error().message;
    struct stat sb {};
    ASSERT_EQ(::stat(copy.c_str(), &sb), 0);
    // The copy has to be executable by its owner, or it could not be started below.
    EXPECT_TRUE(sb.st_mode & S_IXUSR);

    base::SystemToolRunner runner;
    base::ToolOptions opts;
    opts.timeout = std::chrono::minutes(2);
    // The child learns the expected values through its environment, so they stay independent of
    // what it reads from its slots.
    opts.extraEnv = {{"MORVALIN_TEST_EXPECT_MANAGER_URL", url}, {"MORVALIN_TEST_EXPECT_WORKER_KEY", key}};
    // Limits the child to the read-back test. Without the filter it would run this test too and
    // start further copies of itself.
    const std::vector<std::string> args = {"--gtest_filter=ConfigStampReadback.*"};
    auto out = runner.Run(copy, args, opts);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exitStatus, 0) << out->out << out->err;
    // The exit status alone is not enough, because a filter that matches no test also ends with 0.
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
    // A skipped test ends with 0 as well, so this rules out a child that never saw the expected
    // values.
    EXPECT_EQ(out->out.find("SKIPPED"), std::string::npos) << out->out;

    // The unstamped original fails the same check, so the check can fail.
    auto orig = runner.Run("/proc/self/exe", args, opts);
    // This only asks that the program could be started; its failing status is the subject of the
    // next check.
    ASSERT_TRUE(orig);
    EXPECT_NE(orig->exitStatus, 0) << orig->out;

    // A stamped file has no unstamped slots left.
    EXPECT_FALSE(StampFile(copy, dir + "/again", {url, std::nullopt}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace morvalin::config
