// Chat work units: the gates, the manager's test payloads, the whole and the
// streamed completion, and the recovery that turns any fault of a unit into
// an error answer while the loop goes on.
#include <boost/stacktrace.hpp>
#include <exception>
#include <future>
#include <sstream>

#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/worker.h"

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
    os << boost::stacktrace::stacktrace(1, 64);
    return os.str();
}

// UnitFault is a fault raised on purpose inside a unit; it carries the stack
// of the place that raised it.
struct UnitFault : std::runtime_error {
    UnitFault(const std::string& what, std::string stack) : std::runtime_error(what), stack(std::move(stack)) {}
    std::string stack;
};

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// InFlight holds the in-flight flag for one completion.
struct InFlight {
    explicit InFlight(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~InFlight() { flag.store(false); }
    std::atomic<bool>& flag;
};

}  // namespace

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

bool Worker::paused() const { return d_.pause && d_.pause->IsPaused(); }
const char* Worker::pauseRefusal() const {
    if (paused()) return kPausedText;
    return resuming_.load() ? kResumingText : nullptr;
}
bool Worker::consentRevoked() const { return d_.consent && !d_.consent->IsAccepted(); }
bool Worker::gpuBusy() const { return d_.monitor && d_.monitor->GetState() == gpu::State::Busy; }

void Worker::sendError(const std::string& id, const std::string& text, const std::string& code) {
    protocol::Error e;
    e.Type = std::string(protocol::Error::kType);
    e.ID = id;
    e.Message = text;
    e.Code = code;
    // The dashboard's recent units show what the manager was told.
    metrics::UnitMeter::NoteError(text);
    (void)d_.conn->Send(e);
}

void Worker::reject(const std::string& id, const std::string& text) { sendError(id, text, "rejected"); }

void Worker::markProcessing() {
    if (d_.processing) d_.processing->SetProcessing(true);
    if (d_.monitor) d_.monitor->SetProcessing(true);
}

void Worker::clearProcessing() {
    if (d_.processing) d_.processing->SetProcessing(false);
    if (d_.monitor) d_.monitor->SetProcessing(false);
}

void Worker::report(const base::Error& err) {
    if (d_.reporter) d_.reporter->Report(err);
}

// ---- a chat unit ---------------------------------------------------------------------

