#include "errorreporter/errorreporter.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>

#include "base/crypto.h"
#include "base/exec.h"
#include "httpc/httpc.h"
#include "log/logger.h"
#include "base/thread_annotations.h"

namespace morvalin::errorreporter {

namespace {

constexpr auto kHour = std::chrono::seconds(3600);
// A new report is marked as if it were 55 minutes old, so an identical one is
// dropped for five minutes only; a delivered one moves the mark to now.
constexpr auto kFailedGrace = std::chrono::seconds(3300);
constexpr size_t kMaxFrames = 32;

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string realPath(const char* p) {
    char resolved[PATH_MAX];
    return ::realpath(p, resolved) ? std::string(resolved) : std::string(p);
}

// Names of the C++ run time (thread start-up, the standard library's
// templates) say nothing about where an error came from.
bool isRuntimeName(const std::string& name) {
    return name.empty() || name == "??" || name.find("runtime.") != std::string::npos || name.starts_with("std::") ||
           name.starts_with("__") || name.starts_with("_start") || name.starts_with("start_thread") ||
           name.starts_with("clone");
}

// renderStack writes "name\n\tfile:line\n" for each frame of the program
// itself; frames in shared libraries (the C library, libstdc++) are run-time
// frames and left out. Names come from one addr2line run over the program's
// frames: the symbol table of a position-independent executable is not
// exported, so the frames cannot be named in-process.
// When addr2line does not answer within nameLimit (it reads the program's
// debug information, which takes seconds for a large build), each frame is
// written by its offset in the program instead, so the report still goes out.
std::string renderStack(const boost::stacktrace::stacktrace& st, std::chrono::milliseconds nameLimit) {
    static const std::string exe = realPath(executablePath().c_str());
    std::vector<std::string> offsets;
    for (const auto& f : st) {
        Dl_info info{};
        if (!::dladdr(f.address(), &info) || !info.dli_fname || realPath(info.dli_fname) != exe) continue;
        auto addr = reinterpret_cast<uintptr_t>(f.address());
        auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        bool pie = reinterpret_cast<const ElfW(Ehdr)*>(info.dli_fbase)->e_type == ET_DYN;
        // A return address points after the call; one byte back is the call's line.
        uintptr_t off = (pie ? addr - base : addr) - 1;
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", static_cast<size_t>(off));
        offsets.emplace_back(hex);
    }
    if (offsets.empty() || exe.empty()) return "";
    std::vector<std::string> args{"-f", "-C", "-e", exe};
    args.insert(args.end(), offsets.begin(), offsets.end());
    base::SystemToolRunner runner;
    base::ToolOptions topts;
    topts.timeout = nameLimit;
    auto out = base::Output(runner, "addr2line", args, topts);
    if (!out) {
        std::string text;
        for (const auto& o : offsets) text += o + "\n\t" + exe + ":0\n";
        return text;
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out->size()) {
        size_t nl = out->find('\n', pos);
        if (nl == std::string::npos) nl = out->size();
        lines.push_back(out->substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::string text;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        const std::string& name = lines[i];
        if (isRuntimeName(name)) continue;
        std::string loc = lines[i + 1];
        if (auto d = loc.find(" (discriminator"); d != std::string::npos) loc.resize(d);
        std::string file = loc, line = "0";
        if (auto c = loc.rfind(':'); c != std::string::npos) {
            file = loc.substr(0, c);
            line = loc.substr(c + 1);
            if (line == "?") line = "0";
        }
        text += name + "\n\t" + file + ":" + line + "\n";
    }
    return text;
}

// captureStack records the return addresses starting at the caller of the
// reporting operation: this function and the operation itself are skipped.
[[gnu::noinline]] boost::stacktrace::stacktrace captureStack() { return boost::stacktrace::stacktrace(2, kMaxFrames); }

}  // namespace

struct Reporter::Shared {
    std::mutex mu;
    std::map<std::string, base::TimePoint> seen GUARDED_BY(mu);
    std::function<void(const std::string&)> onReport GUARDED_BY(mu);

