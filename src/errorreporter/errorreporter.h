#pragma once
// The error reporter sends error reports to the manager's error-collection
// endpoint, one POST per report on a task of its own, and hands each report to
// a local callback (the dashboard's recent errors). Reports are deduplicated by
// the first line of their message: at most one per distinct first line per
// hour, and again after five minutes when a delivery failed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/manager.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace morvalin::errorreporter {

// ErrorReporter is the role through which the worker reports failures. An
// absent error (std::nullopt) is not reported.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void Report(const std::optional<base::Error>& err) = 0;
    virtual void ReportMessage(const std::string& message) = 0;
    virtual void ReportWithStack(const std::optional<base::Error>& err, const std::string& stack) = 0;
};

// CaptureStack names the frames of the program itself on the caller's stack
// ("name\n\tfile:line\n" each); when naming takes longer than nameLimit
// the frames are written by their offsets in the program instead.
std::string CaptureStack(std::chrono::milliseconds nameLimit);

// ReportKey is the dedupe key of a message: the first 16 bytes of the SHA-256
// of its first line (the whole message when it has no line feed), in hex.
std::string ReportKey(const std::string& message);

struct Options {
    // Source of the current time for dedupe marks and report timestamps.
    std::function<base::TimePoint()> now = base::Now;
    // Overall limit of one delivery.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Reporter also serves as the engine manager's reporter (it only needs ReportMessage).
class Reporter : public ErrorReporter, public backend::ErrorReporter {
public:
    Reporter(std::string managerHTTPURL, std::string workerKey, std::string fingerprint, std::string version,
             Options opts = {});
    ~Reporter() override;

    void Report(const std::optional<base::Error>& err) override;
    // ReportMessage reports a text with the caller's stack.
    void ReportMessage(const std::string& message) override;
    void ReportWithStack(const std::optional<base::Error>& err, const std::string& stack) override;

    // SetOnReport installs the callback that sees every report that passes
    // the dedupe, with its message, on the reporting task.
    void SetOnReport(std::function<void(const std::string&)> fn);

    // ReportFatal is the fatal-log hook's side: it reports "FATAL: " + message
    // and waits until the deliveries in flight end or wait passes.
    void ReportFatal(const std::string& message, std::chrono::milliseconds wait = std::chrono::seconds(2));
    // ReportCrash is the crash handler's side: "panic: " + panic with the
    // crash stack, then the same bounded wait.
    void ReportCrash(const std::string& panic, const std::string& stack,
                     std::chrono::milliseconds wait = std::chrono::seconds(2));

    // WaitIdle waits until no delivery is in flight or d passes; true when idle.
    bool WaitIdle(std::chrono::milliseconds d);

    struct Shared;

private:
    struct Job;
    void submit(Job job);

    std::string url_;
    std::string workerKey_;
    std::string fingerprint_;
    std::string version_;
    Options opts_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace morvalin::errorreporter
