// The dashboard's maintenance endpoints: the live log, the whole log file,
// the runtime log level, opening the data or program folder, the branding
// stylesheet, and the uninstall with its goodbye to the manager.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "autostart/autostart.h"
#include "base/exec.h"
#include "base/files.h"
#include "branding/branding.h"
#include "log/buffer.h"
#include "log/logger.h"
#include "server/endpoint.h"
#include "server/server.h"

namespace morvalin::server {

namespace fs = std::filesystem;
using endpoint::Body;
using endpoint::JSONLine;
using endpoint::MethodNotAllowed;
using nlohmann::ordered_json;

// The payload reads "goodbye:", the fingerprint, ":" and the RFC 3339 time. The signature covers
// exactly that string, and the same string travels in the body, so a receiver can verify the bytes
// it got without rebuilding them. Changing the payload's layout changes what is signed.
base::Result<std::string> BuildGoodbyeBody(const std::string& fingerprint,
                                           const std::function<std::string(std::string_view)>& sign,
                                           base::TimePoint now) {
    const std::string payload = "goodbye:" + fingerprint + ":" + base::FormatRFC3339(now);
    ordered_json j;
    j["fingerprint"] = fingerprint;
    j["payload"] = payload;
    j["signature"] = sign(payload);
    // dump throws when a string is not valid UTF-8, for instance if sign returned raw bytes; that
    // becomes an error result here. An exception from sign itself is outside this block and passes
    // through to the caller.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Fail(std::string("json: ") + e.what());
    }
}

namespace {

// The level names the dashboard accepts, as the logger spells them.
constexpr std::array<const char*, 8> kLevelNames = {"trace", "debug", "info",  "warn",
                                                    "error", "fatal", "panic", "disabled"};

// The parameter is unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// An event ends at the empty line, so both line feeds are needed: "ready" becomes "data: ready"
// followed by a blank line.
std::string event(const std::string& line) { return "data: " + line + "\n\n"; }

// canonical follows the link to the real file and needs that file to exist, so this fails once the
// binary has been deleted, even though the process still runs.
base::Result<std::string> runningExecutable() {
    std::error_code ec;
    auto p = fs::canonical("/proc/self/exe", ec);
    if (ec) return base::Fail("readlink /proc/self/exe: " + base::ErrnoText(ec.value()));
    return p.string();
}

std::string removeError(const std::string& path, const std::error_code& ec) {
    return "remove " + path + ": " + base::ErrnoText(ec.value());
}

}  // namespace

StreamReply Server::handleLogs(const Request& req) {
    StreamReply out;
    out.response.Set("Content-Type", "text/event-stream");
    out.response.Set("Cache-Control", "no-cache");
    out.response.Set("Connection", "keep-alive");
    out.format = event;
    // The ring's subscriber capacity: a slow browser loses lines beyond it.
    auto events = std::make_shared<EventQueue>(log::Buffer::kSubscriberCapacity);
    out.queue = events;
    if (!logBuf_) return out;

    // The history first, in one write, then every new line straight from the
    // ring into the stream's queue: neither waits, so no task is needed.
    // "?lines=N" keeps the history to its last N lines.
    auto history = logBuf_->GetAll();
    if (auto n = endpoint::QueryValue(req.query, "lines")) {
        size_t keep = 0;
        auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), keep);
        if (ec == std::errc{} && end == n->data() + n->size() && keep < history.size())
            history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
    }
    for (const auto& line : history) out.response.body += event(line);
    const uint64_t id = logBuf_->SubscribeFn([events](const std::string& line) { events->TryOffer(line); });
    out.onClose = [buf = logBuf_, id] { buf->Unsubscribe(id); };
    return out;
}

// A missing path is 404 and a failed read is 500. The whole file is read into memory for each
// request, so the cost grows with the log.
Response Server::handleLogsFile(const Request& req) {
    if (req.method != "GET") return MethodNotAllowed();
    if (logFilePath_.empty()) return Response::Text(404, "log file not available");
    auto data = base::ReadFile(logFilePath_);
    if (!data) return Response::Text(500, "failed to read log file");
    Response r;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(*data);
    return r;
}

