#pragma once

// The phases of the start-up that Run (startup.cpp) calls in order, and the
// objects each one builds and hands to the ones after it. startup.cpp holds
// the first phases (basics, local state, services), wiring.cpp the worker,
// the owner's side, the tasks and the shutdown. Every object is held on the
// heap and lives until the process ends, so the callbacks wired between
// components keep pointing at them.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "app/addr.h"
#include "app/crash.h"
#include "app/signals.h"
#include "autostart/autostart.h"
#include "app/logstream.h"
#include "log/ratelimit.h"
#include "app/restart.h"
#include "app/setup.h"
#include "backend/manager.h"
#include "branding/branding.h"
#include "browser/browser.h"
#include "consent/consent.h"
#include "base/durations.h"
#include "base/files.h"
#include "base/timer.h"
#include "base/buildcommit.h"
#include "build_info.h"
#include "config/config.h"
#include "errorreporter/errorreporter.h"
#include "gpu/monitor.h"
#include "history/history.h"
#include "gpus/gpus.h"
#include "llm/client.h"
#include "probe/probe.h"
#include "rules/rules.h"
#include "connection/connection.h"
#include "httpc/httpc.h"
#include "hw/hwinfo.h"
#include "hw/report.h"
#include "identity/identity.h"
#include "log/buffer.h"
#include "log/logfile.h"
#include "metrics/metrics.h"
#include "cli/cli.h"
#include "log/logger.h"
#include "proc/proc.h"
#include "protocol/canonical.h"
#include "server/server.h"
#include "server/status_adapter.h"
#include "state/state.h"
#include "status/provider.h"
#include "tray/tray.h"
#include "updater/updater.h"
#include "wakelock/wakelock.h"
#include "worker/worker.h"
#include "workerconfig/workerconfig.h"
#include "workerstate/workerstate.h"
#include "base/thread_annotations.h"

namespace morvalin::app::phases {

// The worker sees the consent manager and the error reporter through its own
// narrow roles.
class ConsentRole : public worker::ConsentChecker {
public:
    explicit ConsentRole(const consent::Manager& m) : m_(m) {}
    bool IsAccepted() const override { return m_.IsAccepted(); }

private:
    const consent::Manager& m_;
};

class ReporterRole : public worker::ErrorReporter {
public:
    explicit ReporterRole(errorreporter::Reporter& r) : r_(r) {}
    void Report(const base::Error& err) override { r_.Report(err); }
    void ReportMessage(const std::string& text) override { r_.ReportMessage(text); }
    void ReportWithStack(const base::Error& err, const std::string& stack) override { r_.ReportWithStack(err, stack); }

private:
    errorreporter::Reporter& r_;
};

// The worker sees the self-updater as a BinaryUpdater.
class UpdaterRole : public worker::BinaryUpdater {
public:
    explicit UpdaterRole(updater::Updater& u) : u_(u) {}
    base::Result<bool> Apply(const protocol::BinaryUpdate& update) override { return u_.Apply(update); }

private:
    updater::Updater& u_;
};

// The primary role the manager last assigned; the worker writes it and the
// engine manager's role-started callback reads it, on different tasks.
class RoleCell {
public:
    void Set(const std::string& r) {
        std::lock_guard lk(mu_);
        role_ = r;
    }
    std::string Get() const {
        std::lock_guard lk(mu_);
        return role_;
    }

private:
    mutable std::mutex mu_;
    std::string role_ GUARDED_BY(mu_);
};

// Basics: the log ring, the configuration and the log file.
struct Basics {
    std::shared_ptr<log::Buffer> logBuffer;
    config::Config cfg;
    log::LogFile logFile;

