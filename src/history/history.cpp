/*
 * Keeps a record of finished work units and of lent time, by hour and in total, and saves it as
 * one JSON file. Record counts a unit and Tick the time since the previous tick; both reach their
 * hour through hourLocked and also add to total_, which outlives the hours that are dropped. JSON
 * builds sums and chart points from these, while Save writes the text from Serialised when
 * something has changed. load reads that file back at construction. The shared state lies behind
 * mu_, and methods ending in Locked expect it to be held.
 */
#include "history/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/files.h"
#include "log/logger.h"

namespace morvalin::history {

namespace {

using nlohmann::ordered_json;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// The name and error limits apply both to new units and to those read from the file, so neither
// way can bring in long strings.
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxErrorBytes = 300;
// Bounds the pairs in the total and in the sums made for JSON; single hours have their own limit
// in the options.
constexpr size_t kMaxTotalSeries = 64;
// load accepts this number alone and sets a file with another aside, so raising it gives up the
// history in existing files unless load learns to read them.
constexpr int kFileVersion = 1;
const std::pair<std::string, std::string> kOther{"other", "other"};

int64_t unixSeconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t localDayStart(int64_t t) {
    std::time_t tt = t;
    std::tm tm{};
    localtime_r(&tt, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // With -1 mktime works out itself whether summer time holds at midnight. On the day of a
    // change that can differ from the flag localtime_r set for t.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// clip cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string clip(std::string_view text, size_t n) {
    if (text.size() <= n) return std::string(text);
    // text[end] is the first byte left out. If it continues a character, the cut moves back to
    // where that character begins: "aé" is three bytes, and with n = 2 the third is a continuation
    // byte, so end becomes 1 and "a" remains.
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// A new field in Counts has to be added here as well as in hourJSON and hourFrom, or it is lost in
// sums or on saving.
void add(Counts& into, const Counts& c) {
    into.ok += c.ok;
    into.failed += c.failed;
    into.rejected += c.rejected;
    into.promptTokens += c.promptTokens;
    into.completionTokens += c.completionTokens;
    into.engineSeconds += c.engineSeconds;
}

// addSeries adds c under key, folding it into "other" once the hour holds max pairs.
void addSeries(Hour& h, const std::pair<std::string, std::string>& key, const Counts& c, size_t max) {
    auto it = h.series.find(key);
    if (it == h.series.end()) {
        const size_t own = h.series.size() - (h.series.contains(kOther) ? 1 : 0);
        // One place is held back for "other". With max 64, the 63rd pair of its own still fits (62
        // + 1 < 64) and the next one is folded. Pairs already present go on counting under their
        // own name, so no count is lost.
        it = own + 1 < max ? h.series.emplace(key, Counts{}).first : h.series.try_emplace(kOther).first;
    }
    add(it->second, c);
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

ordered_json hourJSON(const Hour& h) {
    ordered_json series = ordered_json::array();
    for (const auto& [key, c] : h.series)
        series.push_back({{"role", key.first},
                          {"kind", key.second},
                          {"ok", c.ok},
                          {"failed", c.failed},
                          {"rejected", c.rejected},
                          {"prompt", c.promptTokens},
                          {"completion", c.completionTokens},
                          {"engine", round3(c.engineSeconds)}});
    return {{"t", h.start},
            {"lent", round3(h.lentSeconds)},
            {"aside", round3(h.asideSeconds)},
            {"observed", round3(h.observedSeconds)},
            {"series", std::move(series)}};
}

Hour hourFrom(const nlohmann::json& j, size_t maxSeries) {
    Hour h;
    // The start is the one field an hour must have: at() throws without it and load then rejects
    // the file. The other fields default to zero.
    h.start = j.at("t").get<int64_t>();
    h.lentSeconds = j.value("lent", 0.0);
    h.asideSeconds = j.value("aside", 0.0);
    h.observedSeconds = j.value("observed", 0.0);
    for (const auto& s : j.value("series", nlohmann::json::array())) {
        Counts c;
        c.ok = s.value("ok", int64_t{0});
        c.failed = s.value("failed", int64_t{0});
        c.rejected = s.value("rejected", int64_t{0});
        c.promptTokens = s.value("prompt", int64_t{0});
        c.completionTokens = s.value("completion", int64_t{0});
        c.engineSeconds = s.value("engine", 0.0);
        // Going through addSeries applies the current limit to old data too, and pairs that become
        // equal after clipping are added together.
        addSeries(h, {clip(s.value("role", ""), kMaxNameBytes), clip(s.value("kind", ""), kMaxNameBytes)}, c,
                  maxSeries);
    }
    return h;
}

// The keys must match those unitFrom reads, as this form is saved too; "tokens" is derived and not
// read back. Times turn from seconds to milliseconds with three decimals: 1.2345678 s is written
// as 1234.568.
ordered_json unitJSON(const Unit& u) {
    return {{"t", unixMillis(u.at)},
            {"kind", u.kind},
            {"role", u.role},
            {"outcome", u.outcome},
            {"error", u.error},
            {"prompt_tokens", u.promptTokens},
            {"completion_tokens", u.completionTokens},
            {"tokens", u.promptTokens + u.completionTokens},
            {"engine_ms", round3(u.engineSeconds * 1000.0)},
            {"own_ms", round3(u.ownSeconds * 1000.0)}};
}

Unit unitFrom(const nlohmann::json& j) {
    Unit u;
    u.at = Clock::time_point(std::chrono::milliseconds(j.at("t").get<int64_t>()));
    u.kind = clip(j.value("kind", ""), kMaxNameBytes);
    u.role = clip(j.value("role", ""), kMaxNameBytes);
    u.outcome = clip(j.value("outcome", ""), kMaxNameBytes);
    u.error = clip(j.value("error", ""), kMaxErrorBytes);
    u.promptTokens = j.value("prompt_tokens", int64_t{0});
    u.completionTokens = j.value("completion_tokens", int64_t{0});
    u.engineSeconds = j.value("engine_ms", 0.0) / 1000.0;
    u.ownSeconds = j.value("own_ms", 0.0) / 1000.0;
    return u;
}

// Sum is the hours from a moment on, added up.
struct Sum {
    // Add leaves start alone, so a sum carries no time of its own unless the caller puts one in.
    Hour all;
    void Add(const Hour& h, size_t maxSeries) {
        all.lentSeconds += h.lentSeconds;
        all.asideSeconds += h.asideSeconds;
        all.observedSeconds += h.observedSeconds;
        for (const auto& [key, c] : h.series) addSeries(all, key, c, maxSeries);
    }
};

ordered_json summaryJSON(const Hour& h) {
    Counts t;
    std::map<std::string, std::map<std::string, Counts>> byRole;
    for (const auto& [key, c] : h.series) {
        add(t, c);
        // The map makes a missing role or kind on first use, with zero counts.
        add(byRole[key.first][key.second], c);
    }
    ordered_json roles = ordered_json::object();
    for (const auto& [role, kinds] : byRole)
        for (const auto& [kind, c] : kinds)
            roles[role][kind] = {{"units", c.ok}, {"failed", c.failed}, {"tokens", c.promptTokens + c.completionTokens}};
    // The share is of the observed time, not of the clock: 1800 lent seconds in 3600 observed give
    // 0.5, however long the program was stopped. Without any observed time it is 0, which avoids a
    // division by zero.
    const double share = h.observedSeconds > 0 ? h.lentSeconds / h.observedSeconds : 0.0;
    return {{"units", t.ok},
            {"failed", t.failed},
            {"rejected", t.rejected},
            {"prompt_tokens", t.promptTokens},
            {"completion_tokens", t.completionTokens},
            {"tokens", t.promptTokens + t.completionTokens},
            {"lent_seconds", std::llround(h.lentSeconds)},
            {"aside_seconds", std::llround(h.asideSeconds)},
            {"observed_seconds", std::llround(h.observedSeconds)},
            {"lent_share", std::round(share * 1000.0) / 1000.0},
            {"by_role", std::move(roles)}};
}

// The time is passed in and not taken from h, because an hour that went through Sum may have lost
// its start.
ordered_json pointJSON(int64_t t, const Hour& h) {
    auto s = summaryJSON(h);
    return {{"t", t},
            {"units", s["units"]},
            {"failed", s["failed"]},
            {"tokens", s["tokens"]},
            {"lent_seconds", s["lent_seconds"]},
            {"aside_seconds", s["aside_seconds"]}};
}

}  // namespace

History::History(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {
    // JSON calls dayStart without a check, so it has to be set here when the options leave it
    // empty.
    if (!opts_.dayStart) opts_.dayStart = localDayStart;
    load();
}

void History::load() {
    // A missing file is a first start and not a fault: no warning, and nothing is renamed.
    if (!base::Exists(path_)) return;
    auto text = base::ReadFile(path_);
    std::string why;
    if (text) {
        try {
            const auto j = nlohmann::json::parse(*text);
            if (j.value("version", 0) != kFileVersion) throw std::runtime_error("unknown version");
            // All is parsed into locals first and moved into the members at the end. An exception
            // on the way therefore leaves the history empty, not half filled.
            Hour total = hourFrom(j.at("total"), kMaxTotalSeries);
            std::deque<Hour> hours;
            for (const auto& h : j.value("hours", nlohmann::json::array())) hours.push_back(hourFrom(h, opts_.maxSeriesPerHour));
            // hourLocked searches by halves and takes the two ends as oldest and newest, so the
            // order must hold whatever the file says.
            std::sort(hours.begin(), hours.end(), [](const Hour& a, const Hour& b) { return a.start < b.start; });
            std::deque<Unit> recent;
            // The file lists the newest unit first, so stopping at the limit drops the oldest
            // ones.
            for (const auto& u : j.value("recent", nlohmann::json::array()))
                if (recent.size() < opts_.maxRecent) recent.push_back(unitFrom(u));
            std::lock_guard lk(mu_);
            total_ = std::move(total);
            hours_ = std::move(hours);
            recent_ = std::move(recent);
            return;
        } catch (const std::exception& e) {
            why = e.what();
        }
    } else {
        why = text.error().message;
    }
    // A damaged file is kept for whoever wants to look, never written over.
    const std::string aside = path_ + ".bad";
    std::rename(path_.c_str(), aside.c_str());
    log::Warn().Str("path", path_).Str("kept_as", aside).Str("error", why).Msg("history file unreadable — starting afresh");
}

// Finds or creates the hour that begins at start and drops hours that have become too old. The
// pointer is good only until hours_ changes again, so it must be used at once and under the same
// lock.
Hour* History::hourLocked(int64_t start) {
    // A start of 0 means that nothing has been counted yet; afterwards it only moves back, to the
    // earliest hour seen.
    if (total_.start == 0 || start < total_.start) total_.start = start;
    const int64_t newest = hours_.empty() ? start : std::max(start, hours_.back().start);
    // The window hangs on the newest hour known, not on the clock. With maxHours 3 and the newest
    // hour at 10:00 the oldest kept is 8:00, so a late unit from 7:00 gets nullptr.
    const int64_t oldest = newest - static_cast<int64_t>(opts_.maxHours - 1) * kHour;
    if (start < oldest) return nullptr;  // older than anything kept: counted in the total only
    while (!hours_.empty() && hours_.front().start < oldest) hours_.pop_front();
    auto it = std::lower_bound(hours_.begin(), hours_.end(), start,
                               [](const Hour& h, int64_t s) { return h.start < s; });
    if (it != hours_.end() && it->start == start) return &*it;
    Hour h;
    h.start = start;
    // Inserting at the search position keeps the order even when a unit arrives late.
    return &*hours_.insert(it, std::move(h));
}

void History::Record(const Unit& in) {
    Unit u = in;
    u.kind = clip(u.kind, kMaxNameBytes);
    // A unit without a role is filed under its kind, so that no series has an empty role unless
    // both are empty.
    u.role = clip(u.role.empty() ? u.kind : u.role, kMaxNameBytes);
    u.outcome = clip(u.outcome, kMaxNameBytes);
    u.error = clip(u.error, kMaxErrorBytes);
    Counts c;
    if (u.outcome == "ok")
        c.ok = 1;
    else if (u.outcome == "rejected")
        c.rejected = 1;
    else
        c.failed = 1;
    // Negative figures count as 0, so that the sums never go down. The entry in recent_ keeps the
    // figures as they came.
    c.promptTokens = std::max<int64_t>(0, u.promptTokens);
    c.completionTokens = std::max<int64_t>(0, u.completionTokens);
    c.engineSeconds = std::max(0.0, u.engineSeconds);
    // Integer division rounds down to the full hour: 7300 / 3600 is 2, and the hour starts at
    // 7200.
    const int64_t start = unixSeconds(u.at) / kHour * kHour;
    std::lock_guard lk(mu_);
    if (Hour* h = hourLocked(start)) addSeries(*h, {u.role, u.kind}, c, opts_.maxSeriesPerHour);
    // The total takes the unit even when hourLocked gave no hour for it.
    addSeries(total_, {u.role, u.kind}, c, kMaxTotalSeries);
    // Has to come last, since u is moved from and its role and kind are needed above.
    recent_.push_front(std::move(u));
    while (recent_.size() > opts_.maxRecent) recent_.pop_back();
    dirty_ = true;
}

void History::addTimeLocked(int64_t fromMs, int64_t toMs, Activity a) {
    while (fromMs < toMs) {
        const int64_t start = fromMs / 1000 / kHour * kHour;
        // Splits the span at full hours. From 3,590,000 to 3,610,000 ms the first round ends at
        // 3,600,000 and adds 10 s to the first hour; the second adds the other 10 s to the next.
        const int64_t end = std::min(toMs, (start + kHour) * 1000);
        const double s = static_cast<double>(end - fromMs) / 1000.0;
        // hourLocked is called once, before the loop body runs, and the body does not touch
        // hours_, so the pointer stays good. It may be null for an hour that is too old, while the
        // total still gets the time.
        for (Hour* h : {hourLocked(start), &total_}) {
            if (!h) continue;
            h->observedSeconds += s;
            if (a == Activity::Lent) h->lentSeconds += s;
            if (a == Activity::Aside) h->asideSeconds += s;
        }
        fromMs = end;
    }
}

// Credits the time since the last tick to the activity reported back then, not to the one given
// now. The first tick after a start therefore only sets the mark.
void History::Tick(Clock::time_point now, Activity a, std::optional<int> util, bool processing) {
    const int64_t ms = unixMillis(now);
    std::lock_guard lk(mu_);
    if (lastTick_) {
        const int64_t gap = ms - lastTick_->first;
        // A clock set back gives a negative gap, and a pause longer than maxTickGap means that
        // nobody was watching. Neither is counted as observed time, but the mark below moves on in
        // both cases.
        if (gap > 0 && gap <= std::chrono::duration_cast<std::chrono::milliseconds>(opts_.maxTickGap).count()) {
            addTimeLocked(lastTick_->first, ms, lastTick_->second);
            dirty_ = true;
        }
    }
    lastTick_ = {ms, a};
    if (util) {
        // Load samples live in memory only and do not set dirty_: the file has no place for them.
        load_.push_back({ms, std::clamp(*util, 0, 100), processing, a == Activity::Aside});
        while (load_.size() > opts_.maxLoadSamples) load_.pop_front();
    }
}

ordered_json History::JSON(Clock::time_point now) const {
    const int64_t t = unixSeconds(now);
    const int64_t today = opts_.dayStart(t);
    // Today and the six days before it, from the start of the earliest.
    const int64_t week = opts_.dayStart(t - 6 * kDay);
    const int64_t thisHour = t / kHour * kHour;
    std::vector<int64_t> days;
    for (int i = 29; i >= 0; --i) {
        const int64_t d = opts_.dayStart(t - i * kDay);
        // Steps of 24 hours can land twice in the same local day when the clocks change. The
        // repeated start is skipped, so the list stays strictly rising and may hold 29 days.
        if (days.empty() || days.back() != d) days.push_back(d);
    }

    std::lock_guard lk(mu_);
    Sum todaySum, weekSum;
    std::map<int64_t, Hour> hourly, daily;
    // All slots are made beforehand, so hours and days without any work show up as zeros and the
    // charts have no gaps.
    for (int64_t h = thisHour - 23 * kHour; h <= thisHour; h += kHour) hourly[h].start = h;
    for (int64_t d : days) daily[d].start = d;
    for (const auto& h : hours_) {
        if (h.start >= today) todaySum.Add(h, kMaxTotalSeries);
        if (h.start >= week) weekSum.Add(h, kMaxTotalSeries);
        if (auto it = hourly.find(h.start); it != hourly.end()) {
            Sum s;
            s.Add(h, kMaxTotalSeries);
            it->second = s.all;
        }
        // The day that holds the hour's start, found among the last 30.
        auto d = std::upper_bound(days.begin(), days.end(), h.start);
        // upper_bound gives the first day that starts after the hour, so the one before it holds
        // the hour. At begin() the hour is older than the whole list. The second test leaves out
        // hours from the future, which a clock set back can leave behind.
        if (d != days.begin() && h.start < t + kHour) {
            Sum s;
            s.all = daily[*std::prev(d)];
            s.Add(h, kMaxTotalSeries);
            daily[*std::prev(d)] = s.all;
        }
    }
    ordered_json j;
    j["now"] = t;
    j["since"] = total_.start;
    j["today"] = summaryJSON(todaySum.all);
    j["week"] = summaryJSON(weekSum.all);
    j["all"] = summaryJSON(total_);
    j["hourly"] = ordered_json::array();
    for (const auto& [start, h] : hourly) j["hourly"].push_back(pointJSON(start, h));
    j["daily"] = ordered_json::array();
    for (const auto& [start, h] : daily) j["daily"].push_back(pointJSON(start, h));
    j["load"] = ordered_json::array();
    // Each sample is a bare array, so the order of the four values is the format: time in
    // milliseconds, utilisation, processing, aside.
    for (const auto& l : load_) j["load"].push_back({l.ms, l.util, l.processing ? 1 : 0, l.aside ? 1 : 0});
    j["recent"] = ordered_json::array();
    for (const auto& u : recent_) j["recent"].push_back(unitJSON(u));
    return j;
}

ordered_json History::Recent() const {
    std::lock_guard lk(mu_);
    ordered_json out = ordered_json::array();
    for (const auto& u : recent_) out.push_back(unitJSON(u));
    return out;
}

// Returns copies, so the caller can go through the hours without the lock while recording goes on.
std::vector<Hour> History::Hours() const {
    std::lock_guard lk(mu_);
    return {hours_.begin(), hours_.end()};
}

Hour History::Total() const {
    std::lock_guard lk(mu_);
    return total_;
}

ordered_json History::fileJSONLocked() const {
    ordered_json j;
    j["version"] = kFileVersion;
    j["total"] = hourJSON(total_);
    j["hours"] = ordered_json::array();
    for (const auto& h : hours_) j["hours"].push_back(hourJSON(h));
    j["recent"] = ordered_json::array();
    for (const auto& u : recent_) j["recent"].push_back(unitJSON(u));
    return j;
}

// Not const, because it trims the history itself and not just the text: what is dropped to meet
// the bound is gone from memory too.
std::string History::Serialised() {
    std::lock_guard lk(mu_);
    for (;;) {
        // A name or error text with invalid UTF-8 would make dump throw; the replace handler
        // writes a substitute character instead, so one bad string cannot stop the saving.
        std::string text = fileJSONLocked().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (text.size() <= opts_.maxFileBytes) return text;
        // Over the bound: the oldest hours go, an eighth at a time (the total
        // keeps what they held), and only then the oldest recent units.
        if (!hours_.empty()) {
            // Of 100 hours 12 go in one round; below 8 hours the division gives 0, and max still
            // takes one, so that the loop moves on.
            const size_t drop = std::max<size_t>(1, hours_.size() / 8);
            hours_.erase(hours_.begin(), hours_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, hours_.size())));
        } else if (!recent_.empty()) {
            // The newest units are at the front and stay. A single one left is halved to none,
            // which ends the trimming.
            recent_.resize(recent_.size() / 2);
        } else {
            // Nothing is left to drop, so the text is returned although it is over the bound.
            return text;
        }
    }
}

base::Status History::Save() {
    {
        std::lock_guard lk(mu_);
        if (!dirty_) return {};
        // Cleared before the text is made: a unit recorded during the write sets the flag again
        // and goes into the next save. Clearing it afterwards could lose that unit. The block ends
        // here because Serialised takes mu_ itself.
        dirty_ = false;
    }
    auto written = base::WriteFileAtomic(path_, Serialised(), 0644);
    if (!written) {
        std::lock_guard lk(mu_);
        // The data is still unsaved, so the next Save tries again.
        dirty_ = true;
    }
    return written;
}

namespace {

// Hours and minutes from one hour on, else minutes and seconds: 5025 gives "1h 23m" and 125 gives
// "2m 05s". Seconds are cut, not rounded, in the longer form.
std::string duration(int64_t s) {
    char buf[32];
    if (s >= kHour)
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(s / kHour),
                      static_cast<long long>(s % kHour / 60));
    else
        std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

std::string line(const char* name, const nlohmann::json& s) {
    char buf[256];
    // snprintf cuts a line that is too long for the buffer. The strings behind c_str() are
    // temporaries that live until the end of this statement, so they must not be fetched into
    // pointers beforehand.
    std::snprintf(buf, sizeof buf, "  %-8s %lld units, %lld tokens, %lld failed; lent %s (%.0f %%), stepped aside %s\n",
                  name, static_cast<long long>(s.value("units", int64_t{0})),
                  static_cast<long long>(s.value("tokens", int64_t{0})),
                  static_cast<long long>(s.value("failed", int64_t{0})),
                  duration(s.value("lent_seconds", int64_t{0})).c_str(), s.value("lent_share", 0.0) * 100.0,
                  duration(s.value("aside_seconds", int64_t{0})).c_str());
    return buf;
}

}  // namespace

// Takes the object that History::JSON builds and reads its today, week and all parts. A part that
// is missing is printed as a line of zeros.
std::string Summary(const nlohmann::json& h) {
    std::string out = "What this machine did:\n";
    out += line("today", h.value("today", nlohmann::json::object()));
    out += line("7 days", h.value("week", nlohmann::json::object()));
    out += line("in all", h.value("all", nlohmann::json::object()));
    return out;
}

}  // namespace morvalin::history
