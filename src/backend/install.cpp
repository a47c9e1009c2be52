// Installing an engine build: download the archive, stop the engines, unpack
// it flat into the backend directory, verify the executable's hash.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/manager_internal.h"
#include "base/files.h"
#include "httpc/httpc.h"
#include "log/logger.h"

namespace morvalin::backend {

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveError(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
}

// flatName is the base name of an archive entry, or empty when the entry must
// be skipped: names with ".." anywhere, and anything that is not one plain
// component once reduced.
std::string flatName(std::string_view entryName) {
    while (!entryName.empty() && entryName.back() == '/') entryName.remove_suffix(1);
    auto slash = entryName.rfind('/');
    std::string base(slash == std::string_view::npos ? entryName : entryName.substr(slash + 1));
    if (base.find("..") != std::string::npos || !base::IsPlainComponent(base)) return "";
    return base;
}

// createOutput makes a fresh regular file at dest (mode 0755). An existing
// entry is removed first, so that a link left there by an earlier entry is
// replaced and never written through.
base::Result<int> createOutput(const std::string& dest) {
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoText(errno));
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return base::Fail(base::ErrnoText(errno));
    return fd;
}

base::Status writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return base::Fail(base::ErrnoText(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
    return base::Ok();
}

// copyEntry writes the current entry's data to a new file at dest.
base::Status copyEntry(archive* a, const std::string& dest, const std::string& base, const std::string* content) {
    auto fd = createOutput(dest);
    if (!fd) return base::FailWrap("create output " + base, fd.error());
    base::Status st = base::Ok();
    if (content) {
        st = writeAll(*fd, content->data(), content->size());
    } else {
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
            int r = archive_read_data_block(a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                st = base::Fail(archiveError(a));
                break;
            }
            if (auto w = writeAll(*fd, static_cast<const char*>(buf), size); !w) {
                st = w;
                break;
            }
        }
    }
    if (::close(*fd) != 0 && st) st = base::Fail(base::ErrnoText(errno));
    if (!st) {
        ::unlink(dest.c_str());
        return base::FailWrap("extract " + base, st.error());
    }
    return base::Ok();
}

base::Result<std::string> extractTarGz(const std::string& archivePath, const std::string& dir, const std::string& name) {
    // Only gzip-compressed tar is accepted; anything else fails at the gzip
    // header. The archive is read from disk as it is unpacked, never whole.
    unsigned char magic[2] = {0, 0};
    {
        int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::Fail("gzip open: open " + archivePath + ": " + base::ErrnoText(errno));
        ssize_t n = ::read(fd, magic, sizeof magic);
        ::close(fd);
        if (n != static_cast<ssize_t>(sizeof magic) || magic[0] != 0x1f || magic[1] != 0x8b)
            return base::Fail("gzip open: gzip: invalid header");
    }
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return base::Fail("gzip open: " + archiveError(a.get()));
    std::string found;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return base::Fail("tar read: " + archiveError(a.get()));
        const char* pn = archive_entry_pathname(e);
        std::string entryName = pn ? pn : "";
        std::string base = flatName(entryName);
        if (base.empty()) continue;
        std::string dest = base::Join(dir, base);
        auto type = archive_entry_filetype(e);
        if (archive_entry_hardlink(e)) continue;
        if (type == AE_IFREG) {
            if (auto st = copyEntry(a.get(), dest, base, nullptr); !st) return base::Fail(st.error());
        } else if (type == AE_IFLNK) {
            const char* t = archive_entry_symlink(e);
            std::string target = flatName(t ? t : "");
            // A link may only point at a sibling inside the backend directory.
            if (target.empty()) continue;
            ::unlink(dest.c_str());
            if (::symlink(target.c_str(), dest.c_str()) != 0)
                return base::Fail("symlink " + base + " -> " + target + ": " + base::ErrnoText(errno));
        } else {
            continue;
        }
        if (base == name) {
            log::Info().Str("entry", entryName).Str("dest", dest).Msg("extracted backend binary from tar.gz");
            found = dest;
        }
    }
    if (found.empty()) return base::Fail(name + " not found in archive");
    return found;
}

