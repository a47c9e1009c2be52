#include "consent/consent.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "consent/managerhttp.h"
#include "log/logger.h"

namespace morvalin::consent {

namespace {

nlohmann::ordered_json toJSON(const State& s) {
    return nlohmann::ordered_json{{"accepted", s.Accepted},
                                  {"hardware_stats", s.HardwareStats},
                                  {"config_preferences", s.ConfigPreferences},
                                  {"log_streaming", s.LogStreaming}};
}

// The consent sync's hardware table, keys in the order the manager expects.
nlohmann::ordered_json hardwareJSON(const hw::Snapshot& s) {
    return nlohmann::ordered_json{{"cpu", s.CPU},
                                  {"cpu_cores", s.CPUCores},
                                  {"gpu", s.GPU},
                                  {"gpu_driver", s.GPUDriver},
                                  {"gpu_driver_version", s.GPUDriverVersion},
                                  {"os", s.OS},
                                  {"os_version", s.OSVer},
                                  {"ram_mb", s.RAMMB},
                                  {"vram_mb", s.VRAMMB}};
}

}  // namespace

Manager::Manager(std::string dataDir, std::string managerURL, std::string workerKey, std::string fingerprint,
                 bool autoApprove, hw::Info inventory, Options opts)
    : filePath_(base::Join(dataDir, "consent.json")),
      managerURL_(std::move(managerURL)),
      workerKey_(std::move(workerKey)),
      fingerprint_(std::move(fingerprint)),
      hw_(std::make_unique<hw::Hardware>(std::move(inventory))),
      opts_(opts) {
    load();
    // Consent already on file keeps its own flags, so a stored hardware_stats of false survives a
    // restart. A revoked record looks the same as a missing one here, so with autoApprove on it is
    // accepted again at the next start.
    if (autoApprove && !state_.Accepted) {
        log::Info().Msg("auto-approve enabled — accepting data collection terms");
        std::unique_lock lk(mu_);
        state_ = State{.Accepted = true, .HardwareStats = true, .ConfigPreferences = true, .LogStreaming = false};
        saveLocked();
    }
}

void Manager::load() {
    auto data = base::ReadFile(filePath_);
    if (!data) return;
    // A file that does not parse, or holds a value of the wrong type, counts
    // as no file: consent is never half-read.
    try {
        auto j = nlohmann::json::parse(*data);
        if (!j.is_object()) return;
        State s;
        // An absent or null key leaves the flag false, while a value of another type throws out of
        // the whole load. With {"accepted": true, "log_streaming": "yes"} the last call throws
        // before state_ is assigned, so accepted stays false too.
        auto flag = [&](const char* key, bool& out) {
            if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<bool>();
        };
        flag("accepted", s.Accepted);
        flag("hardware_stats", s.HardwareStats);
        flag("config_preferences", s.ConfigPreferences);
        flag("log_streaming", s.LogStreaming);
        state_ = s;
    } catch (const nlohmann::json::exception&) {
    }
}

// The caller must hold mu_ exclusively, which also keeps two saves from writing the file at once.
void Manager::saveLocked() const {
    // Saving is best effort: the record in memory stays authoritative.
    (void)base::MkdirAll(base::Dir(filePath_), 0700);
    (void)base::WriteFileAtomic(filePath_, toJSON(state_).dump(2), 0600);
}

bool Manager::IsAccepted() const {
    std::shared_lock lk(mu_);
    return state_.Accepted;
}

State Manager::GetState() const {
    std::shared_lock lk(mu_);
    return state_;
}

base::Status Manager::Accept(bool hardwareStats, bool configPreferences) {
    {
        std::unique_lock lk(mu_);
        state_ = State{.Accepted = true,
                       .HardwareStats = hardwareStats,
                       .ConfigPreferences = configPreferences,
                       .LogStreaming = false};
        saveLocked();
    }
    auto synced = SyncWithManager();
    notify(true);
    return synced;
}

base::Status Manager::Revoke() {
    {
        std::unique_lock lk(mu_);
        state_ = State{};
        saveLocked();
    }
    auto synced = SyncWithManager();
    notify(false);
    return synced;
}

void Manager::SetOnChange(std::function<void(bool accepted)> fn) {
    std::unique_lock lk(mu_);
    onChange_ = std::move(fn);
}

void Manager::notify(bool accepted) {
    std::function<void(bool)> fn;
    {
        std::shared_lock lk(mu_);
        fn = onChange_;
    }
    if (fn) fn(accepted);
}

base::Status Manager::SetLogStreaming(bool enabled) {
    {
        std::unique_lock lk(mu_);
        state_.LogStreaming = enabled;
        saveLocked();
    }
    return SyncWithManager();
}

void Manager::SetGPUDriverInfo(const std::string& driver, const std::string& version) {
    hw_->SetGPUDriver(driver, version);
}

base::Status Manager::SyncWithManager() {
    // Working on a copy leaves mu_ free while the request waits, which can last as long as the
    // timeout.
    State s = GetState();
    nlohmann::ordered_json body{{"accepted", s.Accepted},
                                {"config_preferences", s.ConfigPreferences},
                                {"fingerprint", fingerprint_},
                                {"hardware", hardwareJSON(hw_->Snapshot())},
                                {"hardware_stats", s.HardwareStats},
                                {"log_streaming", s.LogStreaming}};
    // The replace handler turns invalid UTF-8, say in a driver name, into U+FFFD; the default
    // handler would throw out of a function that reports failure by status.
    auto st = PostToManager(managerURL_ + "/v1/consent", workerKey_,
                            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            opts_.requestTimeout, {"failed to sync consent with manager", "sync consent"});
    if (!st) return st;
    log::Debug().Bool("accepted", s.Accepted).Msg("consent synced with manager");
    return base::Ok();
}

}  // namespace morvalin::consent
