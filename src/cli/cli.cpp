#include "cli/cli.h"
#include "history/history.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <variant>

#include "base/files.h"
#include "config/config.h"
#include "httpc/httpc.h"

namespace morvalin::cli {

namespace {

using nlohmann::json;

struct Options {
    bool json = false;
    bool follow = false;
    int64_t lines = 50;
    std::optional<std::string> set;  // rules --set: the JSON of the rules to change
    std::map<int64_t, bool> lend;    // gpus --lend N / --keep N: GPU index to lent
    std::optional<std::string> action;  // consent: "accept" or "revoke"
    std::optional<std::string> addr;
    std::optional<std::string> dataDir;
    std::string resolvedDataDir;  // the option, the environment or the default
};

// Api is the running worker's dashboard API as the page uses it: requests
// that change something name the dashboard's own origin, so they pass the
// same cross-origin check as the page's and nothing else.
class Api {
public:
    explicit Api(std::string addr) : addr_(std::move(addr)) {}

    const std::string& Addr() const { return addr_; }
    std::string Base() const { return "http://" + addr_; }

    base::Result<httpc::Response> Call(const std::string& method, const std::string& path,
                                       const std::string& body = "") const {
        httpc::Request r = request(method, path);
        if (!body.empty()) {
            r.body = body;
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.timeout = std::chrono::seconds(15);
        r.maxBodyBytes = kMaxAnswerBytes;
        return httpc::Do(r);
    }

    // Stream hands each event of an event stream to onEvent until the
    // worker ends it; false from onEvent stops. The status is the answer's,
    // or kLineTooLong once an event outgrows its bound.
    static constexpr int kLineTooLong = -1;
    base::Result<int> Stream(const std::string& path, const std::function<bool(const std::string&)>& onEvent) const {
        httpc::Request r = request("GET", path);
        int status = 0;
        std::string pending;
        r.onStatus = [&](int s) { status = s; };
        bool tooLong = false;
        r.onData = [&](std::string_view data) {
            // A refusal's body is not shown; an event is at most one line's bound.
            if (status != 200) return false;
            pending.append(data);
            for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                std::string ev = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (ev.starts_with("data: ") && !onEvent(ev.substr(6))) return false;
            }
            tooLong = pending.size() > kMaxStreamLineBytes;
            return !tooLong;
        };
        auto resp = httpc::Do(r);
        if (tooLong) return kLineTooLong;
        if (!resp && status != 0 && status != 200) return status;
        if (!resp) return base::Fail(resp.error());
        return resp->status;
    }

private:
    httpc::Request request(const std::string& method, const std::string& path) const {
        httpc::Request r;
        r.method = method;
        r.url = Base() + path;
        r.connectTimeout = std::chrono::seconds(3);
        // A redirect then shows up as its own status, which the commands report as a refusal,
        // since they accept nothing but 200.
        r.followRedirects = false;
        // The worker is on this machine: no proxy from the environment applies.
        r.trust = httpc::Trust{std::nullopt, true};
        if (method != "GET") r.headers.emplace_back("Origin", Base());
        return r;
    }

