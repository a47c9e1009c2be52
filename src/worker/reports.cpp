// The worker-state report (every status change and heartbeat), the engine
// report and the engine slot query.
#include <charconv>
#include <nlohmann/json.hpp>

#include "httpc/httpc.h"
#include "log/logger.h"
#include "proc/proc.h"
#include "worker/helpers.h"
#include "worker/shared.h"

namespace morvalin::worker {

std::pair<int64_t, int64_t> FetchEngineSlots(int64_t port, std::chrono::milliseconds timeout) {
    httpc::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/slots";
    r.timeout = timeout;
    r.followRedirects = false;
    // Read whole: each slot that has served a request reports its last task
    // (over a kilobyte), so a busy engine's answer outgrows any small cap.
    auto resp = httpc::Do(r);
    if (!resp) return {0, 0};
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {0, 0};
    int64_t busy = 0;
    for (const auto& s : j) {
        if (!s.is_object()) return {0, 0};
        auto it = s.find("is_processing");
        if (it == s.end() || it->is_null()) continue;
        if (!it->is_boolean()) return {0, 0};
        busy += it->get<bool>();
    }
    return {busy, static_cast<int64_t>(j.size())};
}

protocol::WorkerState Shared::buildWorkerState() {
    protocol::WorkerState ws;
    ws.Status = CurrentStatus();
    if (ws.Status == "available" && paused()) ws.Status = "paused";
    ws.BinaryVersion = opts.binaryVersion;
    ws.EngineVersion = d.conn->GetBackendVersion();
    ws.GPUAvg = d.conn->GetGPUAvg();
    ws.Servers = protocol::List<protocol::EngineServer>::Empty();

    auto* mgr = engines.load();
    if (!mgr) return ws;
    for (const auto& inst : mgr->RunningInstances()) {
        protocol::EngineServer s;
        s.Role = inst.Role;
        s.Port = PortNumber(inst.Port);
        s.EngineVersion = ws.EngineVersion;
        if (d.monitor && inst.PID > 0) s.GPUMB = d.monitor->VRAMMBForPID(inst.PID);
        if (s.GPUMB <= 0) s.GPUMB = inst.PID > 0 ? proc::ProcRSSMB(inst.PID, opts.procRoot) : 0;
        s.ModelSizeMB = inst.ModelSizeMB;
        if (s.Port > 0) std::tie(s.SlotsBusy, s.SlotsTotal) = FetchEngineSlots(s.Port, opts.slotsTimeout);
        s.Status = "running";
        ws.Servers.push_back(std::move(s));
    }
    return ws;
}

void Shared::sendWorkerState(const std::string& status) {
    if (!status.empty()) {
        SetStatus(status);
        if (d.updatingState) d.updatingState->SetUpdating(status == "updating");
    }
    auto ws = buildWorkerState();
    ws.Type = std::string(protocol::WorkerState::kType);
    if (auto st = d.conn->Send(ws); !st)
        log::Warn().Err(st.error()).Str("status", status).Msg("worker_state: failed to send");
}

void Shared::sendEngineReport() {
    auto* mgr = engines.load();
    if (!mgr) return;
    protocol::EngineReport rep;
    rep.Type = std::string(protocol::EngineReport::kType);
    rep.Engines = protocol::List<protocol::EngineEntry>::Empty();
    std::string hash = mgr->CurrentHash();
    auto now = std::chrono::system_clock::now();
    for (const auto& inst : mgr->RunningInstances()) {
        protocol::EngineEntry e;
        e.Role = inst.Role;
        e.EngineVersion = hash;
        e.Port = PortNumber(inst.Port);
        e.StartedAt.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(inst.StartedAt);
        e.UpdatedAt.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
        if (d.monitor && inst.PID > 0) e.MeasuredModelMB = std::max<int64_t>(d.monitor->VRAMMBForPID(inst.PID), 0);
        rep.Engines.push_back(std::move(e));
    }
    if (auto st = d.conn->Send(rep); !st) {
        log::Warn().Err(st.error()).Msg("engine_report: failed to send");
        return;
    }
    log::Debug().Int("engines", static_cast<int64_t>(rep.Engines.size())).Msg("engine_report: sent");
}

}  // namespace morvalin::worker
