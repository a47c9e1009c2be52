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
#include "httpc/httpc.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/canonical.h"
#include "protocol/codec.h"
#include "worker/helpers.h"
#include "worker/engines.h"

namespace morvalin::worker {

namespace {

// Carries out the manager's pushes that change which engines run and which model files are on
// disk, reporting progress through worker states and a closing role_model_ready message. Starting
// records the desired set, stops engines that are in the way, starts the primary and then each
// secondary that fits, with costs in MB added up along the way. Stopping an engine, for either
// command, goes through one path that drains its slots first. The start and stop handlers keep
// engineActuating_ raised while they work, and the assigned role is shared under wiringMu_. Model
// updates start no engine and lean on downloadModel for absent files.
int64_t costOf(const protocol::StartEngineEntry& e) { return e.Params.MinVRAMMB + e.Params.KVCacheReserveMB; }

// portOfURL is the port of a URL's host part ("http://127.0.0.1:8850/x"),
// 0 when it has none or it is not a number.
int64_t portOfURL(const std::string& url) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    auto colon = rest.rfind(':');
    // A closing bracket after the last colon means that colon belongs to an IPv6 address: "[::1]"
    // gives 0, while "[::1]:8850" gives 8850.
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

// A snapshot copied from the manager, so engines may be stopped while a caller walks it. No
// manager gives an empty map, and of two instances with one role the first listed is kept.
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
    // A count rather than a flag: when two commands overlap, the first to finish must not make it
    // look as if no work were going on. The counter has to outlive this object.
    std::atomic<int32_t>& n;
    explicit Actuating(std::atomic<int32_t>& c) : n(c) { n.fetch_add(1); }
    ~Actuating() { n.fetch_sub(1); }
};

}  // namespace

int64_t EngineCommands::portForRole(const std::string& role) {
    auto* mgr = s_.engines.load();
    if (!mgr) return 0;
    for (const auto& i : mgr->RunningInstances())
        if (i.Role == role) return PortNumber(i.Port);
    return 0;
}