    std::string addr_;
};

struct Io {
    std::ostream& out;
    std::ostream& err;
    bool json = false;  // refusals too are one JSON object on standard output
};

// fail says why a command did not do its work: in words on standard error,
// or with --json as {"error": ..., "exit_status": ...} on standard output.
int fail(Io& io, const std::string& words, int exitStatus) {
    if (io.json)
        io.out << json{{"error", base::TrimSpace(words)}, {"exit_status", exitStatus}}.dump(
                      -1, ' ', false, json::error_handler_t::replace)
               << "\n";
    else
        io.err << words;
    return exitStatus;
}

using Run = int (*)(const Api&, const Options&, Io&);

// Command is one row of the control; a new command is one more row.
struct Command {
    std::string_view name;
    std::string_view args;  // what it takes besides the common options
    std::string_view summary;
    bool logOptions;  // takes -f and -n
    bool setOption;   // takes --set JSON
    Run run;
    bool gpuOptions = false;        // takes --lend N and --keep N
    std::string_view actions = "";  // words it takes after its name, "|" between them
};

int status(const Api& api, const Options& o, Io& io);
int pause(const Api& api, const Options& o, Io& io);
int resume(const Api& api, const Options& o, Io& io);
int logs(const Api& api, const Options& o, Io& io);
int rules(const Api& api, const Options& o, Io& io);
int gpusCmd(const Api& api, const Options& o, Io& io);
int consent(const Api& api, const Options& o, Io& io);

constexpr Command kCommands[] = {
    {"status", "", "show what the worker is doing", false, false, status},
    {"pause", "", "stop taking work and stop the engines (pausing a paused worker changes nothing)", false, false,
     pause},
    {"resume", "", "take work again and start the engines", false, false, resume},
    {"logs", "[-f] [-n LINES]", "print the last log lines (-n, default 50); -f follows new lines as they come", true,
     false, logs},
    {"rules", "[--set JSON]",
     "show the owner's rules and what holds now; --set changes the rules it names, e.g. "
     "'{\"battery\":{\"enabled\":true}}'",
     false, true, rules},
    {"gpus", "[--lend N] [--keep N]",
     "list the GPUs and which are lent to the network; --lend and --keep (repeatable) change that by index",
     false, false, gpusCmd, true},
    {"consent", "[accept|revoke]",
     "show what the worker shares with the cluster manager and whether the owner agreed; accept or revoke as the "
     "dashboard's buttons do",
     false, false, consent, false, "accept|revoke"},
};

// GCC 12 at -O3 reports the copies of the table's texts into strings as
// reads past their objects (-Wstringop-overread and friends, known false
// positives of that compiler inside std::string).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
std::string usage() {
    std::ostringstream u;
    u << "usage: morvalin-client COMMAND [--json] [--dashboard-addr HOST:PORT] [--data-dir DIR]\n\ncommands:\n";
    // One column for the summaries, two blanks past the longest command.
    auto head = [](const Command& c) { return std::string(c.name) + (c.args.empty() ? "" : " " + std::string(c.args)); };
    size_t width = 22;
    for (const auto& c : kCommands) width = std::max(width, head(c).size() + 2);
    auto line = [&](const std::string& left, std::string_view summary) {
        u << "  " << left << std::string(width - left.size(), ' ') << summary << "\n";
    };
    for (const auto& c : kCommands) line(head(c), c.summary);
    line("help", "print this text");
    line("version", "print the program's version");
    u << "\nWithout a command, morvalin-client runs the worker (morvalin-client --help lists its options).\n"
         "\n  --json                machine-readable output\n"
         "  --dashboard-addr      the worker's dashboard address (default: the one the running worker\n"
         "                        recorded in its data directory, else 127.0.0.1:9876)\n"
         "  --data-dir            the worker's data directory (default ~/.morvalin/worker)\n"
         "\nExit status: 0 done, 1 the worker is not running or refused, 2 bad usage.\n";
    return u.str();
}
#pragma GCC diagnostic pop

int badUsage(Io& io, const std::string& msg) {
    if (io.json) return fail(io, msg, kExitUsage);
    io.err << "morvalin-client: " << msg << "\n\n" << usage();
    return kExitUsage;
}

// notRunning says that nothing answers, and how to start the worker.
int notRunning(const Api& api, Io& io, const base::Error& e) {
    return fail(io,
                "morvalin-client is not running: nothing answers at " + api.Base() + " (" + e.message + ").\n" +
                    "Start it with `morvalin-client` (or `systemctl --user start morvalin-client` where it starts "
                    "on login).\nIf it runs with --dashboard-addr, give the same address here.\n",
                kExitNotRunning);
}

int refused(Io& io, const httpc::Response& r) {
    std::string body = base::TrimSpace(r.body);
    // The worker's own reason, where it gave one as JSON.
    auto j = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) body = j["error"].get<std::string>();
    body = Printable(base::TrimSpace(body.substr(0, 512)));
    return fail(io, "morvalin-client: the worker refused: HTTP " + std::to_string(r.status) +
                        (body.empty() ? "" : ": " + body) + "\n",
                kExitNotRunning);
}

int tooLarge(const Api& api, Io& io) {
    io.err << "morvalin-client: the answer at " << api.Base() << " is larger than "
           << (kMaxAnswerBytes >> 20) << " MiB — not the worker's dashboard\n";
    return kExitNotRunning;
}

// call makes one request; on failure it has said why and gives the exit status.
std::variant<httpc::Response, int> call(const Api& api, Io& io, const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    auto r = api.Call(method, path, body);
    if (!r && httpc::IsTooLarge(r.error())) return tooLarge(api, io);
    if (!r) return notRunning(api, io, r.error());
    if (r->status != 200) return refused(io, *r);
    return std::move(*r);
}

std::optional<json> parseBody(Io& io, const httpc::Response& r) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Arrays and plain values are turned away as well, because the commands look up members by key
    // and value() throws on anything but an object.
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        io.err << "morvalin-client: the worker's answer is not the JSON object expected\n";
        return std::nullopt;
    }
    return j;
}

