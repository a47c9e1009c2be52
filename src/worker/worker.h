#pragma once
// Worker executes the work the manager hands out: one loop takes work units,
// embedding and transcription requests, report requests and the GPU
// monitor's state changes, gates each unit on pause, consent, contention and
// the in-flight flag, runs it on the local engine of its role and answers
// with a signed result, a signed stream or an error.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/llama_params.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sidetasks.h"
#include "connection/connection.h"
#include "gpu/monitor.h"
#include "hw/report.h"
#include "identity/identity.h"
#include "llm/client.h"
#include "protocol/messages.h"
#include "state/roles.h"
#include "worker/roles.h"
#include "workerstate/workerstate.h"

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

// sameLaunchParams compares the seven scalar launch parameters of two
// models; sidecars do not count.
bool sameLaunchParams(const backend::LlamaParams& a, const backend::LlamaParams& b);

// What one reconcile pass sees of a running engine, and what it decides.
struct ObservedEngine {
    bool Settled = false;     // started at least the settle age ago
    bool Healthy = true;      // true while not settled
    int64_t MeasuredMB = 0;   // GPU memory, else resident memory, else 0
    int64_t WeightsMB = 0;    // size of the model file
    bool VRAMTrusted = false; // MeasuredMB came from the GPU prober
};

struct ReconcileAction {
    std::string Kind;  // "kill", "start" or "stop"
    std::string Role;
    bool operator==(const ReconcileAction&) const = default;
};

// planReconcile decides, free of side effects, which engines to kill, start
// and stop so that the running engines converge on the desired ones within
// budgetMB (0: no budget known). Kills come first, then starts, then stops.
std::vector<ReconcileAction> planReconcile(const std::vector<workerstate::DesiredEngine>& desired,
                                           const std::map<std::string, ObservedEngine>& observed,
                                           int64_t budgetMB);

// Deps are the collaborators fixed at construction. Pointers marked optional
// may be null.
struct Deps {
    connection::Connection* conn = nullptr;
    llm::Client* llm = nullptr;
    const identity::Identity* id = nullptr;
    gpu::Monitor* monitor = nullptr;
    state::UnitCounter* counter = nullptr;
    state::ProcessingTracker* processing = nullptr;
    state::PauseChecker* pause = nullptr;
    state::UpdatingTracker* updatingState = nullptr;  // optional
    state::TransferTracker* transfers = nullptr;      // optional: model downloads as they arrive
    ErrorReporter* reporter = nullptr;                // optional
    ConsentChecker* consent = nullptr;                // optional: absent means accepted
    EngineManager* backendMgr = nullptr;              // optional; also SetBackendManager
    const hw::Hardware* hw = nullptr;                 // optional
    workerstate::Store* stateStore = nullptr;         // optional
    BinaryUpdater* updater = nullptr;                 // optional
    std::string role;
    std::string modelsDir;
    std::string managerHTTPURL;
    std::string workerKey;
    std::string roleAssignmentPath;
    // The list of model files this worker downloaded itself; clean-up deletes
    // nothing that is not on it (and nothing at all without it).
    std::string downloadManifestPath;
    bool devHashCache = false;
    std::function<void()> restartFn;
};

// Options are the waits and limits, shortened by tests.
struct Options {
    std::chrono::nanoseconds baselineWait = std::chrono::seconds(15);
    std::chrono::nanoseconds readyLimit = std::chrono::seconds(900);
    std::chrono::nanoseconds readyPoll = std::chrono::seconds(3);
    std::chrono::milliseconds slotsTimeout = std::chrono::seconds(3);
    std::string binaryVersion;  // the build's version when empty
    std::string procRoot = "/proc";
    // Model downloads: one attempt is cut after attemptLimit; pauses between
    // attempts start at firstPause and double up to maxPause.
    std::chrono::nanoseconds modelAttemptLimit = std::chrono::seconds(600);
    std::chrono::nanoseconds modelFirstPause = std::chrono::seconds(2);
    std::chrono::nanoseconds modelMaxPause = std::chrono::seconds(6);
    // Sync response: the pause between two secondary engines' provisioning.
    std::chrono::nanoseconds secondaryPause = std::chrono::seconds(15);
    // Engine commands and reconciliation: the reconcile tick, the pause
    // between two reconciler starts of one role, the age at which an engine
    // counts as settled, its health probe's limit, the drain limit and poll
    // of a graceful stop, the wait for VRAM after stopping engines and the
    // pause before a secondary engine that follows a started one.
    std::chrono::nanoseconds reconcileInterval = std::chrono::seconds(5);
    std::chrono::nanoseconds reconcileStartPause = std::chrono::seconds(30);
    std::chrono::nanoseconds engineSettleAge = std::chrono::seconds(120);
    std::chrono::milliseconds healthProbeTimeout = std::chrono::seconds(2);
    std::chrono::nanoseconds drainLimit = std::chrono::seconds(300);
    std::chrono::nanoseconds drainPoll = std::chrono::seconds(2);
    std::chrono::nanoseconds vramReclaimWait = std::chrono::seconds(8);
    std::chrono::nanoseconds engineSecondaryPause = std::chrono::seconds(15);
};

