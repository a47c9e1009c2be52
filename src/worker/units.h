#pragma once
// The unit runner: chat units (whole and streamed), embedding and
// transcription requests. Each is gated on pause, consent, contention and
// the in-flight flag, runs on the local engine of its role and is answered
// exactly once, with a signed result, a signed stream or an error; any fault
// of a unit becomes an error answer while the loop goes on.
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sidetasks.h"
#include "llm/client.h"
#include "protocol/messages.h"
#include "worker/shared.h"

namespace morvalin::metrics {
class UnitMeter;
}

namespace morvalin::worker {

// Fourteen "#" either side of a word mark the manager's test payloads.
inline constexpr std::string_view kPauseMarker = "##############PAUSE##############";
inline constexpr std::string_view kPanicMarker = "##############PANIC##############";
inline constexpr std::string_view kErrorMarker = "##############ERROR##############";
inline constexpr std::string_view kRejectMarker = "##############REJECT##############";

enum class TestPayload { None, Pause, Panic, Error, Reject };

// DetectTestPayload looks through the messages in order; within one message
// the markers are tried as PAUSE, PANIC, ERROR, REJECT and the first hit wins.
TestPayload DetectTestPayload(const protocol::WorkUnit& unit);

// CanonicalEmbeddingPayload is the signed text of an embedding result:
// "id:vectors:tokens", the vectors as compact JSON with every number in its
// shortest round-trip text ("null" when there are none).
std::string CanonicalEmbeddingPayload(const std::string& id, const std::vector<std::vector<double>>& vectors,
                                      int64_t promptTokens);

// TranscriptionBody is the chat-completion body sent to the transcription engine.
std::string TranscriptionBody(const protocol::TranscriptionRequest& req);

// ToChatRequest maps a work unit onto the inference client's request.
llm::ChatRequest ToChatRequest(const protocol::WorkUnit& unit);

class UnitRunner {
public:
    explicit UnitRunner(Shared& s) : s_(s) {}
    UnitRunner(const UnitRunner&) = delete;
    UnitRunner& operator=(const UnitRunner&) = delete;

    void processWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit);
    void processEmbedding(const base::Context& ctx, const protocol::EmbeddingRequest& req);
    void processTranscription(const base::Context& ctx, const protocol::TranscriptionRequest& req);

    // RoutedRole is the role whose engine the last routed chat unit went to
    // ("" before the first): the shared inference client points there, and
    // follows that engine when it starts again on another port.
    std::string RoutedRole() const;

private:
    // ProcessingReport is the "processing" report of one unit, sent on the
    // report task, and the unit's opening log lines. Start posts the report
    // and writes the lines once the unit's engine request is out, so that the
    // request waits for no other task and for no log write (the engine is
    // busy with it meanwhile); every answer of the unit waits for it first
    // (Wait starts it if nothing did), and so does every way out of the unit
    // (a fault included), so the manager always sees "processing" before the
    // unit's outcome and the log has the opening lines before the unit's own.
    struct ProcessingReport {
        UnitRunner* w = nullptr;
        const protocol::WorkUnit* unit = nullptr;
        std::future<void> sent{};
        bool started = false;
        bool streaming = false;  // the unit took the streamed road
        void Start() {
            if (started) return;
            started = true;
            sent = w->postProcessingReport();
            logOpening();
        }
        void logOpening() const;
        void Wait() {
            Start();
            if (sent.valid()) sent.wait();
        }
        ~ProcessingReport() { Wait(); }
    };

    struct StreamRun;  // one streamed unit under way (chat.cpp)

    void runWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit, metrics::UnitMeter& meter);
    bool turnedAway(const protocol::WorkUnit& unit, TestPayload payload);
    void runWhole(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                  metrics::UnitMeter& meter);
    void sendResult(const protocol::WorkUnit& unit, const std::string& body, int64_t ms, metrics::UnitMeter& meter);
    bool endCutStream(const base::Context& ctx, StreamRun& run, const base::Result<llm::StreamResult>& res,
                      metrics::UnitMeter& meter);
    std::future<void> postProcessingReport();
    void runStream(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                   metrics::UnitMeter& meter);
    ProcessingReport startProcessingReport(const protocol::WorkUnit& unit);
    void recoverUnit(const protocol::WorkUnit& unit, const std::string& fault, const std::string& stack);
    base::Result<std::string> transcribe(const base::Context& ctx, const protocol::TranscriptionRequest& req,
                                         const std::string& url, metrics::UnitMeter& meter);
    bool handleTestPayload(TestPayload p, const protocol::WorkUnit& unit);
    // routeToRole points the inference client at the role's engine.
    base::Status routeToRole(const std::string& role);
    void reject(const std::string& id, const std::string& text);
    void sendError(const std::string& id, const std::string& text, const std::string& code = "");
    void markProcessing();
    void clearProcessing();
    // pauseRefusal is the answer for a unit whose engine a pause stopped, or
    // which met an engine still starting again after one; null otherwise.
    const char* pauseRefusal() const;

    Shared& s_;
    // The task that sends each unit's "processing" report (started by the
    // first unit). Last member: it is ended first, while what its functions
    // use still exists.
    base::SideTasks reports_;
};

}  // namespace morvalin::worker