base::Result<std::string> extractZip(const std::string& archivePath, const std::string& dir, const std::string& name) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return base::Fail("zip open: " + archiveError(a.get()));
    std::string found;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        const char* pn = e ? archive_entry_pathname(e) : nullptr;
        std::string entryName = pn ? pn : "";
        if (r < ARCHIVE_WARN) return base::Fail("zip entry open " + entryName + ": " + archiveError(a.get()));
        if (archive_entry_filetype(e) == AE_IFDIR || entryName.ends_with("/")) continue;
        std::string base = flatName(entryName);
        if (base.empty()) continue;
        std::string dest = base::Join(dir, base);
        // Every entry becomes a regular file; a link's content is its target text.
        const char* link = archive_entry_filetype(e) == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
        std::string linkText = link ? link : "";
        if (auto st = copyEntry(a.get(), dest, base, link ? &linkText : nullptr); !st) return base::Fail(st.error());
        if (base == name) {
            log::Info().Str("entry", entryName).Str("dest", dest).Msg("extracted backend binary from zip");
            found = dest;
        }
    }
    if (found.empty()) return base::Fail(name + " not found in archive");
    return found;
}

struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

base::Result<std::string> ExtractBinary(const std::string& archive, const std::string& downloadURL,
                                        const std::string& dir, const std::string& name) {
    if (downloadURL.ends_with(".zip")) return extractZip(archive, dir, name);
    return extractTarGz(archive, dir, name);
}

// What the owner is told arrives.
constexpr const char* kEngineTransfer = "the engine build";

base::Result<std::string> Manager::download(const base::Context& ctx, const std::string& url) {
    std::string tmpl = base::Join(backendDir_, "backend-archive-XXXXXX");
    int status = 0;
    int fd = -1;
    std::string path;
    std::optional<base::Error> fileErr;
    bool writeErr = false;
    httpc::Request r;
    r.url = url;
    // The worker key is the manager's: a build served from anywhere else
    // (the push's URL is not covered by its signature) gets no credentials.
    httpc::AddBearerFor(r, managerHTTPURL_, workerKey_);
    r.timeout = opts_.downloadTimeout;
    r.ctx = ctx;
    r.bufferSize = 1 << 20;
    auto openFile = [&]() -> bool {
        if (fd >= 0) return true;
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        fd = ::mkostemp(t.data(), O_CLOEXEC);
        if (fd < 0) {
            fileErr = base::Error(base::ErrnoText(errno));
            return false;
        }
        path = t.data();
        return true;
    };
    r.onStatus = [&](int s) { status = s; };
    int64_t received = 0;
    r.onData = [&](std::string_view data) {
        if (status != 200 || !openFile()) return false;
        if (!writeAll(fd, data.data(), data.size())) {
            writeErr = true;
            return false;
        }
        received += static_cast<int64_t>(data.size());
        transfer(kEngineTransfer, received, false);
        return true;
    };
    auto resp = httpc::Do(r);
    auto discard = [&] {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    };
    if (fileErr) {
        discard();
        return base::FailWrap("create temp file", *fileErr);
    }
    if (writeErr) {
        discard();
        return base::Fail("write temp file: " + base::ErrnoText(errno));
    }
    if (status != 0 && status != 200) {
        discard();
        return base::Fail("download returned status " + std::to_string(status));
    }
    if (!resp) {
        bool midBody = fd >= 0;
        discard();
        if (midBody) return base::FailWrap("write temp file", resp.error());
        return base::FailWrap("download request failed", resp.error());
    }
    if (!openFile()) {  // an empty body still yields an (empty) archive file
        return base::FailWrap("create temp file", *fileErr);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return base::Fail("write temp file: " + base::ErrnoText(e));
    }
    return path;
}

