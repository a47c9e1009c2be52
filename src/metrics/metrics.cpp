/*
 * Counts a worker's finished units, stream chunks, tokens, engine events and downloads as they
 * happen, and writes them with its current condition as Prometheus text on request. A UnitMeter
 * times one unit and on destruction hands a UnitRecord to Metrics::UnitDone, which updates the
 * counters and histograms and then calls the observer. Labels with varying values go through
 * Bounded, whose refusals add to one shared count. Render holds renderMu while it pulls a
 * Snapshot, refreshes the gauges and serialises the registry. The procfs and GPU readers yield
 * optional values, so an unknown figure stays absent instead of showing as zero.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/buildcommit.h"
#include "base/files.h"
#include "build_info.h"
#include "base/thread_annotations.h"

namespace morvalin::metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Unit times run from tens of microseconds (the worker's own part) to minutes
// (a long completion); one set of buckets covers both parts.
const Histogram::BucketBoundaries kDurationBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1,
                                                      0.5,    1,      2.5,   5,     10,   30,   120};

// Bounded is one family whose label sets are capped: the first kMaxLabelSets
// distinct sets are created, later ones are refused and counted. Lookups of
// known sets take the family's own small lock and one hash.
template <class T>
class Bounded {
public:
    Bounded(prometheus::Family<T>& fam, std::vector<std::string> names, std::atomic<uint64_t>& refused)
        : fam_(fam), names_(std::move(names)), refused_(refused) {}

    // Get returns the metric for these values, made on first use, or null when the family is full,
    // so a caller must test the result. The values must come in the order of names_ and be no more
    // than names_ holds. args reach the metric only when the set is new; for a known set they are
    // ignored.
    template <class... Args>
    T* Get(std::initializer_list<std::string_view> given, Args&&... args) {
        // Every value is cut to the bound, whatever the caller checked.
        std::vector<std::string_view> values;
        values.reserve(given.size());
        for (auto v : given) values.push_back(v.substr(0, kMaxLabelValue));
        // The separator after each value keeps different sets apart: without it ("ab", "c") and
        // ("a", "bc") would both give the key "abc" and share one metric.
        std::string key;
        for (auto v : values) {
            key.append(v);
            key.push_back('\x1f');
        }
        // Lookup, bound check and insertion happen under one hold of the lock, so two threads that
        // bring the same new set cannot both add it, nor can the family grow past the bound.
        std::lock_guard lk(mu_);
        if (auto it = made_.find(key); it != made_.end()) return it->second;
        // Known sets have already returned above, so a full family goes on counting them; with a
        // bound of 64 it is the 65th distinct set that gets null.
        if (made_.size() >= kMaxLabelSets) {
            // Relaxed is enough: the number is only a tally, and no other data is published
            // through it.
            refused_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        prometheus::Labels labels;
        size_t i = 0;
        for (auto v : values) labels.emplace(names_[i++], std::string(v));
        // The family owns the metric and gives out a reference, so its address can be kept for
        // later lookups.
        T* m = &fam_.Add(labels, std::forward<Args>(args)...);
        made_.emplace(std::move(key), m);
        return m;
    }

    // Remove drops a set that no longer exists (a gauge of something gone).
    void Remove(std::initializer_list<std::string_view> values) {
        std::string key;
        for (auto v : values) {
            key.append(v);
            key.push_back('\x1f');
        }
        // The metric leaves the family and the map under the same lock, so that Get cannot hand
        // out a pointer from made_ to a metric already dropped. A set that was never made is
        // ignored.
        std::lock_guard lk(mu_);
        auto it = made_.find(key);
        if (it == made_.end()) return;
        fam_.Remove(it->second);
        made_.erase(it);
    }

private:
    prometheus::Family<T>& fam_;
    // Label names in the order in which Get expects the values.
    const std::vector<std::string> names_;
    // Shared by all the families of one Metrics; it must outlive this object.
    std::atomic<uint64_t>& refused_;
    std::mutex mu_;
    // Joined label values to the metric owned by fam_; its size is what the bound is checked
    // against.
    std::unordered_map<std::string, T*> made_ GUARDED_BY(mu_);
};

// Registers one family under name and returns a reference to it. The registry owns the family, so
// the reference is good only as long as reg lives.
template <class B>
auto& family(B builder, prometheus::Registry& reg, const char* name, const char* help) {
    return builder.Name(name).Help(help).Register(reg);
}

// Optional gauge: present while its value is known.
void setOptional(prometheus::Family<Gauge>& fam, Gauge*& g, std::optional<double> v) {
    // An unknown value takes the whole series out of the output, so a scrape never sees the last
    // known figure as if it were current. Clearing g matters because Remove destroys the gauge;
    // the next known value then adds a new one.
    if (!v) {
        if (g) fam.Remove(g);
        g = nullptr;
        return;
    }
    if (!g) g = &fam.Add({});
    g->Set(*v);
}

}  // namespace

// The members are built from top to bottom, and the order counts: reg and refused must stay above
// the families and Bounded objects, which keep references to them. The plain Gauge pointers belong
// to their families and are null while the value is unknown.
struct Metrics::Impl {
    prometheus::Registry reg;
    std::atomic<uint64_t> refused{0};
    // Set by the first handshake recorded and never cleared, so ManagerConnected can tell a
    // reconnect from the first connection.
    std::atomic<bool> everConnected{false};
    std::mutex observerMu;
    std::function<void(const UnitRecord&)> observer GUARDED_BY(observerMu);
    // Only used for the uptime when no snapshot function is installed.
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    prometheus::Family<Counter>& unitsFam = family(prometheus::BuildCounter(), reg, "morvalin_units_total",
                                                   "Work units finished, by kind, role and outcome (ok, error, rejected)");
    Bounded<Counter> units{unitsFam, {"kind", "role", "outcome"}, refused};
    prometheus::Family<Histogram>& durationFam =
        family(prometheus::BuildHistogram(), reg, "morvalin_unit_duration_seconds",
               "Time of a work unit by kind, split into the engine's part and the worker's own part");
    Bounded<Histogram> duration{durationFam, {"kind", "part"}, refused};
    prometheus::Family<Counter>& chunksFam = family(prometheus::BuildCounter(), reg, "morvalin_stream_chunks_total",
                                                    "Streamed chunks relayed to the manager, by role");
    Bounded<Counter> chunks{chunksFam, {"role"}, refused};
    prometheus::Family<Counter>& tokensFam =
        family(prometheus::BuildCounter(), reg, "morvalin_tokens_total",
               "Tokens the engine reported for finished units, by role and type (prompt, completion)");
    Bounded<Counter> tokens{tokensFam, {"role", "type"}, refused};
    prometheus::Family<Counter>& startsFam =
        family(prometheus::BuildCounter(), reg, "morvalin_engine_starts_total",
               "Engine processes started, by role (restarts included)");
    Bounded<Counter> starts{startsFam, {"role"}, refused};
    prometheus::Family<Counter>& crashesFam = family(prometheus::BuildCounter(), reg, "morvalin_engine_crashes_total",
                                                     "Engine processes that exited unexpectedly, by role");
    Bounded<Counter> crashes{crashesFam, {"role"}, refused};
    prometheus::Family<Counter>& restartsFam =
        family(prometheus::BuildCounter(), reg, "morvalin_engine_restarts_total",
               "Engines started again by the worker after a crash, by role");
    Bounded<Counter> restarts{restartsFam, {"role"}, refused};
    prometheus::Family<Gauge>& upFam = family(prometheus::BuildGauge(), reg, "morvalin_engine_up",
                                              "1 while the role's engine process runs, 0 once it has stopped");
    Bounded<Gauge> up{upFam, {"role"}, refused};
    Counter& downloadBytes = family(prometheus::BuildCounter(), reg, "morvalin_model_download_bytes_total",
                                    "Bytes of model files received")
                                 .Add({});
    Counter& downloadFailures = family(prometheus::BuildCounter(), reg, "morvalin_model_download_failures_total",
                                       "Model download attempts that failed")
                                    .Add({});
    Gauge& connected = family(prometheus::BuildGauge(), reg, "morvalin_manager_connected",
                              "1 while the connection to the manager is up")
                           .Add({});
    Counter& reconnects = family(prometheus::BuildCounter(), reg, "morvalin_manager_reconnects_total",
                                 "Connections to the manager made again after the first one")
                              .Add({});
    prometheus::Family<Gauge>& pausedFam = family(prometheus::BuildGauge(), reg, "morvalin_paused",
                                                  "1 while work is held back for the reason");
    Bounded<Gauge> paused{pausedFam, {"reason"}, refused};
    prometheus::Family<Gauge>& gpuUtilFam = family(prometheus::BuildGauge(), reg, "morvalin_gpu_utilization_ratio",
                                                   "Last GPU utilisation sample, 0 to 1");
    prometheus::Family<Gauge>& vramUsedFam =
        family(prometheus::BuildGauge(), reg, "morvalin_gpu_vram_used_bytes", "GPU memory in use");
    prometheus::Family<Gauge>& vramTotalFam =
        family(prometheus::BuildGauge(), reg, "morvalin_gpu_vram_total_bytes", "GPU memory in all");
    prometheus::Family<Gauge>& tempFam =
        family(prometheus::BuildGauge(), reg, "morvalin_gpu_temperature_celsius", "GPU temperature");
    Gauge* gpuUtil = nullptr;
    Gauge* vramUsed = nullptr;
    Gauge* vramTotal = nullptr;
    Gauge* temp = nullptr;
    Gauge& buildInfo = family(prometheus::BuildGauge(), reg, "morvalin_build_info",
                              "Always 1; the labels name the build")
                           .Add({{"version", MORVALIN_VERSION}, {"commit", base::BuildCommit()}});
    prometheus::Family<Gauge>& rssFam = family(prometheus::BuildGauge(), reg, "morvalin_process_resident_memory_bytes",
                                               "Resident memory of the worker process");
    prometheus::Family<Gauge>& threadsFam =
        family(prometheus::BuildGauge(), reg, "morvalin_process_threads", "Threads of the worker process");
    Gauge* rss = nullptr;
    Gauge* threads = nullptr;
    Gauge& uptime = family(prometheus::BuildGauge(), reg, "morvalin_uptime_seconds",
                           "Time since the worker started")
                        .Add({});
    Counter& refusedCounter =
        family(prometheus::BuildCounter(), reg, "morvalin_metrics_label_sets_refused_total",
               "Label sets refused because their family already held the most it may")
            .Add({});

    // Render: one scrape at a time; the roles whose engine was ever up.
    std::mutex renderMu;
    // Names are added but never taken out, so a role whose engine has stopped is still written, as
    // 0, instead of vanishing.
    std::set<std::string> engineRoles GUARDED_BY(renderMu);
    std::set<std::string> pauseReasons GUARDED_BY(renderMu) {std::string(kPauseOwner), std::string(kPauseGPUBusy)};
    std::function<Snapshot()> snapshotFn GUARDED_BY(renderMu);

    // The roles shown by name; the worker's own fixed roles from the start.
    std::mutex rolesMu;
    // std::less<> lets a string_view be looked up without building a string. The six names here
    // count towards the bound of 64, which leaves room for 58 added by AddRole.
    std::set<std::string, std::less<>> roles GUARDED_BY(rolesMu) {"", "embedding", "inference", "ingestion", "tester", "transcription"};

    // Maps a role to the label it is counted under. The result is either the caller's own view or
    // a constant, never a view into the set, so it stays usable after the lock is released.
    std::string_view roleLabel(std::string_view role) {
        std::lock_guard lk(rolesMu);
        return roles.contains(role) ? role : kRoleOther;
    }

    // The gauges of the two fixed pause reasons are made at once, so they show as 0 even before
    // any snapshot has been applied.
    Impl() {
        buildInfo.Set(1);
        for (auto reason : {kPauseOwner, kPauseGPUBusy}) paused.Get({reason});
    }

    // remember keeps a name whose gauge must go on being shown; past the
    // label-set bound the name is refused and counted instead.
    void remember(std::set<std::string>& names, const std::string& name) {
        // A known name returns before the bound is tested, so a full set goes on serving the names
        // it has. A refused name is not stored and is therefore counted again at each scrape that
        // brings it.
        if (names.contains(name)) return;
        // Names over the length are refused, not cut: Get would shorten them, and two that agree
        // in their first 64 bytes would then write to the same gauge.
        if (names.size() >= kMaxLabelSets || name.size() > kMaxLabelValue) {
            refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        names.insert(name);
    }

    // Copies a snapshot into the gauges. Names are remembered first and the gauges then set from
    // the remembered names, not from the snapshot, so that one missing this time is written as 0.
    void applySnapshot(const Snapshot& s) REQUIRES(renderMu) {
        connected.Set(s.connected ? 1 : 0);
        // A reason seen once stays in the output, at 0 while it does not hold.
        for (const auto& [reason, holds] : s.paused) remember(pauseReasons, reason);
        for (const auto& reason : pauseReasons) {
            auto it = s.paused.find(reason);
            if (auto* g = paused.Get({reason})) g->Set(it != s.paused.end() && it->second ? 1 : 0);
        }
        // A set makes the test for each remembered role cheap and folds a role listed twice into
        // one.
        std::set<std::string> running(s.enginesUp.begin(), s.enginesUp.end());
        for (const auto& role : running) remember(engineRoles, role);
        for (const auto& role : engineRoles)
            if (auto* g = up.Get({role})) g->Set(running.contains(role) ? 1 : 0);
        setOptional(gpuUtilFam, gpuUtil, s.gpuUtilizationRatio);
        auto asDouble = [](std::optional<int64_t> v) -> std::optional<double> {
            if (!v) return std::nullopt;
            return static_cast<double>(*v);
        };
        setOptional(vramUsedFam, vramUsed, asDouble(s.gpu.vramUsedBytes));
        setOptional(vramTotalFam, vramTotal, asDouble(s.gpu.vramTotalBytes));
        setOptional(tempFam, temp, s.gpu.temperatureCelsius);
        uptime.Set(s.uptimeSeconds);
    }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

// Updates the metrics only; the observer is called by the overload that takes a record. Each of
// the three metrics is looked up by itself, so a refusal in one family does not stop the others.
void Metrics::UnitDone(std::string_view kind, std::string_view role, std::string_view outcome, double engineSeconds,
                       double ownSeconds) {
    if (!Enabled()) return;
    if (auto* c = impl_->units.Get({kind, impl_->roleLabel(role), outcome})) c->Increment();
    // The buckets are used only when this kind's histogram is first made. Both parts go into one
    // family, told apart by the "part" label.
    if (auto* h = impl_->duration.Get({kind, "engine"}, kDurationBuckets)) h->Observe(engineSeconds);
    if (auto* h = impl_->duration.Get({kind, "worker"}, kDurationBuckets)) h->Observe(ownSeconds);
}

// The token counts in u are not added to the counters here, because UnitMeter::Tokens has already
// done so; they are for the observer. While recording is disabled the observer is not called
// either.
void Metrics::UnitDone(const UnitRecord& u) {
    if (!Enabled()) return;
    UnitDone(u.kind, u.role, u.outcome, u.engineSeconds, u.ownSeconds);
    std::function<void(const UnitRecord&)> observer;
    {
        // The function is copied under the lock and called outside it, so a slow observer does not
        // hold up other units and one that calls SetUnitObserver does not deadlock. A call already
        // under way may still reach the old observer after it was replaced.
        std::lock_guard lk(impl_->observerMu);
        observer = impl_->observer;
    }
    if (observer) observer(u);
}

void Metrics::SetUnitObserver(std::function<void(const UnitRecord&)> fn) {
    std::lock_guard lk(impl_->observerMu);
    impl_->observer = std::move(fn);
}

void Metrics::StreamChunk(std::string_view role) {
    if (!Enabled()) return;
    if (auto* c = impl_->chunks.Get({impl_->roleLabel(role)})) c->Increment();
}

void Metrics::Tokens(std::string_view role, int64_t prompt, int64_t completion) {
    if (!Enabled()) return;
    // The role is mapped once, so both token types of a unit land under the same label.
    role = impl_->roleLabel(role);
    // Zero makes no series, and a negative figure is dropped because a counter may only rise.
    if (prompt > 0)
        if (auto* c = impl_->tokens.Get({role, "prompt"})) c->Increment(static_cast<double>(prompt));
    if (completion > 0)
        if (auto* c = impl_->tokens.Get({role, "completion"})) c->Increment(static_cast<double>(completion));
}

// Works even while recording is disabled, so a role assigned in that time is known by name later.
// A role that is too long is ignored without being counted; units that carry it show as "other".
void Metrics::AddRole(std::string_view role) {
    if (role.size() > kMaxLabelValue) return;
    std::lock_guard lk(impl_->rolesMu);
    if (impl_->roles.contains(role)) return;
    if (impl_->roles.size() >= kMaxLabelSets) {
        impl_->refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    impl_->roles.emplace(role);
}

void Metrics::EngineStarted(std::string_view role) {
    if (!Enabled()) return;
    // The role is made known first, so that units, chunks and tokens recorded for it from now on
    // carry its name.
    AddRole(role);
    if (auto* c = impl_->starts.Get({role})) c->Increment();
}

void Metrics::EngineCrashed(std::string_view role) {
    if (!Enabled()) return;
    if (auto* c = impl_->crashes.Get({role})) c->Increment();
}

void Metrics::EngineRestarted(std::string_view role) {
    if (!Enabled()) return;
    if (auto* c = impl_->restarts.Get({role})) c->Increment();
}

void Metrics::DownloadBytes(int64_t n) {
    if (Enabled() && n > 0) impl_->downloadBytes.Increment(static_cast<double>(n));
}

void Metrics::DownloadFailed() {
    if (Enabled()) impl_->downloadFailures.Increment();
}

void Metrics::ManagerConnected() {
    if (!Enabled()) return;
    // exchange returns the earlier value and sets the flag in one step, so of several simultaneous
    // calls exactly one counts as the first. Three handshakes give two reconnects.
    if (impl_->everConnected.exchange(true)) impl_->reconnects.Increment();
}

// Waits for a running scrape to end, since Render holds the same lock while it calls the function.
void Metrics::SetSnapshotFn(std::function<Snapshot()> fn) {
    std::lock_guard lk(impl_->renderMu);
    impl_->snapshotFn = std::move(fn);
}

std::string Metrics::Render() {
    Impl& m = *impl_;
    std::lock_guard lk(m.renderMu);
    if (m.snapshotFn) {
        // The snapshot function runs with renderMu held, so it must not call Render or
        // SetSnapshotFn on this object: the mutex is not recursive.
        m.applySnapshot(m.snapshotFn());
    } else {
        m.uptime.Set(std::chrono::duration<double>(std::chrono::steady_clock::now() - m.started).count());
    }
    // If the file cannot be read, proc stays empty and both process series disappear from this
    // scrape.
    ProcessReading proc;
    if (auto text = base::ReadFile("/proc/self/status")) proc = ParseProcStatus(*text);
    auto asDouble = [](std::optional<int64_t> v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return static_cast<double>(*v);
    };
    setOptional(m.rssFam, m.rss, asDouble(proc.residentBytes));
    setOptional(m.threadsFam, m.threads, asDouble(proc.threads));
    // The refusals counted so far, this scrape's own included.
    const double refused = static_cast<double>(m.refused.load());
    // A Prometheus counter can only be raised, so the difference is added: with 7 refusals in all
    // and 5 already shown, it goes up by 2.
    if (refused > m.refusedCounter.Value()) m.refusedCounter.Increment(refused - m.refusedCounter.Value());

    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, m.reg.Collect());
    return out.str();
}

// Reads the live tally, which can be ahead of the exported counter until the next Render.
uint64_t Metrics::RefusedLabelSets() const { return impl_->refused.load(); }

Metrics& Default() {
    // Never destroyed: tasks still running at exit may record into it.
    static Metrics* m = new Metrics;
    return *m;
}

// ---- readings ---------------------------------------------------------------------

namespace {

// Reads the decimal digits after leading blanks and ignores what follows them, so " 1234 kB" gives
// 1234. Text that begins with anything else, a minus sign included, gives nothing.
std::optional<int64_t> leadingNumber(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    int64_t n = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Tested before the multiplication, because signed overflow is undefined. The limit leaves
        // room for a last digit of 9, so a few values just below INT64_MAX are refused too.
        if (n > (INT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + (s[i] - '0');
    }
    if (i == 0) return std::nullopt;
    return n;
}

// The lines are views into text, which must outlive them. A newline at the very end adds no empty
// line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

ProcessReading ParseProcStatus(std::string_view statusText) {
    ProcessReading r;
    for (auto line : splitLines(statusText)) {
        // The kernel's kB here means 1024 bytes, so 1234 kB becomes 1263616.
        if (line.starts_with("VmRSS:")) {
            // "VmRSS:     1234 kB"
            if (auto kb = leadingNumber(line.substr(6))) r.residentBytes = *kb * 1024;
        } else if (line.starts_with("Threads:")) {
            r.threads = leadingNumber(line.substr(8));
        }
    }
    return r;
}

// Two lines "1024, 8192, 55" and "512, 8192, 61" give 1536 MiB used, 16384 MiB in total, and 61
// degrees.
GPUReading ParseNvidiaSMI(std::string_view csv) {
    GPUReading r;
    for (auto line : splitLines(csv)) {
        std::vector<std::string_view> cols;
        while (true) {
            auto comma = line.find(',');
            cols.push_back(line.substr(0, comma));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        if (cols.size() != 3) continue;
        auto used = leadingNumber(cols[0]);
        auto total = leadingNumber(cols[1]);
        auto temp = leadingNumber(cols[2]);
        // Memory counts only when both figures can be read, so the two sums cover the same GPUs.
        // The temperature is judged separately: a GPU that reports no memory can still be the
        // hottest.
        if (used && total) {
            r.vramUsedBytes = r.vramUsedBytes.value_or(0) + *used * 1024 * 1024;
            r.vramTotalBytes = r.vramTotalBytes.value_or(0) + *total * 1024 * 1024;
        }
        if (temp && (!r.temperatureCelsius || *temp > *r.temperatureCelsius))
            r.temperatureCelsius = static_cast<double>(*temp);
    }
    return r;
}

GPUReading ReadGPU(base::ToolRunner& tools, const std::string& sysRoot) {
    base::ToolOptions opts;
    // Bounds how long a hanging tool can delay whoever waits for the reading, such as a scrape.
    opts.timeout = std::chrono::seconds(3);
    if (auto out = base::Output(tools, "nvidia-smi",
                                {"--query-gpu=memory.used,memory.total,temperature.gpu", "--format=csv,noheader,nounits"},
                                opts)) {
        GPUReading r = ParseNvidiaSMI(*out);
        // Output with neither memory nor temperature counts as no answer, and the amdgpu files are
        // tried instead.
        if (r.vramTotalBytes || r.temperatureCelsius) return r;
    }
    // amdgpu: byte counts and a hwmon temperature in millidegrees per card.
    GPUReading r;
    for (int card = 0; card < 16; ++card) {
        const std::string dev = sysRoot + "/card" + std::to_string(card) + "/device";
        auto used = base::ReadFile(dev + "/mem_info_vram_used");
        auto total = base::ReadFile(dev + "/mem_info_vram_total");
        // A card without these files is passed over, not taken as the end, since card numbers can
        // have gaps and another driver's card may come first.
        if (!used || !total) continue;
        auto u = leadingNumber(*used), t = leadingNumber(*total);
        if (!u || !t) continue;
        r.vramUsedBytes = r.vramUsedBytes.value_or(0) + *u;
        r.vramTotalBytes = r.vramTotalBytes.value_or(0) + *t;
        // The number of a card's hwmon directory is not fixed, so 0 to 7 are tried and missing
        // ones skipped; the hottest reading over all cards is kept. 54000 millidegrees become
        // 54.0.
        for (int h = 0; h < 8; ++h) {
            auto milli = base::ReadFile(dev + "/hwmon/hwmon" + std::to_string(h) + "/temp1_input");
            if (!milli) continue;
            if (auto m = leadingNumber(*milli)) {
                const double c = static_cast<double>(*m) / 1000.0;
                if (!r.temperatureCelsius || c > *r.temperatureCelsius) r.temperatureCelsius = c;
            }
        }
    }
    return r;
}

// The reading is taken with the lock held, so callers that arrive meanwhile wait and share its
// result instead of starting another. An empty reading is cached like any other. The interval runs
// from the start of the read: with 5 seconds, a read at 0 serves a call at 4, and a call at 5
// reads again.
GPUReading CachedGPU::Get() {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!at_ || now - *at_ >= interval_) {
        last_ = read_();
        at_ = now;
    }
    return last_;
}

std::optional<Usage> FindUsage(std::string_view body) {
    // The usage object sits at the end of an answer; searching from the end
    // keeps this cheap for long outputs.
    const auto at = body.rfind("\"usage\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = body.substr(at);
    // Finds the name after "usage" and reads the number behind the next colon. The names are given
    // with both quotes, so a longer key such as "prompt_tokens_details" does not match.
    auto field = [&](std::string_view name) -> std::optional<int64_t> {
        auto p = rest.find(name);
        if (p == std::string_view::npos) return std::nullopt;
        auto colon = rest.find(':', p + name.size());
        if (colon == std::string_view::npos) return std::nullopt;
        return leadingNumber(rest.substr(colon + 1));
    };
    auto prompt = field("\"prompt_tokens\"");
    auto completion = field("\"completion_tokens\"");
    // A "usage" without either count, such as "usage":null, is treated as no usage. If only one
    // count is there, the other becomes 0.
    if (!prompt && !completion) return std::nullopt;
    return Usage{prompt.value_or(0), completion.value_or(0)};
}

// ---- UnitMeter ----------------------------------------------------------------------

namespace {
// The meter of the unit that runs on this task, for NoteError.
thread_local UnitMeter* currentMeter = nullptr;
}  // namespace

// Meters on one thread nest: each remembers the one before it and takes its place. They must
// therefore end on the thread that made them, innermost first. kind is kept as a view, so its text
// must outlive the meter.
UnitMeter::UnitMeter(std::string_view kind, std::string role, Metrics& m)
    : m_(m), outer_(currentMeter), kind_(kind), role_(std::move(role)) {
    currentMeter = this;
    // While recording is disabled the clock is not read; start_ keeps its default value, which the
    // destructor takes as a sign that the unit was not timed.
    if (m_.Enabled()) start_ = Clock::now();
}

UnitMeter::~UnitMeter() {
    // Restored before the early return, so that NoteError never reaches a dead meter, even with
    // recording disabled.
    currentMeter = outer_;
    if (!m_.Enabled() || start_ == Clock::time_point{}) return;
    const auto total = Clock::now() - start_;
    // The engine time is reported by callers and can exceed the measured total; the worker's part
    // is then 0, not negative. A total of 2.0 s with 1.5 s of engine time leaves 0.5 s.
    const auto own = total > engine_ ? total - engine_ : Clock::duration::zero();
    UnitRecord u;
    u.kind = kind_;
    u.role = role_;
    u.outcome = outcome_;
    // A unit that succeeded carries no error, whatever was said on its way.
    if (outcome_ != kOutcomeOK) u.error = error_;
    u.promptTokens = prompt_;
    u.completionTokens = completion_;
    u.engineSeconds = std::chrono::duration<double>(engine_).count();
    u.ownSeconds = std::chrono::duration<double>(own).count();
    // The record's texts are views into this meter, so an observer that wants to keep them must
    // copy them before it returns.
    m_.UnitDone(u);
}

// May be called several times for a unit: the sums go into its record, while each call raises the
// shared counters at once. A negative figure counts as 0 in both.
void UnitMeter::Tokens(int64_t prompt, int64_t completion) {
    prompt_ += std::max<int64_t>(0, prompt);
    completion_ += std::max<int64_t>(0, completion);
    m_.Tokens(role_, prompt, completion);
}

// The innermost meter of the calling thread takes the text, and a later call replaces an earlier
// one. Outside a unit it does nothing.
void UnitMeter::NoteError(std::string_view text) {
    if (currentMeter) currentMeter->error_ = std::string(text);
}

}  // namespace morvalin::metrics
