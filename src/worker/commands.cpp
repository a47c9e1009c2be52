// The manager's engine commands: start-engines (the whole engine set, primary
// first, secondaries while VRAM allows), stop-role (drain, then stop) and the
// role model update (make sure some roles' model files are on disk).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "base/files.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/worker.h"

namespace morvalin::worker {

namespace {

int64_t costOf(const protocol::StartEngineEntry& e) { return e.Params.MinVRAMMB + e.Params.KVCacheReserveMB; }

// portOfURL is the port of a URL's host part ("http://127.0.0.1:8850/x"),
// 0 when it has none or it is not a number.
int64_t portOfURL(const std::string& url) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || rest.find(']', colon) != std::string_view::npos) return 0;
    return PortNumber(rest.substr(colon + 1));
}

workerstate::DesiredEngine toDesired(const protocol::StartEngineEntry& s) {
    workerstate::DesiredEngine d;
    d.Role = s.Role;
    d.Filename = s.Params.Filename;
    d.FileHash = s.Params.ModelFileHash;
    d.MinVRAMMB = s.Params.MinVRAMMB;
    d.KVCacheReserveMB = s.Params.KVCacheReserveMB;
    d.Params = s.Params.Params();
    return d;
}

std::map<std::string, backend::LLMInstance> runningByRole(EngineManager* mgr) {
    std::map<std::string, backend::LLMInstance> out;
    if (!mgr) return out;
    for (auto& i : mgr->RunningInstances()) out.emplace(i.Role, i);
    return out;
}

// engineRuns: the role's engine runs on that model file now.
bool engineRuns(const std::map<std::string, backend::LLMInstance>& running, const std::string& role,
                const std::string& file) {
    auto it = running.find(role);
    return it != running.end() && it->second.Model == file;
}

// Brings engineActuating back down on every way out of a command.
struct Actuating {
    std::atomic<int32_t>& n;
    explicit Actuating(std::atomic<int32_t>& c) : n(c) { n.fetch_add(1); }
    ~Actuating() { n.fetch_sub(1); }
};

}  // namespace

std::string Worker::Role() const {
    std::lock_guard lk(wiringMu_);
    return d_.role;
}

int64_t Worker::portForRole(const std::string& role) {
    auto* mgr = backendMgr_.load();
    if (!mgr) return 0;
    for (const auto& i : mgr->RunningInstances())
        if (i.Role == role) return PortNumber(i.Port);
    return 0;
}

std::vector<protocol::StartEngineEntry> Worker::startEnginesOrder(
    const std::string& primary, const std::vector<protocol::StartEngineEntry>& servers) {
    std::vector<protocol::StartEngineEntry> first, embedding, others;
    for (const auto& s : servers) {
        if (s.Role == "tester" && primary != "tester") continue;
        if (s.Role == primary)
            first.push_back(s);
        else if (s.Role == "embedding")
            embedding.push_back(s);
        else
            others.push_back(s);
    }
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return costOf(a) > costOf(b); });
    first.insert(first.end(), embedding.begin(), embedding.end());
    first.insert(first.end(), others.begin(), others.end());
    return first;
}

// ---- start engines ---------------------------------------------------------------------