class Worker {
public:
    explicit Worker(Deps deps, Options opts = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Run serves the queues until ctx ends.
    void Run(const base::Context& ctx);

    // ConsentGiven: the owner has consented. The commands that download or
    // start something (engine builds, models, engines, the client's own
    // update) wait for that; the latest of each kind received meanwhile is
    // carried out now.
    void ConsentGiven();

    // The owner's pause from the dashboard (engines are paused by the caller).
    void SetPaused(bool paused);
    // ResumeEngines clears the pause and, with engines running, reports
    // "starting" until the engine answers its health check.
    void ResumeEngines();

    // Wiring done by start-up.
    void SetAssignedRoleCallback(std::function<void(const std::string&)> fn);
    void SetAvailableVRAMMB(int64_t mb) { availableVRAMMB_.store(mb); }
    void SetDevHashCache(bool on) { devHashCache_.store(on); }
    void SetRoleAssignmentPath(std::string path);
    void SetBackendManager(EngineManager* m) { backendMgr_.store(m); }
    void SetBackendRestart(std::function<base::Status()> fn);
    void SetRestartLLM(
        std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> fn);
    void SetRestartFn(std::function<void()> fn);

    // Reports. buildWorkerState is also the connection's worker-state source.
    protocol::WorkerState buildWorkerState();
    void sendWorkerState(const std::string& status);
    void sendEngineReport();
    // fetchLlamaCPPSlotsStats is (busy, total) from the engine's /slots; (0, 0)
    // on any failure.
    std::pair<int64_t, int64_t> fetchLlamaCPPSlotsStats(int64_t port);

    // Routing and readiness, shared with the engine commands.
    base::Status routeToRole(const std::string& role);
    // waitForLLMReady polls the engine's health until it answers, ctx ends or
    // the limit passes. Given a role, it also ends, answering false, as soon
    // as that role's engine is no longer running (it exited while loading).
    bool waitForLLMReady(const base::Context& ctx, const std::string& role = "");

    // Model files, shared by the sync response, the role model update and the
    // model update command. downloadModel answers the model file's path;
    // retryWithBackoff ends only in success or in ctx's cancellation error.
    base::Result<std::string> downloadModel(const base::Context& ctx, const std::string& filename,
                                            const std::string& directURL);
    base::Status retryWithBackoff(const base::Context& ctx, const std::string& name,
                                  std::chrono::nanoseconds attemptLimit, std::chrono::nanoseconds firstPause,
                                  std::chrono::nanoseconds maxPause,
                                  const std::function<base::Status(const base::Context&)>& attempt);
    // downloadModelWithRetry is downloadModel under the model retry tunables.
    base::Status downloadModelWithRetry(const base::Context& ctx, const std::string& name, const std::string& filename,
                                        const std::string& directURL);
    // writeHashCache stores the development hash cache beside a model file.
    void writeHashCache(const std::string& modelPath, const std::string& hash);
    // PermanentDownloadFailure: the server said the file is not there for us
    // (403, 404, 410), or it sends more than the disk may take; asking again
    // within the same command will not help.
    static bool PermanentDownloadFailure(const base::Error& err);

    // Model files on disk (modelfiles.cpp). modelFileHash hashes a file once
    // per size and modification time; modelMatchesHash is the check before
    // an engine starts on a file (an empty expected hash passes);
    // discardModelFile deletes a file that failed its hash check.
    // A hash and the file it is the hash of: the file's size, modification
    // and change time (which no one can set back), inode and device. The
    // manifest keeps all but the device, whose number may change from one
    // boot to the next; its entries from before it kept the change time and
    // inode hold 0 there.
    struct HashCacheEntry {
        int64_t size = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;  // 0: not known (read from the manifest)
        uint64_t dev = 0, ino = 0;
        std::string hash;
        // SameFile: the same file (device and inode) with the same size and
        // modification time and, unless told otherwise, the same change time.
        bool SameFile(const HashCacheEntry& o, bool changeTime = true) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
                   (!changeTime || ctimeNs == o.ctimeNs);
        }
    };
    void rememberModelHash(const std::string& path, const std::string& hash);
    // rememberModelHash with the file's stamp taken by the caller.
    void rememberModelHash(const std::string& path, const HashCacheEntry& entry);
    // StampFile reads the stamp of a regular file, by fd when fd >= 0, else
    // by path; false when it cannot.
    static bool StampFile(int fd, const std::string& path, HashCacheEntry& e);
    base::Result<std::string> modelFileHash(const std::string& path);
    bool modelMatchesHash(const std::string& role, const std::string& path, const std::string& expected);
    void discardModelFile(const std::string& path);
    std::set<std::string> downloadedModelFiles();
    void recordDownloadedModel(const std::string& filename, bool downloaded);