void Manager::waitForOrphansGone() {
    auto deadline = std::chrono::steady_clock::now() + opts_.orphanWait;
    while (!FindOrphanPIDs(binaryPath_, opts_.procRoot).empty() && std::chrono::steady_clock::now() < deadline) {
        if (!life_.SleepFor(opts_.orphanPoll)) return;
    }
}

base::Result<bool> Manager::Apply(const BuildUpdate& update) {
    std::lock_guard applyLock(applyMu_);
    std::string current = CurrentHash();
    if (!update.SHA256.empty() && update.SHA256 == current) {
        log::Info().Str("version", update.Version).Msg("backend already at target version, skipping");
        return false;
    }
    log::Info()
        .Str("version", update.Version)
        .Str("current_hash", log::ShortHash(current))
        .Str("target_hash", log::ShortHash(update.SHA256))
        .Msg("backend update — starting download");

    // The owner sees the build arrive and be installed, until this ends.
    struct TransferDone {
        Manager& m;
        ~TransferDone() { m.transfer("", 0, false); }
    } transferDone{*this};
    base::Context ctx = currentContext();
    auto archive = download(ctx, update.DownloadURL);
    if (!archive) {
        log::Warn().Err(archive.error()).Msg("primary backend download failed, trying fallback");
        std::string fallback = managerHTTPURL_ + "/v1/backend/download?version=" + update.Version + "&os=linux&arch=amd64";
        archive = download(ctx, fallback);
        if (!archive) return base::FailWrap("both primary and fallback download failed", archive.error());
    }
    RemoveOnExit cleanup{*archive};

    if (IsRunning()) {
        log::Info().Msg("stopping running llama-server before backend extraction");
        std::vector<std::shared_ptr<Proc>> stopping;
        {
            std::lock_guard lk(procMu_);
            allInstSnaps_.clear();
            for (auto& [role, inst] : instances_) {
                allInstSnaps_.push_back(Snap{role, inst.port, inst.model, inst.params});
                stopping.push_back(inst.proc);
            }
        }
        StopAll();
        for (auto& p : stopping) {
            if (!p->WaitDone(opts_.installStopWait))
                log::Warn().Msg("llama-server did not exit within 10 s after stop signal — proceeding with extraction anyway");
        }
        log::Info().Msg("all llama-server processes exited — proceeding with extraction");
    }
    {
        std::lock_guard lk(procMu_);
        killOrphansLocked();
    }
    waitForOrphansGone();

    // From here on the executable in place may be gone or half-written: a
    // failure forgets the installed hash, so that the next push installs
    // again instead of taking the build for current.
    auto forgetHash = [&] {
        std::lock_guard lk(hashMu_);
        currentHash_.clear();
    };
    transfer(kEngineTransfer, 0, true);
    auto exe = ExtractBinary(*archive, update.DownloadURL, backendDir_, "llama-server");
    if (!exe) {
        forgetHash();
        return base::FailWrap("extract backend binary", exe.error());
    }
    if (!update.SHA256.empty()) {
        auto h = HashFile(*exe);
        if (!h) {
            forgetHash();
            return base::FailWrap("failed to hash downloaded backend", h.error());
        }
        if (*h != update.SHA256) {
            ::unlink(exe->c_str());  // no engine may start from an unverified build
            forgetHash();
            return base::Fail("SHA256 mismatch: expected " + update.SHA256 + ", got " + *h);
        }
    }
    if (::chmod(exe->c_str(), 0755) != 0) {
        forgetHash();
        return base::Fail("chmod: " + base::ErrnoText(errno));
    }
    std::string installed = current;
    if (auto h = HashFile(*exe); h) {
        std::lock_guard lk(hashMu_);
        currentHash_ = *h;
        installed = *h;
    }
    // A new build deserves a fresh try of command lines given up on the old one.
    ClearFailedStarts();
    log::Info().Str("version", update.Version).Str("hash", log::ShortHash(installed)).Msg(
        "backend binary updated successfully");
    return true;
}

}  // namespace morvalin::backend
