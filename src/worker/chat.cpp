// Chat work units: the gates, the manager's test payloads, the whole and the
// streamed completion, and the recovery that turns any fault of a unit into
// an error answer while the loop goes on.
#include <boost/stacktrace.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/units.h"

namespace morvalin::worker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPausedText = "worker paused by user";
constexpr const char* kConsentText = "worker consent revoked";
constexpr const char* kResumingText = "worker starting: engines loading after a pause";
constexpr const char* kContentionText = "worker idle: GPU contention detected";
constexpr const char* kInFlightText = "worker busy: LLM call in flight";
constexpr const char* kRejectPayloadText = "intentional rejection triggered by test payload";
constexpr const char* kErrorPayloadText = "intentional error triggered by test payload";
constexpr const char* kPanicPayloadText = "intentional panic triggered by test payload";

std::string stackText() {
    std::ostringstream os;
    // Leaves out one frame, this function's own, and keeps at most 64.
    os << boost::stacktrace::stacktrace(1, 64);
    return os.str();
}

// UnitFault is a fault raised on purpose inside a unit; it carries the stack
// of the place that raised it.
struct UnitFault : std::runtime_error {
    // The stack is taken when the fault is raised, because it is already unwound by the time a
    // handler runs.
    UnitFault(const std::string& what, std::string stack) : std::runtime_error(what), stack(std::move(stack)) {}
    std::string stack;
};

// The steady clock does not jump when the system time is set. Fractions are cut: 1999.9 ms gives
// 1999.
int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// InFlight holds the in-flight flag for one completion.
struct InFlight {
    // The destructor lowers the flag on an exception too, so a fault in the engine call cannot
    // leave later units turned away as busy.
    explicit InFlight(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~InFlight() { flag.store(false); }
    std::atomic<bool>& flag;
};

}  // namespace

// The first message that holds a marker decides, whatever its role; within one message the order
// of the table does. A reject marker in the first message beats a pause marker in the second, but
// with both in one message the answer is Pause.
TestPayload DetectTestPayload(const protocol::WorkUnit& unit) {
    static const std::pair<std::string_view, TestPayload> markers[] = {
        {kPauseMarker, TestPayload::Pause},
        {kPanicMarker, TestPayload::Panic},
        {kErrorMarker, TestPayload::Error},
        {kRejectMarker, TestPayload::Reject},
    };
    for (const auto& m : unit.Messages)
        for (const auto& [marker, kind] : markers)
            if (m.Content.find(marker) != std::string::npos) return kind;
    return TestPayload::None;
}

llm::ChatRequest ToChatRequest(const protocol::WorkUnit& unit) {
    llm::ChatRequest r;
    r.model = unit.Model;
    for (const auto& m : unit.Messages) r.messages.push_back({m.Role, m.Content});
    r.temperature = unit.Params.Temperature;
    r.maxTokens = unit.Params.MaxTokens;
    r.responseFormat = unit.Params.ResponseFormat.text;
    return r;
}

// ---- shared helpers ----------------------------------------------------------------

const char* UnitRunner::pauseRefusal() const {
    if (s_.paused()) return kPausedText;
    return s_.resuming.load() ? kResumingText : nullptr;
}

void UnitRunner::sendError(const std::string& id, const std::string& text, const std::string& code) {
    protocol::Error e;
    e.Type = std::string(protocol::Error::kType);
    e.ID = id;
    e.Message = text;
    e.Code = code;
    // The dashboard's recent units show what the manager was told.
    metrics::UnitMeter::NoteError(text);
    (void)s_.d.conn->Send(e);
}

void UnitRunner::reject(const std::string& id, const std::string& text) { sendError(id, text, "rejected"); }

void UnitRunner::markProcessing() {
    if (s_.d.processing) s_.d.processing->SetProcessing(true);
    if (s_.d.monitor) s_.d.monitor->SetProcessing(true);
}

