/*
 * Checks the system tray from three sides: its status, menu and click logic against an in-memory
 * service, the built-in icon images, and the D-Bus service against a private message bus. The
 * tray's loop runs on its own thread while the test body calls UpdateStatus or queues clicks, then
 * reads back what was shown. Signals such as pause or quit come back through the tray's queues,
 * read with a time limit or without waiting. Something has to end the loop, a click or Quit
 * itself, before its thread is joined, or the join would hang.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "base/files.h"
#include "log/logger.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "tray/icons.h"
#include "tray/tray.h"

using namespace morvalin;
using namespace std::chrono_literals;
using tray::Icon;

namespace {

using morvalin::testing::LogCapture;
using morvalin::testing::TempDir;

// Gives the tray fixed answers whose texts turn up word for word in the expected tooltips:
// "connection refused", for example, ends the llm_unreachable one. Only the pause flag and the
// reason change during a test, and both can be changed while another thread reads them.
class FakeStatus : public tray::StatusProvider {
public:
    std::pair<bool, std::string> GPUSupported() const override { return {false, "no supported GPU found"}; }
    bool IsPaused() const override { return paused; }
    std::pair<bool, std::string> LLMReachable() const override { return {false, "connection refused"}; }
    std::string Label() const override { return "Connected — Paused"; }
    std::string Reason() const override {
        std::lock_guard lk(mu);
        return reason;
    }
    void SetReason(std::string r) {
        std::lock_guard lk(mu);
        reason = std::move(r);
    }
    std::atomic<bool> paused{false};
    mutable std::mutex mu;
    std::string reason;
};

// FakeService stands in for the desktop's tray: the test makes it ready and
// clicks its items, and reads back what the tray showed. Like the real one it
// calls onReady and onClick on the task that runs it.
class FakeService : public tray::Service {
public:
    // Plays the desktop's event loop on the calling thread. A pending ready request goes first,
    // then clicks in the order they were queued, and quitting comes last, so clicks queued before
    // Quit are still delivered.
    void Run(std::function<void()> onReady, std::function<void(int)> onClick) override {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return quit_ || readyAsked_ || !clicks_.empty(); });
            if (readyAsked_) {
                readyAsked_ = false;
                // The callbacks run without the lock because the tray calls SetIcon, SetMenu and
                // the like from them, and those take the same non-recursive mutex. Keeping it held
                // would deadlock.
                lk.unlock();
                onReady();
                lk.lock();
                // Set only after onReady has returned, so a test coming out of MakeReady sees
                // everything the tray showed during that callback.
                readyDone_ = true;
                cv_.notify_all();
            } else if (!clicks_.empty()) {
                int id = clicks_.front();
                clicks_.pop_front();
                lk.unlock();
                onClick(id);
                lk.lock();
            } else {
                // Reached only when quit_ is set and neither a ready request nor a click is left.
                return;
            }
        }
    }
    void Quit() override {
        std::lock_guard lk(mu_);
        ++quitCalls;
        quit_ = true;
        cv_.notify_all();
    }
    // Keeps the whole history rather than the last icon, so tests can check the order of blinking
    // and that nothing was drawn in between. The notify wakes WaitIcons.
    void SetIcon(Icon icon) override {
        std::lock_guard lk(mu_);
        icons.push_back(icon);
        cv_.notify_all();
    }
    void SetTooltip(const std::string& text) override {
        std::lock_guard lk(mu_);
        tooltip = text;
    }
    void SetMenu(const std::vector<tray::MenuItem>& items) override {
        std::lock_guard lk(mu_);
        menu = items;
    }
    void SetVisible(int id, bool visible) override {
        std::lock_guard lk(mu_);
        for (auto& it : menu)
            if (it.id == id) it.visible = visible;
    }

    // Blocks with no time limit until onReady has returned, so Run must already be running, or
    // about to run, on another thread. readyDone_ is not cleared again: a second call on the same
    // service would not wait for its own onReady.
    void MakeReady() {
        std::unique_lock lk(mu_);
        readyAsked_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return readyDone_; });
    }
    // Only queues the click and returns before it is handled. A test has to wait for an effect,
    // such as a signal on one of the tray's queues, before it checks the outcome.
    void Click(int id) {
        std::lock_guard lk(mu_);
        clicks_.push_back(id);
        cv_.notify_all();
    }
    // WaitIcons waits until at least n icons were shown since index from.
    bool WaitIcons(size_t from, size_t n) {
        // With from = 1 and n = 3 this waits until four icons are recorded, for at most 5 s, and
        // returns false if they do not come.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 5s, [&] { return icons.size() >= from + n; });
    }
    // Runs f under the service's lock, so f must not call a method that locks it again. The plain
    // auto return type drops references, so the caller gets a copy that stays valid after the lock
    // is released.
    template <typename F>
    auto Read(F f) {
        std::lock_guard lk(mu_);
        return f();
    }

    std::vector<Icon> icons;
    std::string tooltip;
    std::vector<tray::MenuItem> menu;
    int quitCalls = 0;

private:
    // Also guards the public fields above, which the tray's threads write while the test body
    // reads them. Direct access is sound only once the loop has ended.
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false, readyAsked_ = false, readyDone_ = false;
    std::deque<int> clicks_;
};

class TrayTest : public ::testing::Test {
protected:
    // Builds a tray over a fresh FakeService and starts its loop, without making it ready. The raw
    // pointer is taken before the service moves into the options; fake only borrows it and must
    // not be used once the tray is gone.
    void Make(const std::string& adminURL = "", bool openFails = false) {
        auto svc = std::make_unique<FakeService>();
        fake = svc.get();
        tray::Options opts;
        // Short enough that the 30 ms pauses in the tests cover about thirty intervals, so a blink
        // that should not happen has time to show up.
        opts.blinkInterval = 1ms;
        opts.service = std::move(svc);
        // Takes the place of launching a browser. The address is recorded even when failure is
        // simulated, and openMu is needed because the tray calls this while the test body may be
        // reading the list.
        opts.open = [this, openFails](const std::string& url) -> base::Status {
            std::lock_guard lk(openMu);
            opened.push_back(url);
            if (openFails) return base::Fail("exec: \"xdg-open\": not found");
            return base::Ok();
        };
        t = std::make_unique<tray::Tray>(status, "http://127.0.0.1:9876/static/index.html", adminURL, std::move(opts));
        runner = std::jthread([this] { t->Run(); });
    }
    void MakeReady(const std::string& adminURL = "") {
        Make(adminURL);
        fake->MakeReady();
    }
    // Quit comes before the join, since the loop would otherwise keep waiting. Both checks matter:
    // a test may have reset the tray or joined the thread already, and one test calls this in the
    // middle of its body, so it runs twice there.
    void TearDown() override {
        if (t) t->Quit();
        if (runner.joinable()) runner.join();
    }
    // Wait for a signal on a queue, with a bound so a missing one fails.
    static bool Got(base::Chan<tray::Signal>& ch) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        return ch.Recv(ctx).has_value();
    }
    // Separators are left out. With visibleOnly false the list also holds hidden entries, which is
    // how a test sees that Resume exists before any pause.
    std::vector<std::string> Titles(bool visibleOnly) {
        return fake->Read([&] {
            std::vector<std::string> out;
            for (auto& it : fake->menu)
                if (!it.separator && (!visibleOnly || it.visible)) out.push_back(it.title);
            return out;
        });
    }

    LogCapture logs;
    FakeStatus status;
    FakeService* fake = nullptr;
    std::mutex openMu;
    std::vector<std::string> opened;
    std::unique_ptr<tray::Tray> t;
    // Declared after t, so it is destroyed first: a jthread joins in its destructor, and the tray
    // must still exist while Run is on that thread.
    std::jthread runner;
};

// Walks one tray through a table of codes. The texts after the colon or the dash come from
// FakeStatus: its GPU and LLM reasons for the two fault codes, its label whenever it is paused.
TEST_F(TrayTest, StatusCodeChoosesIconTooltipAndBlinking) {
    struct Case {
        std::string code;
        bool paused;
        Icon icon;
        std::string tooltip;
        bool blinks;
    };
    const std::vector<Case> cases = {
        {"ready", false, Icon::Ready, "Morvalin Worker — Ready", false},
        {"errored", false, Icon::Ready, "Morvalin Worker — Ready", false},
        {"processing", false, Icon::Processing, "Morvalin Worker — Processing", false},
        {"gpu_busy", false, Icon::Busy, "Morvalin Worker — GPU Busy", false},
        {"gpu_unsupported", false, Icon::Busy, "Morvalin Worker — GPU Unsupported: no supported GPU found", false},
        {"llm_unreachable", false, Icon::Busy, "Morvalin Worker — LLM Unreachable: connection refused", false},
        {"updating", false, Icon::Paused, "Morvalin Worker — Updating", true},
        {"disconnected", false, Icon::Disconnected, "Morvalin Worker — Connecting…", true},
        // Paused wins whatever the code says.
        {"paused", true, Icon::Paused, "Morvalin Worker — Connected — Paused", false},
        {"disconnected", true, Icon::Paused, "Morvalin Worker — Connected — Paused", false},
        {"llm_unreachable", true, Icon::Paused, "Morvalin Worker — Connected — Paused", false},
    };
    // One tray serves the whole table, so a steady case after a blinking one also checks that the
    // blinking stops: "paused" directly follows "disconnected".
    MakeReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + (c.paused ? " (paused)" : ""));
        status.paused = c.paused;
        // The count before the update is the index the next icon will get. MakeReady leaves one
        // icon behind, so the first case finds its own at index 1.
        size_t from = fake->Read([&] { return fake->icons.size(); });
        t->UpdateStatus("", c.code);
        // Read without waiting, which relies on UpdateStatus having set the tooltip and the first
        // icon by the time it returns.
        EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), c.tooltip);
        EXPECT_EQ(fake->Read([&] { return fake->icons.at(from); }), c.icon);
        if (c.blinks) {
            // The second icon is the green one, then back to the first.
            ASSERT_TRUE(fake->WaitIcons(from, 3));
            EXPECT_EQ(fake->Read([&] { return fake->icons.at(from + 1); }), Icon::Ready);
            EXPECT_EQ(fake->Read([&] { return fake->icons.at(from + 2); }), c.icon);
        } else {
            // Dozens of blink intervals pass without another icon.
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(fake->Read([&] { return fake->icons.size(); }), from + 1);
        }
    }
}

TEST_F(TrayTest, ReasonLineFollowsTheTooltipAndItsChanges) {
    MakeReady();
    status.SetReason("No connection to the manager at ws://m:1/ws: refused — next try at 10:00:01.");
    t->UpdateStatus("", "disconnected");
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }),
              "Morvalin Worker — Connecting…\nNo connection to the manager at ws://m:1/ws: refused — next try at 10:00:01.");

    // A new reason under the same code changes only the tooltip.
    status.SetReason("Held back while your own programs use the GPU (80 % load).");
    t->UpdateStatus("disconnected", "gpu_busy");
    // The exact count can be compared because gpu_busy does not blink. Under "disconnected" the
    // list would keep growing by itself.
    size_t icons = fake->Read([&] { return fake->icons.size(); });
    status.SetReason("Held back while your own programs use the GPU (95 % load).");
    t->UpdateReason();
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }),
              "Morvalin Worker — GPU Busy\nHeld back while your own programs use the GPU (95 % load).");
    EXPECT_EQ(fake->Read([&] { return fake->icons.size(); }), icons);

    // A tooltip that names its reason already does not repeat it.
    status.SetReason("No GPU monitoring tool found — install nvidia-smi; then restart the worker.");
    t->UpdateStatus("gpu_busy", "gpu_unsupported");
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), "Morvalin Worker — GPU Unsupported: no supported GPU found");
}

// Covers a reason that arrives while there is neither a code nor a ready service. Nothing may be
// lost: once ready, the tooltip joins the pending code's line with the current reason.
TEST_F(TrayTest, ReasonBeforeReadyWaitsForTheFirstCode) {
    Make();
    status.SetReason("Waiting for your consent.");
    t->UpdateReason();
    t->UpdateStatus("", "ready");
    fake->MakeReady();
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), "Morvalin Worker — Ready\nWaiting for your consent.");
}

TEST_F(TrayTest, DisconnectedThenReadyStopsBlinkingOnGreen) {
    MakeReady();
    size_t from = fake->Read([&] { return fake->icons.size(); });
    t->UpdateStatus("ready", "disconnected");
    // Four icons mean two full rounds: red, green, red, green. Blinking is thus well under way
    // when the next code arrives.
    ASSERT_TRUE(fake->WaitIcons(from, 4));
    t->UpdateStatus("disconnected", "ready");
    // Counted as soon as UpdateStatus returns, so a blink still in flight at that point would
    // raise the count and fail the comparison after the pause.
    size_t stopped = fake->Read([&] { return fake->icons.size(); });
    EXPECT_EQ(fake->Read([&] { return fake->icons.back(); }), Icon::Ready);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fake->Read([&] { return fake->icons.size(); }), stopped);
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), "Morvalin Worker — Ready");
}

TEST_F(TrayTest, ChangesBeforeReadyShowOnlyTheLatestOnceReady) {
    Make();
    t->UpdateStatus("", "gpu_busy");
    t->UpdateStatus("gpu_busy", "processing");
    EXPECT_TRUE(fake->Read([&] { return fake->icons.empty(); }));
    fake->MakeReady();
    auto icons = fake->Read([&] { return fake->icons; });
    // The green icon belongs to becoming ready, and the pending code follows it. The earlier
    // gpu_busy must leave no trace, as its icon would make a third entry.
    EXPECT_EQ(icons, (std::vector<Icon>{Icon::Ready, Icon::Processing}));
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), "Morvalin Worker — Processing");
    EXPECT_EQ(logs.cap->LinesWith("system tray ready").size(), 1u);
}

TEST_F(TrayTest, WithoutChangesReadyShowsGreenAndTheBareTitle) {
    MakeReady();
    EXPECT_EQ(fake->Read([&] { return fake->icons; }), std::vector<Icon>{Icon::Ready});
    EXPECT_EQ(fake->Read([&] { return fake->tooltip; }), "Morvalin Worker");
}

TEST_F(TrayTest, MenuItemsDependOnTheAdminURL) {
    MakeReady();
    EXPECT_EQ(Titles(false), (std::vector<std::string>{"Open Dashboard", "Pause", "Resume", "Restart", "Quit"}));
    EXPECT_EQ(Titles(true), (std::vector<std::string>{"Open Dashboard", "Pause", "Restart", "Quit"}));
    // Ends the first tray before the second is built. Make replaces t first, which would otherwise
    // destroy a tray whose Run is still on the old thread.
    TearDown();

    MakeReady("http://localhost:8080/admin");
    EXPECT_EQ(Titles(true), (std::vector<std::string>{"Open Dashboard", "Open Backend", "Pause", "Restart", "Quit"}));
    auto menu = fake->Read([&] { return fake->menu; });
    // Six entries, counting the hidden Resume, and two separators: dashboard 0, backend 1,
    // separator 2, Pause 3, Resume 4, Restart 5, separator 6, Quit 7.
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[1].tooltip, "Open the cluster manager admin page");
    EXPECT_TRUE(menu[2].separator);
    EXPECT_TRUE(menu[6].separator);
    fake->Click(tray::kOpenBackend);
    fake->Click(tray::kOpenDashboard);
    // Quit serves as an end marker. One thread handles the clicks in order, so once its signal
    // arrives both pages have been opened and the list can be compared.
    fake->Click(tray::kQuit);
    ASSERT_TRUE(Got(t->QuitCh()));
    std::lock_guard lk(openMu);
    EXPECT_EQ(opened, (std::vector<std::string>{"http://localhost:8080/admin", "http://127.0.0.1:9876/static/index.html"}));
}

TEST_F(TrayTest, OpenFailureIsLoggedAsWarning) {
    Make("", true);
    fake->MakeReady();
    fake->Click(tray::kOpenDashboard);
    // The quit signal shows that the failed open has been dealt with, and also that the tray goes
    // on obeying clicks after such a failure.
    fake->Click(tray::kQuit);
    ASSERT_TRUE(Got(t->QuitCh()));
    auto warned = logs.cap->LinesWith("failed to open browser");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warn");
    EXPECT_EQ(warned[0]["error"], "exec: \"xdg-open\": not found");
}

TEST_F(TrayTest, PauseHidesItselfAndShowsResume) {
    MakeReady();
    fake->Click(tray::kPause);
    ASSERT_TRUE(Got(t->PauseCh()));
    EXPECT_EQ(Titles(true), (std::vector<std::string>{"Open Dashboard", "Resume", "Restart", "Quit"}));
    // A second Pause (from a host showing a stale menu) is not obeyed; the
    // Resume after it is, in order.
    fake->Click(tray::kPause);
    fake->Click(tray::kResume);
    ASSERT_TRUE(Got(t->ResumeCh()));
    // No wait is needed to prove the absence: the stale Pause was queued before the Resume whose
    // signal has just arrived, so it has been handled by now.
    EXPECT_FALSE(t->PauseCh().TryRecv().has_value());
    EXPECT_EQ(Titles(true), (std::vector<std::string>{"Open Dashboard", "Pause", "Restart", "Quit"}));
    // A pause from elsewhere changes the icon but not the menu.
    status.paused = true;
    t->UpdateStatus("ready", "paused");
    EXPECT_EQ(fake->Read([&] { return fake->icons.back(); }), Icon::Paused);
    EXPECT_EQ(Titles(true), (std::vector<std::string>{"Open Dashboard", "Pause", "Restart", "Quit"}));
}

TEST_F(TrayTest, RestartAndQuitSignalThenEndTheLoop) {
    for (int item : {tray::kRestart, tray::kQuit}) {
        SCOPED_TRACE(item);
        MakeReady();
        fake->Click(item);
        runner.join();  // the tray's own Quit ends Run
        // Both references point into the tray, so they must be done with before t is reset. The
        // signal waits in its queue after the loop has ended, which lets TryRecv find it without a
        // timeout.
        auto& ch = item == tray::kRestart ? t->RestartCh() : t->QuitCh();
        auto& other = item == tray::kRestart ? t->QuitCh() : t->RestartCh();
        EXPECT_TRUE(ch.TryRecv().has_value());
        EXPECT_FALSE(other.TryRecv().has_value());
        // Read without the service's lock, which is fine because the thread that ran the loop has
        // been joined.
        EXPECT_EQ(fake->quitCalls, 1);
        // Leaves no old tray for the next round's Make to replace. After the last round TearDown
        // finds a null t and skips its Quit.
        t.reset();
    }
    // One line from each round; the captured log spans both trays.
    EXPECT_EQ(logs.cap->LinesWith("system tray exiting").size(), 2u);
}

TEST_F(TrayTest, OnlyTheFirstQuitCounts) {
    Make();
    // The service is never made ready, and Quit may even come before the new thread has entered
    // Run. FakeService remembers the request, so Run returns either way. The third call comes
    // after the loop has ended and must add neither a service call nor a log line.
    t->Quit();
    t->Quit();
    runner.join();
    t->Quit();
    EXPECT_EQ(fake->quitCalls, 1);
    EXPECT_EQ(logs.cap->LinesWith("system tray exiting").size(), 1u);
}

TEST(TrayIcons, FiveColoursOfOneMark) {
    struct Case {
        Icon icon;
        uint8_t r, g, b;
    };
    for (auto c : {Case{Icon::Ready, 0x2E, 0xA0, 0x43}, Case{Icon::Processing, 0x1F, 0x6F, 0xEB},
                   Case{Icon::Busy, 0xF0, 0xA3, 0x0A}, Case{Icon::Paused, 0x8B, 0x94, 0x9E},
                   Case{Icon::Disconnected, 0xDA, 0x36, 0x33}}) {
        SCOPED_TRACE(int(c.icon));
        auto png = tray::IconPNG(c.icon);
        // A PNG file opens with an 8-byte signature, so anything useful has to be longer.
        ASSERT_GT(png.size(), 8u);
        auto pm = tray::DecodePNG(png);
        ASSERT_TRUE(pm) << pm.error().message;
        EXPECT_EQ(pm->width, 32);
        EXPECT_EQ(pm->height, 32);
        ASSERT_EQ(pm->argb.size(), 32u * 32u * 4u);
        // Rows of 32 pixels with 4 bytes each: the centre (16, 16) is pixel 528 and starts at byte
        // 2112. The pointer reaches into pm and is valid only within this round of the loop.
        auto at = [&](int x, int y) { return &pm->argb[size_t(y * 32 + x) * 4]; };
        // Centre: opaque in the icon's colour (A, R, G, B); corner: transparent;
        // on the ring: white.
        EXPECT_EQ(std::vector<uint8_t>(at(16, 16), at(16, 16) + 4), (std::vector<uint8_t>{0xFF, c.r, c.g, c.b}));
        EXPECT_EQ(at(0, 0)[0], 0);
        EXPECT_EQ(std::vector<uint8_t>(at(23, 16), at(23, 16) + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(tray::IconPixmap(c.icon).argb, pm->argb);
    }
}

// Tries three kinds of damage: a wrong signature, a file cut in half and one flipped byte in the
// compressed pixels.
TEST(TrayIcons, DecodeRefusesDamagedFiles) {
    auto good = tray::IconPNG(Icon::Ready);
    std::vector<unsigned char> bytes(good.begin(), good.end());
    EXPECT_FALSE(tray::DecodePNG(std::vector<unsigned char>{'n', 'o', 't', ' ', 'p', 'n', 'g', '!'}));
    EXPECT_FALSE(tray::DecodePNG(std::span(bytes).first(bytes.size() / 2)));
    auto corrupt = bytes;
    // 41 is where the pixel data starts when its chunk directly follows the header: 8 bytes of
    // signature, 25 of header chunk, then 8 of length and type. The flip lands 20 bytes further
    // in.
    corrupt[41 + 20] ^= 0xFF;  // inside the image data
    auto r = tray::DecodePNG(corrupt);
    // Two outcomes pass here: an error, or a pixmap that differs from the undamaged one.
    if (r) {
        EXPECT_NE(r->argb, tray::IconPixmap(Icon::Ready).argb);
    }
}

// ---- the real D-Bus side, on a private bus ------------------------------------

// PrivateBus runs a dbus-daemon of its own for one test.
class PrivateBus {
public:
    PrivateBus() {
        socket_ = dir_ / "bus";
        std::string config = dir_ / "bus.conf";
        // The policy lets any client own any name. The test needs that to claim the watcher's
        // name, and the tray to claim its item name.
        EXPECT_TRUE(base::WriteFile(config,
                                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:path=" +
                                        socket_ +
                                        "</listen><auth>EXTERNAL</auth>"
                                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n",
                                    0644));
        std::string arg = "--config-file=" + config;
        // Built before the fork so the child needs no allocation before exec; another thread could
        // have held the heap's lock at that moment. --nofork keeps the daemon under the forked
        // pid, which the destructor signals and reaps.
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), arg.data(), const_cast<char*>("--nofork"), nullptr};
        // The bus ends with this test program, even when it is killed.
        pid_ = ::fork();
        // In the child, _exit is reached only if exec fails. It skips the exit handlers and the
        // buffered output inherited from the test program.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execvp("dbus-daemon", argv.data());
            ::_exit(127);
        }
        // Waits up to 5 s (500 times 10 ms) for the daemon to create its socket. If dbus-daemon is
        // not installed the socket never appears and the full time passes.
        for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus() {
        // The guard matters because kill with pid -1, the value after a failed fork, would signal
        // every process this user may signal. Waiting for the child also means the daemon is gone
        // before dir_ is destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The pid alone proves little, since it is positive even when the exec failed. The socket is
    // what shows that the daemon started.
    bool Up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string Address() const { return "unix:path=" + socket_; }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Watcher is the desktop side: it owns the watcher name and records the items
// that register.
class Watcher {
public:
    // The name is claimed before the object exists, yet a registration sent at once is not lost:
    // calls are only handled when the event loop starts, and by then the object is complete.
    explicit Watcher(const std::string& address) {
        conn_ = sdbus::createSessionBusConnectionWithAddress(address);
        conn_->requestName("org.kde.StatusNotifierWatcher");
        obj_ = sdbus::createObject(*conn_, "/StatusNotifierWatcher");
        obj_->registerMethod("RegisterStatusNotifierItem")
            .onInterface("org.kde.StatusNotifierWatcher")
            .implementedAs([this](const std::string& service) {
                std::lock_guard lk(mu_);
                items_.push_back(service);
                cv_.notify_all();
            });
        obj_->finishRegistration();
        conn_->enterEventLoopAsync();
    }
    // Stops the loop before the members go. The list, the mutex and the condition variable are
    // destroyed before the connection, and a late registration would still use them.
    ~Watcher() { conn_->leaveEventLoop(); }
    // Returns the first item registered, or an empty string if none came within 10 s.
    std::string WaitItem() {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 10s, [&] { return !items_.empty(); });
        return items_.empty() ? "" : items_.front();
    }

private:
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IObject> obj_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// Running runs a tray's loop for a test and always ends it, so a failed
// assertion cannot leave the loop waiting.
struct Running {
    explicit Running(tray::Tray& t) : tray(t), task([&t] { t.Run(); }) {}
    // The body asks the loop to quit, and only then does destroying task join the thread. The tray
    // must be declared before its Running so that it outlives it.
    ~Running() { tray.Quit(); }
    tray::Tray& tray;
    std::jthread task;
};

using LayoutT = sdbus::Struct<int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

TEST(TrayDBus, ItemRegistersAndReadsBackItsIconTooltipAndMenu) {
    // Declared first and so destroyed last: the watcher, the tray and the client let go of the bus
    // before the daemon is stopped.
    PrivateBus bus;
    ASSERT_TRUE(bus.Up()) << "dbus-daemon did not start";
    Watcher watcher(bus.Address());
    LogCapture logs;
    FakeStatus status;
    tray::Options opts;
    opts.service = tray::NewDBusService({bus.Address()});
    tray::Tray t(status, "http://127.0.0.1:9876/static/index.html", "", std::move(opts));
    // Set before the loop starts, so it also covers a pending code being carried over to the real
    // service.
    t.UpdateStatus("", "processing");
    Running running(t);

    std::string service = watcher.WaitItem();
    // The pid in the name is the test's own, as the tray runs on a thread of this process.
    ASSERT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
    auto client = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto item = sdbus::createProxy(*client, service, "/StatusNotifierItem");
    auto get = [&](const std::string& name) {
        return item->getProperty(name).onInterface("org.kde.StatusNotifierItem");
    };
    // onReady follows the registration reply; the pending code is then shown.
    for (int i = 0; i < 500 && logs.cap->LinesWith("system tray ready").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs.cap->LinesWith("system tray ready").size(), 1u);

    EXPECT_EQ(get("Category").get<std::string>(), "ApplicationStatus");
    EXPECT_EQ(get("Id").get<std::string>(), "morvalin-client");
    EXPECT_EQ(get("Title").get<std::string>(), "Morvalin Worker");
    EXPECT_EQ(get("Status").get<std::string>(), "Active");
    EXPECT_EQ(get("Menu").get<sdbus::ObjectPath>(), "/MenuBar");
    auto tip = get("ToolTip").get<sdbus::Struct<std::string, std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>,
                                                std::string, std::string>>();
    // The fields are icon name, pixmaps, title and text, so index 2 is the title.
    EXPECT_EQ(std::get<2>(tip), "Morvalin Worker — Processing");
    auto pixmaps = get("IconPixmap").get<std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>>();
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(std::get<0>(pixmaps[0]), 32);
    EXPECT_EQ(std::get<1>(pixmaps[0]), 32);
    EXPECT_EQ(std::get<2>(pixmaps[0]), tray::IconPixmap(Icon::Processing).argb);

    auto menu = sdbus::createProxy(*client, service, "/MenuBar");
    auto layout = [&] {
        uint32_t revision;
        LayoutT root;
        // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks
        // for all properties. Each node comes back as its id, its properties and its children.
        menu->callMethod("GetLayout")
            .onInterface("com.canonical.dbusmenu")
            .withArguments(int32_t(0), int32_t(-1), std::vector<std::string>{})
            .storeResultsTo(revision, root);
        std::vector<std::string> visible;
        std::map<std::string, int32_t> ids;
        for (auto& child : std::get<2>(root)) {
            auto entry = child.get<LayoutT>();
            auto& props = std::get<1>(entry);
            if (props.count("type")) {
                EXPECT_EQ(props.at("type").get<std::string>(), "separator");
                continue;
            }
            // at() throws when a property is missing, so the service has to send label and visible
            // explicitly for each ordinary entry.
            auto label = props.at("label").get<std::string>();
            ids[label] = std::get<0>(entry);
            if (props.at("visible").get<bool>()) visible.push_back(label);
        }
        return std::make_pair(visible, ids);
    };
    auto [visible, ids] = layout();
    EXPECT_EQ(visible, (std::vector<std::string>{"Open Dashboard", "Pause", "Restart", "Quit"}));
    ASSERT_TRUE(ids.count("Pause"));

    // Sends what a desktop sends for a click: the entry's id from the layout, the event's name, a
    // payload and a timestamp, the last two as zeros.
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(ids["Pause"], std::string("clicked"), sdbus::Variant(int32_t(0)), uint32_t(0));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_TRUE(t.PauseCh().Recv(ctx).has_value());
    // The menu shows Resume in place of Pause once the click is handled.
    for (int i = 0; i < 500 && layout().first[1] != "Resume"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(layout().first, (std::vector<std::string>{"Open Dashboard", "Resume", "Restart", "Quit"}));
}

TEST(TrayDBus, WithoutABusTheLoopWaitsForQuitAndWarnsOnce) {
    TempDir dir;
    LogCapture logs;
    FakeStatus status;
    tray::Options opts;
    // No socket exists at this path, so connecting fails and the tray has to carry on without a
    // bus.
    opts.service = tray::NewDBusService({"unix:path=" + (dir / "no-bus")});
    tray::Tray t(status, "http://127.0.0.1:9876/static/index.html", "", std::move(opts));
    std::jthread runner([&] { t.Run(); });
    for (int i = 0; i < 500 && logs.cap->LinesWith("system tray unavailable — running without a tray icon").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // With no icon to change, the update must still return normally.
    t.UpdateStatus("", "ready");
    t.Quit();
    // Joined before the log is checked, so lines written while the loop ends are counted.
    runner.join();
    EXPECT_EQ(logs.cap->LinesWith("system tray unavailable — running without a tray icon").size(), 1u);
    EXPECT_TRUE(logs.cap->LinesWith("system tray ready").empty());
    EXPECT_EQ(logs.cap->LinesWith("system tray exiting").size(), 1u);
}

TEST(TrayDBus, WithoutAWatcherTheItemRegistersWhenOneAppears) {
    PrivateBus bus;
    ASSERT_TRUE(bus.Up()) << "dbus-daemon did not start";
    LogCapture logs;
    FakeStatus status;
    tray::Options opts;
    opts.service = tray::NewDBusService({bus.Address()});
    tray::Tray t(status, "http://127.0.0.1:9876/static/index.html", "", std::move(opts));
    Running running(t);
    for (int i = 0; i < 500 && logs.cap->LinesWith("system tray unavailable — running without a tray icon").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs.cap->LinesWith("system tray unavailable — running without a tray icon").size(), 1u);
    EXPECT_TRUE(logs.cap->LinesWith("system tray ready").empty());

    // Only now does the watcher's name get an owner on the bus. The tray has to notice this by
    // itself, since nothing restarts it or calls it in between.
    Watcher watcher(bus.Address());
    EXPECT_NE(watcher.WaitItem(), "");
    for (int i = 0; i < 500 && logs.cap->LinesWith("system tray ready").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.cap->LinesWith("system tray ready").size(), 1u);
}

}  // namespace