std::vector<protocol::StartEngineEntry> StartEnginesOrder(const std::string& primary,
                                                          const std::vector<protocol::StartEngineEntry>& servers) {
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

// One start-engines command under way: the command, its primary role, the
// role_model_ready answer it builds and the VRAM its started engines hold.
struct EngineCommands::StartRun {
    const protocol::StartEngines& cmd;
    std::string primary;
    EngineStarter restart;
    protocol::RoleModelReady ready;
    int64_t committed = 0;

    explicit StartRun(const protocol::StartEngines& c) : cmd(c), primary(c.AssignedRole) {
        ready.Type = std::string(protocol::RoleModelReady::kType);
        ready.Roles = protocol::List<protocol::RoleModelReadyEntry>::Empty();
    }
    // wantedHere: a tester server runs only where tester is the primary role.
    bool wantedHere(const protocol::StartEngineEntry& s) const { return s.Role != "tester" || primary == "tester"; }
};

void EngineCommands::handleStartEngines(const base::Context& ctx, const protocol::StartEngines& cmd) {
    if (!protocol::VerifyPushSig(protocol::CanonicalStartEngines(cmd), cmd.Signature, "start_engines",
                                 s_.d.conn->ManagerPublicKey()))
        return;
    metrics::Default().AddRole(cmd.AssignedRole);
    for (const auto& s : cmd.Servers) metrics::Default().AddRole(s.Role);
    Actuating actuating(s_.engineActuating);
    StartRun run(cmd);
    if (startEnginesReplayed(run)) return;
    recordDesiredEngines(run);

    std::set<std::string> wanted;
    for (const auto& s : cmd.Servers) wanted.insert(s.Role);
    std::string wantedText = "[";
    for (const auto& r : wanted) wantedText += (wantedText.size() > 1 ? " " : "") + r;
    log::Info().Msg("start_engines: wanted roles: " + wantedText + "]");

    if (confirmAllRunning(run)) return;
    s_.sendWorkerState("starting");
    if (!makeRoom(ctx, run, wanted)) return;

    run.restart = s_.RestartEngine();
    if (auto onAssigned = s_.OnAssignedRole()) onAssigned(run.primary);
    {
        std::lock_guard lk(s_.wiringMu);
        s_.d.role = run.primary;
    }

    auto order = StartEnginesOrder(run.primary, cmd.Servers);
    const bool holdsPrimary = !order.empty() && order.front().Role == run.primary;
    if (holdsPrimary && !ctx.Done() && !startPrimary(ctx, run, order.front())) return;
    startSecondaries(ctx, run, order, holdsPrimary);
    replyStarted(run);
}

// startEnginesReplayed: the same command again while every engine it asked
// for runs on its model.
bool EngineCommands::startEnginesReplayed(StartRun& run) {
    auto* mgr = s_.engines.load();
    const auto now = runningByRole(mgr);
    bool stands = mgr && !run.cmd.Servers.empty();
    for (const auto& s : run.cmd.Servers)
        if (run.wantedHere(s)) stands = stands && engineRuns(now, s.Role, s.Params.Filename);
    auto text = protocol::Encode(run.cmd);
    return text && s_.replayed("start_engines", *text, stands);
}

// recordDesiredEngines keeps the engine set for the reconciler. The start
// order drops a tester server that is not the primary, and so must the
// desired set, or the reconciler would start it a few seconds later.
void EngineCommands::recordDesiredEngines(StartRun& run) {
    if (!s_.d.stateStore) return;
    std::vector<workerstate::DesiredEngine> desired;
    for (const auto& s : run.cmd.Servers)
        if (run.wantedHere(s)) desired.push_back(toDesired(s));
    s_.d.stateStore->SetDesiredEngines(desired);
}

// replyStarted tells the connection and the manager the LLM hash of the
// primary role's model, then sends the answer and "available".
void EngineCommands::replyStarted(StartRun& run) {
    for (const auto& s : run.cmd.Servers) {
        if (s.Role != run.primary || s.Params.ModelFileHash.empty()) continue;
        auto h = protocol::ComputeLLMHash(run.primary, s.Params.ModelFileHash);
        s_.d.conn->SetLLMHash(h);
        if (auto st = s_.d.conn->SendLLMHashReport(h); !st)
            log::Warn().Err(st.error()).Msg("start_engines: failed to send LLM hash report");
        break;
    }
    if (auto st = s_.d.conn->Send(run.ready); !st)
        log::Warn().Err(st.error()).Msg("start_engines: role_model_ready send failed");
    s_.sendWorkerState("available");
}

// confirmAllRunning: everything already runs, and is confirmed at once
// (model files are not compared).
bool EngineCommands::confirmAllRunning(StartRun& run) {
    auto running = runningByRole(s_.engines.load());
    const auto& servers = run.cmd.Servers;
    bool allRunning = !servers.empty() && running.size() == servers.size();
    for (const auto& s : servers) allRunning = allRunning && running.count(s.Role);
    if (!allRunning) return false;
    log::Info().Msg("start_engines: all servers already running — sending fast-path confirm");
    for (const auto& s : servers) run.ready.Roles.push_back({s.Role, "", "running", PortNumber(running[s.Role].Port)});
    replyStarted(run);
    return true;
}

// makeRoom stops the engines no longer wanted, and everything else when the
// primary changes (the primary role's own engine stays), then waits for
// their VRAM; false when the command was cut during that wait.
bool EngineCommands::makeRoom(const base::Context& ctx, StartRun& run, const std::set<std::string>& wanted) {
    auto running = runningByRole(s_.engines.load());
    const protocol::StartEngineEntry* primaryEntry = nullptr;
    for (const auto& s : run.cmd.Servers)
        if (s.Role == run.primary) {
            primaryEntry = &s;
            break;
        }
    const std::string primaryFile = primaryEntry ? primaryEntry->Params.Filename : "";
    const bool primaryUnchanged = engineRuns(running, run.primary, primaryFile);
    bool stopped = false;
    for (const auto& [role, inst] : running) {
        if (wanted.count(role) && (primaryUnchanged || role == run.primary)) continue;
        log::Info().Str("role", role).Bool("primary_changing", !primaryUnchanged).Msg(
            "start_engines: stopping server before starting primary");
        stopRoleGracefully(role);
        stopped = true;
    }
    if (!stopped || ctx.Done()) return true;
    log::Info().Dur("delay", s_.opts.vramReclaimWait).Msg("start_engines: waiting for VRAM reclaim after server shutdown");
    return ctx.SleepFor(s_.opts.vramReclaimWait);
}

// sameModelRunning: the role's engine runs the entry's model file now.
bool EngineCommands::sameModelRunning(const protocol::StartEngineEntry& s) {
    return engineRuns(runningByRole(s_.engines.load()), s.Role, s.Params.Filename);
}

// startEntry hands the role's model and launch parameters to the engine
// starter. A model name that is not one plain path component is never joined.
base::Status EngineCommands::startEntry(StartRun& run, const protocol::StartEngineEntry& s) {
    if (!base::IsPlainComponent(s.Params.Filename))
        return base::Fail("invalid model file name " + base::Quote(s.Params.Filename) + ": not a plain name");
    if (!run.restart) return base::Ok();
    const std::string path = base::Join(s_.d.modelsDir, s.Params.Filename);
    if (base::Exists(path) && !files_.modelMatchesHash(s.Role, path, s.Params.ModelFileHash))
        return base::Fail("model file " + s.Params.Filename + " does not match its recorded hash");
    return run.restart(s.Role, path, s.Params.Params());
}

// readyAfterInstall: an engine build install that began meanwhile stopped
// the primary while it loaded. Once the install is over (it starts the
// engines it stopped again, on whichever build it leaves in place), the
// primary is waited for again, or started again when nothing runs it.
bool EngineCommands::readyAfterInstall(const base::Context& ctx, StartRun& run, const protocol::StartEngineEntry& p,
                                       uint64_t installStopsBefore) {
    auto* engines = s_.engines.load();
    if (!engines || engines->InstallStops() == installStopsBefore) return false;
    log::Info().Str("role", p.Role).Msg("start_engines: an engine build install stopped the primary — waiting for it");
    engines->WaitForInstall();
    if (ctx.Done()) return false;
    if (portForRole(p.Role) == 0)
        if (auto st = startEntry(run, p); !st) return false;
    return waitForEngineReady(ctx, p.Role);
}

// startPrimary starts the primary engine and waits until it is ready; false
// when the command ends here (answered, or "errored").
bool EngineCommands::startPrimary(const base::Context& ctx, StartRun& run, const protocol::StartEngineEntry& p) {
    int64_t cost = costOf(p);
    int64_t budget = s_.d.hw ? s_.d.hw->VRAMMB() : 0;
    if (budget != 0 && cost != 0 && budget < cost) {
        log::Info().Str("role", p.Role).Int("cost_mb", cost).Int("vram_mb", budget).Msg(
            "start_engines: primary model exceeds VRAM budget — skipping");
        s_.sendWorkerState("errored");
        return false;
    }
    auto* engines = s_.engines.load();
    const uint64_t installStops = engines ? engines->InstallStops() : 0;
    if (sameModelRunning(p)) {
        log::Info().Msg("start_engines: primary already running with correct model — skipping restart");
    } else if (auto st = startEntry(run, p); !st && s_.enginesHeld()) {
        // Paused: the start is recorded and happens on resume.
        log::Info().Str("role", p.Role).Msg("start_engines: engines held — primary starts when they resume");
        run.ready.Roles.push_back({p.Role, p.Params.ModelFileHash, "ready", 0});
        replyStarted(run);
        return false;
    } else if (!st) {
        log::Error().Err(st.error()).Str("role", p.Role).Msg("start_engines: primary server failed to start");
        s_.sendWorkerState("errored");
        return false;
    } else if (s_.d.llm && !ctx.Done() && !waitForEngineReady(ctx, p.Role) && !ctx.Done() &&
               !readyAfterInstall(ctx, run, p, installStops) && !ctx.Done()) {
        log::Error().Str("role", p.Role).Msg("start_engines: primary server exited before it was ready");
        s_.sendWorkerState("errored");
        return false;
    }
    run.ready.Roles.push_back({p.Role, p.Params.ModelFileHash, "running", portForRole(p.Role)});
    run.committed = cost;
    return true;
}

// startSecondaries starts the rest of the order one by one while VRAM
// allows, pausing after each engine actually started.
void EngineCommands::startSecondaries(const base::Context& ctx, StartRun& run,
                                      const std::vector<protocol::StartEngineEntry>& order, bool afterPrimary) {
    bool pause = afterPrimary;
    for (size_t i = afterPrimary ? 1 : 0; i < order.size(); ++i) {
        if (ctx.Done()) break;
        const auto& s = order[i];
        if (pause && !ctx.SleepFor(s_.opts.engineSecondaryPause)) break;
        int64_t cost = costOf(s);
        if (!secondaryFits(s.Role, cost, run.committed,
                           "start_engines: skipping secondary — insufficient VRAM budget (live unavailable)",
                           "start_engines: skipping secondary — insufficient live VRAM headroom")) {
            pause = false;
            continue;
        }
        if (sameModelRunning(s)) {
            log::Info().Msg("start_engines: secondary already running with correct model — skipping restart");
            run.ready.Roles.push_back({s.Role, s.Params.ModelFileHash, "running", portForRole(s.Role)});
            run.committed += cost;
            pause = false;
            continue;
        }
        if (auto st = startEntry(run, s); !st) {
            const bool held = s_.enginesHeld();
            log::Warn().Err(st.error()).Str("role", s.Role).Msg("start_engines: secondary server failed — continuing");
            run.ready.Roles.push_back({s.Role, held ? s.Params.ModelFileHash : "", held ? "ready" : "failed", 0});
            pause = false;
            continue;
        }
        run.ready.Roles.push_back({s.Role, s.Params.ModelFileHash, "running", portForRole(s.Role)});
        run.committed += cost;
        pause = true;
    }
}

// ---- stop role ---------------------------------------------------------------------------

void EngineCommands::handleStopRole(const protocol::StopRole& cmd) {
    Actuating actuating(s_.engineActuating);
    log::Info().Str("role", cmd.Role).Msg("stop_role: received — draining before stop");
    // Taken out of the desired set first, so the reconciler does not start it again.
    if (s_.d.stateStore) s_.d.stateStore->RemoveDesiredEngine(cmd.Role);
    stopRoleGracefully(cmd.Role);
    log::Info().Str("role", cmd.Role).Msg("stop_role: llama-server stopped");
    s_.sendWorkerState("");
}

void EngineCommands::stopRoleGracefully(const std::string& role) {
    auto* mgr = s_.engines.load();
    if (!mgr) return;
    if (auto url = mgr->URLForRole(role)) {
        if (int64_t port = portOfURL(*url); port > 0) drainRole(role, port);
    }
    mgr->StopRole(role);
}

void EngineCommands::drainRole(const std::string& role, int64_t port) {
    // A stop has no command context; the run context ends the wait at shutdown.
    auto ctx = s_.RunCtx();
    auto deadline = std::chrono::steady_clock::now() + s_.opts.drainLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int64_t busy = FetchEngineSlots(port, s_.opts.slotsTimeout).first;
        if (busy == 0) {
            log::Info().Str("role", role).Msg("stop_role: drain complete");
            return;
        }
        log::Info().Str("role", role).Int("slots_busy", busy).Msg("stop_role: waiting for in-flight requests");
        if (!ctx.SleepFor(s_.opts.drainPoll)) return;
    }
    log::Warn().Str("role", role).Msg("stop_role: drain timeout — forcing stop");
}

