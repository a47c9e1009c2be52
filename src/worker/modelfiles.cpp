// What the worker knows about the model files on disk: the hashes it has
// computed (so that a start does not re-hash gigabytes), and the manifest of
// the files it downloaded itself (the only ones clean-up may ever delete).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "log/logger.h"
#include "worker/helpers.h"
#include "worker/modelfiles.h"

namespace morvalin::worker {

bool ModelFiles::StampFile(int fd, const std::string& path, Stamp& e) {
    struct stat st {};
    if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) return false;
    e.size = static_cast<int64_t>(st.st_size);
    e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    e.dev = static_cast<uint64_t>(st.st_dev);
    e.ino = static_cast<uint64_t>(st.st_ino);
    return true;
}

// The manifest lists, per file this worker downloaded, the stamp (size,
// modification and change time, inode) and hash it last verified; a file
// that still has that stamp is not hashed again, across restarts too.
//   {"files": {"model.gguf": {"size": 123, "mtime_ns": 456, "ctime_ns": 789, "inode": 12, "sha256": "..."}}}

bool ModelFiles::ownModelPath(const std::string& path, std::string& name) const {
    if (s_.d.modelsDir.empty() || s_.d.downloadManifestPath.empty() || base::Dir(path) != s_.d.modelsDir) return false;
    name = base::Base(path);
    return base::IsPlainComponent(name);
}

void ModelFiles::rememberModelHash(const std::string& path, const std::string& hash) {
    Stamp e;
    if (!StampFile(-1, path, e)) return;
    e.hash = hash;
    rememberStamp(path, e);
}

void ModelFiles::rememberStamp(const std::string& path, const Stamp& entry) {
    std::lock_guard lk(mu_);
    hashCache_[path] = entry;
    std::string name;
    if (!ownModelPath(path, name)) return;
    auto files = readManifestLocked();
    auto it = files.find(name);
    if (it == files.end()) return;  // not one of ours: remembered for this run only
    it->second = entry;
    writeManifestLocked(files);
}

base::Result<std::string> ModelFiles::modelFileHash(const std::string& path) {
    Stamp now;
    if (StampFile(-1, path, now)) {
        std::lock_guard lk(mu_);
        // A hash vouches for the very file it was computed on (its inode)
        // as long as the file has not changed since: the same size and
        // modification time, and the same change time, which no one can set
        // back. The manifest keeps the inode and the change time too (not
        // the device, whose number may change from one boot to the next);
        // entries written before it kept them compare size and time only.
        auto sameStamp = [&](const Stamp& e) {
            return !e.hash.empty() && e.size == now.size && e.mtimeNs == now.mtimeNs &&
                   (e.ctimeNs == 0 || e.ctimeNs == now.ctimeNs) && (e.ino == 0 || e.ino == now.ino);
        };
        if (auto it = hashCache_.find(path); it != hashCache_.end() && !it->second.hash.empty() && it->second.SameFile(now))
            return it->second.hash;
        std::string name;
        if (ownModelPath(path, name)) {
            auto files = readManifestLocked();
            if (auto it = files.find(name); it != files.end() && sameStamp(it->second)) {
                now.hash = it->second.hash;
                hashCache_[path] = now;
                return now.hash;
            }
        }
    }
    auto h = base::HashFile(path);
    if (h) rememberModelHash(path, *h);
    return h;
}

bool ModelFiles::modelMatchesHash(const std::string& role, const std::string& path, const std::string& expected) {
    if (expected.empty()) return true;
    auto h = modelFileHash(path);
    if (h && *h == expected) return true;
    auto ev = log::Error();
    ev.Str("role", role).Str("path", path).Str("expected", HashPrefix(expected));
    if (h)
        ev.Str("got", HashPrefix(*h));
    else
        ev.Err(h.error());
    ev.Msg("model file does not match its recorded hash — not starting its engine");
    return false;
}

