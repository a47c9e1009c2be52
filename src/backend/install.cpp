// Installing an engine build: download the archive, stop the engines, unpack
// it flat into a fresh directory beside the backend directory, verify the
// executable's hash and swap the fresh build in with renames, so that a kill
// at any moment leaves one complete build in place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "backend/archive_lib.h"
#include "backend/buildrecord.h"
#include "backend/manager_internal.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/space.h"
#include "httpc/httpc.h"
#include "log/logger.h"

namespace morvalin::backend {

namespace {

// The version an installed build was pushed as, kept inside the build.
constexpr const char* kVersionFile = "build-version";

namespace fs = std::filesystem;

// Budget counts what one extraction has written against its limits.
struct Budget {
    ExtractLimits limits;
    uint64_t bytes = 0;
    uint64_t entries = 0;

    base::Status entry() {
        if (++entries > limits.maxEntries)
            return base::Fail("archive has more than " + std::to_string(limits.maxEntries) + " entries");
        return base::Ok();
    }
    base::Status add(size_t n) {
        bytes += n;
        if (bytes > limits.maxBytes)
            return base::Fail("archive unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
        return base::Ok();
    }
};

// ArchiveReader is an archive being read, freed through the library's table.
struct ArchiveReader {
    const ArchiveLib& la;
    archive* a;
    explicit ArchiveReader(const ArchiveLib& lib) : la(lib), a(lib.read_new()) {}
    ~ArchiveReader() { la.read_free(a); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    std::string error() const {
        const char* e = la.error_string(a);
        return e ? e : "unknown archive error";
    }
};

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

// createOutput makes a fresh regular file at dest, mode 0755 whatever the
// umask. An existing entry is removed first, so that a link left there by an
// earlier entry is replaced and never written through.
base::Result<int> createOutput(const std::string& dest) {
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoText(errno));
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return base::Fail(base::ErrnoText(errno));
    if (::fchmod(fd, 0755) != 0) {
        const int e = errno;
        ::close(fd);
        return base::Fail(base::ErrnoText(e));
    }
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
base::Status copyEntry(const ArchiveReader& r, const std::string& dest, const std::string& base, const std::string* content,
                       Budget& budget) {
    auto fd = createOutput(dest);
    if (!fd) return base::FailWrap("create output " + base, fd.error());
    base::Status st = base::Ok();
    if (content) {
        st = budget.add(content->size());
        if (st) st = writeAll(*fd, content->data(), content->size());
    } else {
        const void* buf;
        size_t size;
        la_int64_t offset;
        for (;;) {
            int got = r.la.read_data_block(r.a, &buf, &size, &offset);
            if (got == ARCHIVE_EOF) break;
            if (got < ARCHIVE_WARN) {
                st = base::Fail(r.error());
                break;
            }
            if (auto b = budget.add(size); !b) {
                st = b;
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

base::Result<std::string> extractTarGz(const ArchiveLib& la, const std::string& archivePath, const std::string& dir, const std::string& name,
                                       Budget& budget) {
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
    ArchiveReader a(la);
    la.read_support_filter_gzip(a.a);
    la.read_support_format_tar(a.a);
    if (la.read_open_filename(a.a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return base::Fail("gzip open: " + a.error());
    std::string found;
    for (;;) {
        archive_entry* e = nullptr;
        int r = la.read_next_header(a.a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return base::Fail("tar read: " + a.error());
        if (auto st = budget.entry(); !st) return base::Fail(st.error());
        const char* pn = la.entry_pathname(e);
        std::string entryName = pn ? pn : "";
        std::string base = flatName(entryName);
        if (base.empty()) continue;
        std::string dest = base::Join(dir, base);
        auto type = la.entry_filetype(e);
        if (la.entry_hardlink(e)) continue;
        if (type == AE_IFREG) {
            if (auto st = copyEntry(a, dest, base, nullptr, budget); !st) return base::Fail(st.error());
        } else if (type == AE_IFLNK) {
            const char* t = la.entry_symlink(e);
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

base::Result<std::string> extractZip(const ArchiveLib& la, const std::string& archivePath, const std::string& dir, const std::string& name,
                                     Budget& budget) {
    ArchiveReader a(la);
    la.read_support_format_zip_seekable(a.a);
    if (la.read_open_filename(a.a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return base::Fail("zip open: " + a.error());
    std::string found;
    for (;;) {
        archive_entry* e = nullptr;
        int r = la.read_next_header(a.a, &e);
        if (r == ARCHIVE_EOF) break;
        const char* pn = e ? la.entry_pathname(e) : nullptr;
        std::string entryName = pn ? pn : "";
        if (r < ARCHIVE_WARN) return base::Fail("zip entry open " + entryName + ": " + a.error());
        if (auto st = budget.entry(); !st) return base::Fail(st.error());
        if (la.entry_filetype(e) == AE_IFDIR || entryName.ends_with("/")) continue;
        std::string base = flatName(entryName);
        if (base.empty()) continue;
        std::string dest = base::Join(dir, base);
        // Every entry becomes a regular file; a link's content is its target text.
        const char* link = la.entry_filetype(e) == AE_IFLNK ? la.entry_symlink(e) : nullptr;
        std::string linkText = link ? link : "";
        if (auto st = copyEntry(a, dest, base, link ? &linkText : nullptr, budget); !st)
            return base::Fail(st.error());
        if (base == name) {
            log::Info().Str("entry", entryName).Str("dest", dest).Msg("extracted backend binary from zip");
            found = dest;
        }
    }
    if (found.empty()) return base::Fail(name + " not found in archive");
    return found;
}

bool isEngineLog(const std::string& name) { return name.starts_with("llama-server-") && name.ends_with(".log"); }

void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

struct RemoveTreeOnExit {
    std::string path;
    ~RemoveTreeOnExit() {
        if (!path.empty()) removeTree(path);
    }
};

}  // namespace

uint64_t ExtractBound(uint64_t archiveBytes, uint64_t maxBytes, uint64_t ratio, uint64_t raised) {
    if (raised > 0) return raised;
    // A zip bomb of a few megabytes would otherwise fill gigabytes.
    uint64_t byRatio = archiveBytes > UINT64_MAX / std::max<uint64_t>(ratio, 1) ? UINT64_MAX : archiveBytes * ratio;
    return std::min(maxBytes, byRatio);
}

base::Result<std::string> ExtractBinary(const std::string& archive, const std::string& downloadURL,
                                        const std::string& dir, const std::string& name, ExtractLimits limits) {
    auto la = LoadArchiveLib();
    if (!la) return base::Fail(la.error());
    Budget budget{limits};
    if (downloadURL.ends_with(".zip")) return extractZip(**la, archive, dir, name, budget);
    return extractTarGz(**la, archive, dir, name, budget);
}

base::Status SwapInBuild(const std::string& fresh, const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (::rename(fresh.c_str(), dir.c_str()) != 0) return base::Fail("rename " + fresh + ": " + base::ErrnoText(errno));
        syncDir(fs::path(dir).parent_path().string());
        return base::Ok();
    }
    // The engines are stopped: their logs move along with the build.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (isEngineLog(name)) ::rename(e.path().c_str(), base::Join(fresh, name).c_str());
    }
    syncDir(fresh);
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        // No exchange on this file system: two renames. A kill between them
        // leaves the old build aside, and the next start puts it back.
        std::string oldAside = fs::path(dir).parent_path() / ("backend.old-" + fs::path(fresh).filename().string());
        if (::rename(dir.c_str(), oldAside.c_str()) != 0)
            return base::Fail("rename " + dir + ": " + base::ErrnoText(errno));
        if (::rename(fresh.c_str(), dir.c_str()) != 0) {
            const int e = errno;
            ::rename(oldAside.c_str(), dir.c_str());
            return base::Fail("rename " + fresh + ": " + base::ErrnoText(e));
        }
        syncDir(fs::path(dir).parent_path().string());
        removeTree(oldAside);
        return base::Ok();
    }
    syncDir(fs::path(dir).parent_path().string());
    removeTree(fresh);  // the old build, now under the fresh name
    return base::Ok();
}

void CleanStaleInstallFiles(const std::string& dataDir) {
    std::error_code ec;
    const std::string backend = base::Join(dataDir, "backend");
    std::vector<fs::path> fresh, old;
    for (const auto& e : fs::directory_iterator(dataDir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("backend.new-")) fresh.push_back(e.path());
        if (name.starts_with("backend.old-")) old.push_back(e.path());
    }
    // A kill between the two renames of an install: the old build goes back.
    if (!fs::exists(backend, ec) && !old.empty()) {
        if (::rename(old.front().c_str(), backend.c_str()) == 0) {
            log::Warn().Str("path", backend).Msg("interrupted engine install undone — previous build restored");
            old.erase(old.begin());
        }
    }
    auto remove = [](const fs::path& p) {
        std::error_code e;
        if (fs::remove_all(p, e) > 0) log::Info().Str("path", p.string()).Msg("removed stale install file");
    };
    for (const auto& p : fresh) remove(p);
    for (const auto& p : old) remove(p);
    for (const auto& e : fs::directory_iterator(backend, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("backend-archive-") || name.ends_with(".tmp")) remove(e.path());
    }
    // The worker's own half-written files (name.tmp beside name, and the
    // hash state a cut download keeps beside its name.tmp). The state pair's
    // are left to its own loader, which may still need them.
    for (const auto& e : fs::directory_iterator(dataDir, ec)) {
        const std::string name = e.path().filename().string();
        const bool partial = name.ends_with(".tmp") || name.ends_with(".tmp.sha256state");
        if (partial && !name.starts_with("worker-state") && e.is_regular_file(ec)) remove(e.path());
    }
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
    r.maxBodyBytes = httpc::DownloadAllowance(backendDir_);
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

std::string Manager::InstalledVersion() const {
    auto text = base::ReadFile(base::Join(backendDir_, kVersionFile));
    if (!text) return "";
    std::string v = *text;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
}

base::Result<bool> Manager::Apply(const BuildUpdate& update) {
    std::lock_guard applyLock(applyMu_);
    std::string current = CurrentHash();
    if (!update.SHA256.empty() && update.SHA256 == current) {
        log::Info().Str("version", update.Version).Msg("backend already at target version, skipping");
        // The build in place is the one pushed: it goes by the push's version.
        if (!update.Version.empty() && InstalledVersion() != update.Version)
            (void)base::WriteFileAtomic(base::Join(backendDir_, kVersionFile), update.Version + "\n", 0644);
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
    auto archive = fetchBuild(update);
    if (!archive) return std::unexpected(archive.error());
    RemoveOnExit cleanup{*archive};
    stopForInstall();

    // The build is unpacked into a fresh directory beside the current one;
    // whatever fails before the swap leaves the current build untouched and
    // the fresh directory removed.
    std::string freshTmpl = base::Join(dataDir_, "backend.new-XXXXXX");
    if (!::mkdtemp(freshTmpl.data())) {
        restartAfterFailedInstall();
        return base::Fail("extract backend binary: mkdtemp: " + base::ErrnoText(errno));
    }
    const std::string fresh = freshTmpl;
    ::chmod(fresh.c_str(), 0755);
    RemoveTreeOnExit freshCleanup{fresh};
    transfer(kEngineTransfer, 0, true);
    if (auto st = unpackBuild(*archive, update, fresh); !st) {
        restartAfterFailedInstall();
        return std::unexpected(st.error());
    }
    if (auto st = SwapInBuild(fresh, backendDir_); !st) {
        // The executable in place may be gone or half-written: forgetting
        // the installed hash makes the next push install again instead of
        // taking the build for current.
        std::lock_guard lk(hashMu_);
        currentHash_.clear();
        return base::FailWrap("install backend build", st.error());
    }
    freshCleanup.path.clear();
    std::string installed = current;
    if (auto h = base::HashFile(binaryPath_); h) {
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

// The push's signature covers the launcher's hash, not the URL nor the
// build's libraries: only the manager's origin (and those the owner names)
// is trusted to serve a build. Another origin is never asked; the manager's
// own copy may still be.
base::Result<std::string> Manager::fetchBuild(const BuildUpdate& update) {
    base::Context ctx = currentContext();
    const bool foreign = !httpc::OriginAllowed(update.DownloadURL, managerHTTPURL_, opts_.allowedOrigins);
    auto archive = foreign ? base::Result<std::string>(base::Fail("engine build download refused: " +
                                                                  update.DownloadURL + " is not the manager's origin"))
                           : download(ctx, update.DownloadURL);
    if (archive) return archive;
    auto primary = archive.error();
    if (foreign)
        log::Error().Err(primary).Msg("engine build download refused — trying the manager's own copy");
    else
        log::Warn().Err(primary).Msg("primary backend download failed, trying fallback");
    std::string fallback = managerHTTPURL_ + "/v1/backend/download?version=" + update.Version + "&os=linux&arch=amd64";
    archive = download(ctx, fallback);
    if (!archive && foreign) return base::FailWrap(primary.message + "; fallback download failed", archive.error());
    if (!archive) return base::FailWrap("both primary and fallback download failed", archive.error());
    return archive;
}

// restartAfterFailedInstall starts the engines the install stopped again,
// on the build in place, which a build that could not be unpacked or did not
// match its hash leaves as it was.
void Manager::restartAfterFailedInstall() {
    bool stopped = false;
    {
        std::lock_guard lk(procMu_);
        stopped = !allInstSnaps_.empty();
    }
    if (!stopped) return;
    log::Info().Msg("engine build not installed — starting the stopped engines again on the build in place");
    (void)RestartAll();
}

void Manager::WaitForInstall() { std::lock_guard lk(applyMu_); }

// stopForInstall stops the running engines (remembering them for the start
// after the install) and waits for every engine process to be gone.
void Manager::stopForInstall() {
    {
        std::lock_guard lk(procMu_);
        allInstSnaps_.clear();
    }
    if (IsRunning()) {
        log::Info().Msg("stopping running llama-server before backend extraction");
        installStops_.fetch_add(1);
        std::vector<std::shared_ptr<Proc>> stopping;
        {
            std::lock_guard lk(procMu_);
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
}

// unpackBuild extracts the archive into fresh within the disk's allowance,
// checks the launcher against the pushed hash and records the build's
// version and file hashes beside it.
base::Status Manager::unpackBuild(const std::string& archive, const BuildUpdate& update, const std::string& fresh) {
    ExtractLimits limits;
    struct stat archiveStat {};
    uint64_t archiveBytes = ::stat(archive.c_str(), &archiveStat) == 0 ? static_cast<uint64_t>(archiveStat.st_size) : 0;
    limits.maxBytes = base::SpaceAllowance(
        dataDir_, ExtractBound(archiveBytes, opts_.extractMaxBytes, opts_.extractRatio, opts_.extractRaised),
        opts_.extractFreeMargin);
    limits.maxEntries = opts_.extractMaxEntries;
    auto exe = ExtractBinary(archive, update.DownloadURL, fresh, "llama-server", limits);
    if (!exe) return base::FailWrap("extract backend binary", exe.error());
    if (!update.SHA256.empty()) {
        auto h = base::HashFile(*exe);
        if (!h) return base::FailWrap("failed to hash downloaded backend", h.error());
        // No engine may start from an unverified build: it never replaces
        // the current one.
        if (*h != update.SHA256) return base::Fail("SHA256 mismatch: expected " + update.SHA256 + ", got " + *h);
    }
    if (::chmod(exe->c_str(), 0755) != 0) return base::Fail("chmod: " + base::ErrnoText(errno));
    // The version goes in with the build, so that a kill between the swap and
    // the state's save cannot leave the one named for the other.
    if (auto st = base::WriteFile(base::Join(fresh, kVersionFile), update.Version + "\n", 0644); !st)
        return base::FailWrap("record backend version", st.error());
    // Every file's hash, so that a library changed on disk later is refused.
    if (auto st = RecordBuild(fresh); !st) return base::Fail(st.error());
    return base::Ok();
}

}  // namespace morvalin::backend