void Worker::processWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit) {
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
Worker::ProcessingReport Worker::startProcessingReport(const protocol::WorkUnit& unit) {
    {
        std::lock_guard lk(statusMu_);
        currentStatus_ = "processing";
    }
    if (d_.updatingState) d_.updatingState->SetUpdating(false);
    return ProcessingReport{this, &unit};
}

void Worker::ProcessingReport::logOpening() const {
    log::Info().Str("id", unit->ID).Str("model", unit->Model).Msg("processing work unit");
    if (streaming) log::Info().Str("id", unit->ID).Str("model", unit->Model).Msg("processing streaming work unit");
}

std::future<void> Worker::postProcessingReport() {
    auto done = std::make_shared<std::promise<void>>();
    auto sent = done->get_future();
    auto send = [this, done] {
        try {
            sendWorkerState("processing");
        } catch (const std::exception& e) {
            log::Error().Err(e.what()).Msg("worker_state: failed to send");
        }
        done->set_value();
    };
    // No task to be had: report in line.
    if (!reports_.Post(send)) send();
    return sent;
}

void Worker::recoverUnit(const protocol::WorkUnit& unit, const std::string& fault, const std::string& stack) {
    std::string msg = "panic in worker: " + fault;
    log::Error().Str("id", unit.ID).Str("panic", fault).Msg("recovered from panic");
    if (d_.reporter) d_.reporter->ReportWithStack(base::Error(msg), stack);
    sendError(unit.ID, msg);
    llmInFlight_.store(false);
    clearProcessing();
    (void)d_.conn->SendStatus("available");
}

void Worker::runWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit, metrics::UnitMeter& meter) {
    auto payload = DetectTestPayload(unit);

    // Every gate below turns the unit away.
    meter.Outcome(metrics::kOutcomeRejected);
    if (paused() && payload != TestPayload::Pause) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — worker is paused");
        return reject(unit.ID, kPausedText);
    }
    if (resuming_.load() && payload != TestPayload::Pause) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — engines loading after a pause");
        return reject(unit.ID, kResumingText);
    }
    if (consentRevoked()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — consent revoked");
        return reject(unit.ID, kConsentText);
    }
    if (gpuBusy()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — GPU contention active");
        return reject(unit.ID, kContentionText);
    }
    if (llmInFlight_.load()) {
        log::Warn().Str("id", unit.ID).Msg("rejecting work unit — LLM call already in flight");
        return reject(unit.ID, kInFlightText);
    }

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
        sendWorkerState("available");
        return;
    }

    if (unit.Stream) return runStream(ctx, unit, processingSent, meter);

    base::Result<std::string> body;
    int64_t ms = 0;
    {
        InFlight inFlight(llmInFlight_);
        auto start = Clock::now();
        body = d_.llm->Complete(ctx, ToChatRequest(unit), [&processingSent] { processingSent.Start(); });
        // The baseline wait belongs to the unit's processing time.
        if (d_.monitor) d_.monitor->WaitForBaseline(ctx, opts_.baselineWait);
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
        report(body.error());
        sendError(unit.ID, body.error().message);
        clearProcessing();
        sendWorkerState("available");
        return;
    }

    protocol::Result res;
    res.Type = std::string(protocol::Result::kType);
    res.ID = unit.ID;
    res.Fingerprint = d_.id->Fingerprint;
    res.Output.text = *body;
    res.ProcessingTimeMs = ms;
    res.Signature = d_.id->Sign(unit.ID + ":" + *body + ":" + std::to_string(ms));
    if (auto st = d_.conn->Send(res); !st) {
        log::Error().Str("id", unit.ID).Err(st.error()).Msg("failed to send result");
        report(st.error());
        clearProcessing();
        sendWorkerState("available");
        return;
    }
    if (d_.counter) d_.counter->IncrementUnitsForRole(unit.TargetRole);
    meter.Outcome(metrics::kOutcomeOK);
    if (auto usage = metrics::FindUsage(*body)) meter.Tokens(usage->prompt, usage->completion);
    clearProcessing();
    sendWorkerState("available");
    log::Info().Str("id", unit.ID).Int("processing_time_ms", ms).Msg("work unit completed");
}

bool Worker::handleTestPayload(TestPayload p, const protocol::WorkUnit& unit) {
    switch (p) {
        case TestPayload::Error:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: ERROR");
            if (d_.reporter) d_.reporter->ReportMessage(kErrorPayloadText);
            sendError(unit.ID, kErrorPayloadText);
            clearProcessing();
            sendWorkerState("available");
            return true;
        case TestPayload::Panic:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: PANIC");
            throw UnitFault(kPanicPayloadText, stackText());
        case TestPayload::Pause: {
            bool was = d_.pause->IsPaused();
            d_.pause->SetPaused(!was);
            log::Warn().Str("id", unit.ID).Bool("paused", !was).Msg("trigger payload detected: PAUSE toggle");
            std::string label = was ? "available" : "paused";
            sendWorkerState(label);
            std::string output = R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pause toggled: )" +
                                 label + R"(","role":"assistant"}}]})";
            protocol::Result res;
            res.Type = std::string(protocol::Result::kType);
            res.ID = unit.ID;
            res.Fingerprint = d_.id->Fingerprint;
            res.Output.text = output;
            res.ProcessingTimeMs = 0;
            res.Signature = d_.id->Sign(unit.ID + ":" + output + ":0");
            (void)d_.conn->Send(res);
            clearProcessing();
            return true;
        }
        case TestPayload::Reject:
            log::Warn().Str("id", unit.ID).Msg("trigger payload detected: REJECT — sending hard rejection");
            reject(unit.ID, kRejectPayloadText);
            clearProcessing();
            sendWorkerState("available");
            return true;
        case TestPayload::None:
            break;
    }
    return false;
}

// ---- streaming ------------------------------------------------------------------------

