// Model file downloads shared by the sync response, the role model update and
// the model update command: a resumable fetch into FILE.tmp from a direct URL
// or from the manager, and the retry with back-off around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/url.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "protocol/canonical.h"
#include "worker/modelfiles.h"

namespace morvalin::worker {

namespace {

int64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// pathSegment percent-encodes a file name for use as one URL path segment.
std::string pathSegment(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// rememberDownloadHash gives the file now under path the hash computed while
// it arrived, if it still is the file that was hashed: the same inode, size
// and modification time (a rename changes none of them). Its change time,
// which the rename set, is read again once the clock has moved past it, so
// that any later change to the file gets a later one and the remembered hash
// no longer matches. Otherwise nothing is remembered and the check hashes
// the file itself.
void ModelFiles::rememberDownloadHash(const std::string& path, const Stamp& hashed) {
    Stamp renamed;
    if (!StampFile(-1, path, renamed) || !renamed.SameFile(hashed, false)) return;
    for (int i = 0; i < 100; ++i) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > renamed.ctimeNs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Stamp settled;
    if (!StampFile(-1, path, settled) || !settled.SameFile(renamed)) return;
    settled.hash = hashed.hash;
    rememberStamp(path, settled);
}

// One download into a temporary file: the file and its hash on the way, the
// bytes written, what went wrong, and the owner's view of the transfer
// (told of the end whatever it is).
struct ModelFiles::Fetch {
    const std::string& url;
    const std::string& tmpPath;
    int64_t& offset;
    state::TransferTracker* transfers;
    std::string what;  // "the model FILE"
    int status = 0;
    int fd = -1;
    // The file is hashed while it arrives: a resumed one from its first
    // byte, what is on disk first; written counts the bytes in the file.
    std::unique_ptr<protocol::FileHasher> hasher;
    int64_t written = 0;
    int64_t received = 0;
    std::optional<base::Error> fileErr;
    bool writeFailed = false;
    int writeErrno = 0;

    Fetch(const std::string& u, const std::string& tmp, int64_t& off, state::TransferTracker* t)
        : url(u), tmpPath(tmp), offset(off), transfers(t) {
        std::string file = base::Base(tmpPath);
        if (file.ends_with(".tmp")) file.resize(file.size() - 4);
        what = "the model " + file;
    }
    ~Fetch() {
        if (transfers) transfers->SetTransfer("", 0, false);
    }
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    // onStatus opens the temporary file for a whole answer (afresh) or a
    // partial one (appending).
    void onStatus(int s) {
        status = s;
        if (s == 200) {
            fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) fileErr = base::Error("create temp file: open " + tmpPath + ": " + base::ErrnoText(errno));
            offset = 0;
            if (fd >= 0) hasher = std::make_unique<protocol::FileHasher>(fd);
        } else if (s == 206) {
            fd = ::open(tmpPath.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                fileErr = base::Error("open temp file for resume: open " + tmpPath + ": " + base::ErrnoText(errno));
            } else {
                Stamp onDisk;
                written = StampFile(fd, tmpPath, onDisk) ? onDisk.size : offset;
                hasher = std::make_unique<protocol::FileHasher>(fd);
                hasher->Written(written);
                log::Info().Int("offset", offset).Str("url", base::RedactURL(url)).Msg("resuming model download");
            }
        }
    }

    // onData writes what arrived; false ends the download.
    bool onData(std::string_view data) {
        // The body of an error or a redirect is not kept.
        if (status != 200 && status != 206) return true;
        if (fd < 0) return false;
        received += static_cast<int64_t>(data.size());
        if (transfers) transfers->SetTransfer(what, offset + received, false);
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                writeErrno = n < 0 ? errno : ENOSPC;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
            metrics::Default().DownloadBytes(n);
            written += n;
            hasher->Written(written);
        }
        return true;
    }
};

base::Status ModelFiles::downloadFromURL(const base::Context& ctx, const std::string& url, const std::string& tmpPath,
                                         int64_t& offset, bool withCredentials, Stamp* hashed) {
    if (hashed) hashed->hash.clear();
    // The client drops the bearer token when a redirect leaves the origin it
    // was given for (a file store, say).
    httpc::Request r;
    r.url = url;
    r.ctx = ctx;
    r.bufferSize = 1 << 20;
    // What is already on disk counts as written: the allowance is what the
    // rest may still take.
    r.maxBodyBytes = httpc::DownloadAllowance(s_.d.modelsDir);
    // Below the cap the limit is the disk's free space: the file does not fit
    // now, but may once space is freed. What arrived is kept and the download
    // is tried again, to go on from there.
    const bool diskBound = r.maxBodyBytes < httpc::DownloadCap();
    if (withCredentials && !s_.d.workerKey.empty()) r.headers.emplace_back("Authorization", "Bearer " + s_.d.workerKey);
    if (offset > 0) r.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    Fetch f(url, tmpPath, offset, s_.d.transfers);
    r.onStatus = [&f](int s) { f.onStatus(s); };
    r.onData = [&f](std::string_view data) { return f.onData(data); };
    auto resp = httpc::Do(r);
    if (f.fileErr) return base::Fail(*f.fileErr);
    if (f.fd >= 0) return finishFetch(f, resp, diskBound, hashed);
    if (!resp && httpc::IsTooLarge(resp.error()) && diskBound) return noSpace(tmpPath, offset);
    if (!resp && httpc::IsTooLarge(resp.error())) return base::FailWrap("download stopped", resp.error());
    if (!resp) return base::FailWrap("download request failed", resp.error());
    if (resp->status == 416 && offset > 0) {
        // The partial file is not a prefix the server can continue (it is
        // complete already, or the file changed): start over next time
        // instead of asking for the same range for ever.
        ::unlink(tmpPath.c_str());
        offset = 0;
    }
    return base::Fail(httpc::StatusError("download failed", resp->status));
}

// finishFetch closes the temporary file of a download that opened one and
// tells how the download ended.
base::Status ModelFiles::finishFetch(Fetch& f, const base::Result<httpc::Response>& resp, bool diskBound,
                                     Stamp* hashed) {
    // The hash, and the stamp of the file it is the hash of, are kept only
    // for a whole download whose file holds what was written.
    if (resp && !f.writeFailed && hashed) {
        hashed->hash.clear();
        Stamp st;
        auto h = f.hasher->Finish(f.written, f.tmpPath);
        if (h && StampFile(f.fd, f.tmpPath, st) && st.size == f.written) {
            *hashed = st;
            hashed->hash = *h;
        }
    }
    f.hasher.reset();
    bool closed = ::close(f.fd) == 0;
    int closeErrno = errno;
    if (!resp && httpc::IsTooLarge(resp.error()) && diskBound) return noSpace(f.tmpPath, f.offset);
    if (!resp && httpc::IsTooLarge(resp.error())) {
        // A server that sends more than any download may take: nothing of it is kept.
        ::unlink(f.tmpPath.c_str());
        f.offset = 0;
        return base::FailWrap("download stopped", resp.error());
    }
    // A disk filled while the file arrived (by this download or by another
    // writer) is the same case as a download past the free space.
    const auto full = [](int e) { return e == ENOSPC || e == EDQUOT; };
    if ((f.writeFailed && full(f.writeErrno)) || (!closed && full(closeErrno))) return noSpace(f.tmpPath, f.offset);
    if (!resp || f.writeFailed || !closed) {
        f.offset = fileSize(f.tmpPath);
        std::string why = f.writeFailed ? "write " + f.tmpPath + ": " + base::ErrnoText(f.writeErrno)
                          : !resp       ? resp.error().message
                                        : "close " + f.tmpPath + ": " + base::ErrnoText(closeErrno);
        return base::Fail("download interrupted: " + why);
    }
    return base::Ok();
}

// noSpace: the rest of the file does not fit on the disk now. What arrived
// is kept, to go on from there once space is freed.
base::Status ModelFiles::noSpace(const std::string& tmpPath, int64_t& offset) {
    offset = fileSize(tmpPath);
    return base::Fail("download interrupted: not enough free disk space in " + s_.d.modelsDir + " for the rest of " +
                      base::Base(tmpPath) + " (" + std::to_string(httpc::kDiskMargin >> 20) +
                      " MB are kept free); it goes on once space is freed");
}

base::Result<std::string> ModelFiles::downloadModel(const base::Context& ctx, const std::string& filename,
                                                const std::string& directURL) {
    if (!base::IsPlainComponent(filename))
        return base::Fail("invalid model file name " + base::Quote(filename) + ": not a plain name");
    if (s_.d.modelsDir.empty()) return base::Fail("no models directory configured");
    const std::string path = base::Join(s_.d.modelsDir, filename);
    const std::string tmp = path + ".tmp";
    if (base::Exists(path)) {
        log::Info().Str("path", path).Msg("model file already exists, skipping download");
        return path;
    }
    int64_t offset = fileSize(tmp);

    Stamp hashed;
    auto finish = [&]() -> base::Result<std::string> {
        // On the list before the file appears under its name: a file of ours
        // must never be left off it, or clean-up could not remove it later.
        recordDownloadedModel(filename, true);
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            return base::Fail("rename model file: rename " + tmp + " " + path + ": " + base::ErrnoText(errno));
        if (!hashed.hash.empty()) rememberDownloadHash(path, hashed);
        log::Info().Str("path", path).Msg("model file downloaded");
        return path;
    };

    if (!directURL.empty()) {
        log::Info().Str("url", base::RedactURL(directURL)).Str("dest", path).Int("offset", offset).Msg("downloading model file");
        auto st = downloadFromURL(ctx, directURL, tmp, offset, false, &hashed);
        if (st) return finish();
        metrics::Default().DownloadFailed();
        log::Warn().Err(st.error()).Str("url", base::RedactURL(directURL)).Msg("direct model download failed, falling back to manager");
    }

    std::string base = s_.d.managerHTTPURL;
    if (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/v1/models/download/" + pathSegment(filename);
    log::Info().Str("url", base::RedactURL(url)).Str("dest", path).Int("offset", offset).Msg("downloading model file");
    if (auto st = downloadFromURL(ctx, url, tmp, offset, true, &hashed); !st) {
        metrics::Default().DownloadFailed();
        return base::Fail(st.error());
    }
    return finish();
}

base::Status ModelFiles::retryWithBackoff(const base::Context& ctx, const std::string& name,
                                      std::chrono::nanoseconds attemptLimit, std::chrono::nanoseconds firstPause,
                                      std::chrono::nanoseconds maxPause,
                                      const std::function<base::Status(const base::Context&)>& attempt) {
    int64_t n = 1;
    auto pause = firstPause;
    while (!ctx.Done()) {
        auto [attemptCtx, cancel] = base::WithTimeout(ctx, attemptLimit);
        auto st = attempt(attemptCtx);
        cancel();
        if (st) return base::Ok();
        if (ctx.Done()) break;
        if (PermanentDownloadFailure(st.error())) {
            log::Warn().Err(st.error()).Int("attempt", n).Msg(name + ": failed for good, not retrying");
            return st;
        }
        log::Warn().Err(st.error()).Int("attempt", n).Dur("retry_in", pause).Msg(name + ": failed, retrying");
        if (!ctx.SleepFor(pause)) break;
        ++n;
        if (pause < maxPause) pause = std::min(pause * 2, maxPause);
    }
    return base::Fail(ctx.Cause());
}

base::Status ModelFiles::downloadModelWithRetry(const base::Context& ctx, const std::string& name,
                                           const std::string& filename, const std::string& directURL) {
    return retryWithBackoff(ctx, name, s_.opts.modelAttemptLimit, s_.opts.modelFirstPause, s_.opts.modelMaxPause,
                            [&](const base::Context& attemptCtx) -> base::Status {
                                auto p = downloadModel(attemptCtx, filename, directURL);
                                if (!p) return base::Fail(p.error());
                                return base::Ok();
                            });
}

bool ModelFiles::PermanentDownloadFailure(const base::Error& err) {
    // The manager's answer is what counts: downloads fall back to it, and
    // the error of its answer is the one returned. Forbidden, missing and
    // gone stay so; so does a file past the size limit.
    using base::ErrorKind;
    return err.Is(ErrorKind::TooLarge) || err.Is(ErrorKind::NotFound) || err.Is(ErrorKind::Refused);
}

void ModelFiles::writeHashCache(const std::string& modelPath, const std::string& hash) {
    std::string cacheFile = modelPath + ".sha256";
    if (auto w = base::WriteFileAtomic(cacheFile, hash + "\n", 0600); !w)
        log::Warn().Err(w.error()).Str("cache_file", cacheFile).Msg("dev-hash-cache: failed to write hash cache");
    else
        log::Info().Str("cache_file", cacheFile).Msg("dev-hash-cache: hash written to cache");
}

}  // namespace morvalin::worker