void Worker::handleStartEngines(const base::Context& ctx, const protocol::StartEngines& cmd) {
    if (!protocol::VerifyPushSig(protocol::CanonicalStartEngines(cmd), cmd.Signature, "start_engines",
                                 d_.conn->ManagerPublicKey()))
        return;
    metrics::Default().AddRole(cmd.AssignedRole);
    for (const auto& s : cmd.Servers) metrics::Default().AddRole(s.Role);
    Actuating actuating(engineActuating_);
    auto* mgr = backendMgr_.load();

    // The same command again while every engine it asked for runs on its model.
    {
        const auto now = runningByRole(mgr);
        bool stands = mgr && !cmd.Servers.empty();
        for (const auto& s : cmd.Servers)
            if (s.Role != "tester" || cmd.AssignedRole == "tester")
                stands = stands && engineRuns(now, s.Role, s.Params.Filename);
        auto text = protocol::Encode(cmd);
        if (text && replayed("start_engines", *text, stands)) return;
    }

    // A tester server runs only where tester is the primary role; the start
    // order drops it otherwise, and so must the desired set, or the
    // reconciler would start it a few seconds later.
    if (d_.stateStore) {
        std::vector<workerstate::DesiredEngine> desired;
        for (const auto& s : cmd.Servers)
            if (s.Role != "tester" || cmd.AssignedRole == "tester") desired.push_back(toDesired(s));
        d_.stateStore->SetDesiredEngines(desired);
    }

    auto running = runningByRole(mgr);
    std::set<std::string> wanted;
    for (const auto& s : cmd.Servers) wanted.insert(s.Role);
    std::string wantedText = "[";
    for (const auto& r : wanted) wantedText += (wantedText.size() > 1 ? " " : "") + r;
    log::Info().Msg("start_engines: wanted roles: " + wantedText + "]");

    protocol::RoleModelReady ready;
    ready.Type = std::string(protocol::RoleModelReady::kType);
    ready.Roles = protocol::List<protocol::RoleModelReadyEntry>::Empty();

    const std::string primary = cmd.AssignedRole;

    // LLM hash of the primary role's model, told to the connection and the manager.
    auto reportLLMHash = [&] {
        for (const auto& s : cmd.Servers) {
            if (s.Role != primary || s.Params.ModelFileHash.empty()) continue;
            auto h = protocol::ComputeLLMHash(primary, s.Params.ModelFileHash);
            d_.conn->SetLLMHash(h);
            if (auto st = d_.conn->SendLLMHashReport(h); !st)
                log::Warn().Err(st.error()).Msg("start_engines: failed to send LLM hash report");
            return;
        }
    };
    auto reply = [&] {
        reportLLMHash();
        if (auto st = d_.conn->Send(ready); !st)
            log::Warn().Err(st.error()).Msg("start_engines: role_model_ready send failed");
        sendWorkerState("available");
    };

    // Everything already runs: confirm at once (model files are not compared).
    bool allRunning = !cmd.Servers.empty() && running.size() == cmd.Servers.size();
    for (const auto& s : cmd.Servers) allRunning = allRunning && running.count(s.Role);
    if (allRunning) {
        log::Info().Msg("start_engines: all servers already running — sending fast-path confirm");
        for (const auto& s : cmd.Servers)
            ready.Roles.push_back({s.Role, "", "running", PortNumber(running[s.Role].Port)});
        reply();
        return;
    }

    sendWorkerState("starting");

    const protocol::StartEngineEntry* primaryEntry = nullptr;
    for (const auto& s : cmd.Servers)
        if (s.Role == primary) {
            primaryEntry = &s;
            break;
        }
    const std::string primaryFile = primaryEntry ? primaryEntry->Params.Filename : "";
    bool primaryUnchanged = running.count(primary) && running[primary].Model == primaryFile;

    // Make room: engines no longer wanted go, and so does everything else
    // when the primary changes; the primary role's own engine stays.
    bool stopped = false;
    for (const auto& [role, inst] : runningByRole(mgr)) {
        if (wanted.count(role) && (primaryUnchanged || role == primary)) continue;
        log::Info().Str("role", role).Bool("primary_changing", !primaryUnchanged).Msg(
            "start_engines: stopping server before starting primary");
        stopRoleGracefully(role);
        stopped = true;
    }
    if (stopped && !ctx.Done()) {
        log::Info().Dur("delay", opts_.vramReclaimWait).Msg("start_engines: waiting for VRAM reclaim after server shutdown");
        if (!ctx.SleepFor(opts_.vramReclaimWait)) return;
    }

    std::function<void(const std::string&)> onAssigned;
    std::function<base::Status(const std::string&, const std::string&, const backend::LlamaParams&)> restart;
    {
        std::lock_guard lk(wiringMu_);
        onAssigned = onAssignedRole_;
        restart = restartLLM_;
    }
    if (onAssigned) onAssigned(primary);
    {
        std::lock_guard lk(wiringMu_);
        d_.role = primary;
    }

    auto order = startEnginesOrder(primary, cmd.Servers);
    const bool holdsPrimary = !order.empty() && order.front().Role == primary;

    // sameModelRunning: the role's engine runs the entry's model file now.
    auto sameModelRunning = [&](const protocol::StartEngineEntry& s) {
        auto now = runningByRole(mgr);
        auto it = now.find(s.Role);
        return it != now.end() && it->second.Model == s.Params.Filename;
    };
    // startEngine hands the role's model and launch parameters to restartLLM.
    // A model name that is not one plain path component is never joined.
    auto startEngine = [&](const protocol::StartEngineEntry& s) -> base::Status {
        if (!base::IsPlainComponent(s.Params.Filename))
            return base::Fail("invalid model file name " + base::Quote(s.Params.Filename) + ": not a plain name");
        if (!restart) return base::Ok();
        const std::string path = base::Join(d_.modelsDir, s.Params.Filename);
        if (base::Exists(path) && !modelMatchesHash(s.Role, path, s.Params.ModelFileHash))
            return base::Fail("model file " + s.Params.Filename + " does not match its recorded hash");
        return restart(s.Role, path, s.Params.Params());
    };

    int64_t committed = 0;
    if (holdsPrimary && !ctx.Done()) {
        const auto& p = order.front();
        int64_t cost = costOf(p);
        int64_t budget = d_.hw ? d_.hw->VRAMMB() : 0;
        if (budget != 0 && cost != 0 && budget < cost) {
            log::Info().Str("role", p.Role).Int("cost_mb", cost).Int("vram_mb", budget).Msg(
                "start_engines: primary model exceeds VRAM budget — skipping");
            sendWorkerState("errored");
            return;
        }
        if (sameModelRunning(p)) {
            log::Info().Msg("start_engines: primary already running with correct model — skipping restart");
        } else {
            if (auto st = startEngine(p); !st && enginesHeld()) {
                // Paused: the start is recorded and happens on resume.
                log::Info().Str("role", p.Role).Msg("start_engines: engines held — primary starts when they resume");
                ready.Roles.push_back({p.Role, p.Params.ModelFileHash, "ready", 0});
                reply();
                return;
            } else if (!st) {
                log::Error().Err(st.error()).Str("role", p.Role).Msg("start_engines: primary server failed to start");
                sendWorkerState("errored");
                return;
            }
            if (d_.llm && !ctx.Done() && !waitForLLMReady(ctx, p.Role) && !ctx.Done()) {
                log::Error().Str("role", p.Role).Msg("start_engines: primary server exited before it was ready");
                sendWorkerState("errored");
                return;
            }
        }
        ready.Roles.push_back({p.Role, p.Params.ModelFileHash, "running", portForRole(p.Role)});
        committed = cost;
    }

    bool pause = holdsPrimary;
    for (size_t i = holdsPrimary ? 1 : 0; i < order.size(); ++i) {
        if (ctx.Done()) break;
        const auto& s = order[i];
        if (pause && !ctx.SleepFor(opts_.engineSecondaryPause)) break;
        int64_t cost = costOf(s);
        if (!secondaryFits(s.Role, cost, committed,
                           "start_engines: skipping secondary — insufficient VRAM budget (live unavailable)",
                           "start_engines: skipping secondary — insufficient live VRAM headroom")) {
            pause = false;
            continue;
        }
        if (sameModelRunning(s)) {
            log::Info().Msg("start_engines: secondary already running with correct model — skipping restart");
            ready.Roles.push_back({s.Role, s.Params.ModelFileHash, "running", portForRole(s.Role)});
            committed += cost;
            pause = false;
            continue;
        }
        if (auto st = startEngine(s); !st) {
            const bool held = enginesHeld();
            log::Warn().Err(st.error()).Str("role", s.Role).Msg("start_engines: secondary server failed — continuing");
            ready.Roles.push_back({s.Role, held ? s.Params.ModelFileHash : "", held ? "ready" : "failed", 0});
            pause = false;
            continue;
        }
        ready.Roles.push_back({s.Role, s.Params.ModelFileHash, "running", portForRole(s.Role)});
        committed += cost;
        pause = true;
    }
    reply();
}