// getObject fetches path as a JSON object; on failure it has said why and
// gives the exit status.
std::variant<json, int> getObject(const Api& api, Io& io, const std::string& path) {
    auto r = call(api, io, "GET", path);
    if (auto* code = std::get_if<int>(&r)) return *code;
    auto j = parseBody(io, std::get<httpc::Response>(r));
    if (!j) return kExitNotRunning;
    return std::move(*j);
}

// A member that is missing, null or of another type gives an empty string, so one odd field leaves
// a blank in the output and does not end the command.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Each unit is tested against the whole number of seconds, so zeros inside are kept: 86405 gives
// "1d 0h 0m 5s", 90061 gives "1d 1h 1m 1s" and 59 just "59s".
std::string duration(int64_t secs) {
    std::string out;
    if (secs >= 86400) out += std::to_string(secs / 86400) + "d ";
    if (secs >= 3600) out += std::to_string(secs % 86400 / 3600) + "h ";
    if (secs >= 60) out += std::to_string(secs % 3600 / 60) + "m ";
    return out + std::to_string(secs % 60) + "s";
}

void row(std::ostream& out, std::string_view name, const std::string& value) {
    out << "  " << name << std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') << Printable(value) << "\n";
}

// ---- the commands ---------------------------------------------------------------------

int status(const Api& api, const Options& o, Io& io) {
    auto r = call(api, io, "GET", "/api/status");
    if (auto* code = std::get_if<int>(&r)) return *code;
    const auto& resp = std::get<httpc::Response>(r);
    auto j = parseBody(io, resp);
    if (!j) return kExitNotRunning;
    if (o.json) {
        io.out << Printable(j->dump(), true) << "\n";
        return kExitOK;
    }
    io.out << Printable(text(*j, "status_label")) << "\n";
    row(io.out, "status", text(*j, "worker_status"));
    if (auto reason = j->value(json::json_pointer("/status_reason/text"), std::string()); !reason.empty())
        row(io.out, "reason", reason);
    row(io.out, "paused", j->value("paused", false) ? "yes" : "no");
    row(io.out, "manager", text(*j, "manager_url"));
    std::string units = std::to_string(j->value("units_processed", int64_t{0}));
    if (auto by = j->find("units_by_role"); by != j->end() && by->is_object() && !by->empty()) {
        std::string parts;
        for (const auto& [role, n] : by->items()) parts += (parts.empty() ? "" : ", ") + role + " " + n.dump();
        units += " (" + parts + ")";
    }
    row(io.out, "units", units);
    std::string engines;
    if (auto list = j->find("llm_instances"); list != j->end() && list->is_array())
        for (const auto& in : *list)
            engines += (engines.empty() ? "" : "; ") + text(in, "role") + " on port " + text(in, "port") + ", pid " +
                       std::to_string(in.value("pid", int64_t{0}));
    if (engines.empty()) engines = "none running";
    if (auto note = text(*j, "engines_note"); !note.empty()) engines += " — " + note;
    row(io.out, "engines", engines);
    if (auto c = j->find("engine_confinement"); c != j->end() && c->is_object())
        row(io.out, "confinement", text(*c, "text"));
    if (j->value("gpu_supported", false))
        row(io.out, "GPU", std::to_string(j->value("gpu_utilization", int64_t{0})) + " % (" + text(*j, "gpu_state") + ")");
    else
        row(io.out, "GPU", "not monitored: " + text(*j, "gpu_support_reason"));
    row(io.out, "version", text(*j, "version"));
    row(io.out, "uptime", duration(j->value("uptime_seconds", int64_t{0})));
    row(io.out, "dashboard", api.Base() + "/static/");
    // What the machine did; a worker without a history says nothing of it.
    if (auto h = api.Call("GET", "/api/history"); h && h->status == 200)
        if (auto hj = json::parse(h->body, nullptr, false); hj.is_object()) {
            std::istringstream summary(history::Summary(hj));
            for (std::string line; std::getline(summary, line);) io.out << Printable(line) << "\n";
        }
    return kExitOK;
}

