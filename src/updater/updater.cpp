// Downloading, checking and swapping in a new build of the worker's own
// executable.
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/files.h"
#include "build_info.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "protocol/canonical.h"

namespace morvalin::updater {

namespace {

// write may take fewer bytes than offered, so the loop goes on from where the last call stopped.
// On false, errno is still that of the failing write, and the caller must read it before any other
// call.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// createTemp makes a new file "morvalin-update-" + random suffix in dir.
base::Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
    // Only a name that is already taken leads to another attempt; any other open error ends the
    // loop at once, since a new name would not cure it.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto rnd = base::RandomBytes(6);
        if (!rnd) return base::Fail(rnd.error());
        std::string path = base::Join(dir, "morvalin-update-" + base::HexEncode(*rnd));
        // O_EXCL makes open fail on an existing name instead of reusing that file. The mode stays
        // 0600 until download has the whole body and sets 0755.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, path};
        if (errno != EEXIST) return base::Fail(base::ErrnoText(errno));
    }
    return base::Fail(base::ErrnoText(EEXIST));
}

// Removes the download on every way out until released.
struct DownloadGuard {
    // An empty path disarms the guard.
    std::string path;
    ~DownloadGuard() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// versionParts splits "v1.2.3" into its numbers; empty when a part has none.
std::optional<std::vector<uint64_t>> versionParts(std::string_view v) {
    if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
    std::vector<uint64_t> parts;
    while (true) {
        size_t end = v.find('.');
        std::string_view part = v.substr(0, end);
        uint64_t n = 0;
        size_t digits = 0;
        for (; digits < part.size() && part[digits] >= '0' && part[digits] <= '9'; ++digits) {
            if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
            n = n * 10 + static_cast<uint64_t>(part[digits] - '0');
        }
        if (digits == 0) return std::nullopt;
        parts.push_back(n);
        if (end == std::string_view::npos) break;
        v.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a), pb = versionParts(b);
    if (!pa || !pb) return std::nullopt;
    for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

Updater::Updater(std::string workerKey, std::string managerHTTPURL, Options opts)
    : workerKey_(std::move(workerKey)), managerHTTPURL_(std::move(managerHTTPURL)), opts_(std::move(opts)) {
    if (opts_.version.empty()) opts_.version = MORVALIN_VERSION;
}

base::Result<std::string> Updater::executablePath() const {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the count it returns.
    ssize_t n = ::readlink(opts_.selfExe.c_str(), buf, sizeof buf - 1);
    if (n < 0) return base::Fail("readlink " + opts_.selfExe + ": " + base::ErrnoText(errno));
    return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> Updater::download(const std::string& url, const std::string& dir) const {
    // The download URL is not covered by the update's signature: only the
    // manager's origin (and those the owner names) is trusted to serve it.
    if (!httpc::OriginAllowed(url, managerHTTPURL_, opts_.allowedOrigins))
        return base::Fail("client update download refused: " + url + " is not the manager's origin");
    int status = 0;
    int fd = -1;
    std::string path;
    std::optional<base::Error> createErr;
    std::optional<int> writeErrno;
    auto discard = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!path.empty()) ::unlink(path.c_str());
    };

    httpc::Request r;
    r.url = url;
    // The worker key is the manager's: an upstream or fallback URL elsewhere
    // gets no credentials.
    httpc::AddBearerFor(r, managerHTTPURL_, workerKey_);
    // The limit is the download's own: nothing else cancels it.
    r.timeout = opts_.downloadLimit;
    r.bufferSize = 1 << 20;
    r.maxBodyBytes = httpc::DownloadAllowance(dir);
    r.onStatus = [&](int s) {
        status = s;
        if (s != 200) return;
        auto t = createTemp(dir);
        if (!t) {
            createErr = t.error();
            return;
        }
        std::tie(fd, path) = *t;
    };
    r.onData = [&](std::string_view d) {
        if (status != 200 || fd < 0) return false;
        if (!writeAll(fd, d.data(), d.size())) {
            writeErrno = errno;
            return false;
        }
        return true;
    };
    auto resp = httpc::Do(r);

    if (status != 0 && status != 200) {
        discard();
        return base::Fail("download returned status " + std::to_string(status));
    }
    if (createErr) {
        discard();
        return base::FailWrap("create temp file", *createErr);
    }
    if (writeErrno) {
        discard();
        return base::Fail("write temp file: " + base::ErrnoText(*writeErrno));
    }
    if (!resp) {
        bool midBody = fd >= 0;
        discard();
        if (midBody) return base::FailWrap("write temp file", resp.error());
        return base::FailWrap("download request failed", resp.error());
    }
    if (fd < 0) return base::Fail("download returned status " + std::to_string(resp->status));
    if (::close(fd) != 0) {
        int e = errno;
        fd = -1;
        discard();
        return base::Fail("write temp file: " + base::ErrnoText(e));
    }
    fd = -1;
    if (::chmod(path.c_str(), 0755) != 0) {
        int e = errno;
        discard();
        return base::Fail("chmod temp file: " + base::ErrnoText(e));
    }
    return path;
}

base::Result<bool> Updater::Apply(const protocol::BinaryUpdate& update) {
    const auto order = CompareVersions(update.Version, opts_.version);
    if (update.Version == opts_.version || order == 0) {
        log::Info().Str("version", update.Version).Msg("binary already at target version, skipping update");
        return false;
    }
    // A signed build of the past stays signed: installing it would bring back
    // whatever the newer one mended.
    if (order && *order < 0) {
        std::string text = "client update refused: " + update.Version + " is older than the running " + opts_.version;
        log::Warn().Str("version", update.Version).Str("running", opts_.version).Msg(text);
        return base::Fail(text);
    }
    log::Info().Str("current", opts_.version).Str("target", update.Version).Msg(
        "binary update received — starting download");
    // Without a hash nothing ties the file to what the manager signed.
    if (update.SHA256.empty()) return base::Fail("binary update has no sha256 — refusing to install an unverified executable");

    auto exe = executablePath();
    if (!exe) return base::FailWrap("failed to determine executable path", exe.error());
    if (auto why = base::KeptFromUser(*exe); !why.empty()) {
        std::lock_guard lk(packagedMu_);
        if (!packagedLogged_) {
            packagedLogged_ = true;
            log::Info().Str("path", *exe).Str("reason", why).Msg(
                "updates come with the package — this install never replaces itself");
        }
        if (packagedReported_ == update.Version) return false;
        packagedReported_ = update.Version;
        return base::Fail("binary update " + update.Version + " not applied: " + *exe + " is " +
                          (why.starts_with("installed") ? why : "in a folder not writable by this user") +
                          "; updates come with the package");
    }
    const std::string dir = base::Dir(*exe);

    std::optional<std::string> file;
    if (!update.DownloadURL.empty()) {
        auto got = download(update.DownloadURL, dir);
        if (got)
            file = *got;
        else
            log::Warn().Err(got.error()).Msg("upstream download failed, trying manager fallback");
    }
    if (!file && !update.FallbackURL.empty()) {
        auto got = download(update.FallbackURL, dir);
        if (got)
            file = *got;
        else
            log::Warn().Err(got.error()).Msg("fallback URL download failed, trying derived manager URL");
    }
    if (!file) {
        auto got = download(managerHTTPURL_ + "/download/linux/amd64?version=" + update.Version, dir);
        if (!got) return base::FailWrap("binary download failed", got.error());
        file = *got;
    }
    DownloadGuard guard{*file};

    auto hash = base::HashFile(*file);
    if (!hash) return base::FailWrap("failed to hash downloaded binary", hash.error());
    if (*hash != update.SHA256) return base::Fail("SHA256 mismatch: expected " + update.SHA256 + ", got " + *hash);
    log::Info().Msg("SHA256 verified");

    if (auto st = verifyExecutableFormat(*file); !st) return base::Fail(st.error());
    if (auto st = selfReplace(*exe, *file); !st) return base::FailWrap("self-replace failed", st.error());
    guard.path.clear();
    log::Info().Str("version", update.Version).Msg("binary updated successfully — restart required");
    return true;
}

base::Status verifyExecutableFormat(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("open downloaded binary: " + base::ErrnoText(errno));
    unsigned char magic[4];
    size_t got = 0;
    int readErr = 0;
    // read may return fewer than four bytes, so the loop collects them. A file of three bytes ends
    // with n at 0 and got at 3, which is reported as an unexpected EOF.
    while (got < sizeof magic) {
        ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readErr = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (readErr) return base::Fail("read magic bytes: " + base::ErrnoText(readErr));
    if (got < sizeof magic) return base::Fail("read magic bytes: unexpected EOF");
    if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') return base::Ok();
    return base::Fail("downloaded binary format mismatch for linux: got magic 0x" +
                      base::HexEncode(std::string_view(reinterpret_cast<const char*>(magic), sizeof magic)) +
                      " — refusing to replace running executable");
}

base::Status selfReplace(const std::string& executable, const std::string& newFile) {
    const std::string backup = executable + ".bak";
    ::unlink(backup.c_str());
    // The old program is renamed, not overwritten: Linux refuses to open a running executable for
    // writing, while a rename leaves the running image untouched.
    if (::rename(executable.c_str(), backup.c_str()) != 0)
        return base::Fail("rename current binary to .bak: " + base::ErrnoText(errno));
    if (::rename(newFile.c_str(), executable.c_str()) != 0) {
        // Saved first, since the rename that puts the backup back may change errno.
        int e = errno;
        ::rename(backup.c_str(), executable.c_str());
        return base::Fail("rename new binary into place: " + base::ErrnoText(e));
    }
    return base::Ok();
}

}  // namespace morvalin::updater