// ---- stop role ---------------------------------------------------------------------------

void Worker::handleStopRole(const protocol::StopRole& cmd) {
    Actuating actuating(engineActuating_);
    log::Info().Str("role", cmd.Role).Msg("stop_role: received — draining before stop");
    // Taken out of the desired set first, so the reconciler does not start it again.
    if (d_.stateStore) d_.stateStore->RemoveDesiredEngine(cmd.Role);
    stopRoleGracefully(cmd.Role);
    log::Info().Str("role", cmd.Role).Msg("stop_role: llama-server stopped");
    sendWorkerState("");
}

void Worker::stopRoleGracefully(const std::string& role) {
    auto* mgr = backendMgr_.load();
    if (!mgr) return;
    if (auto url = mgr->URLForRole(role)) {
        if (int64_t port = portOfURL(*url); port > 0) drainRole(role, port);
    }
    mgr->StopRole(role);
}

void Worker::drainRole(const std::string& role, int64_t port) {
    // A stop has no command context; the run context ends the wait at shutdown.
    auto ctx = runCtx();
    auto deadline = std::chrono::steady_clock::now() + opts_.drainLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int64_t busy = fetchLlamaCPPSlotsStats(port).first;
        if (busy == 0) {
            log::Info().Str("role", role).Msg("stop_role: drain complete");
            return;
        }
        log::Info().Str("role", role).Int("slots_busy", busy).Msg("stop_role: waiting for in-flight requests");
        if (!ctx.SleepFor(opts_.drainPoll)) return;
    }
    log::Warn().Str("role", role).Msg("stop_role: drain timeout — forcing stop");
}

