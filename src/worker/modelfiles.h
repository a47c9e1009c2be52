#pragma once
// The model files on disk: their downloads (resumable, from a direct URL or
// from the manager, retried with back-off), the hashes computed on them (so
// that a start does not re-hash gigabytes), the manifest of the files this
// worker downloaded itself, and the clean-up, which deletes nothing that is
// not on that manifest. Every model file name from the manager must be one
// plain path component before it is used.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/httpc.h"
#include "worker/shared.h"

namespace morvalin::worker {

class ModelFiles {
public:
    explicit ModelFiles(Shared& s) : s_(s) {}
    ModelFiles(const ModelFiles&) = delete;
    ModelFiles& operator=(const ModelFiles&) = delete;

    // downloadModel answers the model file's path, fetching it when it is
    // not there yet.
    base::Result<std::string> downloadModel(const base::Context& ctx, const std::string& filename,
                                            const std::string& directURL);
    // downloadModelWithRetry is downloadModel under the model retry tunables.
    base::Status downloadModelWithRetry(const base::Context& ctx, const std::string& name, const std::string& filename,
                                        const std::string& directURL);
    // writeHashCache stores the development hash cache beside a model file.
    void writeHashCache(const std::string& modelPath, const std::string& hash);
    // PermanentDownloadFailure: the server said the file is not there for us
    // (403, 404, 410), or it sends more than the disk may take; asking again
    // within the same command will not help.
    static bool PermanentDownloadFailure(const base::Error& err);

    // modelFileHash hashes a file once per stamp; modelMatchesHash is the
    // check before an engine starts on a file (an empty expected hash
    // passes); discardModelFile deletes a file that failed its hash check.
    base::Result<std::string> modelFileHash(const std::string& path);
    bool modelMatchesHash(const std::string& role, const std::string& path, const std::string& expected);
    void discardModelFile(const std::string& path);
    // cleanupModels deletes the ".gguf" files of the models directory that
    // this worker downloaded and that are not named in keep.
    void cleanupModels(const std::vector<std::string>& keep);

    // ---- for tests only ----
    void RecordDownloadedForTest(const std::string& filename) { recordDownloadedModel(filename, true); }
    std::set<std::string> DownloadedForTest() { return downloadedModelFiles(); }
    void RememberHashForTest(const std::string& path, const std::string& hash) { rememberModelHash(path, hash); }
    base::Status RetryForTest(const base::Context& ctx, const std::string& name, std::chrono::nanoseconds attemptLimit,
                              std::chrono::nanoseconds firstPause, std::chrono::nanoseconds maxPause,
                              const std::function<base::Status(const base::Context&)>& attempt) {
        return retryWithBackoff(ctx, name, attemptLimit, firstPause, maxPause, attempt);
    }

private:
    // retryWithBackoff ends only in success, in a permanent failure or in
    // ctx's cancellation error.
    base::Status retryWithBackoff(const base::Context& ctx, const std::string& name,
                                  std::chrono::nanoseconds attemptLimit, std::chrono::nanoseconds firstPause,
                                  std::chrono::nanoseconds maxPause,
                                  const std::function<base::Status(const base::Context&)>& attempt);
    void rememberModelHash(const std::string& path, const std::string& hash);
    // downloadedModelFiles: the names on the manifest of downloaded files.
    std::set<std::string> downloadedModelFiles();
    // A hash and the file it is the hash of: the file's size, modification
    // and change time (which no one can set back), inode and device. The
    // manifest keeps all but the device, whose number may change from one
    // boot to the next; its entries from before it kept the change time and
    // inode hold 0 there.
    struct Stamp {
        int64_t size = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;  // 0: not known (read from the manifest)
        uint64_t dev = 0, ino = 0;
        std::string hash;
        // SameFile: the same file (device and inode) with the same size and
        // modification time and, unless told otherwise, the same change time.
        bool SameFile(const Stamp& o, bool changeTime = true) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
                   (!changeTime || ctimeNs == o.ctimeNs);
        }
    };
    // StampFile reads the stamp of a regular file, by fd when fd >= 0, else
    // by path; false when it cannot.
    static bool StampFile(int fd, const std::string& path, Stamp& e);
    // rememberModelHash with the file's stamp taken by the caller.
    void rememberStamp(const std::string& path, const Stamp& entry);
    void rememberDownloadHash(const std::string& path, const Stamp& hashed);
    void recordDownloadedModel(const std::string& filename, bool downloaded);

    // downloadFromURL fetches url into tmpPath, appending from offset with a
    // byte range; offset ends as the temporary file's size after a cut. The
    // file is hashed as it arrives (a resumed one from its first byte); on
    // success, hashed (when given) holds the hash and the temporary file's
    // stamp, or an empty hash when hashing failed.
    base::Status downloadFromURL(const base::Context& ctx, const std::string& url, const std::string& tmpPath,
                                 int64_t& offset, bool withCredentials, Stamp* hashed = nullptr);
    // The SHA-256 state of a partial file's first bytes, kept beside it in
    // FILE.tmp.sha256state when a download is cut, so that the resumed one
    // does not read them again. It is bound to the partial file's stamp when
    // saved (size, modification and change time, inode); takeHashState
    // answers it (and the number of bytes it covers) only while the file
    // still has that stamp, 0 otherwise, and removes the state file either
    // way; dropHashState removes it with the file it belongs to.
    static void saveHashState(const std::string& tmpPath, const std::string& state, int64_t bytes);
    static int64_t takeHashState(int fd, const std::string& tmpPath, std::string& state);
    static void dropHashState(const std::string& tmpPath);
    struct Fetch;  // one download under way (download.cpp)
    base::Status finishFetch(Fetch& f, const base::Result<httpc::Response>& resp, bool diskBound, Stamp* hashed);
    base::Status noSpace(const std::string& tmpPath, int64_t& offset);

    // The manifest of downloaded files, by file name.
    std::map<std::string, Stamp> readManifestLocked() REQUIRES(mu_);
    void writeManifestLocked(const std::map<std::string, Stamp>& files) REQUIRES(mu_);
    bool ownModelPath(const std::string& path, std::string& name) const;

    Shared& s_;
    std::mutex mu_;  // also held while the manifest file is read or written
    std::map<std::string, Stamp> hashCache_ GUARDED_BY(mu_);  // by path
};

}  // namespace morvalin::worker