    // Cancellation slots: a newer command cancels the one in the same slot.
    enum class Slot { SyncResp, BackendDL };
    base::Context startDownload(Slot slot);
    base::Context startModelDownload(const std::string& role);

    // Units, each answered exactly once.
    void processWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit);
    void processEmbedding(const base::Context& ctx, const protocol::EmbeddingRequest& req);
    void processTranscription(const base::Context& ctx, const protocol::TranscriptionRequest& req);
    void handleGPUStateChange(gpu::StateChange change);

    // Engine and client updates (updates.cpp): checked against the pinned
    // manager key, then installed; setUpdating drives the dashboard's mark.
    void handleEngineUpdate(const base::Context& ctx, const protocol::EngineUpdate& u);
    // recordBackendVersion makes version the one reported and saved for the
    // build in place.
    void recordBackendVersion(const std::string& version);
    void handleBackendUpdate(const protocol::BackendUpdate& u);
    void handleBinaryUpdate(const protocol::BinaryUpdate& u);
    void setUpdating(bool on);

    // Sync response, model provisioning and the model update command
    // (sync.cpp, download.cpp, modelupdate.cpp). Every model file name from
    // the manager must be one plain path component before it is used.
    void handleSyncResponse(const base::Context& ctx, const protocol::SyncResponse& resp);
    // What provisioning one model came to: nothing usable, a verified file,
    // or a verified file whose engine was (re)started or already ran.
    enum class ModelOutcome { Failed, Verified, Started };
    // applySyncModel provisions one model; start decides whether its engine
    // is (re)started. Answers true when the model file is verified.
    ModelOutcome applySyncModel(const base::Context& ctx, bool start, bool engineUpdated, const protocol::SyncModel& m);
    ModelOutcome applyVerifiedSyncModel(const protocol::SyncModel& m, const std::string& path, const std::string& fileHash,
                                bool engineUpdated);
    // runSecondaries provisions the models after the primary, one by one,
    // while VRAM allows; it ends with ctx.
    void runSecondaries(const base::Context& ctx, const std::vector<protocol::SyncModel>& order, size_t primaryPos,
                        int64_t committedMB, bool allowSecondaries, bool engineUpdated);
    // loadingOrder drops "tester" models and puts the costliest model first,
    // then the embedding models, then the rest by falling cost.
    static std::vector<protocol::SyncModel> loadingOrder(const std::string& role,
                                                         const std::vector<protocol::SyncModel>& models);
    // primaryRole is the assigned role, else the role assignment's choice.
    static std::string primaryRole(const protocol::SyncResponse& resp);
    // cleanupModels deletes the ".gguf" files of the models directory that
    // this worker downloaded and that are not named in keep.
    void cleanupModels(const std::vector<std::string>& keep);
    void persistRoleAssignment(const protocol::RoleAssignment& a);
    void restartAssignedAfterEngineUpdate(const protocol::SyncResponse& resp);
    void handleModelUpdate(const protocol::ModelUpdate& u);
    void applyModelUpdate(const base::Context& ctx, const protocol::ModelUpdate& u);
    void applyVerifiedModel(const protocol::ModelUpdate& u, const std::string& path, const std::string& fileHash);
    // downloadFromURL fetches url into tmpPath, appending from offset with a
    // byte range; offset ends as the temporary file's size after a cut. The
    // file is hashed as it arrives (a resumed one from its first byte); on
    // success, hashed (when given) holds the hash and the temporary file's
    // stamp, or an empty hash when hashing failed.
    base::Status downloadFromURL(const base::Context& ctx, const std::string& url, const std::string& tmpPath,
                                 int64_t& offset, bool withCredentials, HashCacheEntry* hashed = nullptr);

    // Engine start commands, role control and reconciliation (commands.cpp,
    // reconcile.cpp). engineActuating_ counts the start-engines and stop-role
    // commands under way; the reconciler stands still while it is above 0.
    void handleStartEngines(const base::Context& ctx, const protocol::StartEngines& cmd);
    void handleStopRole(const protocol::StopRole& cmd);
    void handleRoleModelUpdate(const base::Context& ctx, const protocol::RoleModelUpdate& upd);
    // stopRoleGracefully lets the role's in-flight requests finish (up to
    // drainLimit), then stops its engine.
    void stopRoleGracefully(const std::string& role);
    void drainRole(const std::string& role, int64_t port);
    // portForRole is the running engine's port, 0 when none runs or its port
    // is not a number.
    int64_t portForRole(const std::string& role);
    // startEnginesOrder drops "tester" servers unless the primary is
    // "tester", then puts the primary role's servers first, the "embedding"
    // servers next and the rest by falling cost.
    static std::vector<protocol::StartEngineEntry> startEnginesOrder(
        const std::string& primary, const std::vector<protocol::StartEngineEntry>& servers);
    bool roleModelIsPresent(const protocol::RoleModelEntry& e) const;
    base::Result<std::string> ensureRoleModel(const base::Context& ctx, const protocol::RoleModelEntry& e);
    using LastStartTable = std::map<std::string, std::chrono::steady_clock::time_point>;
    void reconcileEngines(const base::Context& ctx);
    void reconcileEnginesOnce(const base::Context& ctx, LastStartTable& lastStart);
    void startDesiredEngine(LastStartTable& lastStart, const workerstate::DesiredEngine& de);
    bool probeRoleHealth(const base::Context& ctx, const std::string& role);
    // engineVRAMMB is the engine's GPU memory (trusted) or, failing that, its
    // resident memory (untrusted).
    std::pair<int64_t, bool> engineVRAMMB(const backend::LLMInstance& inst);
    // secondaryFits: room for a secondary engine of cost beside committedMB;
    // a skip is logged with the caller's message.
    bool secondaryFits(const std::string& role, int64_t cost, int64_t committedMB, const char* noBudgetMsg,
                       const char* noHeadroomMsg);
    int32_t EngineActuating() const { return engineActuating_.load(); }
    // enginesHeld: the owner's pause or the contention gate holds engine starts.
    bool enginesHeld() const;
    // canStartEngines: start-up has wired the engine restarter.
    bool canStartEngines() const;
    std::string Role() const;

    std::string CurrentStatus() const;
    bool LLMInFlight() const { return llmInFlight_.load(); }
    // RoutedRole is the role whose engine the last routed chat unit went to
    // ("" before the first): the shared inference client points there, and
    // follows that engine when it starts again on another port.
    std::string RoutedRole() const {
        std::lock_guard lk(statusMu_);
        return routedRole_;
    }