    void CloseLog() const {
        if (logFile.writer) (void)logFile.writer->Close();
    }
};

// LocalState: who this worker is and what it kept from its last run.
struct LocalState {
    identity::Identity ident;
    hw::Info inventory;
    std::unique_ptr<workerstate::Store> store;
    workerstate::Persisted persisted;
};

// Services: the manager connection and the components around it that the
// worker, the dashboard and the tasks lean on.
struct Services {
    std::string managerHTTPURL;
    std::unique_ptr<llm::Client> inference;
    std::unique_ptr<connection::Connection> conn;
    std::unique_ptr<gpu::Monitor> monitor;
    // Which GPUs the owner lends; the monitor, the VRAM reported and the
    // engines' device selection follow it.
    std::unique_ptr<gpus::Lending> lending;
    std::unique_ptr<consent::Manager> consentMgr;
    std::unique_ptr<workerconfig::Manager> prefs;
    std::unique_ptr<branding::Manager> brandingMgr;
    std::unique_ptr<autostart::Manager> autostartMgr;
    std::unique_ptr<errorreporter::Reporter> reporter;
    std::unique_ptr<state::State> runtime;
    std::unique_ptr<status::Provider> statusProvider;

    hw::Hardware& Hardware() const { return consentMgr->Hardware(); }
};

// WorkerPart: the worker loop and the engine process manager, wired to each
// other and to the services.
struct WorkerPart {
    std::string exePath;
    std::vector<std::string> allArgs;
    std::unique_ptr<ConsentRole> consentRole;
    std::unique_ptr<ReporterRole> reporterRole;
    std::unique_ptr<updater::Updater> selfUpdater;
    std::unique_ptr<UpdaterRole> updaterRole;
    std::unique_ptr<worker::Worker> work;
    std::unique_ptr<backend::Manager> engines;
    RoleCell assignedRole;
    std::unique_ptr<worker::BackendEngines> engineRole;
};

// The dashboard's pause and resume are the owner's, and go to the one pause
// that the owner shares with the rules.
class OwnerPauseStatus : public server::StatusAdapter {
public:
    OwnerPauseStatus(status::Provider& p, rules::Pause& pause) : StatusAdapter(p), pause_(pause) {}
    void SetPaused(bool paused) override { pause_.SetOwner(paused); }

private:
    rules::Pause& pause_;
};

// OwnerPart: what the owner sees and touches, the dashboard and the tray,
// with the wake lock that the prevent-sleep setting holds.
struct OwnerPart {
    std::string dashboardAddr;
    std::unique_ptr<server::StatusAdapter> dashboardStatus;
    std::unique_ptr<server::Server> dashboard;
    // pauseControl stops or starts the engines and tells the manager;
    // ownerPause is the owner's pause or resume through the one pause.
    std::function<void(bool)> pauseControl;
    std::function<void(bool)> ownerPause;
    std::unique_ptr<rules::Pause> pause;
    std::unique_ptr<rules::Rules> ownerRules;
    std::unique_ptr<wakelock::Lock> wakeLock;
    struct {
        std::mutex mu;
        bool preventSleep GUARDED_BY(mu) = false;
        bool active GUARDED_BY(mu) = false;
    } preventSleep;
    std::function<void()> preventSleepRule;
    std::unique_ptr<tray::ProviderAdapter> trayStatus;
    std::unique_ptr<tray::Tray> trayIcon;
    // The GPU memory and temperature that scrapes show, read at most every few seconds.
    std::unique_ptr<metrics::CachedGPU> gpuReading;
    // What the machine did for the network, kept across restarts.
    std::unique_ptr<history::History> history;
};

// Tasks: the long-running tasks of the run. They end with the
// run context; at exit they are detached, not awaited. The periodic ones (the
// status poll, the GPU monitor, the probes, the rollback watch, the GPU
// average, log rotation) are jobs of the process's timer instead, which ends
// them with the run context too.
struct Tasks {
    std::jthread connection, logStream, prevRun, dashboard, worker, settings, openDashboard, nightly, metricsListener;
    probe::Tasks probes;
    updater::RollbackWatch rollback;
    base::Timer::Id rotation = 0;
    // The manager's pushes and the tray's requests, each handled in order on
    // the pool as they arrive.
    base::Serial pushes, trayRequests;
};

// buildWorker builds the worker with its dependencies (including the restart
// after a binary update) and the engine process manager, and joins them: the
// primary role's engine becomes the inference client's target, an engine
// given up marks the worker errored, a missing model forces a re-sync.
std::unique_ptr<WorkerPart> buildWorker(const config::Config& cfg, LocalState& local, Services& s, int argc,
                                        char** argv);

// pinManagerKey gives the connection the manager key pinned on an earlier
// first contact.
void pinManagerKey(const LocalState& local, Services& s);

// buildDashboard builds the dashboard server on the chosen address with its
// callbacks: engines, settings, pause.
std::unique_ptr<OwnerPart> buildDashboard(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w,
                                          const Basics& basics);

// wireRules reads the owner's rules and joins them to the one pause, the
// dashboard's Rules section, the status line and the GPU temperature.
void wireRules(const config::Config& cfg, Services& s, OwnerPart& o);
// startRules starts checking the rules, on the process's timer.
void startRules(SignalWatch& run, OwnerPart& o);
// wireHistory opens the history of the machine's work, records every unit's
// end into it and shows it on the dashboard; startHistory samples what the
// worker does and saves the history on the process's timer.
void wireHistory(const config::Config& cfg, WorkerPart& w, OwnerPart& o);
void startHistory(SignalWatch& run, const config::Config& cfg, Services& s, OwnerPart& o);

// lentInventory is the inventory as far as it is lent: its VRAM is the sum
// over the lent GPUs (unchanged on a machine whose tools list no GPU).
hw::Info lentInventory(const hw::Info& inventory, const gpus::Lending& lending);

// wireGPUs serves the dashboard's GPUs section; a change of the lent GPUs
// moves the monitor, the VRAM budget and the engines to the new set and is
// reported with the next connection.
void wireGPUs(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w, OwnerPart& o);

// wirePreventSleep makes the wake lock follow the prevent-sleep rule: the
// machine stays awake while the owner asks for it and the worker is ready or
// processing; a new VRAM budget is reported with a reconnect.
void wirePreventSleep(const config::Config& cfg, LocalState& local, Services& s, OwnerPart& owner);

// buildTray builds the tray icon (the dashboard page and, for a manager on
// this machine, its admin page) and the goodbye to the manager when the owner
// uninstalls.
void buildTray(const config::Config& cfg, LocalState& local, Services& s, OwnerPart& owner);

// wireStatusHandlers makes every status change reach the dashboard's open
// status streams, the tray icon and, for errors and recoveries, the manager.
void wireStatusHandlers(Services& s, OwnerPart& o);

// wireInitialSync makes every handshake end with the worker telling the
// manager what it holds (roles, models, engine version, free VRAM, log
// streaming), and persists what the connection learned.
void wireInitialSync(const config::Config& cfg, LocalState& local, Services& s, WorkerPart& w);

// logStarting says that the client starts, with what and where.
void logStarting(const config::Config& cfg, const LocalState& local, const Services& s, const OwnerPart& o);

// startManagerTasks starts the tasks that follow the manager: the
// connection, its pushes (GPU baseline, topology, log level), log streaming
// and the report of an unclean end of the run before.
void startManagerTasks(Tasks& t, SignalWatch& run, LocalState& local, Services& s, WorkerPart& w, OwnerPart& o,
                       const Basics& basics);

// startLocalTasks starts the local tasks: dashboard, worker, status,
// settings sync, the first-start dashboard, GPU baselines and monitor,
// probes, rollback watch and GPU average.
void startLocalTasks(Tasks& t, SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                     WorkerPart& w, OwnerPart& o);

// logEngineState says where the engine stands: not installed, ready with a
// model, or ready without one.
void logEngineState(const config::Config& cfg, const WorkerPart& w);

// startHousekeeping starts the housekeeping tasks: daily log rotation,
// the nightly restart, and the tray's quit, pause and resume requests.
void startHousekeeping(Tasks& t, SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                       OwnerPart& o, const Basics& basics);

// restartIfAsked: a Restart from the tray starts the new process first and
// leaves at once; engines keep running for the new process to find.
void restartIfAsked(const config::Config& cfg, LocalState& local, const WorkerPart& w, OwnerPart& o, int argc,
                    char** argv);

// shutdown ends the run in order: branding refresh, signal watch, run
// context, wake lock, engines, state store, clean-exit marker, log rotation,
// log file; the tasks are not awaited: the process ends with them running.
[[noreturn]] void shutdown(SignalWatch& run, const config::Config& cfg, LocalState& local, Services& s,
                           WorkerPart& w, OwnerPart& o, Tasks& t, const Basics& basics);

}  // namespace morvalin::app::phases