void UnitRunner::clearProcessing() {
    if (s_.d.processing) s_.d.processing->SetProcessing(false);
    if (s_.d.monitor) s_.d.monitor->SetProcessing(false);
}

// ---- routing -------------------------------------------------------------------------

base::Status UnitRunner::routeToRole(const std::string& role) {
    auto* mgr = s_.engines.load();
    if (role.empty() || !mgr) return base::Ok();
    auto url = mgr->URLForRole(role);
    if (!url) return base::Fail("no running instance for role " + base::Quote(ShownName(role)));
    s_.d.llm->SetBaseURL(*url);
    std::lock_guard lk(s_.statusMu);
    s_.routedRole = role;
    return base::Ok();
}

std::string UnitRunner::RoutedRole() const {
    std::lock_guard lk(s_.statusMu);
    return s_.routedRole;
}

// ---- a chat unit ---------------------------------------------------------------------

void UnitRunner::processWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit) {
    // Counted as an error unless the unit's road says otherwise; a fault is one.
    metrics::UnitMeter meter(unit.Stream ? metrics::kKindStream : metrics::kKindChat, unit.TargetRole);
    try {
        runWorkUnit(ctx, unit, meter);
    } catch (const UnitFault& f) {
        recoverUnit(unit, f.what(), f.stack);
    } catch (const std::exception& e) {
        recoverUnit(unit, e.what(), stackText());
    } catch (...) {
        recoverUnit(unit, "unknown fault", stackText());
    }
}

// startProcessingReport marks the unit as being processed; the report that
// tells the manager goes out on the report task (postProcessingReport): building
// it can ask every engine for its slots and the GPU tool for its memory, and
// the engine request need not wait for that, nor for that task to wake. The
// task lives on from one unit to the next, so a unit starts no thread.
UnitRunner::ProcessingReport UnitRunner::startProcessingReport(const protocol::WorkUnit& unit) {
    s_.SetStatus("processing");
    if (s_.d.updatingState) s_.d.updatingState->SetUpdating(false);
    return ProcessingReport{this, &unit};
}

void UnitRunner::ProcessingReport::logOpening() const {
    log::Info().Str("id", unit->ID).Str("model", unit->Model).Msg("processing work unit");
    if (streaming) log::Info().Str("id", unit->ID).Str("model", unit->Model).Msg("processing streaming work unit");
}

std::future<void> UnitRunner::postProcessingReport() {
    auto done = std::make_shared<std::promise<void>>();
    auto sent = done->get_future();
    auto send = [this, done] {
        try {
            s_.sendWorkerState("processing");
        } catch (const std::exception& e) {
            log::Error().Err(e.what()).Msg("worker_state: failed to send");
        }
        done->set_value();
    };
    // No task to be had: report in line.
    if (!reports_.Post(send)) send();
    return sent;
}

void UnitRunner::recoverUnit(const protocol::WorkUnit& unit, const std::string& fault, const std::string& stack) {
    std::string msg = "panic in worker: " + fault;
    log::Error().Str("id", unit.ID).Str("panic", fault).Msg("recovered from panic");
    if (s_.d.reporter) s_.d.reporter->ReportWithStack(base::Error(msg), stack);
    sendError(unit.ID, msg);
    s_.inFlight.store(false);
    clearProcessing();
    (void)s_.d.conn->SendStatus("available");
}

