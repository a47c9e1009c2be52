#pragma once
// The narrow views of other components that the worker uses: the owner's
// consent, the error reporter and the engine process manager. Start-up adapts
// the real objects to them; tests give their own.
#include <optional>
#include <string>
#include <vector>

#include "backend/manager.h"
#include "base/error.h"
#include "protocol/messages.h"

namespace morvalin::worker {

class ConsentChecker {
public:
    virtual ~ConsentChecker() = default;
    virtual bool IsAccepted() const = 0;
};

class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void Report(const base::Error& err) = 0;
    virtual void ReportMessage(const std::string& text) = 0;
    virtual void ReportWithStack(const base::Error& err, const std::string& stack) = 0;
};

// EngineManager is what the worker asks of the engine processes.
class EngineManager {
public:
    virtual ~EngineManager() = default;
    // URLForRole is the base URL of the role's running engine.
    virtual std::optional<std::string> URLForRole(const std::string& role) const = 0;
    virtual std::vector<backend::LLMInstance> RunningInstances() const = 0;
    // CurrentHash is the hash of the installed engine build.
    virtual std::string CurrentHash() const = 0;
    virtual base::Result<std::string> StartRole(const std::string& role, const std::string& preferredPort,
                                                const std::string& modelPath, const backend::LlamaParams& params) = 0;
    virtual void StopRole(const std::string& role) = 0;
    virtual base::Status RestartAll() = 0;
    virtual base::Result<bool> Apply(const backend::BuildUpdate& update) = 0;
    // SetHold adds or lifts a reason why no engine may start; HoldReasons
    // lists those in force.
    virtual void SetHold(const std::string& reason, bool on) = 0;
    virtual std::vector<std::string> HoldReasons() const = 0;
    // HasDeferredStarts: starts wait for the last hold to lift.
    virtual bool HasDeferredStarts() const = 0;
    // RestartPending: the role's restart belongs to its crash watcher, or its
    // command line was given up after failed starts.
    virtual bool RestartPending(const std::string& role) const = 0;
    // ClearFailedStarts gives given-up command lines a fresh try.
    virtual void ClearFailedStarts() = 0;
    // InstallStops counts the build installs that stopped the engines;
    // WaitForInstall returns once no install is under way.
    virtual uint64_t InstallStops() const { return 0; }
    virtual void WaitForInstall() {}
};

// BinaryUpdater replaces the worker's own executable with a pushed build.
// Apply answers true when the executable was swapped and a restart is due.
class BinaryUpdater {
public:
    virtual ~BinaryUpdater() = default;
    virtual base::Result<bool> Apply(const protocol::BinaryUpdate& update) = 0;
};

// BackendEngines presents the engine process manager as an EngineManager.
class BackendEngines : public EngineManager {
public:
    explicit BackendEngines(backend::Manager& m) : m_(m) {}
    std::optional<std::string> URLForRole(const std::string& role) const override { return m_.URLForRole(role); }
    std::vector<backend::LLMInstance> RunningInstances() const override { return m_.RunningInstances(); }
    std::string CurrentHash() const override { return m_.CurrentHash(); }
    base::Result<std::string> StartRole(const std::string& role, const std::string& preferredPort,
                                        const std::string& modelPath, const backend::LlamaParams& params) override {
        return m_.StartRole(role, preferredPort, modelPath, params);
    }
    void StopRole(const std::string& role) override { m_.StopRole(role); }
    base::Status RestartAll() override { return m_.RestartAll(); }
    base::Result<bool> Apply(const backend::BuildUpdate& update) override { return m_.Apply(update); }
    void SetHold(const std::string& reason, bool on) override { m_.SetHold(reason, on); }
    std::vector<std::string> HoldReasons() const override { return m_.HoldReasons(); }
    bool HasDeferredStarts() const override { return m_.HasDeferredStarts(); }
    bool RestartPending(const std::string& role) const override { return m_.RestartPending(role); }
    void ClearFailedStarts() override { m_.ClearFailedStarts(); }
    uint64_t InstallStops() const override { return m_.InstallStops(); }
    void WaitForInstall() override { m_.WaitForInstall(); }

private:
    backend::Manager& m_;
};

}  // namespace morvalin::worker