// GET reports the level and POST changes it for the whole process. Letter case is ignored: "DEBUG"
// is looked up as "debug", and the answer gives the logger's own spelling.
Response Server::handleLogLevel(const Request& req) {
    if (req.method == "GET") return JSONLine({{"level", log::LevelName(log::GlobalLevel())}});
    if (req.method != "POST") return MethodNotAllowed();
    auto body = Body::Parse(req.body);
    std::string sent;
    if (!body || !body->String("level", sent)) return Response::Text(400, "invalid JSON");
    const std::string name = lower(sent);
    const bool known = std::any_of(kLevelNames.begin(), kLevelNames.end(), [&](const char* n) { return name == n; });
    auto level = log::ParseLevel(name);
    // The name must be in the list as well as parse, so a spelling that only ParseLevel knows is
    // refused. The message repeats the name as sent, before lowering.
    if (!known || !level) return Response::Text(400, "unknown level: " + sent);
    log::SetGlobalLevel(*level);
    const std::string canonical = log::LevelName(*level);
    log::Info().Str("level", canonical).Msg("log level changed");
    std::function<void(const std::string&)> save;
    {
        // The callback is copied under the lock and run after it, so it may call the server's
        // setters, which take mu_, without a deadlock.
        std::lock_guard lk(mu_);
        save = onLogLevelSave_;
    }
    if (save) save(canonical);
    return JSONLine({{"level", canonical}});
}

Response Server::handleOpenPath(const Request& req) {
    if (req.method != "POST") return MethodNotAllowed();
    // Only the two folders of the worker's own can be opened; the request
    // names which, never a path.
    const std::string target = endpoint::QueryValue(req.query, "target").value_or("");
    std::string dir;
    if (target == "data") {
        dir = dataDir_;
    } else if (target == "binary") {
        std::string exe;
        // The autostart manager's path wins, then the path given in the options, then the running
        // process's own file.
        if (autostart_) {
            exe = autostart_->ExecPath();
        } else if (auto self = opts_.executablePath ? opts_.executablePath() : runningExecutable(); self) {
            exe = *self;
        }
        dir = base::Dir(exe);
    } else {
        return Response::Text(400, R"({"error":"unknown target, use binary or data"})");
    }

    const browser::Launcher launcher = opts_.opener ? *opts_.opener : browser::SystemLauncher();
    base::Status started;
    // A missing xdg-open and a failed start end in the same 500 for the page; only the log tells
    // them apart.
    if (std::string exe = launcher.lookPath("xdg-open"); exe.empty())
        started = base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
    else
        started = launcher.start(exe, {"xdg-open", dir});
    if (!started) {
        log::Warn().Str("dir", dir).Err(started.error()).Msg("open-path: failed to launch file manager");
        return Response::Text(500, R"({"error":"failed to open file manager"})");
    }
    return Response::JSON(R"({"ok":true})");
}

Response Server::handleBranding(const Request&) {
    Response r;
    r.Set("Content-Type", "text/css; charset=utf-8");
    r.Set("Cache-Control", "no-cache");
    // Without a branding manager the answer is an empty stylesheet with status 200, so the page's
    // link still resolves.
    if (branding_) r.body = branding_->CSS();
    return r;
}

Response Server::handleUninstall(const Request& req) {
    if (req.method == "GET") {
        // The page asks how it went: the outcome stays readable for a moment
        // before the process ends.
        std::lock_guard lk(mu_);
        return JSONLine(uninstallReport_.is_null() ? ordered_json{{"status", "idle"}} : uninstallReport_);
    }
    if (req.method != "POST") return MethodNotAllowed();
    log::Info().Msg("uninstall requested — cleaning up");
    {
        std::lock_guard lk(mu_);
        uninstallReport_ = ordered_json{{"status", "uninstalling"}};
    }
    // The answer is written as this handler returns; the pause gives it time
    // to reach the page before anything is removed.
    inflight_->Add();
    std::thread([this] {
        runUninstall();
        inflight_->Done();
    }).detach();
    return JSONLine({{"status", "uninstalling"}});
}

// The goodbye runs before any removal, since the built-in uninstall deletes the manager-url and
// worker-key files and then ends the process. A replacement from the options takes the place of
// the built-in steps but not of the delay or the goodbye.
void Server::runUninstall() {
    std::this_thread::sleep_for(opts_.uninstallDelay);
    std::function<void()> goodbye, replacement;
    {
        std::lock_guard lk(mu_);
        goodbye = onGoodbye_;
        replacement = uninstallFn_;
    }
    if (goodbye) goodbye();
    if (replacement)
        replacement();
    else
        builtinUninstall();
}