    std::mutex flightMu;
    std::condition_variable flightCv;
    int inFlight GUARDED_BY(flightMu) = 0;
};

struct Reporter::Job {
    std::string message;
    // Raw addresses are resolved to names on the delivery task, after the
    // dedupe, since resolving runs a tool per frame.
    std::variant<std::string, boost::stacktrace::stacktrace> stack;
    // Time given to naming the frames.
    std::chrono::milliseconds nameLimit{10000};
};

std::string ReportKey(const std::string& message) {
    auto nl = message.find('\n');
    std::string first = nl == std::string::npos ? message : message.substr(0, nl);
    return base::Sha256Hex(first).substr(0, 32);
}

Reporter::Reporter(std::string managerHTTPURL, std::string workerKey, std::string fingerprint, std::string version,
                   Options opts)
    : url_(std::move(managerHTTPURL)),
      workerKey_(std::move(workerKey)),
      fingerprint_(std::move(fingerprint)),
      version_(std::move(version)),
      opts_(std::move(opts)),
      shared_(std::make_shared<Shared>()) {}

Reporter::~Reporter() = default;

void Reporter::Report(const std::optional<base::Error>& err) {
    if (!err) return;
    submit(Job{err->message, captureStack()});
}

[[gnu::noinline]] void Reporter::ReportMessage(const std::string& message) { submit(Job{message, captureStack()}); }

void Reporter::ReportWithStack(const std::optional<base::Error>& err, const std::string& stack) {
    if (!err) return;
    submit(Job{err->message, stack});
}

void Reporter::SetOnReport(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(shared_->mu);
    shared_->onReport = std::move(fn);
}

[[gnu::noinline]] void Reporter::ReportFatal(const std::string& message, std::chrono::milliseconds wait) {
    // Naming the frames may take half of the wait; delivery needs the rest.
    Job job{"FATAL: " + message, captureStack()};
    job.nameLimit = wait / 2;
    submit(std::move(job));
    WaitIdle(wait);
}

void Reporter::ReportCrash(const std::string& panic, const std::string& stack, std::chrono::milliseconds wait) {
    ReportWithStack(base::Error("panic: " + panic), stack);
    WaitIdle(wait);
}

bool Reporter::WaitIdle(std::chrono::milliseconds d) {
    std::unique_lock lk(shared_->flightMu);
    return shared_->flightCv.wait_for(lk, d, [&]() REQUIRES(shared_->flightMu) { return shared_->inFlight == 0; });
}

void Reporter::submit(Job job) {
    std::string key = ReportKey(job.message);
    std::function<void(const std::string&)> onReport;
    {
        std::lock_guard lk(shared_->mu);
        auto now = opts_.now();
        auto it = shared_->seen.find(key);
        if (it != shared_->seen.end() && now - it->second < kHour) return;
        shared_->seen[key] = now - kFailedGrace;
        onReport = shared_->onReport;
    }
    std::string timestamp = base::FormatRFC3339(opts_.now());
    if (onReport) onReport(job.message);

    {
        std::lock_guard lk(shared_->flightMu);
        ++shared_->inFlight;
    }
    std::thread([shared = shared_, job = std::move(job), key = std::move(key), timestamp = std::move(timestamp),
                 url = url_ + "/v1/errors", workerKey = workerKey_, fingerprint = fingerprint_, version = version_,
                 opts = opts_] {
        struct Done {
            Shared& s;
            ~Done() {
                std::lock_guard lk(s.flightMu);
                --s.inFlight;
                s.flightCv.notify_all();
            }
        } done{*shared};

        std::string stack = std::holds_alternative<std::string>(job.stack)
                                ? std::get<std::string>(job.stack)
                                : renderStack(std::get<boost::stacktrace::stacktrace>(job.stack), job.nameLimit);
        std::string body;
        try {
            nlohmann::ordered_json report{{"fingerprint", fingerprint},
                                          {"version", version},
                                          {"error", job.message},
                                          {"stack", stack},
                                          {"timestamp", timestamp}};
            // Invalid UTF-8 (a tool's raw output in a message) is replaced, not refused.
            body = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception&) {
            log::Warn().Msg("error reporter: failed to marshal report");
            return;
        }

        if (auto u = boost::urls::parse_uri(url); !u) {
            log::Warn().Err(u.error().message()).Msg("error reporter: failed to build request");
            return;
        }
        httpc::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + workerKey},
                       {"X-Worker-Fingerprint", fingerprint}};
        req.body = std::move(body);
        req.timeout = opts.timeout;
        auto resp = httpc::Do(req);
        if (!resp) {
            log::Warn().Err(resp.error()).Msg("error reporter: delivery failed — will retry in ~5 min");
            return;
        }
        if (resp->status == 200 || resp->status == 201) {
            {
                std::lock_guard lk(shared->mu);
                shared->seen[key] = opts.now();
            }
            log::Debug().Str("error", job.message).Msg("error reporter: report delivered");
            return;
        }
        log::Warn()
            .Int("status", resp->status)
            .Str("error", job.message)
            .Msg("error reporter: manager rejected report — will retry in ~5 min");
    }).detach();
}

std::string CaptureStack(std::chrono::milliseconds nameLimit) {
    return renderStack(boost::stacktrace::stacktrace(1, 64), nameLimit);
}

}  // namespace morvalin::errorreporter