void UnitRunner::runWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit, metrics::UnitMeter& meter) {
    auto payload = DetectTestPayload(unit);

    // Every gate turns the unit away.
    meter.Outcome(metrics::kOutcomeRejected);
    if (turnedAway(unit, payload)) return;

    meter.Outcome(metrics::kOutcomeError);
    markProcessing();
    auto processingSent = startProcessingReport(unit);

    if (payload != TestPayload::None) {
        processingSent.Wait();
        meter.Outcome(payload == TestPayload::Reject  ? metrics::kOutcomeRejected
                      : payload == TestPayload::Pause ? metrics::kOutcomeOK
                                                      : metrics::kOutcomeError);
        handleTestPayload(payload, unit);
        return;
    }

    if (auto st = routeToRole(unit.TargetRole); !st) {
        processingSent.Wait();
        log::Warn().Str("id", unit.ID).Str("role", ShownName(unit.TargetRole)).Err(st.error()).Msg(
            "rejecting work unit: role not loaded");
        meter.Outcome(metrics::kOutcomeRejected);
        reject(unit.ID, st.error().message);
        clearProcessing();
        s_.sendWorkerState("available");
        return;
    }

    if (unit.Stream) return runStream(ctx, unit, processingSent, meter);
    runWhole(ctx, unit, processingSent, meter);
}

// turnedAway answers a unit that a gate stops (the owner's pause, a resume
// under way, consent, contention, a call in flight); a pause test payload
// passes the pause gates.
bool UnitRunner::turnedAway(const protocol::WorkUnit& unit, TestPayload payload) {
    if (s_.paused() && payload != TestPayload::Pause) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — worker is paused");
        reject(unit.ID, kPausedText);
        return true;
    }
    if (s_.resuming.load() && payload != TestPayload::Pause) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — engines loading after a pause");
        reject(unit.ID, kResumingText);
        return true;
    }
    if (s_.consentRevoked()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — consent revoked");
        reject(unit.ID, kConsentText);
        return true;
    }
    if (s_.gpuBusy()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — GPU contention active");
        reject(unit.ID, kContentionText);
        return true;
    }
    if (s_.inFlight.load()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — LLM call already in flight");
        reject(unit.ID, kInFlightText);
        return true;
    }
    return false;
}

// runWhole asks the engine for the whole completion and answers with it.
void UnitRunner::runWhole(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                          metrics::UnitMeter& meter) {
    base::Result<std::string> body;
    int64_t ms = 0;
    {
        InFlight inFlight(s_.inFlight);
        auto start = Clock::now();
        body = s_.d.llm->Complete(ctx, ToChatRequest(unit), [&processingSent] { processingSent.Start(); });
        // The baseline wait belongs to the unit's processing time.
        if (s_.d.monitor) s_.d.monitor->WaitForBaseline(ctx, s_.opts.baselineWait);
        ms = msSince(start);
        meter.AddEngine(Clock::now() - start);
    }
    processingSent.Wait();

    if (!body) {
        log::Error().Str("id", unit.ID).Err(body.error()).Msg("llm processing failed");
        if (const char* refusal = pauseRefusal()) {
            // The pause stopped the engine under the unit (or its engine is
            // still starting again after one): the pause's answer, for the
            // manager to hand the unit to someone else.
            meter.Outcome(metrics::kOutcomeRejected);
            reject(unit.ID, refusal);
            clearProcessing();
            return;
        }
        s_.report(body.error());
        sendError(unit.ID, body.error().message);
        clearProcessing();
        s_.sendWorkerState("available");
        return;
    }
    sendResult(unit, *body, ms, meter);
}

// sendResult answers a unit with its signed result.
void UnitRunner::sendResult(const protocol::WorkUnit& unit, const std::string& body, int64_t ms,
                            metrics::UnitMeter& meter) {
    protocol::Result res;
    res.Type = std::string(protocol::Result::kType);
    res.ID = unit.ID;
    res.Fingerprint = s_.d.id->Fingerprint;
    res.Output.text = body;
    res.ProcessingTimeMs = ms;
    res.Signature = s_.d.id->Sign(unit.ID + ":" + body + ":" + std::to_string(ms));
    if (auto st = s_.d.conn->Send(res); !st) {
        log::Error().Str("id", unit.ID).Err(st.error()).Msg("failed to send result");
        s_.report(st.error());
        clearProcessing();
        s_.sendWorkerState("available");
        return;
    }
    if (s_.d.counter) s_.d.counter->IncrementUnitsForRole(unit.TargetRole);
    meter.Outcome(metrics::kOutcomeOK);
    if (auto usage = metrics::FindUsage(body)) meter.Tokens(usage->prompt, usage->completion);
    clearProcessing();
    s_.sendWorkerState("available");
    log::Info().Str("id", unit.ID).Int("processing_time_ms", ms).Msg("work unit completed");
}

