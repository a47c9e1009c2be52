#include "backend/buildrecord.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"

namespace morvalin::backend {

namespace {

struct Entry {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;  // moves with every write and every change of the times
    std::string sha256;  // of a regular file
    std::string link;    // the target of a link
};

// What belongs to the build: everything in its directory but the worker's
// own files (the engines' logs, the version and this record) and the
// engines' scratch directories.
bool ofTheBuild(const std::string& name) {
    if (name == "." || name == ".." || name == kBuildRecordFile || name == "build-version") return false;
    if (name.starts_with("llama-server-") && name.ends_with(".log")) return false;
    return true;
}

int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// scan lists the build's files as they are now; hashes only those whose size
// or time differ from known (all of them when known is empty).
base::Result<std::map<std::string, Entry>> scan(const std::string& dir, const std::map<std::string, Entry>& known) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::Fail("open " + dir + ": " + base::ErrnoText(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (ofTheBuild(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::map<std::string, Entry> out;
    for (const auto& n : names) {
        const std::string p = base::Join(dir, n);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) continue;           // an engine's scratch directory
        Entry e;
        e.size = st.st_size;
        e.mtimeNs = ns(st.st_mtim);
        e.ctimeNs = ns(st.st_ctim);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
            if (len < 0) return base::Fail("readlink " + p + ": " + base::ErrnoText(errno));
            e.link.assign(buf, static_cast<size_t>(len));
        } else if (S_ISREG(st.st_mode)) {
            auto k = known.find(n);
            if (k != known.end() && k->second.size == e.size && k->second.mtimeNs == e.mtimeNs &&
                k->second.ctimeNs == e.ctimeNs) {
                e.sha256 = k->second.sha256;
            } else {
                auto h = base::HashFile(p);
                if (!h) return base::FailWrap("hash " + n, h.error());
                e.sha256 = *h;
            }
        } else {
            e.link = "(special file)";
        }
        out[n] = std::move(e);
    }
    return out;
}

base::Status write(const std::string& dir, const std::map<std::string, Entry>& files) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [n, e] : files) {
        nlohmann::json f = {{"size", e.size}, {"mtime_ns", e.mtimeNs}, {"ctime_ns", e.ctimeNs}};
        if (!e.link.empty())
            f["link"] = e.link;
        else
            f["sha256"] = e.sha256;
        j[n] = std::move(f);
    }
    return base::WriteFileAtomic(base::Join(dir, kBuildRecordFile), nlohmann::json{{"files", j}}.dump(1) + "\n", 0644);
}

}  // namespace

base::Status RecordBuild(const std::string& dir) {
    auto files = scan(dir, {});
    if (!files) return base::FailWrap("record the engine build", files.error());
    return write(dir, *files);
}

base::Status VerifyBuild(const std::string& dir, bool* recordedNow) {
    if (recordedNow) *recordedNow = false;
    auto text = base::ReadFile(base::Join(dir, kBuildRecordFile));
    if (!text) {
        if (!base::Exists(base::Join(dir, kBuildRecordFile))) {
            if (recordedNow) *recordedNow = true;
            return RecordBuild(dir);
        }
        return base::FailWrap("read the engine build's record", text.error());
    }
    std::map<std::string, Entry> recorded;
    try {
        const auto j = nlohmann::json::parse(*text);
        for (const auto& [n, f] : j.at("files").items()) {
            Entry e;
            e.size = f.at("size").get<int64_t>();
            e.mtimeNs = f.at("mtime_ns").get<int64_t>();
            e.ctimeNs = f.value("ctime_ns", int64_t{0});
            e.sha256 = f.value("sha256", "");
            e.link = f.value("link", "");
            recorded[n] = std::move(e);
        }
    } catch (const nlohmann::json::exception&) {
        return base::Fail("the engine build's record is damaged");
    }
    auto now = scan(dir, recorded);
    if (!now) return base::FailWrap("check the engine build", now.error());
    for (const auto& [n, e] : *now) {
        auto r = recorded.find(n);
        if (r == recorded.end()) return base::Fail("engine build file not in its install record: " + n);
        if (r->second.sha256 != e.sha256 || r->second.link != e.link)
            return base::Fail("engine build file changed since install: " + n);
    }
    for (const auto& [n, e] : recorded)
        if (!now->contains(n)) return base::Fail("engine build file missing since install: " + n);
    // Same contents under a new time (a copy, a touch): the record takes
    // the new time, so the next check is cheap again.
    bool moved = false;
    for (const auto& [n, e] : *now)
        moved = moved || recorded[n].mtimeNs != e.mtimeNs || recorded[n].ctimeNs != e.ctimeNs;
    if (moved) (void)write(dir, *now);
    return base::Ok();
}

}  // namespace morvalin::backend