void ModelFiles::discardModelFile(const std::string& path) {
    {
        std::lock_guard lk(mu_);
        hashCache_.erase(path);
    }
    dropHashState(path + ".tmp");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::Warn().Str("path", path).Err(base::ErrnoText(errno)).Msg("failed to delete model file that failed its hash check");
        return;
    }
    log::Warn().Str("path", path).Msg("deleted model file that failed its hash check — the next sync downloads it again");
}

// ---- the manifest of downloaded files ------------------------------------------------------

std::set<std::string> ModelFiles::downloadedModelFiles() {
    std::lock_guard lk(mu_);
    std::set<std::string> out;
    for (const auto& [name, _] : readManifestLocked()) out.insert(name);
    return out;
}

std::map<std::string, ModelFiles::Stamp> ModelFiles::readManifestLocked() {
    std::map<std::string, Stamp> out;
    if (s_.d.downloadManifestPath.empty()) return out;
    auto text = base::ReadFile(s_.d.downloadManifestPath);
    if (!text) return out;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("files") || !j["files"].is_object()) {
        log::Warn().Str("path", s_.d.downloadManifestPath).Msg(
            "downloaded-models manifest unreadable — clean-up deletes nothing");
        return out;
    }
    for (const auto& [name, e] : j["files"].items()) {
        if (!base::IsPlainComponent(name) || !e.is_object()) continue;
        Stamp entry;
        entry.size = e.value("size", int64_t{0});
        entry.mtimeNs = e.value("mtime_ns", int64_t{0});
        entry.ctimeNs = e.value("ctime_ns", int64_t{0});
        entry.ino = e.value("inode", uint64_t{0});
        entry.hash = e.value("sha256", std::string());
        out[name] = entry;
    }
    return out;
}

void ModelFiles::writeManifestLocked(const std::map<std::string, Stamp>& files) {
    nlohmann::ordered_json j;
    j["files"] = nlohmann::ordered_json::object();
    for (const auto& [name, e] : files)
        j["files"][name] = {{"size", e.size},       {"mtime_ns", e.mtimeNs}, {"ctime_ns", e.ctimeNs},
                            {"inode", e.ino},       {"sha256", e.hash}};
    if (auto st = base::WriteFileAtomic(s_.d.downloadManifestPath, j.dump(2) + "\n", 0600); !st)
        log::Warn().Err(st.error()).Str("path", s_.d.downloadManifestPath).Msg("failed to write downloaded-models manifest");
}

void ModelFiles::recordDownloadedModel(const std::string& filename, bool downloaded) {
    if (s_.d.downloadManifestPath.empty()) return;
    std::lock_guard lk(mu_);
    auto files = readManifestLocked();
    bool changed = downloaded ? files.emplace(filename, Stamp{}).second : files.erase(filename) > 0;
    if (changed) writeManifestLocked(files);
}

// ---- clean-up ---------------------------------------------------------------------------

void ModelFiles::cleanupModels(const std::vector<std::string>& keep) {
    if (s_.d.modelsDir.empty()) return;
    // Only files this worker downloaded itself are ever deleted: the owner's
    // own models and whatever else lives in the directory are not ours.
    auto ours = downloadedModelFiles();
    if (ours.empty()) return;
    std::set<std::string> keepSet;
    for (const auto& name : keep) {
        // A name that is not a plain component is never downloaded, so it
        // protects no file either.
        if (base::IsPlainComponent(name)) keepSet.insert(name);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(s_.d.modelsDir, ec), end;
    if (ec) {
        log::Warn().Err(ec.message()).Str("dir", s_.d.modelsDir).Msg("sync: cannot read models dir for cleanup");
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        std::string name = it->path().filename().string();
        if (!name.ends_with(".gguf") || keepSet.count(name) || !ours.count(name)) continue;
        std::error_code rmEc;
        if (std::filesystem::remove(it->path(), rmEc)) {
            log::Info().Str("file", name).Msg("sync: deleted orphaned model file");
            recordDownloadedModel(name, false);
        } else {
            log::Warn().Err(rmEc ? rmEc.message() : "not removed").Str("file", name).Msg(
                "sync: failed to delete orphaned model file");
        }
    }
}

}  // namespace morvalin::worker
