/*
 * Checks how a worker's shared state record becomes what its owner sees: a status code, a label
 * and a reason line. The tests write to a state::State and read it back through a status::Provider
 * that refers to the same record, so a change made after the provider was built still counts. Many
 * start from a healthy record and then break one or more conditions, which shows which condition
 * wins. Notifications need handlers to be registered first; a poll then compares the present
 * status with the last one reported and calls them only on a difference.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "state/state.h"
#include "status/provider.h"

using namespace morvalin;
using namespace std::chrono_literals;

namespace {

// healthy makes every check pass: connected, GPU probed and available, engine up.
void healthy(state::State& st) {
    // All three calls are needed for "ready": a fresh record is disconnected, has no supported GPU
    // and counts the engine as unreachable.
    st.SetConnected(true, 0);
    // The second argument is the load that the reason line prints while the GPU is busy; the fifth
    // is the text shown when no GPU is supported.
    st.SetGPU(gpu::State::Available, 10, {}, true, "", "nvidia", "550");
    st.SetLLM(true, "");
}

TEST(StateTest, FreshRecord) {
    state::State st("fp", "m", "q4");
    // Before the first probe the engine counts as unreachable, with a placeholder as the reason,
    // so work can't start on an assumption.
    EXPECT_EQ(st.LLMReachable(), (std::pair<bool, std::string>{false, "not yet probed"}));
    EXPECT_FALSE(st.GPUSupported().first);
    EXPECT_FALSE(st.Connected());
    EXPECT_EQ(st.Fingerprint(), "fp");
    EXPECT_EQ(st.Quantisation(), "q4");
    EXPECT_GE(st.Uptime(), 0ns);

    status::Provider p(st);
    // Set after the provider was built, yet Compute sees it. The engine is unprobed too, so this
    // also shows that the GPU check comes before the engine check.
    st.SetConnected(true, 0);
    EXPECT_EQ(p.Compute(), "gpu_unsupported");  // before the first GPU probe
}

TEST(StateTest, UnitCountersPerRole) {
    state::State st("fp", "", "");
    // A unit without a role raises the total but adds no entry to the map, so the per-role counts
    // can sum to less than the total.
    st.IncrementUnitsForRole("");
    EXPECT_EQ(st.UnitsProcessed(), 1);
    EXPECT_TRUE(st.UnitsProcessedByRole().empty());

    state::State s2("fp", "", "");
    s2.IncrementUnitsForRole("embedding");
    s2.IncrementUnitsForRole("embedding");
    EXPECT_EQ(s2.UnitsProcessed(), 2);
    EXPECT_EQ(s2.UnitsProcessedByRole(), (std::map<std::string, int64_t>{{"embedding", 2}}));

    // Concurrent first use of a role creates one counter.
    state::State s3("fp", "", "");
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            // Odd k counts for one role and even k for the other, so each of the 8 threads adds
            // 250 to both: 2000 per role and 4000 in all. A lost update or a second counter for
            // the same role would make a number fall short.
            for (int k = 0; k < 500; ++k) s3.IncrementUnitsForRole(k % 2 ? "inference" : "tester");
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(s3.UnitsProcessed(), 4000);
    EXPECT_EQ(s3.UnitsProcessedByRole(), (std::map<std::string, int64_t>{{"inference", 2000}, {"tester", 2000}}));
}

TEST(StatusTest, PrecedenceAndLabel) {
    // Each case sets two conflicting conditions where it tests precedence. Read together they give
    // the order: updating, unsupported GPU, unreachable engine, processing, busy GPU, error,
    // ready. Paused is shown to win over an unreachable engine.
    struct Case {
        const char* name;
        std::function<void(state::State&)> set;
        std::string code, label;
    } cases[] = {
        {"healthy", [](state::State&) {}, "ready", "Connected — Ready"},
        {"paused with engine down",
         [](state::State& s) {
             s.SetPaused(true);
             s.SetLLM(false, "connection refused");
         },
         "paused", "Connected — Paused"},
        {"updating on unsupported GPU",
         [](state::State& s) {
             s.SetUpdating(true);
             // The GPU is unsupported because of the false flag, although its state still says
             // Available; the flag decides.
             s.SetGPU(gpu::State::Available, 0, {}, false, "no tool", "", "");
         },
         "updating", "Connected — Updating"},
        {"unsupported before unreachable",
         [](state::State& s) {
             s.SetGPU(gpu::State::Busy, 0, {}, false, "no tool", "", "");
             s.SetLLM(false, "down");
         },
         "gpu_unsupported", "Connected — GPU Unsupported"},
        {"unreachable before processing",
         [](state::State& s) {
             s.SetLLM(false, "down");
             s.SetProcessing(true);
         },
         "llm_unreachable", "Connected — LLM Unreachable"},
        {"processing while the GPU turned busy",
         [](state::State& s) {
             // A unit already running keeps the status at "processing" when the GPU turns busy,
             // since its own load may be part of that.
             s.SetProcessing(true);
             s.SetGPU(gpu::State::Busy, 90, {}, true, "", "", "");
         },
         "processing", "Connected — Processing"},
        {"busy before errored",
         [](state::State& s) {
             s.SetGPU(gpu::State::Busy, 90, {}, true, "", "", "");
             s.SetErrored("config sync failed: boom");
         },
         "gpu_busy", "Connected — GPU Busy"},
        {"errored", [](state::State& s) { s.SetErrored("consent sync failed: x"); }, "errored", "Connected — Error"},
        {"errored cleared",
         [](state::State& s) {
             s.SetErrored("consent sync failed: x");
             s.ClearErrored();
         },
         "ready", "Connected — Ready"},
    };
    for (auto& c : cases) {
        // A new record for each case, so flags set by one can't reach the next.
        state::State st("fp", "", "");
        healthy(st);
        c.set(st);
        status::Provider p(st);
        // Worker leaves the connection out and Compute includes it. They agree here only because
        // healthy() connects the record.
        EXPECT_EQ(p.Worker(), c.code) << c.name;
        EXPECT_EQ(p.Compute(), c.code) << c.name;
        EXPECT_EQ(p.Label(), c.label) << c.name;
    }
}

TEST(StatusTest, OfflineWorkerStillShowsWhatItWouldDo) {
    state::State st("fp", "", "");
    healthy(st);
    st.SetConnected(false, 0);
    status::Provider p(st);
    EXPECT_EQ(p.Compute(), "disconnected");
    // The label joins two parts, the connection and what the worker would do, so going offline
    // doesn't hide "Ready".
    EXPECT_EQ(p.Label(), "Offline — Ready");
    EXPECT_FALSE(p.IsAvailable());
    // The second argument comes back from GPUSentAvg below.
    st.SetConnected(true, 42);
    EXPECT_TRUE(p.IsAvailable());
    EXPECT_EQ(p.GPUSentAvg(), 42);
    // Pausing through the provider takes effect at once: the worker is still connected but no
    // longer available.
    p.SetPaused(true);
    EXPECT_FALSE(p.IsAvailable());
    // A code without a label of its own is shown as it is, not as an empty text.
    EXPECT_EQ(status::WorkerLabel("something_new"), "something_new");
}

TEST(StatusTest, PollNotifiesChangesInRegistrationOrder) {
    state::State st("fp", "", "");
    healthy(st);
    // With an interval of an hour, no timed poll gets in between; after the first report, changes
    // are seen only through the explicit Poll calls below.
    status::Provider p(st, 1h);
    std::mutex mu;
    std::vector<std::string> calls;
    for (std::string tag : {"a", "b"})
        p.AddHandler([&, tag](const std::string& from, const std::string& to) {
            // Needed because Run calls the handlers on the runner thread while this thread reads
            // calls in the loop below.
            std::lock_guard lk(mu);
            calls.push_back(tag + ":" + from + ">" + to);
        });

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread runner([&, c = ctx] { p.Run(c); });
    // Waits for the first report of Run. The lock is released at the end of each pass, which gives
    // the handlers their turn to append.
    while (true) {
        std::lock_guard lk(mu);
        if (calls.size() == 2) break;
    }
    // Cancel has to come before join, since Run returns once its context is cancelled. After the
    // join only this thread touches calls, so the rest reads it without the lock.
    cancel();
    runner.join();
    // The old status is empty in the first report, as nothing was reported before; hence
    // "a:>ready".
    EXPECT_EQ(calls, (std::vector<std::string>{"a:>ready", "b:>ready"}));

    // A change and back between two polls tells nobody.
    st.SetPaused(true);
    st.SetPaused(false);
    // Poll compares with the last reported code, which is still "ready", so the pause in between
    // leaves no trace.
    p.Poll();
    EXPECT_EQ(calls.size(), 2u);

    st.SetConnected(false, 0);
    p.Poll();
    // The first poll has already reported "disconnected", so this one must add nothing.
    p.Poll();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:>ready", "b:>ready", "a:ready>disconnected",
                                               "b:ready>disconnected"}));
}

// The reason line: the manager link first, then consent, then the status code;
// nothing to say for a worker that is ready or at work.
TEST(StatusTest, ReasonSaysWhyNothingHappensAndWhatToDo) {
    const auto nextTry = std::chrono::system_clock::now() + 8s;
    struct Case {
        const char* name;
        std::function<void(state::State&)> set;
        bool consent;
        std::string code;
        // An empty list means that the reason text has to be empty as well.
        std::vector<std::string> says;  // parts of the text, in order
    } cases[] = {
        {"ready", [](state::State&) {}, true, "", {}},
        {"processing", [](state::State& s) { s.SetProcessing(true); }, true, "", {}},
        {"connecting",
         [](state::State& s) {
             s.SetConnected(false, 0);
             // The empty second field means no attempt has failed yet, which gives "connecting"
             // rather than "manager_unreachable".
             s.SetManagerLink({"ws://10.0.0.9:7500/ws/worker", "", {}});
         },
         true, "connecting", {"Connecting to the manager at ws://10.0.0.9:7500/ws/worker"}},
        {"unreachable wins over consent and pause",
         [&](state::State& s) {
             s.SetConnected(false, 0);
             s.SetPaused(true);
             // With an error in the link, the reason names address, error and next try. Consent is
             // missing and the worker is paused too, but neither matters while the manager can't
             // be reached.
             s.SetManagerLink({"ws://10.0.0.9:7500/ws/worker", "dial tcp: Connection refused", nextTry});
         },
         false, "manager_unreachable",
         {"ws://10.0.0.9:7500/ws/worker", "dial tcp: Connection refused", "next try at ",
          "Check the address and that the manager is running."}},
        {"consent before pause",
         [](state::State& s) { s.SetPaused(true); }, false, "consent_needed", {"Waiting for your consent", "accept"}},
        {"paused", [](state::State& s) { s.SetPaused(true); }, true, "paused", {"Paused by you", "resume"}},
        {"updating", [](state::State& s) { s.SetUpdating(true); }, true, "updating", {"Installing an update"}},
        {"model on its way",
         [](state::State& s) {
             s.SetLLM(false, "connection refused");
             // 5 * 1048576 + 524288 bytes are 5.5 times 1048576, shown as "5.5 MB". The transfer
             // also hides the unreachable engine, which is to be expected until the model is
             // there.
             s.SetTransfer("the model m.gguf", 5 * 1048576 + 524288, false);
         },
         true, "downloading", {"Downloading the model m.gguf — 5.5 MB so far"}},
        {"engine build being installed",
         [](state::State& s) {
             s.SetUpdating(true);
             // The true flag selects "installing" over "downloading", and the transfer replaces
             // the general updating text because it says more.
             s.SetTransfer("the engine build", 0, true);
         },
         true, "installing", {"Installing the engine build"}},
        {"a unit at work says nothing of a download",
         [](state::State& s) {
             s.SetProcessing(true);
             s.SetTransfer("the model m.gguf", 1, false);
         },
         true, "", {}},
        {"no GPU tool",
         [](state::State& s) {
             // The stored message starts in lower case, while the reason is expected to start with
             // a capital and to end with what to do next.
             s.SetGPU(gpu::State::Available, 0, {}, false, "no GPU monitoring tool found — install nvidia-smi (NVIDIA)",
                      "", "");
         },
         true, "gpu_unsupported",
         {"No GPU monitoring tool found — install nvidia-smi (NVIDIA)", "then restart the worker."}},
        {"GPU not probed yet",
         [](state::State& s) { s.SetGPU(gpu::State::Available, 0, {}, false, "", "", ""); }, true,
         "gpu_unsupported", {"Looking for a GPU monitoring tool"}},
        {"engine down",
         [](state::State& s) { s.SetLLM(false, "connection refused"); }, true, "llm_unreachable",
         {"engine does not answer (connection refused)", "the manager has sent the engine"}},
        {"contention gate",
         [](state::State& s) { s.SetGPU(gpu::State::Busy, 87, {}, true, "", "", ""); }, true, "gpu_busy",
         {"your own programs use the GPU (87 % load)", "resumes"}},
        {"errored",
         [](state::State& s) { s.SetErrored("config sync failed: HTTP 500"); }, true, "errored",
         {"config sync failed: HTTP 500"}},
    };
    for (auto& c : cases) {
        // Adds the case name to each failure below, as the checks themselves don't print it.
        SCOPED_TRACE(c.name);
        state::State st("fp", "", "");
        healthy(st);
        c.set(st);
        status::Provider p(st);
        const bool consent = c.consent;
        p.SetConsentCheck([consent] { return consent; });
        const auto r = p.Reason();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.text.empty(), c.says.empty()) << r.text;
        size_t at = 0;
        for (const auto& part : c.says) {
            // Each search starts behind the part found before, so the parts must appear in the
            // listed order and can't overlap.
            auto found = r.text.find(part, at);
            // Must stop on a miss: found would be npos, and adding the part's size to it would
            // wrap round to a small, wrong start position.
            ASSERT_NE(found, std::string::npos) << "\"" << part << "\" in \"" << r.text << "\"";
            at = found + part.size();
        }
    }
}

TEST(StatusTest, SetupModeAsksForTheManagerURL) {
    state::State st("fp", "", "");
    status::Provider p(st);
    // A fresh record is disconnected and has no link error, which normally reads as "connecting".
    // SetUnconfigured below changes that reason, as without a URL there is nothing to connect to.
    EXPECT_EQ(p.Reason().code, "connecting");
    p.SetUnconfigured();
    EXPECT_EQ(p.Reason().code, "setup");
    EXPECT_NE(p.Reason().text.find("No manager URL yet"), std::string::npos);
}

TEST(StatusTest, ReasonShowsTheNextTryAsTheTimeOfDay) {
    state::State st("fp", "", "");
    healthy(st);
    st.SetConnected(false, 0);
    const auto when = std::chrono::system_clock::now() + 30s;
    st.SetManagerLink({"ws://m/ws", "refused", when});
    const std::time_t tt = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Converts to local time, so the expected text follows the time zone of the machine that runs
    // the test.
    localtime_r(&tt, &tm);
    char want[16];
    std::strftime(want, sizeof want, "%H:%M:%S", &tm);
    // The full stop directly after the time makes sure that neither fractions of a second nor a
    // zone follow it.
    EXPECT_NE(status::Provider(st).Reason().text.find(std::string("next try at ") + want + "."), std::string::npos);
}

TEST(StatusTest, PollTellsReasonHandlersWhenOnlyTheTextChanged) {
    state::State st("fp", "", "");
    healthy(st);
    st.SetConnected(false, 0);
    st.SetManagerLink({"ws://m/ws", "refused", {}});
    status::Provider p(st, 1h);
    int codeCalls = 0, reasonCalls = 0;
    p.AddHandler([&](const std::string&, const std::string&) { ++codeCalls; });
    p.AddReasonHandler([&] { ++reasonCalls; });
    // Both handlers fire on the first poll, since neither a code nor a text was reported before.
    p.Poll();  // "disconnected" and the first reason text
    EXPECT_EQ(codeCalls, 1);
    EXPECT_EQ(reasonCalls, 1);
    p.Poll();
    EXPECT_EQ(reasonCalls, 1);
    // Only the error text changes. The code stays "disconnected", so the code handler must stay
    // quiet while the reason handler is called a second time.
    st.SetManagerLink({"ws://m/ws", "timed out", {}});
    p.Poll();
    EXPECT_EQ(codeCalls, 1);
    EXPECT_EQ(reasonCalls, 2);
}

}  // namespace