// stillHolding lists what keeps the worker paused besides the owner: the
// texts of the status's pause reasons.
std::string stillHolding(const json& status) {
    std::string out;
    if (auto list = status.find("pause_reasons"); list != status.end() && list->is_array())
        for (const auto& r : *list)
            if (r.is_object() && text(r, "kind") != "owner") out += (out.empty() ? "" : "; ") + text(r, "text");
    return out.empty() ? "by the worker" : out;
}

// ownerPaused tells whether the owner's own pause holds; a worker that lists
// no reasons knows of no pause but the owner's.
bool ownerPaused(const json& status) {
    auto list = status.find("pause_reasons");
    if (list == status.end() || !list->is_array()) return status.value("paused", false);
    for (const auto& r : *list)
        if (r.is_object() && text(r, "kind") == "owner") return true;
    return false;
}

// setPaused records the owner's pause or resume; when the owner's pause is
// already so, nothing changes. What it prints is what holds afterwards: a
// rule may keep the worker paused after the owner's resume.
int setPaused(const Api& api, const Options& o, Io& io, bool want) {
    auto before = call(api, io, "GET", "/api/status");
    if (auto* code = std::get_if<int>(&before)) return *code;
    auto j = parseBody(io, std::get<httpc::Response>(before));
    if (!j) return kExitNotRunning;
    const bool changed = ownerPaused(*j) != want;
    bool paused = want || j->value("paused", false);
    if (changed) {
        auto r = call(api, io, want ? "POST" : "DELETE", "/api/pause");
        if (auto* code = std::get_if<int>(&r)) return *code;
        auto answer = json::parse(std::get<httpc::Response>(r).body, nullptr, false);
        if (answer.is_object() && answer.contains("paused") && answer["paused"].is_boolean())
            paused = answer["paused"].get<bool>();
    }
    if (o.json) {
        io.out << json{{"paused", paused}, {"changed", changed}}.dump() << "\n";
    } else if (want) {
        io.out << (changed ? "paused: the worker takes no work and its engines stop\n" : "already paused\n");
    } else if (!paused) {
        io.out << (changed ? "resumed: the worker takes work again and its engines start\n" : "not paused\n");
    } else {
        io.out << (changed ? "resumed, but the worker stays paused: " : "not paused by you; the worker stays paused: ")
               << Printable(stillHolding(*j)) << "\n";
    }
    return kExitOK;
}

int pause(const Api& api, const Options& o, Io& io) { return setPaused(api, o, io, true); }
int resume(const Api& api, const Options& o, Io& io) { return setPaused(api, o, io, false); }

