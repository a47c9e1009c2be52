// Store: the persisted worker state in memory, rewritten to disk (YAML first,
// then its signature) after every change.
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "log/logger.h"
#include "workerstate/workerstate.h"

namespace morvalin::workerstate {
namespace {

bool fileMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// An older file kept one role at the top level; it becomes a models table
// with that single entry, and the next save writes the new form.
void migrateSingleRole(Persisted& p) {
    if (!p.Models.empty() || p.Role.empty() || p.ModelPath.empty()) return;
    p.Models[p.Role] = RoleModel{p.ModelPath, p.ModelFileHash, p.LegacyParams};
    p.Role.clear();
    p.ModelPath.clear();
    p.ModelFileHash.clear();
    p.LegacyParams = LlamaParams{};
}

}  // namespace

Store::Store(const std::string& dataDir, std::optional<std::string> privKey)
    : path_(base::Join(dataDir, kStateFile)), sigPath_(base::Join(dataDir, kSigFile)), privKey_(std::move(privKey)) {}

std::unique_ptr<Store> Store::Empty(const std::string& dataDir, std::optional<std::string> privKey) {
    return std::unique_ptr<Store>(new Store(dataDir, std::move(privKey)));
}

base::Result<std::unique_ptr<Store>> Store::Load(const std::string& dataDir, std::optional<std::string> privKey) {
    auto store = Empty(dataDir, std::move(privKey));
    if (fileMissing(store->path_)) return store;
    auto data = base::ReadFile(store->path_);
    if (!data) return base::FailWrap("read worker state", data.error());

    if (store->privKey_) {
        const std::string& key = *store->privKey_;
        const std::string pub = key.size() >= 32 ? key.substr(key.size() - 32) : std::string();
        auto verifies = [&](const std::string& sigPath) {
            auto sigText = base::ReadFile(sigPath);
            if (!sigText) return false;
            auto sig = base::HexDecode(*sigText);
            return sig && base::Ed25519Verify(pub, *data, *sig);
        };
        if (!fileMissing(store->sigPath_) && !verifies(store->sigPath_)) {
            // A save writes both files' ".tmp" before it renames either: a
            // kill between the two renames leaves the new YAML beside its
            // signature still under ".tmp". That pair is whole; finish it.
            const std::string pending = store->sigPath_ + ".tmp";
            if (!verifies(pending) || ::rename(pending.c_str(), store->sigPath_.c_str()) != 0) {
                log::Warn().Str("path", store->path_).Msg("worker-state.yaml signature invalid — resetting to empty state");
                return store;
            }
            log::Info().Str("path", store->path_).Msg("worker state: finished a save that a crash interrupted");
        }
        // Without a signature file the YAML is used unchecked; the next save signs it.
    }

    store->current_ = DecodeYAML(*data);
    migrateSingleRole(store->current_);
    return store;
}

Persisted Store::Get() const {
    std::shared_lock lk(mu_);
    return current_;
}

std::optional<RoleModel> Store::GetModel(const std::string& role) const {
    std::shared_lock lk(mu_);
    auto it = current_.Models.find(role);
    if (it == current_.Models.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, RoleModel> Store::AllModels() const {
    std::shared_lock lk(mu_);
    return current_.Models;
}

std::vector<DesiredEngine> Store::DesiredEngines() const {
    std::shared_lock lk(mu_);
    return current_.DesiredEngines;
}

template <typename F>
void Store::update(F&& change) {
    {
        std::unique_lock lk(mu_);
        change(current_);
    }
    save();
}

void Store::SetManagerURL(const std::string& url) {
    update([&](Persisted& p) { p.ManagerURL = url; });
}

void Store::SetManagerPublicKey(const std::string& key) {
    update([&](Persisted& p) { p.ManagerPublicKey = key; });
}

void Store::SetModel(const std::string& role, const std::string& path, const std::string& fileHash,
                     const LlamaParams& params) {
    update([&](Persisted& p) { p.Models[role] = RoleModel{path, fileHash, params}; });
}

void Store::SetDesiredEngines(const std::vector<DesiredEngine>& list) {
    update([&](Persisted& p) { p.DesiredEngines = list; });
}

void Store::RemoveDesiredEngine(const std::string& role) {
    update([&](Persisted& p) {
        std::erase_if(p.DesiredEngines, [&](const DesiredEngine& e) { return e.Role == role; });
    });
}

void Store::SetBackendVersion(const std::string& version) {
    update([&](Persisted& p) { p.BackendVersion = version; });
}

void Store::SetLogLevel(const std::string& name) {
    update([&](Persisted& p) { p.LogLevel = name; });
}

void Store::SetFleetGPUBaseline(int64_t n) {
    update([&](Persisted& p) { p.FleetGPUBaseline = n; });
}

void Store::SetUserGPUBaseline(int64_t n) {
    update([&](Persisted& p) { p.UserGPUBaseline = n; });
}

void Store::SetPreventSleep(bool on) {
    update([&](Persisted& p) { p.PreventSleep = on; });
}

// save writes a snapshot taken after the save lock was acquired, so the last
// save always carries the newest state. Failures are silent: the in-memory
// record stays authoritative and the next save writes everything again.
void Store::save() {
    std::lock_guard saveLock(saveMu_);
    if (closed_) return;
    Persisted snap;
    std::optional<std::string> key;
    {
        std::shared_lock lk(mu_);
        snap = current_;
        key = privKey_;
    }
    snap.UpdatedAt = base::Now();
    auto yaml = EncodeYAML(snap);
    if (!yaml) return;
    // The YAML and its signature are replaced together: a signature that no
    // longer matches its YAML would make the next start begin empty.
    if (!key) {
        (void)base::WriteFileAtomic(path_, *yaml, 0600);
        return;
    }
    auto sig = base::Ed25519Sign(*key, *yaml);
    if (!sig) return;
    (void)base::WriteFilesAtomic({{path_, *yaml}, {sigPath_, base::HexEncode(*sig)}}, 0600);
}

void Store::Close() {
    std::lock_guard saveLock(saveMu_);
    closed_ = true;
}

}  // namespace morvalin::workerstate