// ---- role model update ----------------------------------------------------------------------

bool EngineCommands::roleModelIsPresent(const protocol::RoleModelEntry& e) const {
    if (s_.d.modelsDir.empty() || e.Filename.empty() || !base::IsPlainComponent(e.Filename)) return false;
    struct stat st {};
    return ::stat(base::Join(s_.d.modelsDir, e.Filename).c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<std::string> EngineCommands::ensureRoleModel(const base::Context& ctx, const protocol::RoleModelEntry& e) {
    if (s_.d.modelsDir.empty()) return base::Fail("models directory not configured");
    if (!base::IsPlainComponent(e.Filename))
        return base::Fail("invalid model file name " + base::Quote(e.Filename) + ": not a plain name");
    const std::string path = base::Join(s_.d.modelsDir, e.Filename);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        log::Debug().Str("role", e.Role).Str("file", e.Filename).Msg("role_model_update: model already present");
        return std::string("ready");
    }
    log::Info().Str("role", e.Role).Str("file", e.Filename).Msg("role_model_update: downloading model");
    auto got = files_.downloadModel(ctx, e.Filename, e.DownloadURL);
    if (!got) return std::unexpected(got.error());
    log::Info().Str("role", e.Role).Str("path", *got).Msg("role_model_update: model download complete");
    return std::string("ready");
}

void EngineCommands::handleRoleModelUpdate(const base::Context& ctx, const protocol::RoleModelUpdate& upd) {
    if (!protocol::VerifyPushSig(protocol::CanonicalRoleModelUpdate(upd), upd.Signature, "role_model_update",
                                 s_.d.conn->ManagerPublicKey()))
        return;
    bool anyAbsent = false;
    for (const auto& e : upd.Roles) anyAbsent = anyAbsent || !roleModelIsPresent(e);
    std::string before = s_.CurrentStatus();
    if (anyAbsent) s_.sendWorkerState("updating");

    protocol::RoleModelReady ready;
    ready.Type = std::string(protocol::RoleModelReady::kType);
    ready.Roles = protocol::List<protocol::RoleModelReadyEntry>::Empty();
    const std::string primary = s_.Role();
    for (const auto& e : upd.Roles) {
        auto got = ensureRoleModel(ctx, e);
        if (got) {
            ready.Roles.push_back({e.Role, e.ModelFileHash, *got, 0});
            continue;
        }
        if (e.Role == primary) {
            log::Error().Err(got.error()).Str("role", e.Role).Msg("role_model_update: primary role model failed");
            s_.sendWorkerState("errored");
            return;
        }
        log::Warn().Err(got.error()).Str("role", e.Role).Msg("role_model_update: secondary role model failed — continuing");
        ready.Roles.push_back({e.Role, "", "failed", 0});
    }
    if (auto st = s_.d.conn->Send(ready); !st) log::Warn().Err(st.error()).Msg("role_model_ready: failed to send");
    // The downloads are over: the "updating" label set for them goes back to
    // what it was, unless another command has set its own since.
    if (anyAbsent && s_.CurrentStatus() == "updating" && !before.empty() && before != "updating") s_.sendWorkerState(before);
}

// ---- readiness and room ----------------------------------------------------------------

bool EngineCommands::waitForEngineReady(const base::Context& ctx, const std::string& role) {
    log::Info().Msg("sync: waiting for llama-server to finish loading model");
    auto* mgr = role.empty() ? nullptr : s_.engines.load();
    // The engine being waited for is the one running now; should it exit (or
    // be replaced) meanwhile, nothing is loading any more.
    auto currentPID = [&]() -> std::optional<int> {
        for (const auto& inst : mgr->RunningInstances())
            if (inst.Role == role) return inst.PID;
        return std::nullopt;
    };
    std::optional<int> pid = mgr ? currentPID() : std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + s_.opts.readyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ctx.Done()) return false;
        if (mgr && (!pid || currentPID() != pid)) {
            log::Warn().Str("role", role).Msg("sync: llama-server exited before it was ready");
            return false;
        }
        if (mgr ? probeRoleHealth(ctx, role) : bool(s_.d.llm->Health(ctx))) {
            log::Info().Msg("sync: llama-server ready");
            return true;
        }
        if (!ctx.SleepFor(s_.opts.readyPoll)) return false;
    }
    log::Warn().Dur("waited", s_.opts.readyLimit).Msg("sync: llama-server did not become ready in time — reporting available anyway");
    return true;
}