// logLine turns one JSON log line into "time LEVEL message key=value ...";
// a line that is not JSON is shown as it is.
std::string logLine(const std::string& raw) {
    auto j = json::parse(raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return raw;
    std::string level = text(j, "level");
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The level is padded to 5 characters so that messages line up: INFO gets one extra space and
    // ERROR none.
    std::string line = text(j, "time") + " " + level + std::string(level.size() < 5 ? 5 - level.size() : 0, ' ') + " " +
                       text(j, "message");
    for (const auto& [k, v] : j.items()) {
        // The first three keys already stand at the front of the line, and the caller is left out.
        // The rest come in the key order of the JSON object type, which is alphabetical and not
        // the order of the log line.
        if (k == "time" || k == "level" || k == "message" || k == "caller") continue;
        std::string value = v.is_string() ? v.get<std::string>() : v.dump();
        // Quoting keeps a value in one piece where a space, a quote or an equals sign would blur
        // its end: a b becomes "a b". A nested object contains quotes once dumped, so it appears
        // as one escaped string.
        if (value.find_first_of(" \"=") != std::string::npos) value = json(value).dump();
        line += " " + k + "=" + value;
    }
    return line;
}

int logs(const Api& api, const Options& o, Io& io) {
    auto print = [&](const std::string& raw) {
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return;
        io.out << (o.json ? Printable(line, true) : Printable(logLine(line))) << "\n";
        io.out.flush();
    };
    if (o.follow) {
        // The worker sends its recent lines first (the last -n of them), then each new one.
        auto st = api.Stream("/api/logs?lines=" + std::to_string(o.lines), [&](const std::string& ev) {
            print(ev);
            return static_cast<bool>(io.out);
        });
        if (!st) return notRunning(api, io, st.error());
        if (*st == Api::kLineTooLong) {
            io.err << "morvalin-client: the log stream at " << api.Base() << " sent a line of more than "
                   << (kMaxStreamLineBytes >> 10) << " KiB — not the worker's log stream\n";
            return kExitNotRunning;
        }
        if (*st != 200) {
            io.err << "morvalin-client: the worker refused the log stream: HTTP " << *st << "\n";
            return kExitNotRunning;
        }
        io.err << "morvalin-client: the worker ended the log stream\n";
        return kExitOK;
    }
    std::string text;
    if (auto r = api.Call("GET", "/api/logs-file"); r && r->status == 200) {
        text = std::move(r->body);
    } else if (!r) {
        // A stopped worker's log is still in its data directory.
        const std::string path = o.resolvedDataDir + "/client.log";
        auto file = base::ReadFile(path);
        if (!file) return notRunning(api, io, r.error());
        io.err << "morvalin-client: the worker is not running — its last log, from " << path << ":\n";
        text = std::move(*file);
    } else {
        return refused(io, *r);
    }
    std::deque<std::string> last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        last.push_back(std::move(line));
        if (static_cast<int64_t>(last.size()) > o.lines) last.pop_front();
    }
    for (const auto& line : last) print(line);
    return kExitOK;
}

// putChange PUTs a change of what; a refusal (400) says why and exits as bad
// usage, nothing changed.
int putChange(const Api& api, Io& io, const std::string& path, const std::string& body, const std::string& what) {
    auto r = api.Call("PUT", path, body);
    if (!r && httpc::IsTooLarge(r.error())) return tooLarge(api, io);
    if (!r) return notRunning(api, io, r.error());
    if (r->status == 400) {
        auto j = json::parse(r->body, nullptr, false);
        std::string why = j.is_object() ? text(j, "error") : base::TrimSpace(r->body.substr(0, 512));
        return fail(io, "morvalin-client: " + what + " not changed: " + Printable(why) + "\n", kExitUsage);
    }
    if (r->status != 200) return refused(io, *r);
    return kExitOK;
}

// rules shows the owner's rules and what holds now; with --set it first
// changes the rules the JSON names. A refused change names the field and
// exits as bad usage, the rules left as they were.
// unknownField names the first key of change (at any depth) that the
// current rules do not have, or "".
std::string unknownField(const json& change, const json& current, const std::string& at = "") {
    for (const auto& [k, v] : change.items()) {
        const std::string name = at.empty() ? k : at + "." + k;
        if (!current.is_object() || !current.contains(k) || (at.empty() && k == "active")) return name;
        if (v.is_object()) {
            if (auto inner = unknownField(v, current[k], name); !inner.empty()) return inner;
        }
    }
    return "";
}

