#pragma once
// client.log in the data directory: opened fresh at every start (the log of
// the run before moves to client.log.prev), rotated daily at midnight and
// whenever it reaches its size cap, so that the two files together never hold
// much more than twice the cap; and the
// client.clean marker that tells the next start this run ended in order.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/timefmt.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::log {

inline constexpr const char* kLogFileName = "client.log";
inline constexpr const char* kPrevLogFileName = "client.log.prev";
inline constexpr const char* kCleanMarkerName = "client.clean";
inline constexpr size_t kMaxLogFileBytes = 4 << 20;

// rotatingFileWriter writes log lines to client.log; Write, Rotate and Close
// are serialised by its mutex. Without an open file lines are discarded.
class rotatingFileWriter : public Output {
public:
    // fd is the open client.log (or -1); path is client.log, prev client.log.prev.
    // A write that would take client.log past maxBytes rotates it first.
    rotatingFileWriter(int fd, std::string path, std::string prev, size_t maxBytes = kMaxLogFileBytes);
    ~rotatingFileWriter() override;
    rotatingFileWriter(const rotatingFileWriter&) = delete;
    rotatingFileWriter& operator=(const rotatingFileWriter&) = delete;

    base::Result<size_t> Write(std::string_view p);
    // Rotate moves a non-empty client.log to client.log.prev and opens a new
    // one; when that fails, file logging stays off until a later Rotate works.
    base::Status Rotate();
    base::Status Close();

    void WriteEntry(const Entry&, const std::string& line) override { (void)Write(line); }

private:
    base::Status rotateLocked() REQUIRES(mu_);
    std::mutex mu_;
    int fd_ GUARDED_BY(mu_);
    const size_t maxBytes_;
    size_t size_ GUARDED_BY(mu_) = 0;  // bytes in the open client.log
    const std::string path_;
    const std::string prev_;
};

struct LogFile {
    std::shared_ptr<rotatingFileWriter> writer;  // null when client.log could not be opened
    std::string logPath;                         // empty without a writer
    std::string prevLogPath;                     // client.log.prev when the run before did not end in order
};

// openLogFile prepares client.log in dir. The directory is not created here:
// the start-up creates it (owner-only) first, so that a first start keeps
// its log too.
LogFile openLogFile(const std::string& dir);

// rotateLogsDaily rotates the writer on every tick, one interval apart on
// the process's timer, that falls in the first minute after local midnight,
// until ctx ends or the returned job is cancelled (base::Timer::Cancel, after
// which no rotation is under way). It returns at once.
base::Timer::Id rotateLogsDaily(const base::Context& ctx, std::shared_ptr<rotatingFileWriter> writer,
                                std::chrono::nanoseconds interval = std::chrono::seconds(60),
                                std::function<base::TimePoint()> now = base::Now);

// markCleanExit writes the clean-exit marker; errors are ignored.
void markCleanExit(const std::string& dir);

// readPrevLogTail gives the last n lines of the file, or "" when it is
// unreadable or empty.
std::string readPrevLogTail(const std::string& path, int n);

}  // namespace morvalin::log