bool UnitRunner::handleTestPayload(TestPayload p, const protocol::WorkUnit& unit) {
    switch (p) {
        case TestPayload::Error:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: ERROR");
            if (s_.d.reporter) s_.d.reporter->ReportMessage(kErrorPayloadText);
            sendError(unit.ID, kErrorPayloadText);
            clearProcessing();
            s_.sendWorkerState("available");
            return true;
        case TestPayload::Panic:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: PANIC");
            throw UnitFault(kPanicPayloadText, stackText());
        case TestPayload::Pause: {
            bool was = s_.d.pause->IsPaused();
            s_.d.pause->SetPaused(!was);
            log::Warn().Str("id", unit.ID).Bool("paused", !was).Msg("trigger payload detected: PAUSE toggle");
            std::string label = was ? "available" : "paused";
            s_.sendWorkerState(label);
            std::string output = R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pause toggled: )" +
                                 label + R"(","role":"assistant"}}]})";
            protocol::Result res;
            res.Type = std::string(protocol::Result::kType);
            res.ID = unit.ID;
            res.Fingerprint = s_.d.id->Fingerprint;
            res.Output.text = output;
            res.ProcessingTimeMs = 0;
            res.Signature = s_.d.id->Sign(unit.ID + ":" + output + ":0");
            (void)s_.d.conn->Send(res);
            clearProcessing();
            return true;
        }
        case TestPayload::Reject:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: REJECT — sending hard rejection");
            reject(unit.ID, kRejectPayloadText);
            clearProcessing();
            s_.sendWorkerState("available");
            return true;
        case TestPayload::None:
            break;
    }
    return false;
}

// ---- streaming ------------------------------------------------------------------------

// One streamed unit under way: it relays the engine's lines as chunks and
// sends the signed end as soon as the engine says "[DONE]", before the
// engine's connection is wound up.
struct UnitRunner::StreamRun {
    Shared& s;
    const protocol::WorkUnit& unit;
    ProcessingReport& processingSent;
    Clock::time_point start = Clock::now();
    bool chunkFailed = false;
    // Relaying a chunk is the worker's own time, the rest of the stream the engine's.
    Clock::duration relay{};
    std::optional<metrics::Usage> usage;
    bool ended = false;
    int64_t ms = 0;
    // The signature's set-up is done while the engine reads the prompt.
    std::unique_ptr<identity::Identity::Ahead> signer;
    // One record serves every chunk: only its data changes.
    protocol::StreamChunk chunk;

    StreamRun(Shared& sh, const protocol::WorkUnit& u, ProcessingReport& p) : s(sh), unit(u), processingSent(p) {
        chunk.Type = std::string(protocol::StreamChunk::kType);
        chunk.ID = unit.ID;
    }

    void sendEnd() {
        ms = msSince(start);
        protocol::StreamEnd end;
        end.Type = std::string(protocol::StreamEnd::kType);
        end.ID = unit.ID;
        end.Fingerprint = s.d.id->Fingerprint;
        end.ProcessingTimeMs = ms;
        const std::string message = unit.ID + ":" + std::to_string(ms);
        end.Signature = signer ? signer->Sign(message) : s.d.id->Sign(message);
        (void)s.d.conn->Send(end);
    }