int rules(const Api& api, const Options& o, Io& io) {
    if (o.set) {
        // A field the worker does not know would be dropped without a word.
        auto change = json::parse(*o.set, nullptr, false);
        if (change.is_discarded() || !change.is_object())
            return fail(io, "morvalin-client: rules not changed: --set needs a JSON object\n", kExitUsage);
        auto current = getObject(api, io, "/api/rules");
        if (auto* code = std::get_if<int>(&current)) return *code;
        if (auto bad = unknownField(change, std::get<json>(current)); !bad.empty())
            return fail(io, "morvalin-client: rules not changed: unknown field " + Printable(base::Quote(bad)) + "\n",
                        kExitUsage);
        if (int code = putChange(api, io, "/api/rules", *o.set, "rules"); code != kExitOK) return code;
    }
    auto got = getObject(api, io, "/api/rules");
    if (auto* code = std::get_if<int>(&got)) return *code;
    const json* j = &std::get<json>(got);
    if (o.json) {
        io.out << Printable(j->dump(), true) << "\n";
        return kExitOK;
    }
    auto on = [&](const char* rule) { return j->value(json::json_pointer(std::string("/") + rule + "/enabled"), false); };
    std::string names;
    if (auto list = j->find("programs"); list != j->end() && list->contains("names") && (*list)["names"].is_array())
        for (const auto& n : (*list)["names"])
            if (n.is_string()) names += (names.empty() ? "" : ", ") + n.get<std::string>();
    const auto temp = j->value("temperature", json::object());
    row(io.out, "programs", on("programs") ? "on: pause while " + names + " runs" : "off");
    row(io.out, "hours", on("hours") ? "on: run only " + j->value(json::json_pointer("/hours/windows"), std::string())
                                     : "off");
    row(io.out, "battery", on("battery") ? "on: pause on battery" : "off");
    row(io.out, "temperature",
        on("temperature") ? "on: pause at " + std::to_string(temp.value("high_c", int64_t{0})) + " °C, resume below " +
                                std::to_string(temp.value("low_c", int64_t{0})) + " °C"
                          : "off");
    row(io.out, "hold-down", std::to_string(j->value("hold_down_s", int64_t{0})) + " s after the last rule ends");
    std::string holding;
    if (auto active = j->find("active"); active != j->end() && active->is_array())
        for (const auto& a : *active) {
            std::string line = text(a, "text");
            if (auto until = text(a, "until"); !until.empty()) line += " (until " + until + ")";
            holding += (holding.empty() ? "" : "; ") + line;
        }
    row(io.out, "holding now", holding.empty() ? "nothing" : holding);
    return kExitOK;
}

// gpusCmd lists the machine's GPUs and whether each is lent; with --lend
// or --keep it first changes that. A refused change (an unknown GPU, or
// none left lent) says why and exits as bad usage, nothing changed.
int gpusCmd(const Api& api, const Options& o, Io& io) {
    if (!o.lend.empty()) {
        json change = json::array();
        for (const auto& [index, lent] : o.lend) change.push_back({{"index", index}, {"lent", lent}});
        if (int code = putChange(api, io, "/api/gpus", change.dump(), "GPUs"); code != kExitOK) return code;
    }
    auto r = call(api, io, "GET", "/api/gpus");
    if (auto* code = std::get_if<int>(&r)) return *code;
    auto j = json::parse(std::get<httpc::Response>(r).body, nullptr, false);
    if (!j.is_array()) {
        return fail(io, "morvalin-client: the worker's answer is not the JSON list expected\n", kExitNotRunning);
    }
    if (o.json) {
        io.out << Printable(j.dump(), true) << "\n";
        return kExitOK;
    }
    if (j.empty()) io.out << "no GPU found\n";
    for (const auto& g : j) {
        if (!g.is_object()) continue;
        const int64_t index = g.value("index", int64_t{0});
        std::string line = text(g, "name") + ", " + std::to_string(g.value("vram_mb", int64_t{0})) + " MiB, load " +
                           std::to_string(g.value("utilization", int64_t{0})) + " %";
        if (int64_t t = g.value("temperature_c", int64_t{0}); t > 0) line += ", " + std::to_string(t) + " °C";
        line += g.value("lent", false) ? " — lent to the network" : " — kept";
        row(io.out, "GPU " + std::to_string(index), line);
    }
    return kExitOK;
}

