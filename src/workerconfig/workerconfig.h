#pragma once
// The owner's worker preferences (preferred role, nickname, memory budget) in
// "config.json" in the data directory, pushed to the manager, and the roles
// the manager considers this worker eligible for.
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvalin::workerconfig {

struct Config {
    std::string PreferredRole;  // "auto" or a role name; empty counts as "auto"
    std::string Nickname;
    int64_t VRAMBudgetMB = 0;  // 0 = the default budget

    bool operator==(const Config&) const = default;
};

struct RoleInfo {
    std::string Role;
    std::string Model;
    std::string Quantisation;
    int64_t MinVRAMMB = 0;
    std::string Description;
    bool Eligible = false;

    bool operator==(const RoleInfo&) const = default;
};

struct Options {
    // An unresponsive manager must not hold a dashboard request or the
    // settings sync for long; 10 s is ample for these small requests.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
};

class Manager {
public:
    Manager(std::string dataDir, std::string managerURL, std::string workerKey, std::string fingerprint,
            Options opts = {});

    Config Get() const;
    // Update replaces all three values and saves them before telling the manager.
    base::Status Update(const std::string& preferredRole, const std::string& nickname, int64_t vramBudgetMB);
    base::Status SyncWithManager();
    // FetchEligibleRoles asks the manager which roles this machine may take;
    // a null list from the manager stays absent (no value), apart from an empty one.
    base::Result<std::optional<std::vector<RoleInfo>>> FetchEligibleRoles();

private:
    void load();
    void saveLocked() const;

    mutable std::shared_mutex mu_;
    Config config_;
    std::string filePath_;
    std::string managerURL_;
    std::string workerKey_;
    std::string fingerprint_;
    Options opts_;
};

}  // namespace morvalin::workerconfig