bool EngineCommands::probeRoleHealth(const base::Context& ctx, const std::string& role) {
    auto* mgr = s_.engines.load();
    auto url = mgr ? mgr->URLForRole(role) : std::nullopt;
    if (!url) return false;
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    httpc::Request r;
    r.url = base + "/health";
    r.timeout = s_.opts.healthProbeTimeout;
    r.ctx = ctx;
    r.followRedirects = false;
    // Only the status matters; the body is dropped as it arrives.
    r.onData = [](std::string_view) { return true; };
    auto resp = httpc::Do(r);
    return resp && resp->status == 200;
}

// secondaryFits decides whether a secondary engine of the given cost has room:
// by the live free VRAM when it can be measured, else by the budget
// (availableVRAMMB, or the card's VRAM) less what is committed already. A
// skip is logged with the caller's message.
bool EngineCommands::secondaryFits(const std::string& role, int64_t cost, int64_t committedMB, const char* noBudgetMsg,
                           const char* noHeadroomMsg) {
    if (cost <= 0) return true;
    int64_t freeMB = s_.d.monitor ? s_.d.monitor->GetFreeVRAMMB() : 0;
    if (freeMB < 1) {
        int64_t budget = s_.availableVRAMMB.load();
        if (budget == 0 && s_.d.hw) budget = s_.d.hw->VRAMMB();
        if (budget != 0 && budget >= committedMB + cost) return true;
        log::Info().Str("role", role).Int("cost_mb", cost).Int("committed_mb", committedMB).Int("available_vram_mb", budget).Msg(
            noBudgetMsg);
        return false;
    }
    if (freeMB >= cost) return true;
    log::Info().Str("role", role).Int("cost_mb", cost).Int("free_vram_mb", freeMB).Msg(noHeadroomMsg);
    return false;
}

}  // namespace morvalin::worker
