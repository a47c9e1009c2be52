#pragma once
// The worker's memory across restarts: what the manager last told it and what
// the owner last chose. One YAML file in the data directory, next to a
// signature made with the worker's own key, so that a file edited by anything
// other than the worker is discarded on load.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/llama_params.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace morvalin::workerstate {

using backend::LlamaParams;
using backend::Sidecar;

inline constexpr const char* kStateFile = "worker-state.yaml";
inline constexpr const char* kSigFile = "worker-state.yaml.sig";

struct RoleModel {
    std::string Path;      // model file path
    std::string FileHash;  // SHA-256 hex of the model file
    LlamaParams Params;

    bool operator==(const RoleModel&) const = default;
};

struct DesiredEngine {
    std::string Role{};
    std::string Filename{};  // model file name in the models directory
    std::string FileHash{};
    int64_t MinVRAMMB = 0;
    int64_t KVCacheReserveMB = 0;
    LlamaParams Params{};

    bool operator==(const DesiredEngine&) const = default;
};

struct Persisted {
    std::string ManagerURL;
    std::map<std::string, RoleModel> Models;
    // Single-role form of older files; moved into Models on load.
    std::string Role;
    std::string ModelPath;
    std::string ModelFileHash;
    LlamaParams LegacyParams;

    std::string BackendVersion;
    std::string LogLevel;
    std::string ManagerPublicKey;  // Base64
    int64_t FleetGPUBaseline = 0;
    int64_t UserGPUBaseline = 0;
    bool PreventSleep = false;
    std::vector<DesiredEngine> DesiredEngines;
    std::optional<base::TimePoint> UpdatedAt;

    bool operator==(const Persisted&) const = default;
};

// EncodeYAML writes the record as the state file holds it (keys in a fixed
// order, empty values left out except updated_at).
base::Result<std::string> EncodeYAML(const Persisted& p);
// DecodeYAML fills what it can; a malformed document leaves fields empty.
Persisted DecodeYAML(const std::string& text);

class Store {
public:
    // Load opens the state in dataDir. With privKey (64 bytes: seed followed
    // by the public key) the file's signature is checked and every save signs;
    // without it nothing is checked and no signature file is ever written.
    static base::Result<std::unique_ptr<Store>> Load(const std::string& dataDir,
                                                     std::optional<std::string> privKey);
    // Empty is a store bound to the files of dataDir that starts from nothing
    // (the fallback when loading failed twice).
    static std::unique_ptr<Store> Empty(const std::string& dataDir, std::optional<std::string> privKey);

    Persisted Get() const;
    std::optional<RoleModel> GetModel(const std::string& role) const;
    std::map<std::string, RoleModel> AllModels() const;
    std::vector<DesiredEngine> DesiredEngines() const;

    // Every setter saves, also when nothing changed.
    void SetManagerURL(const std::string& url);
    void SetManagerPublicKey(const std::string& key);
    void SetModel(const std::string& role, const std::string& path, const std::string& fileHash,
                  const LlamaParams& params);
    void SetDesiredEngines(const std::vector<DesiredEngine>& list);
    void RemoveDesiredEngine(const std::string& role);
    void SetBackendVersion(const std::string& version);
    void SetLogLevel(const std::string& name);
    void SetFleetGPUBaseline(int64_t n);
    void SetUserGPUBaseline(int64_t n);
    void SetPreventSleep(bool on);

    // Close waits for a save in progress and makes every later change stay
    // in memory only: the process is about to end and must not be cut off
    // half-way through replacing the files.
    void Close();

    const std::string& Path() const { return path_; }
    const std::string& SigPath() const { return sigPath_; }

private:
    Store(const std::string& dataDir, std::optional<std::string> privKey);
    template <typename F>
    void update(F&& change);
    void save();

    mutable std::shared_mutex mu_;
    std::mutex saveMu_;
    bool closed_ = false;  // guarded by saveMu_
    std::string path_;
    std::string sigPath_;
    std::optional<std::string> privKey_;
    Persisted current_;
};

}  // namespace morvalin::workerstate
