/*
 * Exercises the code that decides when the worker pauses by itself: time windows, the combined
 * pause, the settings document, the process and power readers, and the object that joins them.
 * Nothing here waits or depends on the machine's own state: the time is handed in as UTC seconds
 * or clock points, and the process and power trees are built in temporary folders. The first tests
 * take each part alone, mostly from tables of cases. The later RulesTest cases send settings
 * through Update, save and reload them, then let Check read its sources and set the pause.
 * PauseRig stands at the receiving end and keeps what the pause published and applied.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "rules/hours.h"
#include "rules/pause.h"
#include "rules/rules.h"
#include "rules/settings.h"
#include "rules/sources.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace morvalin;
using namespace std::chrono_literals;
using morvalin::testing::TempDir;
using rules::Rule;

namespace {

// Turns a calendar time that is already UTC into seconds since 1970. timegm ignores the TZ setting
// of the machine, which mktime would not, so the tables below give the same numbers everywhere.
// struct tm counts years from 1900 and months from 0, hence the two subtractions.
int64_t utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<int64_t>(timegm(&tm));
}

// Berlin in 2026: UTC+1, and UTC+2 from 29 March 01:00 UTC (02:00 local
// jumps to 03:00) to 25 October 01:00 UTC (03:00 local falls back to 02:00).
class BerlinZone : public rules::Zone {
public:
    // The range is half open: at exactly 29 March 01:00 UTC the offset is already 7200, so the
    // local clock reads 03:00, and at exactly 25 October 01:00 UTC it is 3600 again, so it reads
    // 02:00 for the second time.
    int64_t OffsetSeconds(int64_t t) const override {
        return t >= utc(2026, 3, 29, 1, 0) && t < utc(2026, 10, 25, 1, 0) ? 7200 : 3600;
    }
};

// A fixed zone, for the cases that are not about daylight saving.
class FixedZone : public rules::Zone {
public:
    explicit FixedZone(int64_t off) : off_(off) {}
    int64_t OffsetSeconds(int64_t) const override { return off_; }

private:
    int64_t off_;
};

}  // namespace

// Checks both directions of the parser: good texts must give exact windows, bad ones a message
// that names the faulty piece. Empty text is valid and means no windows, while an empty entry
// after a comma is an error.
TEST(RulesHoursTest, ParserAcceptsWindowsAndNamesWhatIsWrong) {
    struct Good {
        std::string text;
        std::vector<rules::Window> want;
    };
    // Days are a bit mask with Monday as bit 0 and Sunday as bit 6; times are minutes after local
    // midnight. Fri-Mon wraps round the week and gives bits 4, 5, 6 and 0, so 0b1110001, and 22:30
    // is 22 * 60 + 30 = 1350. An end of 24:00 is kept as 1440 but 00:00 as 0, and an end below the
    // start is left as it is, meaning the next day.
    const std::vector<Good> good = {
        {"", {}},
        {"Mon 09:00-17:00", {{0b0000001, 540, 1020}}},
        {"mon-FRI 18:00-08:00, Sat-Sun 00:00-24:00", {{0b0011111, 1080, 480}, {0b1100000, 0, 1440}}},
        {"Fri-Mon 22:30-06:15", {{0b1110001, 1350, 375}}},
        {"  Sun   23:00-00:00 ", {{0b1000000, 1380, 0}}},
    };
    for (const auto& c : good) {
        auto got = rules::ParseWindows(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        ASSERT_EQ(got->size(), c.want.size()) << c.text;
        for (size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].days, c.want[i].days) << c.text;
            EXPECT_EQ((*got)[i].startMinute, c.want[i].startMinute) << c.text;
            EXPECT_EQ((*got)[i].endMinute, c.want[i].endMinute) << c.text;
        }
    }
    // The limits on times: hours take two digits, 24:00 is allowed as an end but not as a start,
    // and equal start and end are refused because they could mean nothing or a whole day. The last
    // entry has a trailing comma, which counts as a second, empty window.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Mox 10:00-12:00", "window 1 \"Mox 10:00-12:00\": unknown day \"Mox\""},
        {"Mon 10:00-12:00, Tue-Fry 10:00-12:00", "window 2 \"Tue-Fry 10:00-12:00\": unknown day \"Fry\""},
        {"Mon", "expected days and a time range"},
        {"Mon 10:00", "expected a time range"},
        {"Mon 25:00-26:00", "bad start time \"25:00\""},
        {"Mon 24:00-02:00", "bad start time \"24:00\""},
        {"Mon 10:60-11:00", "bad start time \"10:60\""},
        {"Mon 9:00-11:00", "bad start time \"9:00\""},
        {"Mon 10:00-24:30", "bad end time \"24:30\""},
        {"Mon 10:00-10:00", "start and end are the same time"},
        {"Mon 00:00-24:00,", "window 2 \"\""},
    };
    for (const auto& [text, want] : bad) {
        auto got = rules::ParseWindows(text);
        ASSERT_FALSE(got) << text;
        // Only part of the message is compared, so some entries can leave out the prefix that
        // quotes the window.
        EXPECT_NE(got.error().message.find(want), std::string::npos) << got.error().message;
    }
}

// Each case evaluates a window text at one instant and checks both answers: whether the instant is
// inside, and when that next changes. Inside a window the second value is its end, outside it is
// the next start. Instants are UTC while windows are local, so with the fixed zone 18:00 local is
// 17:00 UTC.
TEST(RulesHoursTest, WindowsAcrossMidnightAndDaylightSavingChanges) {
    const BerlinZone berlin;
    const FixedZone cet(3600);
    struct Case {
        const char* name;
        const rules::Zone* zone;
        std::string windows;
        int64_t now;
        bool inside;
        int64_t until;  // 0: none expected
    };
    // Starts are inclusive and ends exclusive: Saturday 06:59 UTC is still inside Friday's window
    // and 07:00, which is 08:00 local, is outside. The spring gap window starts at 01:00 UTC, the
    // instant of the change, and ends at 01:30, as if 02:00 and 02:30 still had the winter offset.
    // In autumn 02:15 is taken with the summer offset, 00:15 UTC, so 01:30 UTC, when clocks show
    // 02:30 again, is outside.
    const std::vector<Case> cases = {
        // Mon-Fri evenings to mornings: Friday's runs into Saturday.
        {"fri late", &cet, "Mon-Fri 18:00-08:00", utc(2026, 3, 6, 22, 0), true, utc(2026, 3, 7, 7, 0)},
        {"sat before 8", &cet, "Mon-Fri 18:00-08:00", utc(2026, 3, 7, 6, 59), true, utc(2026, 3, 7, 7, 0)},
        {"sat at 8", &cet, "Mon-Fri 18:00-08:00", utc(2026, 3, 7, 7, 0), false, utc(2026, 3, 9, 17, 0)},
        {"mon before start", &cet, "Mon-Fri 18:00-08:00", utc(2026, 3, 2, 16, 59), false, utc(2026, 3, 2, 17, 0)},
        {"mon at start", &cet, "Mon-Fri 18:00-08:00", utc(2026, 3, 2, 17, 0), true, utc(2026, 3, 3, 7, 0)},
        // Whole days that touch run on as one window.
        {"weekend", &cet, "Sat-Sun 00:00-24:00", utc(2026, 3, 7, 9, 0), true, utc(2026, 3, 8, 23, 0)},
        {"wrapped range, Monday night", &cet, "Fri-Mon 22:00-02:00", utc(2026, 3, 3, 0, 30), true, utc(2026, 3, 3, 1, 0)},
        {"wrapped range, Tuesday", &cet, "Fri-Mon 22:00-02:00", utc(2026, 3, 3, 2, 30), false, utc(2026, 3, 6, 21, 0)},
        {"no windows", &cet, "", utc(2026, 3, 3, 0, 30), false, 0},
        // Spring forward (Sun 29 Mar, 02:00 -> 03:00): a night window keeps
        // its wall-clock end, an hour shorter.
        {"spring night inside", &berlin, "Sat 22:00-06:00", utc(2026, 3, 29, 3, 59), true, utc(2026, 3, 29, 4, 0)},
        {"spring night over", &berlin, "Sat 22:00-06:00", utc(2026, 3, 29, 4, 0), false, utc(2026, 4, 4, 20, 0)},
        // A window in the skipped hour runs as far past the change: not skipped.
        {"spring gap window", &berlin, "Sun 02:00-02:30", utc(2026, 3, 29, 1, 15), true, utc(2026, 3, 29, 1, 30)},
        {"spring gap before", &berlin, "Sun 02:00-02:30", utc(2026, 3, 29, 0, 59), false, utc(2026, 3, 29, 1, 0)},
        // Fall back (Sun 25 Oct, 03:00 -> 02:00): a window in the repeated
        // hour runs once, at its first occurrence, not twice.
        {"fall first pass", &berlin, "Sun 02:15-02:45", utc(2026, 10, 25, 0, 30), true, utc(2026, 10, 25, 0, 45)},
        {"fall second pass", &berlin, "Sun 02:15-02:45", utc(2026, 10, 25, 1, 30), false, utc(2026, 11, 1, 1, 15)},
        {"fall night inside", &berlin, "Sat 22:00-06:00", utc(2026, 10, 25, 4, 59), true, utc(2026, 10, 25, 5, 0)},
        {"fall night over", &berlin, "Sat 22:00-06:00", utc(2026, 10, 25, 5, 0), false, utc(2026, 10, 31, 21, 0)},
    };
    for (const auto& c : cases) {
        auto windows = rules::ParseWindows(c.windows);
        ASSERT_TRUE(windows) << c.name;
        const auto v = rules::Evaluate(*windows, c.now, *c.zone);
        EXPECT_EQ(v.inside, c.inside) << c.name;
        if (c.until == 0) {
            EXPECT_FALSE(v.until) << c.name;
        } else {
            // Stops the test here if there is no value, because the next line dereferences it.
            ASSERT_TRUE(v.until) << c.name;
            EXPECT_EQ(*v.until, c.until) << c.name << ": off by " << (*v.until - c.until) << " s";
        }
    }
    // The weekday appears only when the change falls on another local day than now. The second
    // line shows that the local date decides: both instants are on 6 March in UTC, but 23:30 UTC
    // is 00:30 on Saturday in this zone.
    EXPECT_EQ(rules::UntilText(utc(2026, 3, 7, 7, 0), utc(2026, 3, 6, 22, 0), cet), "Sat 08:00");
    EXPECT_EQ(rules::UntilText(utc(2026, 3, 6, 23, 30), utc(2026, 3, 6, 22, 0), cet), "Sat 00:30");
    EXPECT_EQ(rules::UntilText(utc(2026, 3, 6, 21, 0), utc(2026, 3, 6, 10, 0), cet), "22:00");
}

namespace {

// PauseRig records what the one pause applies and the flag it publishes.
struct PauseRig {
    // Holds one entry for each call of the apply callback, so a pause that was applied twice would
    // show as two entries. It and the flag come before the pause member because the callbacks
    // write to them and members are destroyed in reverse order.
    std::vector<bool> applied;
    bool flag = false;
    // An arbitrary origin for made-up time. Since each call to the pause is given its time, a
    // minute of hold-down is tested without sleeping.
    rules::Pause::Clock::time_point t0{};
    // The first callback publishes the flag, the second applies the change, and the last argument
    // is the hold-down. Both lambdas keep the address of this rig, so a rig must stay where it was
    // built; a copy would report into the original.
    rules::Pause pause{[this](bool p) { flag = p; }, [this](bool p) { applied.push_back(p); }, 60s};

    rules::Pause::Clock::time_point at(std::chrono::seconds s) const { return t0 + s; }
};

enum class Op { OwnerPause, OwnerResume, ProgramOn, ProgramOff, BatteryOn, BatteryOff };

}  // namespace

// Plays a list of owner and rule events at given seconds and checks the final state as well as the
// whole list of applied changes. The list matters because a wrong extra resume and pause in the
// middle would leave the same final state.
TEST(RulesPauseTest, OwnerAndRulesCombineWithHoldDown) {
    struct Step {
        int second;
        Op op;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int settleAt;               // a last Settle at this second
        bool paused;                // then
        std::vector<bool> applied;  // every change applied, in order
    };
    using enum Op;
    // The hold-down is 60 seconds from the end of the last holding rule: ending at 10 means still
    // paused at 69 and resumed at 70. In the flapping case each return comes before the minute is
    // up, so only the end at 41 counts and the resume comes at 101. The owner's own pause has no
    // hold-down, and an owner's resume also cuts one short: at 21 work runs again instead of at
    // 70.
    const std::vector<Case> cases = {
        {"rule pauses at once, resumes after the hold-down", {{0, ProgramOn}, {10, ProgramOff}}, 70, false, {true, false}},
        {"still held one second before", {{0, ProgramOn}, {10, ProgramOff}}, 69, true, {true}},
        {"a flapping program stops the engines once",
         {{0, ProgramOn}, {2, ProgramOff}, {20, ProgramOn}, {22, ProgramOff}, {40, ProgramOn}, {41, ProgramOff}},
         101, false, {true, false}},
        {"a rule ending never resumes the owner's pause",
         {{0, OwnerPause}, {5, ProgramOn}, {10, ProgramOff}}, 200, true, {true}},
        {"the owner's resume leaves a holding rule in force",
         {{0, ProgramOn}, {5, OwnerPause}, {10, OwnerResume}}, 200, true, {true}},
        {"several rules: resume only after the last",
         {{0, ProgramOn}, {5, BatteryOn}, {10, ProgramOff}, {100, BatteryOff}}, 159, true, {true}},
        {"several rules: then the hold-down runs from the last end",
         {{0, ProgramOn}, {5, BatteryOn}, {10, ProgramOff}, {100, BatteryOff}}, 160, false, {true, false}},
        {"the owner's resume ends a hold-down",
         {{0, ProgramOn}, {10, ProgramOff}, {15, OwnerPause}, {20, OwnerResume}}, 21, false, {true, false}},
        {"owner alone", {{0, OwnerPause}, {3, OwnerResume}}, 4, false, {true, false}},
    };
    for (const auto& c : cases) {
        PauseRig rig;
        for (const auto& s : c.steps) {
            const auto now = rig.at(std::chrono::seconds(s.second));
            switch (s.op) {
                case OwnerPause: rig.pause.SetOwner(true, now); break;
                case OwnerResume: rig.pause.SetOwner(false, now); break;
                case ProgramOn: rig.pause.SetRule(Rule::Programs, rules::Hold{"game is running", {}}, now); break;
                case ProgramOff: rig.pause.SetRule(Rule::Programs, std::nullopt, now); break;
                case BatteryOn: rig.pause.SetRule(Rule::Battery, rules::Hold{"on battery", {}}, now); break;
                case BatteryOff: rig.pause.SetRule(Rule::Battery, std::nullopt, now); break;
            }
            // Changes are applied by Settle, not by the setters, so it runs after each step.
            // Without it the steps in between would never reach the applied list and a flapping
            // program would not be tested.
            rig.pause.Settle(now);
        }
        // A hold-down that runs out has no event of its own; it takes a later Settle, with a time
        // at or past the deadline, to notice it.
        rig.pause.Settle(rig.at(std::chrono::seconds(c.settleAt)));
        EXPECT_EQ(rig.pause.Paused(), c.paused) << c.name;
        EXPECT_EQ(rig.flag, c.paused) << c.name;
        EXPECT_EQ(rig.applied, c.applied) << c.name;
    }
}

// Covers the gap between publishing and applying, and shows that repeating the same state has no
// further effect: no second log line and no longer hold-down.
TEST(RulesPauseTest, FlagFollowsAtOnceAndEachRuleIsLoggedOnce) {
    auto captured = std::make_shared<morvalin::testing::CapturedLog>();
    log::SetOutputs({captured});
    PauseRig rig;
    rig.pause.SetRule(Rule::Programs, rules::Hold{"game is running", {}}, rig.at(0s));
    // The flag is set before anything is applied, so units are refused at once.
    EXPECT_TRUE(rig.flag);
    // No Settle has run yet, so nothing may have been applied even though the flag is already up.
    EXPECT_TRUE(rig.applied.empty());
    // The same hold again, as a periodic check would report it. The count of log lines further
    // down proves that this is not treated as a new hold.
    rig.pause.SetRule(Rule::Programs, rules::Hold{"game is running", {}}, rig.at(5s));
    rig.pause.SetRule(Rule::Programs, std::nullopt, rig.at(10s));
    rig.pause.SetRule(Rule::Programs, std::nullopt, rig.at(15s));
    auto reasons = rig.pause.Current();
    ASSERT_TRUE(reasons.holdDownUntil);
    // The rule ended at 10 s, so the deadline is 70 s. The second end at 15 s must not push it to
    // 75 s, or repeated checks would put off the resume for ever.
    EXPECT_EQ(*reasons.holdDownUntil, rig.at(70s));
    // The pause counts on its own clock, so showing a time of day needs a pair of matching
    // readings. At 40 s there are 30 s left to the deadline at 70 s; added to the wall time
    // 12:00:00 UTC that gives 12:00:30 in the JSON and 13:00:30 in the text for a zone one hour
    // ahead.
    const std::chrono::system_clock::time_point wall{std::chrono::seconds(utc(2026, 3, 6, 12, 0))};
    EXPECT_EQ(rules::Explain(reasons, rig.at(40s), wall, FixedZone(3600)),
              "Your rules no longer hold — work resumes at 13:00:30 unless one holds again.");
    EXPECT_EQ(rules::ReasonsJSON(reasons, rig.at(40s), wall)[0]["until"], "2026-03-06T12:00:30Z");
    // Logging is detached from the capture before the lines are read; the shared pointer keeps the
    // captured ones alive.
    log::SetOutputs({});
    const auto holds = captured->With("rule holds — pausing the worker");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].fields["rule"], "programs");
    EXPECT_EQ(holds[0].fields["reason"], "game is running");
    EXPECT_EQ(captured->With("rule ended").size(), 1u);
}

// Builds the reasons by hand and checks the wording for the owner alone, the owner with rules, and
// rules alone. The difference matters to the reader: with the owner involved work waits for a
// resume, otherwise it resumes by itself.
TEST(RulesPauseTest, ExplainNamesTheOwnerAndEveryHoldingRule) {
    rules::Reasons r;
    r.paused = true;
    r.owner = true;
    const FixedZone zone(0);
    // Captures r by reference, so each call sees the latest changes. The empty times are enough
    // because no hold-down is set here.
    auto explain = [&] { return rules::Explain(r, {}, {}, zone); };
    EXPECT_EQ(explain(), "");  // the owner's own line stays
    r.rules = {{Rule::Programs, {"steam is running", {}}}, {Rule::Battery, {"running on battery (BAT0)", {}}}};
    EXPECT_EQ(explain(), "Paused by you and by your rules (steam is running; running on battery (BAT0)) — "
                                     "no work is taken until you resume (dashboard or tray menu).");
    r.owner = false;
    EXPECT_EQ(explain(),
              "Paused by your rules: steam is running; running on battery (BAT0) — work resumes by itself when they end.");
    // One entry per holding rule, in the order of r.rules; with the owner's flag cleared nothing
    // else is listed.
    const auto j = rules::ReasonsJSON(r, {}, {});
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["kind"], "programs");
    EXPECT_EQ(j[1]["text"], "running on battery (BAT0)");
}

// Merge takes the current settings and a JSON text and returns new settings or an error with the
// field's path. Each refused text below is merged into the same starting settings, so the cases do
// not influence one another.
TEST(RulesSettingsTest, MergeKeepsWhatIsLeftOutAndNamesTheRefusedField) {
    auto on = rules::Merge(rules::Settings{}, R"({"programs":{"enabled":true,"names":[" steam ","blender","steam",""]},
        "hours":{"windows":"Mon-Fri 18:00-08:00"},"temperature":{"high_c":90},"unknown":1})");
    ASSERT_TRUE(on) << on.error().Message();
    EXPECT_TRUE(on->programsOn);
    // Names are trimmed, empty ones are dropped and so is the second steam, while the order of
    // first appearance stays.
    EXPECT_EQ(on->programs, (std::vector<std::string>{"steam", "blender"}));
    // The windows are parsed and kept although the body did not enable the hours rule, so the text
    // survives while the rule is off.
    EXPECT_FALSE(on->hoursOn);
    EXPECT_EQ(on->windows.size(), 1u);
    EXPECT_EQ(on->highC, 90);
    // Neither this nor the hold-down was in the body; both come from the default settings, as does
    // every field that is left out. The unknown key is ignored.
    EXPECT_EQ(on->lowC, 75);
    EXPECT_EQ(on->holdDownS, 60);
    // Only the battery changes; the rest stays.
    auto next = rules::Merge(*on, R"({"battery":{"enabled":true}})");
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->batteryOn);
    EXPECT_EQ(next->programs, on->programs);
    EXPECT_EQ(rules::ToJSON(*next)["hours"]["windows"], "Mon-Fri 18:00-08:00");

    // The caps: as many as allowed pass, one more is refused with the field named.
    auto names = [](size_t n) {
        nlohmann::json list = nlohmann::json::array();
        // The names must differ, since duplicates are dropped before they could fill the list up
        // to the cap.
        for (size_t i = 0; i < n; ++i) list.push_back("p" + std::to_string(i));
        return nlohmann::json{{"programs", {{"names", list}}}}.dump();
    };
    // Repeats one window n times, with a comma before each but the first. Unlike program names,
    // equal windows are each counted.
    auto windows = [](size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + std::string("Mon 10:00-11:00");
        return nlohmann::json{{"hours", {{"windows", text}}}}.dump();
    };
    ASSERT_TRUE(rules::Merge(*on, names(rules::kMaxPrograms)));
    EXPECT_EQ(rules::Merge(*on, names(rules::kMaxPrograms))->programs.size(), rules::kMaxPrograms);
    ASSERT_TRUE(rules::Merge(*on, windows(rules::kMaxWindows)));

    // Each entry pairs a body with the start of the expected message. The limits are shown from
    // their wrong side: one item over a cap, 200 above the 120 degrees allowed, and a low mark
    // equal to the high one, which would leave no gap between holding and releasing.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {names(rules::kMaxPrograms + 1), "programs.names: at most 1000 program names"},
        {windows(rules::kMaxWindows + 1), "hours.windows: at most 100 windows"},
        {"[1]", "body: must be a JSON object"},
        {"{", "body: must be a JSON object"},
        {R"({"hold_down_s":-1})", "hold_down_s: must be a whole number from 0 to 3600"},
        {R"({"hold_down_s":1.5})", "hold_down_s: must be a whole number from 0 to 3600"},
        {R"({"programs":[]})", "programs: must be an object"},
        {R"({"programs":{"enabled":"yes"}})", "programs.enabled: must be true or false"},
        {R"({"programs":{"names":"steam"}})", "programs.names: must be a list of program names"},
        {R"({"programs":{"names":["/usr/bin/steam"]}})", "programs.names: \"/usr/bin/steam\" is not a program name"},
        {R"({"programs":{"enabled":true,"names":[]}})", "programs.names: name at least one program to watch for"},
        {R"({"hours":{"enabled":true,"windows":"Mox 10:00-12:00"}})",
         "hours.windows: window 1 \"Mox 10:00-12:00\": unknown day \"Mox\""},
        {R"({"hours":{"enabled":true,"windows":" "}})", "hours.windows: give at least one window"},
        {R"({"temperature":{"high_c":200}})", "temperature.high_c: must be a whole number from 30 to 120"},
        {R"({"temperature":{"high_c":70,"low_c":70}})", "temperature.low_c: must be below temperature.high_c (70)"},
    };
    for (const auto& [text, want] : bad) {
        auto got = rules::Merge(*on, text);
        ASSERT_FALSE(got) << text;
        // Compares only the beginning, so a message may go on with further explanation after the
        // checked words.
        EXPECT_EQ(got.error().Message().substr(0, want.size()), want) << got.error().Message();
    }
}

namespace {

// Creates the parent folders first, so a test can name a process or supply folder that does not
// exist yet. An existing file is truncated, which the tests use to rename a process. The stream is
// a temporary and closes at the end of the statement, so the text is on file before the next scan.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

}  // namespace

// Builds a small process tree and asks which of the wanted names is running. The links point to
// programs that need not exist, since only the text of the link matters.
TEST(RulesSourcesTest, ProcessesMatchByCommOrExecutableName) {
    TempDir proc;
    writeFile(proc / "1/comm", "systemd\n");
    writeFile(proc / "200/comm", "Web Content\n");
    fs::create_symlink("/opt/firefox/firefox-bin", proc / "200/exe");
    writeFile(proc / "300/comm", "a-very-long-pro\n");  // cut to 15 bytes by the kernel
    writeFile(proc / "400/comm", "deleted-one\n");
    fs::create_symlink("/tmp/renderer (deleted)", proc / "400/exe");
    writeFile(proc / "self/comm", "steam\n");  // not a process folder
    // The answer is the name as it was asked for: the long one matches process 300 by its first 15
    // bytes but comes back whole. Matches are on full names otherwise, so firefox does not find
    // firefox-bin and syst does not find systemd. The link ending in (deleted) still counts as
    // renderer, and steam appears only under self, which is skipped.
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"steam", "systemd"}, "systemd"},
        {{"firefox-bin"}, "firefox-bin"},
        {{"a-very-long-program-name"}, "a-very-long-program-name"},
        {{"renderer"}, "renderer"},
        {{"steam", "firefox", "syst"}, std::nullopt},
        {{}, std::nullopt},
    };
    // Processes past the number of handles kept open are read by opening them each time.
    for (size_t held : {size_t{0}, size_t{2}, rules::ProcessScanner::kMaxHeld}) {
        // There are four numbered folders, so a limit of 0 keeps no handle, 2 covers a part of
        // them, and the largest covers all; the answers must be the same.
        rules::ProcessScanner scan(proc.path(), held);
        // The second round runs with whatever the scanner remembered from the first, which must
        // not change a result.
        for (int round = 0; round < 2; ++round)
            for (const auto& [names, want] : cases)
                EXPECT_EQ(scan.FirstRunning(names), want) << names.size() << " held " << held;
    }
    // A process that exits is gone at the next scan.
    rules::ProcessScanner scan(proc.path());
    EXPECT_EQ(scan.FirstRunning({"systemd"}), "systemd");
    fs::remove_all(proc / "1");
    // Anything kept from the scan just before, such as an open handle, must not make the removed
    // process count as running.
    EXPECT_EQ(scan.FirstRunning({"systemd"}), std::nullopt);
}

// Follows what the scanner remembers about a process between scans: a new name makes it read the
// executable link again, an unchanged name lets it rely on the old link for a limited number of
// scans.
TEST(RulesSourcesTest, AnExecutableThatChangesIsSeenAtOnceAfterARenameAndWithinAMinuteWithout) {
    TempDir proc;
    writeFile(proc / "500/comm", "launcher\n");
    fs::create_symlink("/usr/bin/bash", proc / "500/exe");
    writeFile(proc / "600/comm", "wrapper\n");
    fs::create_symlink("/usr/bin/sh", proc / "600/exe");
    rules::ProcessScanner scan(proc.path());
    // This first scan is needed: it makes the scanner remember both links, which the steps below
    // then replace.
    EXPECT_EQ(scan.FirstRunning({"game-bin", "editor-bin"}), std::nullopt);

    // exec renames the process: the new executable counts at the next scan.
    writeFile(proc / "500/comm", "game\n");
    fs::remove(proc / "500/exe");
    fs::create_symlink("/opt/game/game-bin", proc / "500/exe");
    EXPECT_EQ(scan.FirstRunning({"game-bin"}), "game-bin");

    // An exec that keeps the name (or a process number used again) is seen
    // once the remembered link is read again: within twelve scans.
    fs::remove(proc / "600/exe");
    fs::create_symlink("/opt/editor/editor-bin", proc / "600/exe");
    // Counts the scan that finds the program. If twelve scans fail the counter ends at 13, so the
    // check after the loop fails rather than looping for ever.
    int scans = 1;
    while (scans <= 12 && !scan.FirstRunning({"editor-bin"})) ++scans;
    EXPECT_LE(scans, 12);

    // A process that is gone and comes back under the same number with
    // another program is read anew.
    fs::remove_all(proc / "600");
    // The scan between removal and return lets the scanner see that the process is gone. The new
    // one has the same number and the same name, so without this step it would look like the old
    // process with its link still remembered.
    EXPECT_EQ(scan.FirstRunning({"editor-bin"}), std::nullopt);
    writeFile(proc / "600/comm", "wrapper\n");
    fs::create_symlink("/opt/tool/tool-bin", proc / "600/exe");
    EXPECT_EQ(scan.FirstRunning({"tool-bin"}), "tool-bin");
}

// Each case writes a power_supply folder and expects one verdict. Being on battery takes a
// discharging battery that belongs to the system and no external supply that is online.
TEST(RulesSourcesTest, OnBatteryOnlyWhenASystemBatteryDischargesWithoutMains) {
    struct Supply {
        // An empty text means that the file is not written at all, as a mains entry has no status
        // and many batteries have no scope.
        std::string name, type, online, status, scope;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        bool onBattery;
    };
    // An online USB supply counts like mains. The mouse's battery is left out because its scope is
    // Device, and a battery that discharges with no mains entry present is enough by itself.
    const std::vector<Case> cases = {
        {"laptop unplugged", {{"AC", "Mains", "0", "", ""}, {"BAT0", "Battery", "", "Discharging", ""}}, true},
        {"laptop plugged", {{"AC", "Mains", "1", "", ""}, {"BAT0", "Battery", "", "Charging", ""}}, false},
        {"plugged, battery says discharging", {{"AC", "Mains", "1", "", ""}, {"BAT0", "Battery", "", "Discharging", ""}}, false},
        {"USB-C power", {{"ucsi", "USB", "1", "", ""}, {"BAT1", "Battery", "", "Discharging", ""}}, false},
        {"battery without a mains entry", {{"BAT0", "Battery", "", "Discharging", ""}}, true},
        {"only a mouse's battery", {{"AC", "Mains", "0", "", ""}, {"hid-mouse", "Battery", "", "Discharging", "Device"}}, false},
        {"desktop", {}, false},
    };
    for (const auto& c : cases) {
        TempDir sys;
        fs::create_directories(sys / "class/power_supply");
        for (const auto& s : c.supplies) {
            const std::string dir = sys / ("class/power_supply/" + s.name);
            writeFile(dir + "/type", s.type + "\n");
            if (!s.online.empty()) writeFile(dir + "/online", s.online + "\n");
            if (!s.status.empty()) writeFile(dir + "/status", s.status + "\n");
            if (!s.scope.empty()) writeFile(dir + "/scope", s.scope + "\n");
        }
        // The folder exists even for the desktop case, so that one tests an empty list of
        // supplies.
        const auto p = rules::ReadPowerSource(sys.path());
        EXPECT_EQ(p.onBattery, c.onBattery) << c.name;
        if (c.onBattery) {
            EXPECT_FALSE(p.battery.empty()) << c.name;
        }
    }
}

// Runs the whole chain: save settings, load them in a second object, and let Check turn hours,
// temperature and processes into holds on the rig's pause.
TEST(RulesTest, SettingsPersistAndTheRulesFeedThePause) {
    TempDir data, proc, sys;
    int64_t temperature = 0;
    int64_t now = utc(2026, 3, 7, 12, 0);  // a Saturday, 13:00 at UTC+1
    const FixedZone cet(3600);
    rules::Options opts;
    opts.procRoot = proc.path();
    opts.sysfsRoot = sys.path();
    // The temperature and time callbacks read local variables by reference, so the test moves both
    // just by assigning to them between checks.
    opts.temperatureC = [&] { return temperature; };
    opts.nowUTC = [&] { return now; };
    opts.zone = &cet;
    PauseRig rig;
    {
        // The inner block ends this object before the next one is built, so the second can know
        // the settings only from the saved file. The hold-down is set to 0 because the checks
        // below expect work to resume in the same Check that ends a rule; the rig's own 60 seconds
        // would keep it paused.
        rules::Rules r(data.path(), rig.pause, opts);
        auto saved = r.Update(R"({"hold_down_s":0,"temperature":{"enabled":true,"high_c":85,"low_c":75},
            "hours":{"enabled":true,"windows":"Mon-Fri 18:00-08:00"},"programs":{"enabled":true,"names":["blender"]}})");
        ASSERT_TRUE(saved) << saved.error().Message();
        // A refused change leaves the saved settings alone.
        ASSERT_FALSE(r.Update(R"({"hold_down_s":"soon"})"));
    }
    auto text = base::ReadFile(data / "rules.json");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"hold_down_s\": 0"), std::string::npos);
    // No temporary file may remain beside the saved one.
    EXPECT_FALSE(fs::exists(data / "rules.json.tmp"));

    // A new process reads them back.
    rules::Rules r(data.path(), rig.pause, opts);
    EXPECT_EQ(r.Get().programs, std::vector<std::string>{"blender"});

    // Saturday noon is outside the hours: held until Monday 18:00.
    r.Check();
    auto reasons = rig.pause.Current();
    ASSERT_EQ(reasons.rules.size(), 1u);
    EXPECT_EQ(reasons.rules[0].first, Rule::Hours);
    // It is Saturday 13:00 local. Friday's window ended at 08:00 that morning, so the next start
    // is Monday at 18:00.
    EXPECT_EQ(reasons.rules[0].second.reason, "outside the hours you chose, until Mon 18:00");
    EXPECT_EQ(rig.applied, std::vector<bool>{true});

    // Inside the hours, the temperature's hysteresis: hold at 85, keep
    // holding until below 75; an unknown reading changes nothing.
    now = utc(2026, 3, 9, 20, 0);
    // The time is now Monday 21:00 local, inside the window, so the hours rule no longer holds and
    // the pause depends on the temperature alone.
    struct Step {
        int64_t celsius;
        bool holds;
    };
    // The order of the readings is the test: 80 appears twice with different answers, first held
    // because 85 came before, then free because 74 had released it. 75 is not yet below the low
    // mark, and 0 stands for an unknown reading.
    for (const auto& [celsius, holds] : std::vector<Step>{{84, false}, {85, true}, {80, true}, {0, true}, {75, true},
                                                        {74, false}, {80, false}}) {
        temperature = celsius;
        r.Check();
        EXPECT_EQ(rig.pause.Paused(), holds) << celsius << " °C";
    }
    // A running program by name.
    writeFile(proc / "4242/comm", "blender\n");
    r.Check();
    reasons = rig.pause.Current();
    // The last reading of 80 does not hold after the release at 74, so the program is the only
    // reason left.
    ASSERT_EQ(reasons.rules.size(), 1u);
    EXPECT_EQ(reasons.rules[0].second.reason, "blender is running");
}

// The saved file is valid JSON but enables the programs rule without a name, which Merge refuses.
// Loading it must leave the rule off, and a Check must not pause the worker.
TEST(RulesTest, AnUnreadableFileLeavesEveryRuleOff) {
    TempDir data;
    writeFile(data / "rules.json", R"({"programs":{"enabled":true,"names":[]}})");
    PauseRig rig;
    rules::Rules r(data.path(), rig.pause);
    EXPECT_FALSE(r.Get().programsOn);
    r.Check();
    EXPECT_FALSE(rig.pause.Paused());
}