// What the owner agrees to share, as the dashboard's consent card lists it.
constexpr const char* kShared[] = {
    "Fingerprint — the worker's cryptographic identity",
    "Hardware statistics — OS and version, GPU, VRAM, driver and version, CPU and core count, RAM",
    "GPU availability average — a rolling mean of idle GPU load (peaks excluded), sent once per minute",
    "Configuration preferences — model size limits, quantisation, preferred role",
    "Automatic updates — engine builds such as llama-server are downloaded, and the client updates itself when "
    "the cluster manager says so",
};

// consent shows the owner's consent and what it covers; "accept" and
// "revoke" change it as the dashboard's buttons do.
int consent(const Api& api, const Options& o, Io& io) {
    if (o.action) {
        const bool accept = *o.action == "accept";
        const json body{{"accepted", accept}, {"hardware_stats", accept}, {"config_preferences", accept}};
        auto r = call(api, io, "POST", "/api/consent", body.dump());
        if (auto* code = std::get_if<int>(&r)) return *code;
    }
    auto got = getObject(api, io, "/api/consent");
    if (auto* code = std::get_if<int>(&got)) return *code;
    const json& j = std::get<json>(got);
    if (o.json) {
        io.out << Printable(j.dump(), true) << "\n";
        return kExitOK;
    }
    const bool accepted = j.value("accepted", false);
    if (o.action)
        io.out << (accepted ? "consent given: the worker joins the cluster\n"
                            : "consent revoked: the worker takes no work and shares nothing more\n");
    row(io.out, "consent", accepted ? "given" : "not given");
    io.out << "When you join, the worker shares with the cluster manager:\n";
    for (const char* line : kShared) io.out << "  - " << line << "\n";
    if (!accepted) io.out << "Give it with `morvalin-client consent accept`.\n";
    return kExitOK;
}

// ---- parsing ---------------------------------------------------------------------------

std::string defaultDataDir(const Env& env) {
    // Trailing slashes go, but a lone "/" stays so that it can be told from an empty HOME.
    // "/home/u/" gives "/home/u/.morvalin/worker", "/" gives "/.morvalin/worker", and an empty
    // HOME gives a path under the current directory.
    std::string home = env.getenv("HOME");
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home.empty() ? std::string(".") : home == "/" ? "" : home) + "/.morvalin/worker";
}

// running tells whether a process of that id exists (another user's counts).
bool running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// recorded reads the address file: the address and the id of the process
// that wrote it; empty when there is none.
std::pair<std::string, pid_t> recorded(const std::string& dataDir) {
    auto text = base::ReadFile(dataDir + "/" + kDashboardAddrFile);
    if (!text) return {};
    std::istringstream in(*text);
    std::string addr, pidText;
    std::getline(in, addr);
    std::getline(in, pidText);
    pidText = base::TrimSpace(pidText);
    pid_t pid = 0;
    if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec != std::errc()) pid = 0;
    return {base::TrimSpace(addr), pid};
}


// dashboardAddr: the option, the environment, the address the running
// worker recorded, the default; an unspecified host means this machine.
std::string dashboardAddr(const Options& o, const Env& env) {
    std::string addr;
    if (o.addr) {
        addr = *o.addr;
    } else if (auto v = env.getenv("CLUSTER_DASHBOARD_ADDR"); !v.empty()) {
        addr = v;
    } else {
        std::string dir = o.dataDir ? *o.dataDir : env.getenv("CLUSTER_CLIENT_DATA_DIR");
        if (dir.empty()) dir = defaultDataDir(env);
        addr = RecordedDashboardAddr(dir);
        if (addr.empty() || !config::ValidateDashboardAddr(addr)) addr = "127.0.0.1:9876";
    }
    if (addr.starts_with("0.0.0.0:")) return "127.0.0.1" + addr.substr(7);
    if (addr.starts_with("[::]:")) return "[::1]" + addr.substr(4);
    return addr;
}

}  // namespace

void RecordDashboardAddr(const std::string& dataDir, const std::string& addr) {
    (void)base::WriteFileAtomic(dataDir + "/" + kDashboardAddrFile, addr + "\n" + std::to_string(::getpid()) + "\n",
                                0600);
}