    // onLine relays one line of the engine's stream; false ends it.
    bool onLine(std::string_view line) {
        constexpr std::string_view prefix = "data: ";
        if (line.substr(0, prefix.size()) != prefix) return true;
        auto rest = line.substr(prefix.size());
        if (rest == "[DONE]") {
            processingSent.Wait();
            sendEnd();
            ended = true;
            return false;
        }
        const auto relayStart = Clock::now();
        processingSent.Wait();
        chunk.Data.assign(rest);
        if (auto u = metrics::FindUsage(rest)) usage = u;
        if (auto st = s.d.conn->Post(chunk); !st) {
            log::Error().Str("id", unit.ID).Err(st.error()).Msg("failed to send stream chunk");
            chunkFailed = true;
            return false;
        }
        metrics::Default().StreamChunk(unit.TargetRole);
        relay += Clock::now() - relayStart;
        return true;
    }
};

void UnitRunner::runStream(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                           metrics::UnitMeter& meter) {
    s_.inFlight.store(true);
    // The exit step runs on every way out, a fault included (the recovery
    // handler then repeats the clearing, which is harmless).
    struct Exit {
        UnitRunner& w;
        const base::Context& ctx;
        ProcessingReport& processingSent;
        ~Exit() {
            processingSent.Wait();
            if (w.s_.d.monitor) w.s_.d.monitor->WaitForBaseline(ctx, w.s_.opts.baselineWait);
            w.s_.inFlight.store(false);
            w.clearProcessing();
            w.s_.sendWorkerState("available");
        }
    } exitStep{*this, ctx, processingSent};

    processingSent.streaming = true;
    StreamRun run(s_, unit, processingSent);
    auto res = s_.d.llm->CompleteStream(
        ctx, ToChatRequest(unit), [&run](std::string_view line) { return run.onLine(line); },
        [&] {
            processingSent.Start();
            if (!run.signer) run.signer = s_.d.id->SignAhead();
        });
    meter.AddEngine(Clock::now() - run.start - run.relay);
    processingSent.Wait();
    if (!run.ended && !endCutStream(ctx, run, res, meter)) return;
    if (s_.d.counter) s_.d.counter->IncrementUnitsForRole(unit.TargetRole);
    meter.Outcome(metrics::kOutcomeOK);
    if (run.usage) meter.Tokens(run.usage->prompt, run.usage->completion);
    log::Info().Str("id", unit.ID).Int("processing_time_ms", run.ms).Msg("streaming work unit completed");
}

// endCutStream answers a stream the engine did not end with "[DONE]": true
// when it still ended whole (the signed end is sent now), false when the
// unit failed and was answered so.
bool UnitRunner::endCutStream(const base::Context& ctx, StreamRun& run, const base::Result<llm::StreamResult>& res,
                              metrics::UnitMeter& meter) {
    const auto& unit = run.unit;
    if (!res) {
        log::Error().Str("id", unit.ID).Err(res.error()).Msg("streaming request failed");
        if (const char* refusal = pauseRefusal()) {
            meter.Outcome(metrics::kOutcomeRejected);
            reject(unit.ID, refusal);
            return false;
        }
        s_.report(res.error());
        sendError(unit.ID, res.error().message);
        return false;
    }
    if (run.chunkFailed) return false;
    if (res->readError) {
        // Cut off before the engine said it was done (the engine died, was
        // stopped for a pause, or the worker is ending): the chunks sent are
        // not the whole answer, so no signed end vouches for them. A pause's
        // cut is the pause's answer, for the manager to hand the unit to
        // someone else.
        if (!ctx.Done()) log::Error().Str("id", unit.ID).Err(*res->readError).Msg("streaming read error");
        if (const char* refusal = pauseRefusal()) {
            meter.Outcome(metrics::kOutcomeRejected);
            reject(unit.ID, refusal);
            return false;
        }
        if (!ctx.Done()) s_.report(*res->readError);
        sendError(unit.ID, "stream cut off before its end: " + res->readError->message);
        return false;
    }
    run.sendEnd();
    return true;
}

}  // namespace morvalin::worker
