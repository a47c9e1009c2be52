#pragma once
// The owner's data-sharing consent: a small record in "consent.json" in the
// data directory, pushed to the manager over its HTTP API. The consent manager
// also holds the process's shared hardware report, which the consent sync
// sends along.
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "hw/hwinfo.h"
#include "hw/report.h"

namespace morvalin::consent {

struct State {
    bool Accepted = false;
    bool HardwareStats = false;
    bool ConfigPreferences = false;
    bool LogStreaming = false;

    bool operator==(const State&) const = default;
};

// ConsentChecker is what the worker asks before taking part.
class ConsentChecker {
public:
    virtual ~ConsentChecker() = default;
    virtual bool IsAccepted() const = 0;
};

struct Options {
    // An unresponsive manager must not hold a dashboard request or the
    // settings sync for long; 10 s is ample for a small POST.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
};

class Manager : public ConsentChecker {
public:
    // New builds the manager around a fresh hardware inventory, loads the
    // file and, with autoApprove on and consent not yet given, accepts and saves.
    Manager(std::string dataDir, std::string managerURL, std::string workerKey, std::string fingerprint,
            bool autoApprove, hw::Info inventory, Options opts = {});

    bool IsAccepted() const override;
    State GetState() const;
    // Accept turns log streaming off; the local change is saved before the
    // manager is told, so a failed sync leaves it in place.
    base::Status Accept(bool hardwareStats, bool configPreferences);
    base::Status Revoke();
    base::Status SetLogStreaming(bool enabled);
    void SetGPUDriverInfo(const std::string& driver, const std::string& version);
    hw::Hardware& Hardware() { return *hw_; }
    base::Status SyncWithManager();
    // SetOnChange is told, after each Accept and Revoke has been saved and
    // the manager told (or the telling failed), whether consent is given now.
    void SetOnChange(std::function<void(bool accepted)> fn);

private:
    void load() NO_THREAD_SAFETY_ANALYSIS;  // the constructor's, before the manager is shared
    void saveLocked() const REQUIRES_SHARED(mu_);
    void notify(bool accepted);

    mutable std::shared_mutex mu_;
    State state_ GUARDED_BY(mu_);
    // filePath_, managerURL_, workerKey_, fingerprint_: set in the constructor.
    std::string filePath_;
    std::string managerURL_;
    std::string workerKey_;
    std::string fingerprint_;
    std::unique_ptr<hw::Hardware> hw_;
    Options opts_;
    std::function<void(bool)> onChange_ GUARDED_BY(mu_);
};

}  // namespace morvalin::consent