std::string RecordedDashboardAddr(const std::string& dataDir) {
    auto [addr, pid] = recorded(dataDir);
    return running(pid) ? addr : "";
}

void ForgetDashboardAddr(const std::string& dataDir) {
    if (recorded(dataDir).second == ::getpid()) ::unlink((dataDir + "/" + kDashboardAddrFile).c_str());
}

std::string Printable(std::string_view value, bool asJSON) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    auto escape = [&](unsigned code) {
        out += asJSON ? "\\u00" : "\\x";
        out += kHex[(code >> 4) & 0xf];
        out += kHex[code & 0xf];
    };
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
            // U+0080 to U+009F: the C1 controls as UTF-8 (CSI among them).
            escape(static_cast<unsigned char>(value[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Env ProcessEnv() {
    Env e;
    e.getenv = [](const std::string& name) {
        // getenv returns null for an unset variable, from which no string may be built. Unset and
        // empty thus look the same to callers, which test with empty().
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
    e.out = &std::cout;
    e.err = &std::cerr;
    return e;
}

int Main(const std::vector<std::string>& args, const Env& env) {
    Io io{*env.out, *env.err};
    for (const auto& a : args) io.json = io.json || a == "--json";
    if (!args.empty() && args[0] == "help") {
        io.out << usage();
        return kExitOK;
    }
    const Command* cmd = nullptr;
    for (const auto& c : kCommands)
        if (!args.empty() && c.name == args[0]) cmd = &c;
    if (!cmd) return badUsage(io, args.empty() ? "no command given" : "unknown command " + base::Quote(args[0]));

    Options o;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        if (a.starts_with("--") && a.find('=') != std::string::npos) {
            inlineValue = a.substr(a.find('=') + 1);
            a.resize(a.find('='));
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        if (a == "-h" || a == "--help") {
            io.out << usage();
            return kExitOK;
        } else if (a == "--json" && !inlineValue) {
            o.json = true;
        } else if (a == "--dashboard-addr" || a == "--data-dir") {
            auto v = value();
            if (!v) return badUsage(io, a + " needs a value");
            (a == "--data-dir" ? o.dataDir : o.addr) = *v;
        } else if (cmd->logOptions && (a == "-f" || a == "--follow") && !inlineValue) {
            o.follow = true;
        } else if (cmd->setOption && a == "--set") {
            auto v = value();
            if (!v) return badUsage(io, "--set needs the rules as JSON, e.g. '{\"battery\":{\"enabled\":true}}'");
            o.set = *v;
        } else if (cmd->gpuOptions && (a == "--lend" || a == "--keep")) {
            auto v = value();
            int64_t n = -1;
            if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() ||
                std::to_string(n) != *v || n < 0)
                return badUsage(io, a + " needs a GPU index, a whole number from 0 (see morvalin-client gpus)");
            o.lend[n] = a == "--lend";
        } else if (!o.action && !a.empty() && !a.starts_with("-") &&
                   ("|" + std::string(cmd->actions) + "|").find("|" + a + "|") != std::string::npos) {
            o.action = a;
        } else if (cmd->logOptions && (a == "-n" || a == "--lines")) {
            auto v = value();
            int64_t n = 0;
            if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() ||
                std::to_string(n) != *v || n < 1)
                return badUsage(io, a + " needs a whole number of lines, at least 1");
            o.lines = n;
        } else {
            return badUsage(io, "unknown option " + base::Quote(args[i]) + " for " + std::string(cmd->name));
        }
    }
    o.resolvedDataDir = o.dataDir ? *o.dataDir : env.getenv("CLUSTER_CLIENT_DATA_DIR");
    if (o.resolvedDataDir.empty()) o.resolvedDataDir = defaultDataDir(env);
    const std::string addr = dashboardAddr(o, env);
    if (auto st = config::ValidateDashboardAddr(addr); !st)
        return badUsage(io, "invalid dashboard address " + base::Quote(addr) + ": " + st.error().message);
    return cmd->run(Api(addr), o, io);
}

}  // namespace morvalin::cli
