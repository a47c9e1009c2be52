// Setup mode's handling of the manager URL the owner enters: what is
// accepted, how it is stored, and when the run ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace morvalin {
namespace {

using testing::TempDir;

class SetupStore : public ::testing::Test {
protected:
    // Installed before the test body builds its store, so no event of that store is missed.
    // TearDown empties the outputs again to keep later tests out of this capture.
    void SetUp() override { log::SetOutputs({logged}); }
    void TearDown() override { log::SetOutputs({}); }

    // The mask drops the file type bits. If stat fails, the expectation is recorded but the test
    // goes on; st is zeroed, so the result is 0 and not a stray value.
    mode_t modeOf(const std::string& path) {
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }

    TempDir tmp;
    std::shared_ptr<testing::CapturedLog> logged = std::make_shared<testing::CapturedLog>();
    std::atomic<int> ended{0};
    base::CancelFunc endRun = [this] { ended++; };
};

TEST(SetupURL, AcceptsOnlyWebSocketURLsWithAHost) {
    // The last entry has a leading space and a trailing newline: whitespace around the URL doesn't
    // make it invalid. A port may be left out, as may the path.
    for (const char* ok : {"ws://localhost:8080/ws/worker", "wss://manager.example/ws/worker", "ws://127.0.0.1",
                           "wss://[::1]:7500/ws/worker", "wss://m.example:443/ws/worker?x=1",
                           " ws://m.example:7500/ws/worker\n"}) {
        EXPECT_TRUE(app::ValidateManagerURL(ok)) << ok;
    }
    struct Bad {
        const char* url;
        const char* error;
    };
    // The messages are compared in full. Whitespace alone counts as empty, the scheme must be
    // lower case, and a path doesn't make up for a missing host. A port that is given must be
    // usable: 0, 70000 and nothing after the colon are all refused.
    for (const Bad& c : std::vector<Bad>{
             {"", "manager URL is empty"},
             {" \n", "manager URL is empty"},
             {"http://manager.example/ws/worker", "manager URL must start with ws:// or wss://"},
             {"https://manager.example", "manager URL must start with ws:// or wss://"},
             {"WSS://manager.example/ws/worker", "manager URL must start with ws:// or wss://"},
             {"manager.example:7500", "manager URL must start with ws:// or wss://"},
             {"ws:/manager.example", "manager URL must start with ws:// or wss://"},
             {"ws://", "manager URL has no host"},
             {"wss:///ws/worker", "manager URL has no host"},
             {"ws://manager.example:0/ws", "manager URL has an invalid port \"0\""},
             {"ws://manager.example:70000/ws", "manager URL has an invalid port \"70000\""},
             {"ws://manager.example:/ws", "manager URL has an invalid port \"\""},
         }) {
        auto st = app::ValidateManagerURL(c.url);
        // Stops here on an accepted URL, because the next line reads the error, which exists only
        // on failure.
        ASSERT_FALSE(st) << c.url;
        EXPECT_EQ(st.error().message, c.error) << c.url;
    }
    // Text that is no URL at all names the parser's complaint.
    for (const char* unparsable : {"ws://manager example/ws", "wss://manager.example/%zz", "ws://host:12ab/"}) {
        auto st = app::ValidateManagerURL(unparsable);
        ASSERT_FALSE(st) << unparsable;
        EXPECT_TRUE(st.error().message.starts_with("manager URL cannot be parsed: ")) << st.error().message;
    }
}

TEST_F(SetupStore, StoresTheURLExactlyAndEndsTheRun) {
    const std::string dataDir = tmp / "home/.morvalin/worker";
    app::ManagerURLStore store(dataDir, endRun);
    const std::string url = "wss://manager.example:7500/ws/worker\n";
    ASSERT_TRUE(store.Set(url));

    EXPECT_EQ(ended, 1);
    EXPECT_EQ(store.Path(), dataDir + "/manager-url");
    EXPECT_EQ(base::ReadFile(store.Path()).value(), url);
    EXPECT_EQ(modeOf(store.Path()), 0600u);
    EXPECT_EQ(modeOf(dataDir), 0700u);
    EXPECT_FALSE(base::Exists(store.Path() + ".tmp"));
    EXPECT_TRUE(logged->LineContains(R"("message":"manager URL configured — restart required")"));
    EXPECT_TRUE(logged->LineContains(R"("url":"wss://manager.example:7500/ws/worker\n")"));
}

TEST_F(SetupStore, RefusedURLLeavesNothingAndTheOwnerCanTryAgain) {
    app::ManagerURLStore store(tmp.path(), endRun);
    auto st = store.Set("https://manager.example/ws/worker");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "manager URL must start with ws:// or wss://");
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(base::Exists(store.Path()));
    EXPECT_TRUE(logged->LineContains(R"("message":"manager URL refused")"));
    EXPECT_FALSE(logged->LineContains("restart required"));

    ASSERT_TRUE(store.Set("ws://127.0.0.1:7500/ws/worker"));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(base::ReadFile(store.Path()).value(), "ws://127.0.0.1:7500/ws/worker");
}

TEST_F(SetupStore, AFailedWriteKeepsSetupModeRunning) {
    // The data directory's place is taken by a file: nothing can be stored.
    const std::string blocked = tmp / "data";
    ASSERT_TRUE(base::WriteFile(blocked, "not a directory", 0600));
    app::ManagerURLStore store(blocked, endRun);
    auto st = store.Set("ws://127.0.0.1:7500/ws/worker");
    ASSERT_FALSE(st);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(base::ReadFile(blocked).value(), "not a directory");
    EXPECT_TRUE(logged->LineContains(R"("message":"failed to store manager URL — setup mode continues")"));
}

TEST_F(SetupStore, SubmissionsAtOnceEachStoreAWholeURL) {
    app::ManagerURLStore store(tmp.path(), endRun);
    std::set<std::string> urls;
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // Different lengths, so that a mix of two writes would show.
        std::string url = "ws://manager-" + std::string(static_cast<size_t>(t + 1) * 40, 'a' + t) + ".example/ws";
        // Letter and length both depend on t: 40 times 'a' for t = 0, up to 160 times 'd' for t =
        // 3.
        urls.insert(url);
        // url is copied because it goes out of scope with this loop pass while the thread still
        // runs. The names captured by reference outlive the threads.
        threads.emplace_back([&, url] {
            for (int i = 0; i < 50; ++i)
                if (!store.Set(url)) failures++;
        });
    }
    // Destroying a jthread joins it, so all writes are finished before the checks below.
    threads.clear();
    EXPECT_EQ(failures, 0);
    // 4 threads times 50 submissions: each successful Set calls endRun, not just the first.
    EXPECT_EQ(ended, 200);
    // Which thread writes last is open; the file only has to hold one of the four URLs in full.
    EXPECT_TRUE(urls.contains(base::ReadFile(store.Path()).value()));
}

}  // namespace
}  // namespace morvalin