namespace {

constexpr const char* kPackageRemoval = "sudo apt-get remove morvalin-client";

// Leftovers is what an uninstall could not remove, and how the owner
// removes it.
struct Leftovers {
    ordered_json left = ordered_json::array();
    void leave(const std::string& path, const std::string& why, const std::string& how) {
        log::Warn().Str("path", path).Str("reason", why).Str("remove_with", how).Msg("uninstall: left in place");
        left.push_back({{"path", path}, {"reason", why}, {"remove_with", how}});
    }
};

// removeOwnData removes only what the worker itself put in its data
// directory; the identity, persisted state, consent and preferences stay.
void removeOwnData(const std::string& dataDir, Leftovers& out) {
    const std::pair<const char*, const char*> dirs[] = {
        {"backend", "uninstall: failed to remove backend dir"},
        {"models", "uninstall: failed to remove models dir"},
    };
    for (const auto& [name, failText] : dirs) {
        const std::string dir = base::Join(dataDir, name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) {
            log::Warn().Str("dir", dir).Err(removeError(dir, ec)).Msg(failText);
            out.leave(dir, removeError(dir, ec), "rm -r " + dir);
        }
    }
    for (const char* name : {"manager-url", "worker-key", "client.log", "stdout.log", "stderr.log"}) {
        const std::string file = base::Join(dataDir, name);
        std::error_code ec;
        fs::remove(file, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::Warn().Str("file", file).Err(removeError(file, ec)).Msg("uninstall: failed to remove file");
            out.leave(file, removeError(file, ec), "rm " + file);
        }
    }
}

// removeProgram removes the running program (its bundle on a Mac) unless
// a package owns it, and gives back the path it stands for.
std::string removeProgram(const std::string& exe, Leftovers& out) {
    std::string removed;
    std::error_code ec;
    if (const auto at = exe.find(".app/Contents/MacOS/"); at != std::string::npos) {
        removed = exe.substr(0, at + 4);
        log::Info().Str("bundle", removed).Msg("uninstall: removing .app bundle");
        fs::remove_all(removed, ec);
    } else if (auto why = base::KeptFromUser(exe); !why.empty()) {
        // The package's files (the program, its menu entry, its manual)
        // go with the package, and only that way.
        removed = exe;
        out.leave(removed, why, why.starts_with("installed") ? kPackageRemoval : "sudo rm " + removed);
    } else {
        removed = exe;
        log::Info().Str("binary", removed).Msg("uninstall: removing binary");
        fs::remove(removed, ec);
    }
    if (ec) out.leave(removed, removeError(removed, ec), "rm -r " + removed);
    return removed;
}

ordered_json uninstallReport(const Leftovers& out) {
    ordered_json report{{"status", out.left.empty() ? "done" : "incomplete"}};
    if (!out.left.empty()) report["left"] = out.left;
    if (out.left.empty())
        log::Info().Msg("uninstall complete");
    else
        log::Warn().Int("left", static_cast<int64_t>(out.left.size())).Msg(
            "uninstall incomplete — what is left and how to remove it is listed above");
    return report;
}

}  // namespace

void Server::builtinUninstall() {
    Leftovers out;
    if (autostart_) {
        if (auto st = autostart_->Disable(); !st) {
            log::Warn().Err(st.error()).Msg("uninstall: failed to disable autostart");
            out.leave("start on login", st.error().message, "systemctl --user disable morvalin-client.service");
        }
    }
    // Without a data directory the names would be relative to wherever the
    // process runs.
    if (!dataDir_.empty()) removeOwnData(dataDir_, out);

    auto exe = opts_.executablePath ? opts_.executablePath() : runningExecutable();
    if (exe && !exe->empty()) {
        const std::string removed = removeProgram(*exe, out);
        auto home = opts_.homeDir ? opts_.homeDir() : autostart::Manager::UserHomeDir();
        if (home && !home->empty()) {
            const std::string installed = base::Join(base::Join(*home, ".local/bin"), "morvalin-client");
            std::error_code ignored;
            if (installed != removed) fs::remove(installed, ignored);
        }
    }

    auto report = uninstallReport(out);
    {
        std::lock_guard lk(mu_);
        uninstallReport_ = std::move(report);
    }
    // The page reads the outcome before the dashboard goes away.
    std::this_thread::sleep_for(opts_.uninstallLinger);
    if (opts_.exit)
        opts_.exit(0);
    else
        std::quick_exit(0);
}

}  // namespace morvalin::server
