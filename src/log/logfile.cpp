#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/files.h"

namespace morvalin::log {

namespace {

base::Result<int> openLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
    return fd;
}

// moveAside renames a non-empty client.log over client.log.prev. An empty
// log is left alone so that client.log.prev keeps the older, useful one.
void moveAside(const std::string& path, const std::string& prev) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) ::rename(path.c_str(), prev.c_str());
}

bool inFirstMinuteAfterMidnight(base::TimePoint t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm local{};
    ::localtime_r(&secs, &local);
    return local.tm_hour == 0 && local.tm_min == 0;
}

}  // namespace

rotatingFileWriter::rotatingFileWriter(int fd, std::string path, std::string prev, size_t maxBytes)
    : fd_(fd), maxBytes_(maxBytes), path_(std::move(path)), prev_(std::move(prev)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<size_t>(st.st_size);
}

rotatingFileWriter::~rotatingFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> rotatingFileWriter::Write(std::string_view p) {
    std::lock_guard lk(mu_);
    // A failed size rotation leaves file logging off until a later one works.
    if (fd_ >= 0 && size_ > 0 && size_ + p.size() > maxBytes_) (void)rotateLocked();
    if (fd_ < 0) return p.size();
    size_t done = 0;
    while (done < p.size()) {
        ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail("write " + path_ + ": " + base::ErrnoText(errno));
        }
        done += static_cast<size_t>(n);
        size_ += static_cast<size_t>(n);
    }
    return done;
}

base::Status rotatingFileWriter::Rotate() {
    std::lock_guard lk(mu_);
    return rotateLocked();
}

base::Status rotatingFileWriter::rotateLocked() {
    if (fd_ >= 0) ::close(fd_);
    size_ = 0;
    fd_ = -1;
    moveAside(path_, prev_);
    auto fd = openLog(path_);
    if (!fd) return base::Fail(fd.error());
    fd_ = *fd;
    return base::Ok();
}

base::Status rotatingFileWriter::Close() {
    std::lock_guard lk(mu_);
    if (fd_ < 0) return base::Ok();
    int rc = ::close(fd_);
    int e = errno;
    fd_ = -1;
    if (rc != 0) return base::Fail("close " + path_ + ": " + base::ErrnoText(e));
    return base::Ok();
}

LogFile openLogFile(const std::string& dir) {
    const std::string path = base::Join(dir, kLogFileName);
    const std::string prev = base::Join(dir, kPrevLogFileName);
    const std::string clean = base::Join(dir, kCleanMarkerName);

    LogFile out;
    const bool endedInOrder = base::Exists(clean);
    ::unlink(clean.c_str());
    moveAside(path, prev);
    // Looked at after the move, so that a crash of the very first run (which
    // left client.log but no client.log.prev yet) is reported too.
    if (!endedInOrder && base::Exists(prev)) out.prevLogPath = prev;

    auto fd = openLog(path);
    if (!fd) {
        Warn().Err(fd.error()).Str("path", path).Msg("failed to open log file — file logging disabled");
        return out;
    }
    out.writer = std::make_shared<rotatingFileWriter>(*fd, path, prev);
    out.logPath = path;
    return out;
}

base::Timer::Id rotateLogsDaily(const base::Context& ctx, std::shared_ptr<rotatingFileWriter> writer,
                                std::chrono::nanoseconds interval, std::function<base::TimePoint()> now) {
    // Ticks keep a fixed cadence like a ticker: a slow rotation does not push
    // later ticks back, and missed ticks are dropped rather than bunched up.
    // A rotation is a rename and an open: quick enough for the timer's task.
    return base::Timer::Default().Every(
        ctx, base::Timer::Clock::now() + interval, interval, base::Timer::Run::Quick,
        [writer = std::move(writer), now = std::move(now)] {
            if (!inFirstMinuteAfterMidnight(now())) return;
            if (auto st = writer->Rotate(); !st) {
                Error().Err(st.error()).Msg("daily log rotation failed — file logging disabled");
            } else {
                Info().Msg("daily log rotation: client.log rotated to client.log.prev");
            }
        });
}

void markCleanExit(const std::string& dir) {
    (void)base::WriteFile(base::Join(dir, kCleanMarkerName), "ok", 0644);
}

std::string readPrevLogTail(const std::string& path, int n) {
    auto data = base::ReadFile(path);
    if (!data || data->empty() || n <= 0) return "";
    const std::string text = base::TrimSpace(*data);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (;;) {
        auto pos = rest.find('\n');
        lines.push_back(rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace morvalin::log