private:
    void runWorkUnit(const base::Context& ctx, const protocol::WorkUnit& unit, metrics::UnitMeter& meter);
    // ProcessingReport is the "processing" report of one unit, sent on the
    // report task, and the unit's opening log lines. Start posts the report
    // and writes the lines once the unit's engine request is out, so that the
    // request waits for no other task and for no log write (the engine is
    // busy with it meanwhile); every answer of the unit waits for it first
    // (Wait starts it if nothing did), and so does every way out of the unit
    // (a fault included), so the manager always sees "processing" before the
    // unit's outcome and the log has the opening lines before the unit's own.
    struct ProcessingReport {
        Worker* w = nullptr;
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
    std::future<void> postProcessingReport();
    void runStream(const base::Context& ctx, const protocol::WorkUnit& unit, ProcessingReport& processingSent,
                   metrics::UnitMeter& meter);
    ProcessingReport startProcessingReport(const protocol::WorkUnit& unit);
    void recoverUnit(const protocol::WorkUnit& unit, const std::string& fault, const std::string& stack);
    bool handleTestPayload(TestPayload p, const protocol::WorkUnit& unit);
    void reject(const std::string& id, const std::string& text);
    void sendError(const std::string& id, const std::string& text, const std::string& code = "");
    void markProcessing();
    void clearProcessing();
    void report(const base::Error& err);
    bool paused() const;
    // pauseRefusal is the answer for a unit whose engine a pause stopped, or
    // which met an engine still starting again after one; null otherwise.
    const char* pauseRefusal() const;
    void reportPauseStatus(const std::string& status);
    bool consentRevoked() const;
    bool gpuBusy() const;
    std::optional<std::string> gateText(bool checkPause) const;
    void startTask(std::function<void()> fn);
    void reapTasks(bool all);
    base::Context runCtx() const;

    Deps d_;
    Options opts_;
    std::atomic<EngineManager*> backendMgr_;
    std::atomic<int32_t> engineActuating_{0};
    std::atomic<int64_t> availableVRAMMB_{0};
    std::atomic<bool> devHashCache_{false};
    std::atomic<bool> llmInFlight_{false};
    // Set while a resume waits for the engines it brought back: units that
    // arrive meanwhile are turned away as a resume's, not failed on an
    // engine that is still loading.
    std::atomic<bool> resuming_{false};
    // Consent: the loop's wake-up, and the commands held until then (the
    // loop's own, by kind, the latest of each).
    base::Chan<bool> consentGiven_{1};
    std::map<std::string, std::function<void()>> heldForConsent_;
    void holdOrRun(const std::string& kind, std::function<void()> act);
    void runHeldForConsent();
    // The last status a pause or a resume reported, so that each change is
    // told once.
    std::string pauseReported_;
    std::string routedRole_;  // under statusMu_
    std::atomic<bool> allowSecondaries_{false};

    // replayed tells whether push (its whole text) repeats the last push of
    // its kind acted on while that one's result still stands; otherwise it
    // becomes the last one. The signed texts carry no nonce, so a push sent
    // again is acted on only where acting changes something.
    bool replayed(const std::string& kind, const std::string& push, bool resultStands);
    mutable std::mutex replayMu_;
    std::map<std::string, std::string> lastActed_;

    mutable std::mutex wiringMu_;
    std::function<void(const std::string&)> onAssignedRole_;
    std::function<base::Status()> backendRestart_;
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restartLLM_;
    std::string roleAssignmentPath_;
    std::string lastModelPath_;
    backend::LlamaParams lastLlamaParams_;
    std::optional<base::Context> runCtx_;

    std::mutex dlMu_;
    std::map<std::string, base::CancelFunc> cancelModelDL_;
    base::CancelFunc cancelBackendDL_;
    base::CancelFunc cancelSyncResp_;

    mutable std::mutex statusMu_;
    std::string currentStatus_;

    std::mutex modelFilesMu_;
    std::map<std::string, HashCacheEntry> hashCache_;  // by path
    // The manifest of downloaded files, by file name.
    std::map<std::string, HashCacheEntry> readManifestLocked();
    void writeManifestLocked(const std::map<std::string, HashCacheEntry>& files);
    bool ownModelPath(const std::string& path, std::string& name) const;

    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::mutex tasksMu_;
    std::vector<Task> tasks_;

    // The task that sends each unit's "processing" report (started by the
    // first unit). Last member: it is ended first, while what its functions
    // use still exists.
    base::SideTasks reports_;
};

}  // namespace morvalin::worker
