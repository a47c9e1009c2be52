/*
 * Exercises the History class, which adds units and sampled activity into hourly buckets and a
 * running total, along with its JSON report, its file and the text summary. Record files a unit
 * under the unit's own time stamp, while Tick accounts for the time since the previous tick. Times
 * are passed in rather than taken from the system clock, so the expected sums are exact. Save
 * writes the file, and building another History on the same path reads it back.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/temp_dir.h"

namespace morvalin::history {
namespace {

using std::chrono::seconds;

// A fixed Monday noon (UTC), with days counted in UTC so the tests need no zone.
constexpr int64_t kNoon = 1799064000;  // 2027-01-04T12:00:00Z
Clock::time_point at(int64_t unix) { return Clock::time_point(seconds(unix)); }

Options utcDays() {
    Options o;
    // Integer division cuts off the time of day: 1799064000 / 86400 is 20822, and times 86400 that
    // is 1799020800, the midnight twelve hours before kNoon.
    o.dayStart = [](int64_t t) { return t / 86400 * 86400; };
    return o;
}

// The fixed durations come back in the recent list as milliseconds: 0.25 s as 250 and 0.0004 s as
// 0.4.
Unit unit(int64_t when, std::string role, std::string kind, std::string outcome, int64_t prompt = 0,
          int64_t completion = 0) {
    Unit u;
    u.at = at(when);
    u.role = std::move(role);
    u.kind = std::move(kind);
    u.outcome = std::move(outcome);
    u.promptTokens = prompt;
    u.completionTokens = completion;
    u.engineSeconds = 0.25;
    u.ownSeconds = 0.0004;
    return u;
}

TEST(HistoryTest, UnitsAddUpPerHourRoleAndKindAndInTodayWeekAndAll) {
    testing::TempDir dir;
    History h(dir / kFileName, utcDays());
    h.Record(unit(kNoon - 30, "inference", "chat", "ok", 10, 20));         // 11:59:30
    h.Record(unit(kNoon + 10, "inference", "chat", "ok", 1, 2));           // 12:00:10
    h.Record(unit(kNoon + 20, "inference", "chat_stream", "error"));       // 12:00:20
    h.Record(unit(kNoon + 30, "embedding", "embedding", "ok", 5));         // 12:00:30
    h.Record(unit(kNoon + 40, "embedding", "embedding", "rejected"));      // 12:00:40
    h.Record(unit(kNoon - 3 * 86400, "inference", "chat", "ok", 100, 0));  // last Friday
    h.Record(unit(kNoon - 9 * 86400, "inference", "chat", "ok", 1000, 0)); // the week before

    const auto hours = h.Hours();
    // Four distinct hours were touched: nine days back, three days back, 11:00 and 12:00. They
    // come out oldest first although the two old units were recorded last.
    ASSERT_EQ(hours.size(), 4u);
    EXPECT_EQ(hours[3].start, kNoon);
    const auto& now = hours[3].series;
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now.at({"inference", "chat"}).ok, 1);
    EXPECT_EQ(now.at({"inference", "chat"}).completionTokens, 2);
    EXPECT_EQ(now.at({"inference", "chat_stream"}).failed, 1);
    EXPECT_EQ(now.at({"embedding", "embedding"}).ok, 1);
    EXPECT_EQ(now.at({"embedding", "embedding"}).rejected, 1);
    EXPECT_DOUBLE_EQ(now.at({"inference", "chat"}).engineSeconds, 0.25);

    const auto j = h.JSON(at(kNoon + 60));
    EXPECT_EQ(j["today"]["units"], 3);  // failed and turned-away units are not served ones
    EXPECT_EQ(j["today"]["failed"], 1);
    EXPECT_EQ(j["today"]["rejected"], 1);
    EXPECT_EQ(j["today"]["tokens"], 38);
    EXPECT_EQ(j["today"]["by_role"]["inference"]["chat"]["units"], 2);
    EXPECT_EQ(j["today"]["by_role"]["embedding"]["embedding"]["tokens"], 5);
    // The week reaches back over the weekend: Friday's unit counts although kNoon is a Monday,
    // while the one nine days back does not.
    EXPECT_EQ(j["week"]["units"], 4);
    EXPECT_EQ(j["week"]["tokens"], 138);
    EXPECT_EQ(j["all"]["units"], 5);
    EXPECT_EQ(j["all"]["tokens"], 1138);

    // 24 hours up to this one, 30 days up to today, with the units where they fell.
    ASSERT_EQ(j["hourly"].size(), 24u);
    EXPECT_EQ(j["hourly"][23]["t"], kNoon);
    EXPECT_EQ(j["hourly"][23]["units"], 2);
    EXPECT_EQ(j["hourly"][22]["units"], 1);
    EXPECT_EQ(j["hourly"][0]["units"], 0);
    ASSERT_EQ(j["daily"].size(), 30u);
    EXPECT_EQ(j["daily"][29]["t"], kNoon - 12 * 3600);
    EXPECT_EQ(j["daily"][29]["units"], 3);
    // Index 29 is today, so three days back is 26 and nine days back is 20.
    EXPECT_EQ(j["daily"][26]["tokens"], 100);
    EXPECT_EQ(j["daily"][20]["tokens"], 1000);

    // The recent units, newest first, with what the failed one was told.
    Unit failed = unit(kNoon + 50, "inference", "chat", "error");
    failed.error = "llm processing failed: engine gone";
    h.Record(failed);
    const auto recent = h.Recent();
    EXPECT_EQ(recent[0]["error"], "llm processing failed: engine gone");
    EXPECT_EQ(recent[0]["engine_ms"], 250);
    EXPECT_EQ(recent[0]["own_ms"], 0.4);
    // Newest means last recorded, not latest stamp: the 1000-token unit is nine days old but was
    // recorded just before the failed one.
    EXPECT_EQ(recent[1]["tokens"], 1000);
}

TEST(HistoryTest, TicksSplitLentAndAsideTimeAcrossHoursAndSkipGaps) {
    testing::TempDir dir;
    History h(dir / kFileName, utcDays());
    // Time between two ticks goes to the activity named by the earlier one and is split where it
    // crosses an hour. The first tick has nothing before it, so it just opens an interval.
    h.Tick(at(kNoon - 20), Activity::Lent, 10, false);    // lent from 11:59:40 ...
    h.Tick(at(kNoon + 10), Activity::Aside, 95, false);   // ... to 12:00:10: 20 s and 10 s
    h.Tick(at(kNoon + 40), Activity::Neither, 90, false); // aside for 30 s
    h.Tick(at(kNoon + 50), Activity::Lent, 5, true);      // 10 s of neither
    h.Tick(at(kNoon + 500), Activity::Lent, 5, true);     // a suspended machine: the gap counts for nothing
    h.Tick(at(kNoon + 505), Activity::Lent, std::nullopt, false);

    const auto hours = h.Hours();
    ASSERT_EQ(hours.size(), 2u);
    EXPECT_DOUBLE_EQ(hours[0].lentSeconds, 20);
    EXPECT_DOUBLE_EQ(hours[0].observedSeconds, 20);
    EXPECT_DOUBLE_EQ(hours[1].lentSeconds, 10 + 5);
    EXPECT_DOUBLE_EQ(hours[1].asideSeconds, 30);
    // The 450 seconds from kNoon + 50 to kNoon + 500 are absent from the observed time too, not
    // just from the lent time.
    EXPECT_DOUBLE_EQ(hours[1].observedSeconds, 10 + 30 + 10 + 5);

    const auto j = h.JSON(at(kNoon + 505));
    EXPECT_EQ(j["all"]["lent_seconds"], 35);
    EXPECT_EQ(j["all"]["aside_seconds"], 30);
    // 35 lent of 75 observed seconds is 0.4667, rounded to three places.
    EXPECT_EQ(j["all"]["lent_share"], 0.467);
    // The load of the last hour, one sample per tick that knew it.
    ASSERT_EQ(j["load"].size(), 5u);
    EXPECT_EQ(j["load"][1], nlohmann::json::array({(kNoon + 10) * 1000, 95, 0, 1}));
    EXPECT_EQ(j["load"][3], nlohmann::json::array({(kNoon + 50) * 1000, 5, 1, 0}));
}

TEST(HistoryTest, SurvivesARestartAndKeepsADamagedFileAside) {
    testing::TempDir dir;
    const std::string path = dir / kFileName;
    {
        History h(path, utcDays());
        Unit u = unit(kNoon, "inference", "chat", "error", 3, 4);
        // The byte 0xff cannot occur in UTF-8, which JSON text requires, so the reread error holds
        // the replacement character U+FFFD (ef bf bd) in its place.
        u.error = "bad \xff bytes from the manager";
        h.Record(u);
        h.Tick(at(kNoon), Activity::Lent, std::nullopt, false);
        h.Tick(at(kNoon + 30), Activity::Lent, std::nullopt, false);
        ASSERT_TRUE(h.Save());
    }
    EXPECT_FALSE(base::Exists(path + ".tmp"));
    History again(path, utcDays());
    const auto j = again.JSON(at(kNoon + 60));
    EXPECT_EQ(j["today"]["failed"], 1);
    // Tokens of a failed unit still count: 3 + 4 = 7, although it is not a served unit.
    EXPECT_EQ(j["today"]["tokens"], 7);
    EXPECT_EQ(j["today"]["lent_seconds"], 30);
    EXPECT_EQ(j["since"], kNoon);
    ASSERT_EQ(j["recent"].size(), 1u);
    EXPECT_EQ(j["recent"][0]["error"], "bad \xef\xbf\xbd bytes from the manager");

    // Nothing changed since: no write.
    std::filesystem::remove(path);
    ASSERT_TRUE(again.Save());
    EXPECT_FALSE(base::Exists(path));

    // The damage is a text cut short, a version that is not accepted, and valid JSON of the wrong
    // shape. In each case History starts empty and moves the file to .bad, so a later save cannot
    // overwrite the old content.
    for (const char* damaged : {"{\"version\":1,\"total\":", "{\"version\":7,\"total\":{\"t\":0}}", "[]"}) {
        ASSERT_TRUE(base::WriteFile(path, damaged, 0644));
        History fresh(path, utcDays());
        EXPECT_EQ(fresh.JSON(at(kNoon))["all"]["units"], 0) << damaged;
        EXPECT_EQ(base::ReadFile(path + ".bad").value_or(""), damaged);
        EXPECT_FALSE(base::Exists(path));
    }
}

TEST(HistoryTest, StaysWithinItsBoundsOfHoursSeriesAndBytes) {
    testing::TempDir dir;
    Options o = utcDays();
    o.maxHours = 48;
    o.maxSeriesPerHour = 4;
    o.maxRecent = 5;
    History h(dir / kFileName, o);
    // Three days of units, one an hour, and a hostile manager's many role names.
    for (int64_t i = 0; i < 72; ++i) h.Record(unit(kNoon - (71 - i) * 3600, "inference", "chat", "ok", 1, 1));
    // The digit stands before the padding, so the names stay distinct even when cut to 64
    // characters.
    for (int i = 0; i < 10; ++i) h.Record(unit(kNoon, "role-" + std::to_string(i) + std::string(200, 'x'), "chat", "ok"));
    // A unit stamped long ago only counts in the total.
    h.Record(unit(kNoon - 400 * 86400, "inference", "chat", "ok"));

    auto hours = h.Hours();
    ASSERT_EQ(hours.size(), 48u);
    EXPECT_EQ(hours.front().start, kNoon - 47 * 3600);
    EXPECT_EQ(hours.back().series.size(), 4u);
    // The catch-all takes one of the four places. inference/chat, role-0 and role-1 hold the other
    // three, and the remaining eight roles land in other/other.
    EXPECT_EQ(hours.back().series.at({"other", "other"}).ok, 8);
    for (const auto& [key, c] : hours.back().series) EXPECT_LE(key.first.size(), 64u);
    EXPECT_EQ(h.Total().series.at({"inference", "chat"}).ok, 73);
    EXPECT_EQ(h.Recent().size(), 5u);

    // The file's byte bound drops the oldest hours; the total keeps what they held.
    Options small = utcDays();
    small.maxFileBytes = 8192;
    small.maxRecent = 5;
    History b(dir / "small.json", small);
    for (int64_t i = 0; i < 200; ++i)
        for (int r = 0; r < 3; ++r) b.Record(unit(kNoon - (199 - i) * 3600, "role" + std::to_string(r), "chat", "ok"));
    ASSERT_TRUE(b.Save());
    const auto size = std::filesystem::file_size(dir / "small.json");
    EXPECT_LE(size, 8192u);
    // The lower bound guards against dropping too much: more than three quarters of the 8192 bytes
    // must stay in use.
    EXPECT_GT(size, 6144u);
    hours = b.Hours();
    ASSERT_FALSE(hours.empty());
    EXPECT_LT(hours.size(), 200u);
    EXPECT_EQ(hours.back().start, kNoon);
    History reread(dir / "small.json", small);
    // 200 hours times 3 roles is 600, so the total survives the reload although the oldest hours
    // were dropped.
    EXPECT_EQ(reread.JSON(at(kNoon))["all"]["units"], 600);
}

TEST(HistoryTest, SummaryTellsTodayTheWeekAndAll) {
    testing::TempDir dir;
    History h(dir / kFileName, utcDays());
    h.Record(unit(kNoon, "inference", "chat", "ok", 100, 23));
    h.Tick(at(kNoon), Activity::Lent, std::nullopt, false);
    // This tick ends 45 lent seconds and the next one ends 15 aside, so the lent share is 45 / 60
    // = 75 %.
    h.Tick(at(kNoon + 45), Activity::Aside, std::nullopt, false);
    h.Tick(at(kNoon + 60), Activity::Aside, std::nullopt, false);
    const std::string text = Summary(nlohmann::json::parse(h.JSON(at(kNoon + 60)).dump()));
    EXPECT_NE(text.find("  today    1 units, 123 tokens, 0 failed; lent 0m 45s (75 %), stepped aside 0m 15s\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  in all   1 units"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvalin::history
