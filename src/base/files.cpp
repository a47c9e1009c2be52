/*
 * Wraps POSIX file calls so that failures come back as an Error naming the operation, the path and
 * the errno text. Both atomic writers end in WriteFilesAtomic, which stages the data in .tmp files
 * beside the targets, renames them and then syncs the directories that Dir yields. MkdirAll also
 * uses Dir to climb to the parents. Where clean-up follows a failed call, errno is read first,
 * since the clean-up calls may overwrite it.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace morvalin::base {

std::string ErrnoText(int e) {
    // The first letter is lowered because the text follows a colon inside a longer message.
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

namespace {

Error sysError(const std::string& op, const std::string& path, int e) {
    return Error(op + " " + path + ": " + ErrnoText(e));
}

// A write may take only part of the data: if 4 of 10 bytes are accepted, off becomes 4 and the
// next call offers the other 6. An interrupted call is repeated from the same offset.
Status writeAll(int fd, std::string_view data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(sysError("write", path, errno));
        }
        off += static_cast<size_t>(n);
    }
    return Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    // The open mode counts only for a new file and is narrowed by the umask; the fchmod below sets
    // it regardless of both.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(sysError("open", path, errno));
    ::fchmod(fd, mode);
    auto st = writeAll(fd, data, path);
    // The descriptor is closed even after a failed write, but that earlier error is the one
    // returned.
    if (::close(fd) != 0 && st) return Fail(sysError("close", path, errno));
    return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    return WriteFilesAtomic({{path, std::string(data)}}, mode);
}

// The paths must differ: two equal ones would share one .tmp file, and the second rename would no
// longer find it.
Status WriteFilesAtomic(const std::vector<std::pair<std::string, std::string>>& files, mode_t mode) {
    auto dropTemps = [&] {
        // This also tries names not yet created; those unlinks fail harmlessly and their results
        // are ignored.
        for (const auto& [path, data] : files) ::unlink((path + ".tmp").c_str());
    };
    for (const auto& [path, data] : files) {
        const std::string tmp = path + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) {
            auto st = Fail(sysError("open", tmp, errno));
            dropTemps();
            return st;
        }
        ::fchmod(fd, mode);
        auto st = writeAll(fd, data, tmp);
        // Without this sync, the rename could reach the disk before the data, leaving an empty or
        // partial file under the final name after a power loss.
        if (st && ::fsync(fd) != 0) st = Fail(sysError("sync", tmp, errno));
        if (::close(fd) != 0 && st) st = Fail(sysError("close", tmp, errno));
        if (!st) {
            dropTemps();
            return st;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string tmp = files[i].first + ".tmp";
        if (::rename(tmp.c_str(), files[i].first.c_str()) != 0) {
            int e = errno;
            // Files before i already carry their new content and stay; only the temporaries from i
            // on remain to be removed.
            for (size_t j = i; j < files.size(); ++j) ::unlink((files[j].first + ".tmp").c_str());
            return Fail(sysError("rename", tmp, e));
        }
    }
    // A rename is a change to the directory, so each distinct one is synced once: a/x, a/y and b/z
    // give a and b.
    std::vector<std::string> dirs;
    for (const auto& [path, data] : files)
        if (std::find(dirs.begin(), dirs.end(), Dir(path)) == dirs.end()) dirs.push_back(Dir(path));
    for (const auto& d : dirs) {
        int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The files are already in place, so a directory that cannot be opened does not turn the
        // result into an error.
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Fail(sysError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
    if (path.empty()) return Fail("mkdir: empty path");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok();
        return Fail("mkdir " + path + ": not a directory");
    }
    std::string parent = Dir(path);
    // For a/b/c the recursion visits a/b, then a, and stops there because the parent of a is ".".
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = MkdirAll(parent, mode); !r) return r;
    }
    // EEXIST is accepted because the directory can appear after the stat above, made by another
    // process or, for a path like a/b/, by the recursive call for a/b.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysError("mkdir", path, errno));
    return Ok();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A trailing slash counts as a separator here but not in Base: for a/b/ this gives a/b, while Base
// gives b.
std::string Dir(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    std::string d = path.substr(0, pos);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

std::string Base(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string Join(const std::string& a, const std::string& b) {
    // An empty a adds no slash, which would turn a relative b into an absolute path.
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

bool IsPlainComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL would cut the name short once it is passed on as a C string.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string TrimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace morvalin::base