void Worker::runStream(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                       metrics::UnitMeter& meter) {
    llmInFlight_.store(true);
    // The exit step runs on every way out, a fault included (the recovery
    // handler then repeats the clearing, which is harmless).
    struct Exit {
        Worker& w;
        const base::Context& ctx;
        ProcessingReport& processingSent;
        ~Exit() {
            processingSent.Wait();
            if (w.d_.monitor) w.d_.monitor->WaitForBaseline(ctx, w.opts_.baselineWait);
            w.llmInFlight_.store(false);
            w.clearProcessing();
            w.sendWorkerState("available");
        }
    } exitStep{*this, ctx, processingSent};

    processingSent.streaming = true;
    auto start = Clock::now();

    bool chunkFailed = false;
    // Relaying a chunk is the worker's own time, the rest of the stream the engine's.
    Clock::duration relay{};
    std::optional<metrics::Usage> usage;
    // The signed end goes out as soon as the engine says "[DONE]", before the
    // engine's connection is wound up.
    bool ended = false;
    int64_t ms = 0;
    // The signature's set-up is done while the engine reads the prompt.
    std::unique_ptr<identity::Identity::Ahead> signer;
    auto sendEnd = [&] {
        ms = msSince(start);
        protocol::StreamEnd end;
        end.Type = std::string(protocol::StreamEnd::kType);
        end.ID = unit.ID;
        end.Fingerprint = d_.id->Fingerprint;
        end.ProcessingTimeMs = ms;
        const std::string message = unit.ID + ":" + std::to_string(ms);
        end.Signature = signer ? signer->Sign(message) : d_.id->Sign(message);
        (void)d_.conn->Send(end);
    };
    // One record serves every chunk: only its data changes.
    protocol::StreamChunk chunk;
    chunk.Type = std::string(protocol::StreamChunk::kType);
    chunk.ID = unit.ID;
    auto onLine = [&](std::string_view line) {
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
        if (auto st = d_.conn->Post(chunk); !st) {
            log::Error().Str("id", unit.ID).Err(st.error()).Msg("failed to send stream chunk");
            chunkFailed = true;
            return false;
        }
        metrics::Default().StreamChunk(unit.TargetRole);
        relay += Clock::now() - relayStart;
        return true;
    };
    auto res = d_.llm->CompleteStream(ctx, ToChatRequest(unit), onLine, [&] {
        processingSent.Start();
        if (!signer) signer = d_.id->SignAhead();
    });
    meter.AddEngine(Clock::now() - start - relay);
    processingSent.Wait();
    if (!ended) {
        if (!res) {
            log::Error().Str("id", unit.ID).Err(res.error()).Msg("streaming request failed");
            if (const char* refusal = pauseRefusal()) {
                meter.Outcome(metrics::kOutcomeRejected);
                return reject(unit.ID, refusal);
            }
            report(res.error());
            sendError(unit.ID, res.error().message);
            return;
        }
        if (chunkFailed) return;
        if (res->readError) {
            // Cut off before the engine said it was done (the engine died, was
            // stopped for a pause, or the worker is ending): the chunks sent
            // are not the whole answer, so no signed end vouches for them. A
            // pause's cut is the pause's answer, for the manager to hand the
            // unit to someone else.
            if (!ctx.Done()) log::Error().Str("id", unit.ID).Err(*res->readError).Msg("streaming read error");
            if (const char* refusal = pauseRefusal()) {
                meter.Outcome(metrics::kOutcomeRejected);
                return reject(unit.ID, refusal);
            }
            if (!ctx.Done()) report(*res->readError);
            return sendError(unit.ID, "stream cut off before its end: " + res->readError->message);
        }
        sendEnd();
    }
    if (d_.counter) d_.counter->IncrementUnitsForRole(unit.TargetRole);
    meter.Outcome(metrics::kOutcomeOK);
    if (usage) meter.Tokens(usage->prompt, usage->completion);
    log::Info().Str("id", unit.ID).Int("processing_time_ms", ms).Msg("streaming work unit completed");
}

}  // namespace morvalin::worker