// ---- role model update ----------------------------------------------------------------------

bool Worker::roleModelIsPresent(const protocol::RoleModelEntry& e) const {
    if (d_.modelsDir.empty() || e.Filename.empty() || !base::IsPlainComponent(e.Filename)) return false;
    struct stat st {};
    return ::stat(base::Join(d_.modelsDir, e.Filename).c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<std::string> Worker::ensureRoleModel(const base::Context& ctx, const protocol::RoleModelEntry& e) {
    if (d_.modelsDir.empty()) return base::Fail("models directory not configured");
    if (!base::IsPlainComponent(e.Filename))
        return base::Fail("invalid model file name " + base::Quote(e.Filename) + ": not a plain name");
    const std::string path = base::Join(d_.modelsDir, e.Filename);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        log::Debug().Str("role", e.Role).Str("file", e.Filename).Msg("role_model_update: model already present");
        return std::string("ready");
    }
    log::Info().Str("role", e.Role).Str("file", e.Filename).Msg("role_model_update: downloading model");
    auto got = downloadModel(ctx, e.Filename, e.DownloadURL);
    if (!got) return std::unexpected(got.error());
    log::Info().Str("role", e.Role).Str("path", *got).Msg("role_model_update: model download complete");
    return std::string("ready");
}

void Worker::handleRoleModelUpdate(const base::Context& ctx, const protocol::RoleModelUpdate& upd) {
    if (!protocol::VerifyPushSig(protocol::CanonicalRoleModelUpdate(upd), upd.Signature, "role_model_update",
                                 d_.conn->ManagerPublicKey()))
        return;
    bool anyAbsent = false;
    for (const auto& e : upd.Roles) anyAbsent = anyAbsent || !roleModelIsPresent(e);
    std::string before = CurrentStatus();
    if (anyAbsent) sendWorkerState("updating");

    protocol::RoleModelReady ready;
    ready.Type = std::string(protocol::RoleModelReady::kType);
    ready.Roles = protocol::List<protocol::RoleModelReadyEntry>::Empty();
    const std::string primary = Role();
    for (const auto& e : upd.Roles) {
        auto got = ensureRoleModel(ctx, e);
        if (got) {
            ready.Roles.push_back({e.Role, e.ModelFileHash, *got, 0});
            continue;
        }
        if (e.Role == primary) {
            log::Error().Err(got.error()).Str("role", e.Role).Msg("role_model_update: primary role model failed");
            sendWorkerState("errored");
            return;
        }
        log::Warn().Err(got.error()).Str("role", e.Role).Msg("role_model_update: secondary role model failed — continuing");
        ready.Roles.push_back({e.Role, "", "failed", 0});
    }
    if (auto st = d_.conn->Send(ready); !st) log::Warn().Err(st.error()).Msg("role_model_ready: failed to send");
    // The downloads are over: the "updating" label set for them goes back to
    // what it was, unless another command has set its own since.
    if (anyAbsent && CurrentStatus() == "updating" && !before.empty() && before != "updating") sendWorkerState(before);
}

}  // namespace morvalin::worker

namespace morvalin::worker {

bool Worker::replayed(const std::string& kind, const std::string& push, bool resultStands) {
    std::lock_guard lk(replayMu_);
    auto& last = lastActed_[kind];
    if (resultStands && last == push) {
        log::Info().Str("type", kind).Msg(kind + ": identical to the last one acted on, and its result still stands — "
                                               "nothing changed");
        return true;
    }
    last = push;
    return false;
}

}  // namespace morvalin::worker
