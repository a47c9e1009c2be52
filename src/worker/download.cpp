// Model file downloads shared by the sync response, the role model update and
// the model update command: a resumable fetch into FILE.tmp from a direct URL
// or from the manager, and the retry with back-off around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/encoding.h"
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

// The state file's form, one "key value" a line, in this order.
constexpr const char* kHashStateKeys[] = {"morvalin-partial-sha256", "bytes", "size", "mtime_ns", "ctime_ns", "inode",
                                          "state"};
constexpr const char* kHashStateVersion = "1";

std::string hashStatePath(const std::string& tmpPath) { return tmpPath + ".sha256state"; }

// parseHashState reads the values of a state file's lines, by key; false
// when the text is not of that form.
bool parseHashState(const std::string& text, std::vector<std::string>& values) {
    values.clear();
    size_t at = 0;
    for (const char* key : kHashStateKeys) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string_view line(text.data() + at, end - at);
        const std::string_view k(key);
        if (!line.starts_with(k) || line.size() <= k.size() + 1 || line[k.size()] != ' ') return false;
        values.emplace_back(line.substr(k.size() + 1));
        at = end + 1;
    }
    return at == text.size() && values[0] == kHashStateVersion;
}

// parseCount reads a decimal count that fits in 63 bits.
bool parseCount(const std::string& s, int64_t& out) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void ModelFiles::saveHashState(const std::string& tmpPath, const std::string& state, int64_t bytes) {
    const std::string path = hashStatePath(tmpPath);
    Stamp st;
    if (state.empty() || bytes <= 0 || !StampFile(-1, tmpPath, st) || bytes > st.size) {
        ::unlink(path.c_str());
        return;
    }
    const std::string values[] = {kHashStateVersion, std::to_string(bytes), std::to_string(st.size),
                                  std::to_string(st.mtimeNs), std::to_string(st.ctimeNs), std::to_string(st.ino),
                                  base::HexEncode(state)};
    std::string text;
    for (size_t i = 0; i < std::size(kHashStateKeys); ++i) text += std::string(kHashStateKeys[i]) + " " + values[i] + "\n";
    if (auto w = base::WriteFileAtomic(path, text, 0600); !w) {
        log::Warn().Err(w.error()).Str("path", path).Msg("cannot keep the hash state of the partial model file");
        ::unlink(path.c_str());
    }
}

int64_t ModelFiles::takeHashState(int fd, const std::string& tmpPath, std::string& state) {
    state.clear();
    const std::string path = hashStatePath(tmpPath);
    auto text = base::ReadFile(path);
    ::unlink(path.c_str());
    if (!text) return 0;
    std::vector<std::string> v;
    int64_t bytes = 0, size = 0, mtime = 0, ctime = 0, ino = 0;
    Stamp now;
    const bool parsed = parseHashState(*text, v) && parseCount(v[1], bytes) && parseCount(v[2], size) &&
                        parseCount(v[3], mtime) && parseCount(v[4], ctime) && parseCount(v[5], ino);
    auto raw = base::HexDecode(parsed ? v[6] : "-");
    if (!parsed || !raw || bytes <= 0 || bytes > size) {
        log::Warn().Str("path", path).Msg("unreadable hash state of the partial model file ignored");
        return 0;
    }
    if (!StampFile(fd, tmpPath, now) || now.size != size || now.mtimeNs != mtime || now.ctimeNs != ctime ||
        now.ino != static_cast<uint64_t>(ino)) {
        log::Info().Str("path", tmpPath).Msg("the partial model file changed since its hash state was kept — hashing it from its first byte");
        return 0;
    }
    state = std::move(*raw);
    return bytes;
}

void ModelFiles::dropHashState(const std::string& tmpPath) { ::unlink(hashStatePath(tmpPath).c_str()); }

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
            dropHashState(tmpPath);  // of the bytes just cut off
            if (fd >= 0) hasher = std::make_unique<protocol::FileHasher>(fd);
        } else if (s == 206) {
            fd = ::open(tmpPath.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                fileErr = base::Error("open temp file for resume: open " + tmpPath + ": " + base::ErrnoText(errno));
            } else {
                Stamp onDisk;
                written = StampFile(fd, tmpPath, onDisk) ? onDisk.size : offset;
                // The part on disk is hashed from where a kept state of it
                // ends (all of it, when the last download was cut cleanly),
                // else from its first byte, while the rest arrives.
                std::string state;
                const int64_t from = takeHashState(fd, tmpPath, state);
                hasher = std::make_unique<protocol::FileHasher>(fd, state, from);
                hasher->Written(written);
                log::Info()
                    .Int("offset", offset)
                    .Int("hashed", hasher->ResumedAt())
                    .Str("url", base::RedactURL(url))
                    .Msg("resuming model download");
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
        dropHashState(tmpPath);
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
    // A download cut keeps the state of the bytes hashed so far, for the
    // next one to go on from (once the file is closed and its stamp final).
    std::string state;
    int64_t stateBytes = 0;
    if (!resp || f.writeFailed) stateBytes = f.hasher->Stop(state);
    f.hasher.reset();
    bool closed = ::close(f.fd) == 0;
    int closeErrno = errno;
    const bool tooLarge = !resp && httpc::IsTooLarge(resp.error());
    if (stateBytes > 0 && closed && (!tooLarge || diskBound)) saveHashState(f.tmpPath, state, stateBytes);
    if (tooLarge && diskBound) return noSpace(f.tmpPath, f.offset);
    if (tooLarge) {
        // A server that sends more than any download may take: nothing of it is kept.
        ::unlink(f.tmpPath.c_str());
        dropHashState(f.tmpPath);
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
    if (offset == 0) dropHashState(tmp);  // left over from a partial file now gone

    Stamp hashed;
    auto finish = [&]() -> base::Result<std::string> {
        // On the list before the file appears under its name: a file of ours
        // must never be left off it, or clean-up could not remove it later.
        recordDownloadedModel(filename, true);
        dropHashState(tmp);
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
