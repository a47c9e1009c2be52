/*
 * Checks how start on login is installed, refreshed and removed as a systemd user unit, and how a
 * URL is handed to a browser. The autostart tests write real files under a temporary home while a
 * fake runner answers for systemctl, so a test can compare both the files and the exact command
 * lines. Replies may change after a manager is made, since the manager runs its commands through
 * the fixture's own runner. The browser tests first use a launcher made of lambdas, then real
 * scripts found through PATH; the latter change the process environment and put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "autostart/autostart.h"
#include "base/files.h"
#include "browser/browser.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;

namespace {

using morvalin::testing::TempDir;

// FakeSystemctl answers by the arguments after "--user"; calls are recorded.
class FakeSystemctl : public base::ToolRunner {
public:
    struct Reply {
        int status = 0;
        std::string out, err;
    };
    // Keyed by the word after --user, so "enable" sets the answer to systemctl --user enable
    // whatever unit follows. A verb without an entry succeeds with empty output.
    std::map<std::string, Reply> replies;
    bool missing = false;
    std::vector<std::string> calls;

    base::Result<base::ToolOutput> Run(const std::string& name, const std::vector<std::string>& args,
                                       const base::ToolOptions&) override {
        std::string line = name;
        for (auto& a : args) line += " " + a;
        // Recorded before the check for a missing program, so a test also sees an attempt that
        // could not start.
        calls.push_back(line);
        if (missing) return base::Fail("exec: \"systemctl\": executable file not found in $PATH");
        base::ToolOutput o;
        o.exitStatus = 0;
        // args[0] is --user and args[1] the verb; a shorter list has no verb to look up and keeps
        // status 0.
        if (args.size() >= 2) {
            if (auto it = replies.find(args[1]); it != replies.end()) {
                o.exitStatus = it->second.status;
                o.out = it->second.out;
                o.err = it->second.err;
            }
        }
        return o;
    }
};

struct Fixture {
    TempDir home;
    FakeSystemctl tools;
    std::string unitPath = home / ".config/systemd/user/morvalin-client.service";
    // The returned manager calls back into this fixture through the captured this pointer and the
    // shared runner, so the fixture has to outlive it and stay at its address. The lookup finds
    // systemctl and nothing else.
    autostart::Manager Make(std::vector<std::string> args, std::string exe = "/opt/morvalin/morvalin-client") {
        return autostart::Manager(
            exe, std::move(args), tools, [this]() -> base::Result<std::string> { return home.path(); },
            [](const std::string& n) { return n == "systemctl" ? "/usr/bin/systemctl" : ""; });
    }
};

TEST(AutostartTest, EnableWritesUnitAndEnables) {
    Fixture f;
    auto m = f.Make({"--manager-url", "wss://m.example/ws"});
    ASSERT_TRUE(m.Enable());
    EXPECT_EQ(*base::ReadFile(f.unitPath),
              "[Unit]\n"
              "Description=Morvalin Cluster Client\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=/opt/morvalin/morvalin-client --manager-url wss://m.example/ws\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.unitPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The first call asks whether a user service manager answers at all. The reload comes before
    // enable so that systemd knows the new unit file when it is told to enable it.
    EXPECT_EQ(f.tools.calls, (std::vector<std::string>{"systemctl --user show-environment",
                                                       "systemctl --user daemon-reload",
                                                       "systemctl --user enable morvalin-client.service"}));
}

TEST(AutostartTest, TheUnitCarriesTheRunsEnvironmentInAPrivateFile) {
    Fixture f;
    auto m = f.Make({});
    const std::string envFile = f.home / "data/autostart.env";
    fs::create_directories(f.home / "data");
    std::map<std::string, const char*> env = {{"CLUSTER_WORKER_KEY", "wk-\"secret\" $1"},
                                              {"CLUSTER_MANAGER_URL", "wss://m.example/ws"},
                                              {"HOME", "/home/x"}};
    // The getter follows getenv's contract, null for an unset variable, so the test supplies an
    // environment without touching that of the process.
    auto vars = autostart::ConfiguringEnvironment([&](const char* n) {
        auto it = env.find(n);
        return it == env.end() ? nullptr : it->second;
    });
    EXPECT_EQ(vars.size(), 2u) << "only the worker's own variables";
    m.SetEnvironment(envFile, vars);
    EXPECT_TRUE(m.RefreshEnvironment());
    EXPECT_FALSE(base::Exists(envFile)) << "nothing written while start on login is off";

    ASSERT_TRUE(m.Enable());
    EXPECT_NE(base::ReadFile(f.unitPath)->find("\nEnvironmentFile=" + envFile + "\nExecStart="), std::string::npos);
    // Double quotes and dollar signs get a backslash inside the quoted value, so wk-"secret" $1 is
    // written as "wk-\"secret\" \$1". The names come out in alphabetical order.
    const std::string text = "# The variables this worker was started with; written by morvalin-client.\n"
                             "CLUSTER_MANAGER_URL=\"wss://m.example/ws\"\n"
                             "CLUSTER_WORKER_KEY=\"wk-\\\"secret\\\" \\$1\"\n";
    EXPECT_EQ(*base::ReadFile(envFile), text);
    struct stat st {};
    ASSERT_EQ(::stat(envFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A later run with another key rewrites it; one without the URL keeps it.
    m.SetEnvironment(envFile, {{"CLUSTER_WORKER_KEY", "wk-new"}});
    // The refresh merges: names in the new set win, and names found only in the file are carried
    // over.
    ASSERT_TRUE(m.RefreshEnvironment());
    EXPECT_EQ(*base::ReadFile(envFile), "# The variables this worker was started with; written by morvalin-client.\n"
                                        "CLUSTER_MANAGER_URL=\"wss://m.example/ws\"\n"
                                        "CLUSTER_WORKER_KEY=\"wk-new\"\n");
    // What was read back is what was written, quotes and dollars included.
    m.SetEnvironment(envFile, {});
    ASSERT_TRUE(m.RefreshEnvironment());
    EXPECT_NE(base::ReadFile(envFile)->find("CLUSTER_WORKER_KEY=\"wk-new\"\n"), std::string::npos);
    // Both names are in this set, so no value is taken from the file and the text equals the first
    // one exactly.
    m.SetEnvironment(envFile, vars);
    ASSERT_TRUE(m.RefreshEnvironment());
    EXPECT_EQ(*base::ReadFile(envFile), text);
    ASSERT_TRUE(m.Disable());
    EXPECT_FALSE(base::Exists(envFile));
}

// A plain word is written bare; one with a blank, quote, percent, dollar or line break goes in
// double quotes. Percent and dollar are doubled because systemd expands both, so 100% becomes
// "100%%" and $HOME becomes "$$HOME". A line break turns into a backslash and an n, so it cannot
// end the line early.
TEST(AutostartTest, ExecStartLine) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"/opt/m/morvalin-client", {}, "ExecStart=/opt/m/morvalin-client\n"},
        {"/opt/m/morvalin-client", {"-nickname=box-1"}, "ExecStart=/opt/m/morvalin-client -nickname=box-1\n"},
        // Words the service manager would split or expand are quoted.
        {"/home/a b/morvalin-client",
         {"--nickname", "My \"Box\"", "100%", "$HOME", "a\nb"},
         "ExecStart=\"/home/a b/morvalin-client\" --nickname \"My \\\"Box\\\"\" \"100%%\" \"$$HOME\" \"a\\nb\"\n"},
    };
    for (auto& c : cases) {
        Fixture f;
        std::string unit = f.Make(c.args, c.exe).GenerateServiceUnit();
        EXPECT_NE(unit.find("\n" + c.want), std::string::npos) << unit;
    }
}

TEST(AutostartTest, EnableErrors) {
    {
        Fixture f;
        // Both outputs are filled to show their order in the message: standard output, then
        // standard error, each with its own newline, then the exit status.
        f.tools.replies["enable"] = {1, "Failed to enable unit: Unit file \"morvalin-client.service\" is masked.\n",
                                     "Hint: \"unmask\" it\n"};
        EXPECT_EQ(f.Make({}).Enable().error().message,
                  "enable failed: Failed to enable unit: Unit file \"morvalin-client.service\" is masked.\n"
                  "Hint: \"unmask\" it\n: exit status 1");
    }
    {
        Fixture f;
        f.tools.replies["daemon-reload"] = {4, "", "Failed to reload\n"};
        EXPECT_EQ(f.Make({}).Enable().error().message, "daemon-reload failed: Failed to reload\n: exit status 4");
        EXPECT_EQ(f.tools.calls.size(), 2u);
        EXPECT_FALSE(base::Exists(f.unitPath)) << "a failed enable takes its unit back";
    }
    // Without a user service manager (no bus, or no systemctl): one plain
    // sentence, nothing written.
    for (bool missing : {false, true}) {
        // With missing set, Run fails before it looks up the reply; otherwise the probe runs and
        // exits with 1. Both ways have to end in the same sentence.
        Fixture f;
        f.tools.missing = missing;
        f.tools.replies["show-environment"] = {1, "", "Failed to connect to bus: No medium found\n"};
        auto m = f.Make({});
        m.SetEnvironment(f.home / "autostart.env", {{"CLUSTER_WORKER_KEY", "k"}});
        EXPECT_EQ(m.Enable().error().message,
                  "Start on login needs the systemd user service manager, and none is running for this login.");
        EXPECT_FALSE(base::Exists(f.unitPath));
        EXPECT_FALSE(base::Exists(f.home / "autostart.env"));
        EXPECT_EQ(f.tools.calls, (std::vector<std::string>{"systemctl --user show-environment"}));
    }
    {
        Fixture f;
        ASSERT_TRUE(base::WriteFile(f.home / ".config", "not a folder", 0644));
        auto err = f.Make({}).Enable().error().message;
        EXPECT_TRUE(err.starts_with("failed to create systemd user directory: ")) << err;
        // The probe comes before the directories are made, which is why it is recorded even for
        // this failure.
        EXPECT_EQ(f.tools.calls, (std::vector<std::string>{"systemctl --user show-environment"}));
    }
    {
        FakeSystemctl tools;
        // Built by hand because the fixture's home lookup does not fail. Enable and Disable both
        // put their own words in front of the lookup's error text.
        autostart::Manager m("/x", {}, tools, []() -> base::Result<std::string> { return base::Fail("$HOME is not defined"); });
        EXPECT_EQ(m.Enable().error().message, "cannot determine home directory: $HOME is not defined");
        EXPECT_EQ(m.Disable().error().message, "cannot determine home directory: $HOME is not defined");
    }
}

TEST(AutostartTest, Disable) {
    Fixture f;
    auto m = f.Make({});
    ASSERT_TRUE(m.Disable());  // nothing installed
    EXPECT_EQ(f.tools.calls, (std::vector<std::string>{"systemctl --user disable morvalin-client.service",
                                                       "systemctl --user daemon-reload"}));
    ASSERT_TRUE(m.Enable());
    // A refusal from systemctl does not stop the removal of the unit file, and Disable still
    // reports success.
    f.tools.replies["disable"] = {1, "boom", ""};
    ASSERT_TRUE(m.Disable());
    EXPECT_FALSE(base::Exists(f.unitPath));

    // Turns the unit path into a non-empty directory, which a plain file removal cannot delete. A
    // missing file would not do, since that counts as success above.
    fs::create_directories(f.unitPath + "/blocker");
    auto err = m.Disable().error().message;
    EXPECT_TRUE(err.starts_with("failed to remove service file: ")) << err;
}

// Enabled takes both exit status 0 and output that is exactly "enabled" once blanks are trimmed:
// enabled-runtime with status 0 fails on the text, enabled with status 1 fails on the status.
TEST(AutostartTest, SupportAndEnabledState) {
    struct Case {
        FakeSystemctl::Reply reply;
        bool want;
    } cases[] = {
        {{0, "enabled\n", ""}, true},
        {{0, "  enabled  \n", ""}, true},
        {{1, "disabled\n", ""}, false},
        {{0, "static\n", ""}, false},
        {{0, "enabled-runtime\n", ""}, false},
        {{1, "enabled\n", ""}, false},
    };
    for (auto& c : cases) {
        Fixture f;
        f.tools.replies["is-enabled"] = c.reply;
        EXPECT_EQ(f.Make({}).IsEnabled(), c.want) << c.reply.out;
        EXPECT_EQ(f.tools.calls, std::vector<std::string>{"systemctl --user is-enabled morvalin-client.service"});
    }
    // A machine without systemctl.
    FakeSystemctl none;
    none.missing = true;
    autostart::Manager m("/x", {}, none, autostart::Manager::UserHomeDir, [](const std::string&) { return ""; });
    EXPECT_FALSE(m.IsSupported());
    EXPECT_FALSE(m.IsEnabled());
    EXPECT_EQ(m.ExecPath(), "/x");
}

// The first opener that starts ends the search, and one that is installed but fails to start is
// passed over. With kde-open5 and flatpak failing, firefox is the third attempt and the result is
// success.
TEST(BrowserTest, OpenerOrderAndFallback) {
    const std::string url = "http://127.0.0.1:9876/static/index.html";
    struct Case {
        std::set<std::string> installed;
        std::set<std::string> failToStart;
        std::vector<std::string> wantStarted;  // argv joined by blanks, in order tried
        bool ok;
    } cases[] = {
        {{"xdg-open", "kde-open5", "gio", "flatpak", "firefox"}, {}, {"xdg-open " + url}, true},
        {{"gio", "firefox"}, {}, {"gio open " + url}, true},
        {{"kde-open5", "flatpak", "firefox"},
         {"kde-open5", "flatpak"},
         {"kde-open5 " + url, "flatpak run org.mozilla.firefox " + url, "firefox " + url},
         true},
        {{"firefox"}, {}, {"firefox " + url}, true},
        {{"xdg-open"}, {"xdg-open"}, {"xdg-open " + url}, false},
        {{}, {}, {}, false},
    };
    for (auto& c : cases) {
        std::vector<std::string> started;
        browser::Launcher l;
        l.lookPath = [&](const std::string& n) { return c.installed.count(n) ? "/usr/bin/" + n : ""; };
        l.start = [&](const std::string& exe, const std::vector<std::string>& argv) -> base::Status {
            EXPECT_EQ(exe, "/usr/bin/" + argv[0]);
            std::string line;
            for (auto& a : argv) line += (line.empty() ? "" : " ") + a;
            // Noted before a failure is returned, so wantStarted lists failed attempts as well.
            started.push_back(line);
            if (c.failToStart.count(argv[0])) return base::Fail("exec format error");
            return base::Ok();
        };
        auto st = browser::Open(url, l);
        EXPECT_EQ(st.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error().message, "no browser opener found");
        }
        EXPECT_EQ(started, c.wantStarted);
    }
}

TEST(BrowserTest, StartsTheOnlyInstalledOpener) {
    TempDir dir;
    // The script writes its name and arguments, one per line, to rec.tmp and then renames that to
    // rec, so whoever waits for rec finds it complete. /bin/mv is given in full because PATH holds
    // just the temporary directory.
    auto opener = [&](const std::string& name) {
        return "#!/bin/sh\nprintf '%s\\n' " + name + " \"$@\" > '" + (dir / "rec.tmp") + "'\nexec /bin/mv '" +
               (dir / "rec.tmp") + "' '" + (dir / "rec") + "'\n";
    };
    ASSERT_TRUE(base::WriteFile(dir / "firefox", opener("firefox"), 0755));
    // A file that is not executable does not count as installed.
    ASSERT_TRUE(base::WriteFile(dir / "xdg-open", opener("xdg-open"), 0644));

    const char* old = std::getenv("PATH");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    // Without a display nothing is started, though an opener is installed.
    const char* oldDisplay = std::getenv("DISPLAY");
    const std::string savedDisplay = oldDisplay ? oldDisplay : "";
    const char* oldWayland = std::getenv("WAYLAND_DISPLAY");
    const std::string savedWayland = oldWayland ? oldWayland : "";
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", "", 1);
    auto headless = browser::Open("http://127.0.0.1:9876/");
    ASSERT_FALSE(headless);
    EXPECT_EQ(headless.error().message, "no display to show a browser on (DISPLAY and WAYLAND_DISPLAY are unset)");
    EXPECT_FALSE(base::Exists(dir / "rec"));
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    // DISPLAY is still unset here, so a Wayland display alone has to be enough.
    auto st = browser::Open("http://127.0.0.1:9876/");
    if (oldDisplay) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    if (oldWayland) ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1); else ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("PATH", saved.c_str(), 1);
    // Asserted after the environment is restored, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(st) << st.error().message;
    while (!base::Exists(dir / "rec")) std::this_thread::yield();
    // The opener runs as a process of its own, hence the wait for rec. The first line shows that
    // firefox ran although xdg-open, which is preferred when installed, lies in the same
    // directory.
    EXPECT_EQ(*base::ReadFile(dir / "rec"), "firefox\nhttp://127.0.0.1:9876/\n");

    ::setenv("PATH", (dir / "none").c_str(), 1);
    auto none = browser::Open("http://127.0.0.1:9876/", browser::SystemLauncher());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(none);
}

}  // namespace
