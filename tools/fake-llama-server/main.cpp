// fake-llama-server: a stand-in inference engine for tests. It takes the
// engine command line the worker builds, serves /health, /slots,
// /v1/chat/completions (plain and streamed) and /embedding on the given port,
// and records what it was sent. See README.md beside this file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "http.h"

using nlohmann::json;

namespace fakeengine {
namespace {

struct Args {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string model;
    int64_t ctxSize = 0;
    int64_t parallel = 0;
    int64_t gpuLayers = 0;
    int64_t batchSize = 0;
    int64_t ubatchSize = 0;
    bool flashAttn = false;
    std::string alias;  // the model's name in answers, when given
    bool embeddings = false;
    bool jinja = false;
    bool metrics = false;
    std::string mmproj;
    std::string chatTemplateFile;
    std::vector<std::pair<std::string, std::string>> extra;  // sidecar flag, path
};

// Process-wide state, set once in main before serving.
struct Engine {
    Args args;
    std::string modelBase;
    std::chrono::steady_clock::time_point start;
    // Counts requests of any method and path, including those answered with an error; the value
    // after the increment is the "n" in the request's record.
    std::atomic<int64_t> requests{0};
    // Counts POST requests whatever their path, for comparison with crash_after.
    std::atomic<int64_t> posts{0};
    // Chat and embedding requests now being delayed, held or answered. handleSlots reports this
    // number when slots_busy is negative.
    std::atomic<int64_t> inFlight{0};
};
Engine* g = nullptr;
// Keeps lines from connection threads and the signal thread from mixing. refuse also writes to
// std::cerr without this lock, which works because it runs during argument parsing, before there
// are other threads.
std::mutex g_stderrMu;

// Wall-clock time, so records of several processes can be put in order; the load delay uses the
// steady clock instead, which clock changes don't move. For example 5 s and 7 ns give 5000000007.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void errLine(const std::string& s) {
    std::lock_guard lock(g_stderrMu);
    // The line end is joined on first so that text and newline leave in one write.
    std::string line = s + "\n";
    (void)!::write(2, line.data(), line.size());
}

void outLine(const std::string& s) {
    std::string line = s + "\n";
    (void)!::write(1, line.data(), line.size());
}

Controls loadControls() {
    std::vector<std::string> warnings;
    // Before main sets g there is no model or port to select by, so the empty name and 0 leave out
    // the "by_model" and "by_port" sections. Warnings are printed on each load, so a faulty
    // control file is reported again with each request.
    Controls c = Controls::Load(g ? g->modelBase : "", g ? g->args.port : 0, &warnings);
    for (const auto& w : warnings) errLine("fake-llama-server: warning: " + w);
    return c;
}

std::string recordPath(const Controls& c) {
    const char* env = std::getenv("FAKE_LLAMA_RECORD");
    std::string p = c.Str("record");
    // The "record" control wins over the variable; if both are empty, record writes nothing.
    if (p.empty() && env) p = env;
    return p;
}

// One JSON line appended with a single write, so several engines can share a
// record file.
void record(const Controls& c, json entry) {
    std::string path = recordPath(c);
    if (path.empty()) return;
    entry["pid"] = static_cast<int64_t>(::getpid());
    entry["port"] = g ? g->args.port : 0;
    // An entry that already carries a time keeps it.
    if (!entry.contains("time_ns")) entry["time_ns"] = nowNs();
    // Bodies and headers may hold bytes that aren't valid UTF-8, on which dump would throw by
    // default. The replace handler puts a replacement character there instead, so for such input
    // the record differs from what was sent.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The file is opened for each entry, so a changed "record" control takes effect with the next
    // one. O_APPEND puts each write at the current end of the file, which several processes
    // sharing it depend on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A record that can't be written is dropped with a warning; the request itself goes on.
        errLine("fake-llama-server: warning: cannot open record file " + path + ": " + std::strerror(errno));
        return;
    }
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void synopsis(std::ostream& out) {
    out << "usage: fake-llama-server --model FILE [--host HOST] [--port PORT] [--ctx-size N] [--parallel N]\n"
           "         [--n-gpu-layers N] [--flash-attn [on|off|auto]] [--alias NAME] [--batch-size N]\n"
           "         [--ubatch-size N] [--embeddings] [--mmproj FILE] [--jinja] [--chat-template-file FILE]\n"
           "         [--metrics] [EXTRA-FLAG FILE ...]\n";
}

void usage(std::ostream& out) {
    synopsis(out);
    out << "\n"
           "A stand-in engine for tests. Flags also take the --flag=value form.\n"
           "Endpoints: GET /health, GET /slots, POST /v1/chat/completions, POST /embedding.\n"
           "\n"
           "Environment:\n"
           "  FAKE_LLAMA_HELP=1         print this text and exit 0\n"
           "  FAKE_LLAMA_CONTROL=FILE   JSON control file, read again on every request; its \"by_model\"\n"
           "                            {model file name: {...}} and \"by_port\" {\"port\": {...}} sections\n"
           "                            override the top level for one engine\n"
           "  FAKE_LLAMA_RECORD=FILE    JSON-lines record of argv, requests and signals\n"
           "  FAKE_LLAMA_<KEY>=VALUE    any control below (JSON value or plain text)\n"
           "\n"
           "Controls (key, default, meaning):\n";
    // The list comes from the control table itself, so a key added there shows up here without a
    // change to this text.
    for (const auto& k : ControlKeys()) {
        out << "  " << k.name << " (" << k.def << ")\n      " << k.help << "\n";
    }
}

// engineHelp prints --help as engines lay it out: the names of an option,
// one space and its value hint, then the description from column 40. "bare"
// is an older engine (flash attention is a switch, no alias), "value" a
// current one.
void engineHelp(std::ostream& out, const std::string& style) {
    bool value = style == "value";
    auto opt = [&](const std::string& names, const std::string& desc) {
        std::string head = names;
        // Names of up to 37 characters are padded to column 40, leaving at least three spaces;
        // longer ones get a line of their own with the description below. "-ngl,  --gpu-layers,
        // --n-gpu-layers N" has exactly 37 and stays on one line, while the 40 characters of the
        // --chat-template-file entry don't fit.
        if (head.size() > 37) {
            out << head << "\n" << std::string(40, ' ') << desc << "\n";
        } else {
            out << head << std::string(40 - head.size(), ' ') << desc << "\n";
        }
    };
    out << "----- common params -----\n\n";
    opt("-h,    --help, --usage", "print usage and exit");
    opt("-c,    --ctx-size N", "size of the prompt context (default: 0, 0 = loaded from model)");
    opt("-b,    --batch-size N", "logical maximum batch size (default: 2048)");
    opt("-ub,   --ubatch-size N", "physical maximum batch size (default: 512)");
    if (value) {
        opt("-fa,   --flash-attn [on|off|auto]", "set Flash Attention use ('on', 'off', or 'auto', default: 'auto')");
    } else {
        opt("-fa,   --flash-attn", "enable Flash Attention (default: disabled)");
    }
    opt("-ngl,  --gpu-layers, --n-gpu-layers N", "max. number of layers to store in VRAM (default: -1)");
    opt("-m,    --model FNAME", "model path to load");
    if (value) {
        opt("-t,    --threads N", "number of CPU threads to use during generation (default: -1)");
        opt("-tb,   --threads-batch N", "number of threads to use during batch and prompt processing (default: same as --threads)");
    }
    opt("-mm,   --mmproj FILE", "path to a multimodal projector file");
    out << "\n----- example-specific params -----\n\n";
    if (value) {
        opt("-np,   --parallel N", "number of server slots (default: -1, -1 = auto)");
        opt("-a,    --alias STRING", "set model name aliases, comma-separated (to be used by API)");
    } else {
        opt("-np,   --parallel N", "number of parallel sequences to decode (default: 1)");
    }
    opt("--host HOST", "ip address to listen (default: 127.0.0.1)");
    opt("--port PORT", "port to listen (default: 8080)");
    opt("--embedding, --embeddings", "restrict to only support embedding use case");
    opt("--metrics", "enable prometheus compatible metrics endpoint (default: disabled)");
    opt("--jinja", "use jinja template for chat");
    opt("--chat-template-file JINJA_TEMPLATE_FILE", "set custom jinja chat template file");
}

// Ends the process with status 1 and never returns, so parseArgs can go on after a check as if it
// had passed. The explicit flush comes first because _exit runs no stream cleanup.
[[noreturn]] void refuse(const std::string& message) {
    errLine("error: " + message);
    synopsis(std::cerr);
    std::cerr << "(FAKE_LLAMA_HELP=1 lists the test controls)\n";
    std::cerr.flush();
    ::_exit(1);
}

// Accepts one optional sign followed by digits only. The characters are checked by hand because
// stoll alone would take leading spaces and stop quietly at trailing text, reading "12abc" as 12.
// A lone sign fails, and a number too large for 64 bits makes stoll throw, which also gives false;
// out is left alone in these cases.
bool parseInt(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t j = i; j < s.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
    }
    try {
        out = std::stoll(s);
    } catch (...) {
        return false;
    }
    return true;
}

bool flashAttnValue(const std::string& v) { return v == "on" || v == "off" || v == "auto"; }

// parseArgs reads the command line as the engine of the given help style
// would: "none" accepts both forms of --flash-attn and --alias; "bare" only
// the switch and no alias; "value" only the value form, and no slot count 0.
Args parseArgs(int argc, char** argv, const std::vector<std::string>& extraFlags, const std::string& style) {
    Args a;
    std::vector<std::string> valueFlags = {"--host", "--port", "--model", "--ctx-size", "--parallel",
                                           "--n-gpu-layers", "--batch-size", "--ubatch-size", "--mmproj",
                                           "--chat-template-file"};
    // In the "bare" style --alias is missing from the list, so it is refused as an invalid
    // argument unless extra_flags names it.
    if (style != "bare") valueFlags.push_back("--alias");
    if (style == "value") valueFlags.insert(valueFlags.end(), {"--threads", "--threads-batch"});
    static const std::vector<std::string> boolFlags = {"--embeddings", "--jinja", "--metrics"};
    auto in = [](const std::vector<std::string>& v, const std::string& s) {
        for (const auto& x : v) {
            if (x == s) return true;
        }
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=' only, so "--model=/m/a=b.gguf" gives the flag "--model" and the
        // value "/m/a=b.gguf". The value has to be copied out before resize cuts it off.
        if (flag.rfind("--", 0) == 0) {
            auto eq = flag.find('=');
            if (eq != std::string::npos) {
                value = flag.substr(eq + 1);
                flag.resize(eq);
                inlineValue = true;
            }
        }
        // Handled ahead of the flag lists because whether it takes a value depends on the style
        // and, in the "none" style, on the next word.
        if (flag == "--flash-attn") {
            if (style == "bare") {
                if (inlineValue) refuse("flag " + flag + " takes no value");
                a.flashAttn = true;
                continue;
            }
            if (!inlineValue) {
                bool next = i + 1 < argc;
                // The "value" style takes the next word unconditionally and lets the check below
                // judge it. Otherwise the word is taken only if it is on, off or auto:
                // "--flash-attn off" uses it up, while "--flash-attn --jinja" is a plain switch
                // and leaves --jinja for the next round.
                if (style == "value" || (next && flashAttnValue(argv[i + 1]))) {
                    if (!next) refuse("expected value for argument: " + flag);
                    value = argv[++i];
                    inlineValue = true;
                }
            }
            if (inlineValue && !flashAttnValue(value)) refuse("unknown value for --flash-attn: '" + value + "'");
            // The plain switch counts as on. "auto" is accepted but stored as false, the same as
            // "off".
            a.flashAttn = !inlineValue || value == "on";
            continue;
        }
        if (in(boolFlags, flag)) {
            if (inlineValue) refuse("flag " + flag + " takes no value");
            if (flag == "--embeddings") a.embeddings = true;
            if (flag == "--jinja") a.jinja = true;
            if (flag == "--metrics") a.metrics = true;
            continue;
        }
        bool extra = in(extraFlags, flag);
        // This check must come before i moves on to the value, so that the message quotes the
        // argument as it was typed, including any "=value" part.
        if (!in(valueFlags, flag) && !extra) refuse("invalid argument: " + std::string(argv[i]));
        if (!inlineValue) {
            if (i + 1 >= argc) refuse("expected value for argument: " + flag);
            // The next word is taken whatever it looks like, which lets negative numbers through,
            // as in "--n-gpu-layers -1".
            value = argv[++i];
        }
        int64_t n = 0;
        // Writes the target only after a successful parse, since refuse doesn't return. Range
        // checks are left to the branches that need them.
        auto needInt = [&](int64_t& dst) {
            if (!parseInt(value, n)) refuse("invalid value for " + flag + ": " + value);
            dst = n;
        };
        if (flag == "--host") {
            a.host = value;
        } else if (flag == "--port") {
            int64_t p = 0;
            needInt(p);
            // An accepted port is never 0, so it can't be mistaken for the 0 that tells
            // Controls::Load to use no "by_port" section.
            if (p < 1 || p > 65535) refuse("invalid value for --port: " + value);
            a.port = static_cast<int>(p);
        } else if (flag == "--model") {
            a.model = value;
        } else if (flag == "--ctx-size") {
            needInt(a.ctxSize);
        } else if (flag == "--parallel") {
            needInt(a.parallel);
            // Other styles accept 0 here, and slotCount then treats it as one slot.
            if (style == "value" && a.parallel == 0) refuse("invalid value for n_parallel");
        } else if (flag == "--alias") {
            a.alias = value;
        } else if (flag == "--n-gpu-layers") {
            needInt(a.gpuLayers);
        } else if (flag == "--batch-size") {
            needInt(a.batchSize);
        } else if (flag == "--ubatch-size") {
            needInt(a.ubatchSize);
        } else if (flag == "--mmproj" && !extra) {
            a.mmproj = value;
        } else if (flag == "--chat-template-file") {
            a.chatTemplateFile = value;
        } else if ((flag == "--threads" || flag == "--threads-batch") && !extra) {
            // The thread count is checked and then dropped; nothing else in the engine uses it.
            int64_t threads = 0;
            needInt(threads);
            if (threads < 1) refuse("invalid value for " + flag + ": " + value);
        } else {
            // What gets here was accepted through extra_flags; its value is kept as a path for the
            // file check.
            a.extra.emplace_back(flag, value);
        }
    }
    // Checked after the loop because flags may come in any order. An empty value, as in
    // "--model=", is refused here too.
    if (a.model.empty()) refuse("no model given: --model is required");
    return a;
}

bool fileExists(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts as present, while a
    // directory or a dangling link doesn't.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/models/a.gguf" gives "a.gguf"; a path without a slash is returned whole. The result selects
// the "by_model" section and is the last choice for the model name in chat answers.
std::string baseName(const std::string& p) {
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Never below 1, even with no or a negative --parallel, so handleSlots can divide the context size
// by it.
int64_t slotCount() { return g->args.parallel > 0 ? g->args.parallel : 1; }

// Time is measured from the start of main against the delay currently in the controls, so raising
// load_delay_ms in the control file can put a running engine back into the loading state. With 0
// it is never loading.
bool loading(const Controls& c) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g->start);
    return elapsed.count() < c.Int("load_delay_ms");
}

std::string errorBody(int code, const std::string& message, const std::string& type) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

void sendJson(Responder& res, int status, const std::string& body) { res.Send(status, "application/json", body); }

// Counts runs of non-space characters and serves as the token count in answers: "a  b" gives 2,
// and empty or blank text gives 0.
int64_t wordCount(const std::string& s) {
    int64_t n = 0;
    bool in = false;
    for (char ch : s) {
        // The cast matters for bytes above 127: where char is signed they would be negative, which
        // isspace doesn't allow.
        bool space = std::isspace(static_cast<unsigned char>(ch));
        if (!space && !in) ++n;
        in = !space;
    }
    return n;
}

void sleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Text of a message content: a string, or the "text" of its text blocks.
std::string contentText(const json& content, std::string* audioNote) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        // If "type" is present but not a string, value throws, and handle turns that into a 400
        // answer.
        std::string type = part.value("type", "");
        if (type == "text" && part.contains("text") && part["text"].is_string()) {
            if (!out.empty()) out += " ";
            out += part["text"].get<std::string>();
        } else if (type == "input_audio" && audioNote && part.contains("input_audio") &&
                   part["input_audio"].is_object()) {
            // The size is the length of the "data" string as sent; nothing is decoded. Data "AAAA"
            // with format "wav" gives "fake transcript of 4 bytes of wav audio". With several
            // audio blocks the last one's note remains.
            const json& audio = part["input_audio"];
            std::string data = audio.contains("data") && audio["data"].is_string() ? audio["data"].get<std::string>() : "";
            std::string format =
                audio.contains("format") && audio["format"].is_string() ? audio["format"].get<std::string>() : "";
            *audioNote = "fake transcript of " + std::to_string(data.size()) + " bytes of " + format + " audio";
        }
    }
    return out;
}

void handleChat(const Request& req, Responder& res, const Controls& c) {
    // With exceptions switched off, bad JSON gives a discarded value, which the next test catches.
    // The body checks come before the status and body controls, so a malformed request gets 400
    // even when chat_status asks for something else.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return sendJson(res, 400, errorBody(400, "request body is not a JSON object", "invalid_request_error"));
    }
    if (!body.contains("messages") || !body["messages"].is_array()) {
        return sendJson(res, 400, errorBody(400, "'messages' is required", "invalid_request_error"));
    }
    bool stream = body.value("stream", false);
    int status = static_cast<int>(c.Int("chat_status"));
    std::string fixed = c.Body("chat_body");
    if (status != 200 || !fixed.empty()) {
        if (fixed.empty()) fixed = errorBody(status, "fake engine error", "server_error");
        // A fixed body goes into the stream unchanged, so the control has to contain its own
        // "data:" lines. With any other status the answer is a plain JSON response even if the
        // client asked for a stream.
        if (stream && status == 200) {
            res.BeginStream(200, "text/event-stream");
            res.StreamWrite(fixed);
            res.EndStream();
            return;
        }
        return sendJson(res, status, fixed);
    }

    int64_t promptTokens = 0;
    std::string lastText, audioNote, allText;
    for (const auto& m : body["messages"]) {
        if (!m.is_object() || !m.contains("content")) continue;
        std::string t = contentText(m["content"], &audioNote);
        // Tokens add up over all messages, but the default reply repeats only the last one that
        // has content. "hello there" followed by "hi" gives 3 prompt tokens and "fake reply: hi".
        promptTokens += wordCount(t);
        lastText = t;
        allText += t;
    }
    std::string reply = c.Str("reply_text");
    if (reply.empty()) {
        // An audio note replaces the echoed text. If the text of any message contains "WebVTT", in
        // exactly that spelling, the note is wrapped as a single one-second subtitle cue.
        if (!audioNote.empty()) {
            reply = allText.find("WebVTT") != std::string::npos
                        ? "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n" + audioNote + "\n"
                        : audioNote;
        } else {
            reply = "fake reply: " + lastText;
        }
    }
    // Like the engine: a name given with --alias wins over the request's.
    std::string model = !g->args.alias.empty() ? g->args.alias
                        : body.contains("model") && body["model"].is_string() &&
                                  !body["model"].get<std::string>().empty()
                            ? body["model"].get<std::string>()
                            : g->modelBase;
    int64_t created = nowNs() / 1000000000;
    std::string id = "chatcmpl-fake-" + std::to_string(g->requests.load());
    int64_t completionTokens = std::max<int64_t>(1, wordCount(reply));
    json usage = {{"prompt_tokens", promptTokens},
                  {"completion_tokens", completionTokens},
                  {"total_tokens", promptTokens + completionTokens}};

    if (!stream) {
        json out = {{"id", id},
                    {"object", "chat.completion"},
                    {"created", created},
                    {"model", model},
                    {"choices", json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", reply}}},
                                              {"finish_reason", "stop"}}})},
                    {"usage", usage}};
        return sendJson(res, 200, out.dump());
    }

    // The streamed content: stream_chunks pieces of stream_chunk_size
    // characters taken cyclically from the reply, or the reply cut into
    // stream_chunk_size pieces.
    int64_t size = std::max<int64_t>(1, c.Int("stream_chunk_size"));
    int64_t count = c.Int("stream_chunks");
    std::vector<std::string> pieces;
    // The position carries over from piece to piece and wraps at the end of the reply: "abc" with
    // size 2 and count 3 gives "ab", "ca", "bc". Stream length is thus independent of reply
    // length. With a count of 0 or less, "abcde" and size 2 give "ab", "cd", "e".
    if (count > 0) {
        size_t pos = 0;
        std::string src = reply.empty() ? std::string("x") : reply;
        for (int64_t i = 0; i < count; ++i) {
            std::string piece;
            for (int64_t k = 0; k < size; ++k) {
                piece += src[pos];
                pos = (pos + 1) % src.size();
            }
            pieces.push_back(piece);
        }
    } else {
        for (size_t pos = 0; pos < reply.size(); pos += static_cast<size_t>(size)) {
            pieces.push_back(reply.substr(pos, static_cast<size_t>(size)));
        }
    }
    // Builds one server-sent event; the blank line at its end is what closes the event for the
    // client. finish stays null until the last chunk, which alone carries the usage.
    auto event = [&](const json& delta, const json& finish, bool withUsage) {
        json chunk = {{"id", id},
                      {"object", "chat.completion.chunk"},
                      {"created", created},
                      {"model", model},
                      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
        if (withUsage) chunk["usage"] = usage;
        return "data: " + chunk.dump() + "\n\n";
    };
    if (!res.BeginStream(200, "text/event-stream")) return;
    // The role goes out first with empty content, then the pieces, then an empty delta with the
    // finish reason. Each write is checked so that the handler stops early, without further
    // delays, once the client has gone.
    if (!res.StreamWrite(event({{"role", "assistant"}, {"content", ""}}, nullptr, false))) return;
    for (const auto& p : pieces) {
        sleepMs(c.Int("stream_delay_ms"));
        if (!res.StreamWrite(event({{"content", p}}, nullptr, false))) return;
    }
    if (!res.StreamWrite(event(json::object(), "stop", true))) return;
    // The chunk with the finish reason has been sent by now; what the client misses is the [DONE]
    // line and the closing chunk of the transfer.
    if (c.Bool("stream_omit_done")) return res.Abort();
    if (!res.StreamWrite("data: [DONE]\n\n")) return;
    res.EndStream();
}

// Mixes the bytes of the text into a 64-bit state and draws the numbers from it, so the same text
// gives the same vector in any run or process. A smaller dim gives the beginning of the larger
// vector. The unsigned arithmetic is meant to wrap.
std::vector<double> vectorFor(const std::string& text, int64_t dim) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ULL;
    std::vector<double> v;
    for (int64_t i = 0; i < dim; ++i) {
        h = h * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the upper bits, since the low bits of such a generator repeat in short cycles. The
        // remainder 0 to 2000 is shifted and scaled to -1.0 to 1.0 in steps of 0.001: 1500 becomes
        // 0.5.
        v.push_back(static_cast<double>(static_cast<int64_t>((h >> 33) % 2001) - 1000) / 1000.0);
    }
    return v;
}

void handleEmbedding(const Request& req, Responder& res, const Controls& c) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("content")) {
        return sendJson(res, 400, errorBody(400, "\"content\" must be provided", "invalid_request_error"));
    }
    int status = static_cast<int>(c.Int("embedding_status"));
    std::string fixed = c.Body("embedding_body");
    if (status != 200 || !fixed.empty()) {
        if (fixed.empty()) fixed = errorBody(status, "fake engine error", "server_error");
        return sendJson(res, status, fixed);
    }
    std::vector<std::string> texts;
    const json& content = body["content"];
    if (content.is_string()) {
        texts.push_back(content.get<std::string>());
    } else if (content.is_array()) {
        for (const auto& t : content) {
            if (!t.is_string()) {
                return sendJson(res, 400, errorBody(400, "\"content\" must be a string or a list of strings",
                                                    "invalid_request_error"));
            }
            texts.push_back(t.get<std::string>());
        }
    } else {
        return sendJson(res, 400,
                        errorBody(400, "\"content\" must be a string or a list of strings", "invalid_request_error"));
    }
    int64_t dim = std::max<int64_t>(1, c.Int("embedding_dim"));
    std::string shape = c.Str("embedding_shape");
    json out = json::array();
    for (size_t i = 0; i < texts.size(); ++i) {
        json vec = vectorFor(texts[i], dim);
        int64_t tokens = std::max<int64_t>(1, wordCount(texts[i]));
        // "1d" puts the vector straight into "embedding", "lists" answers bare vectors without
        // index or tokens, and "object" answers a single object. Any other value gives the last
        // form, with the vector nested in a one-element array.
        if (shape == "1d") {
            out.push_back({{"index", i}, {"embedding", vec}, {"tokens", tokens}});
        } else if (shape == "lists") {
            out.push_back(vec);
        } else if (shape == "object") {
            out = {{"embedding", vec}, {"tokens", tokens}};
            // Only the first text is answered in this shape. out is no longer an array at this
            // point, so continuing would at best overwrite the answer with that of the next text.
            break;
        } else {
            out.push_back({{"index", i}, {"embedding", json::array({vec})}, {"tokens", tokens}});
        }
    }
    // With no texts the loop never runs and out would still be an empty array; this keeps the
    // answer an object.
    if (texts.empty() && shape == "object") out = {{"embedding", json::array()}, {"tokens", 0}};
    sendJson(res, 200, out.dump());
}

void handleSlots(Responder& res, const Controls& c) {
    int64_t total = slotCount();
    int64_t busy = c.Int("slots_busy");
    // A negative control means the live count. It is capped because more requests can be in
    // progress than there are slots.
    if (busy < 0) busy = g->inFlight.load();
    busy = std::min(busy, total);
    // The context is shared out evenly: 8192 over 4 slots reports 2048 each. Without a positive
    // --ctx-size it reports 0.
    int64_t perSlot = g->args.ctxSize > 0 ? g->args.ctxSize / total : 0;
    json out = json::array();
    for (int64_t i = 0; i < total; ++i) {
        // The lowest ids are shown as busy: 2 busy of 4 marks slots 0 and 1. They are not tied to
        // particular requests.
        out.push_back({{"id", i}, {"n_ctx", perSlot}, {"is_processing", i < busy}});
    }
    sendJson(res, 200, out.dump());
}

[[noreturn]] void crash(const Controls& c, int64_t n) {
    int64_t status = c.Int("crash_status");
    errLine("fake-llama-server: crashing on POST request " + std::to_string(n) + " (crash_after " +
            std::to_string(c.Int("crash_after")) + ")");
    // Has to be written before the process ends, as neither SIGKILL nor _exit leaves a chance to
    // do it later.
    record(c, {{"event", "crash"}, {"n", n}, {"status", status}});
    // A negative status makes the parent see a death by signal, any other an ordinary exit with
    // that code. The pause loop keeps this function from returning while the kill takes effect.
    if (status < 0) {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
    ::_exit(static_cast<int>(status));
}

void handleRequest(const Request& req, Responder& res);

// A malformed value in a body (say "stream": "yes") must not end the engine.
void handle(const Request& req, Responder& res) {
    try {
        handleRequest(req, res);
    } catch (const std::exception& e) {
        // Once an answer has begun, a second status line would corrupt it, so a late exception is
        // only swallowed.
        if (!res.Answered()) sendJson(res, 400, errorBody(400, e.what(), "invalid_request_error"));
    }
}

// Counts a request for as long as the object lives, so the number drops again on any return and
// also when a handler throws.
struct InFlight {
    InFlight() { ++g->inFlight; }
    ~InFlight() { --g->inFlight; }
};

void handleRequest(const Request& req, Responder& res) {
    int64_t n = ++g->requests;
    Controls c = loadControls();
    json headers = json::object();
    // A header sent twice keeps its last value here, the same choice as Request::Header makes.
    for (const auto& [k, v] : req.headers) headers[k] = v;
    record(c, {{"event", "request"},
               {"n", n},
               {"method", req.method},
               {"path", req.path},
               {"query", req.query},
               {"headers", headers},
               {"body", req.body}});

    if (req.method == "POST") {
        int64_t posts = ++g->posts;
        int64_t limit = c.Int("crash_after");
        // With crash_after 2 the first two POSTs are served and the third ends the process; 0 ends
        // it on the first, and a negative value turns this off. The check comes before routing, so
        // POSTs to unknown paths count as well.
        if (limit >= 0 && posts > limit) crash(c, posts);
    }

    if (req.path == "/health") {
        if (req.method != "GET") return sendJson(res, 405, errorBody(405, "method not allowed", "invalid_request_error"));
        if (loading(c)) return sendJson(res, 503, errorBody(503, "Loading model", "unavailable_error"));
        int status = static_cast<int>(c.Int("health_status"));
        if (status == 200) return sendJson(res, 200, R"({"status":"ok"})");
        return sendJson(res, status, errorBody(status, "fake engine unhealthy", "unavailable_error"));
    }
    bool known = req.path == "/slots" || req.path == "/v1/chat/completions" || req.path == "/embedding";
    // Path and method are checked before the loading state, so a wrong path gives 404 and a wrong
    // method 405 even while the engine still reports that it is loading.
    if (!known) return sendJson(res, 404, errorBody(404, "File Not Found", "not_found_error"));
    std::string wantMethod = req.path == "/slots" ? "GET" : "POST";
    if (req.method != wantMethod) {
        return sendJson(res, 405, errorBody(405, "method not allowed", "invalid_request_error"));
    }
    if (loading(c)) return sendJson(res, 503, errorBody(503, "Loading model", "unavailable_error"));
    // Answered before the request is counted and before any delay or hold, so a test can poll
    // /slots while other requests are being held, without the poll showing up as busy.
    if (req.path == "/slots") return handleSlots(res, c);

    // Must come before the delay and the hold, so that waiting requests are visible as busy in
    // /slots.
    InFlight busy;
    sleepMs(c.Int("response_delay_ms"));
    // Held requests wait until the test clears the control; the answer then
    // follows the controls of that moment.
    while (c.Bool("hold_requests")) {
        sleepMs(20);
        // Replaces the whole set of controls, so status, body and reply settings changed during
        // the hold apply to this answer. response_delay_ms has already been served and isn't
        // repeated.
        c = loadControls();
    }
    if (req.path == "/embedding") return handleEmbedding(req, res, c);
    handleChat(req, res, c);
}

// SIGTERM and SIGINT are taken by this thread; whether to obey is read from
// the controls when the signal arrives.
void signalLoop(sigset_t set) {
    for (;;) {
        int sig = 0;
        // sigwait only takes signals that are blocked, which main arranges before any thread
        // exists. On an error it returns a non-zero code, and the wait starts again.
        if (sigwait(&set, &sig) != 0) continue;
        Controls c = loadControls();
        bool ignore = c.Bool("ignore_sigterm");
        const char* name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        record(c, {{"event", "signal"}, {"signal", name}, {"ignored", ignore}});
        if (ignore) {
            errLine(std::string("fake-llama-server: ignoring ") + name);
            continue;
        }
        // The exit is immediate: requests still being answered are cut off, not finished first.
        errLine(std::string("fake-llama-server: ") + name + " received, shutting down");
        ::_exit(0);
    }
}

}  // namespace
}  // namespace fakeengine

int main(int argc, char** argv) {
    using namespace fakeengine;
    const char* help = std::getenv("FAKE_LLAMA_HELP");
    // An empty value or "0" counts as not set.
    if (help && *help && std::string(help) != "0") {
        usage(std::cout);
        return 0;
    }

    // Block the stop signals before any thread starts; one thread waits for them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads inherit this mask, so a stop signal can't end the process through its default
    // action; one that arrives during start-up stays pending until signalLoop takes it. Ignoring
    // SIGPIPE makes a write to a closed connection fail with an error instead of ending the
    // process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Parsing needs help_style and extra_flags, but the model and port are known only after
    // parsing. This first load therefore sees no "by_model" or "by_port" section, and those two
    // keys have no effect when set there.
    Controls early = loadControls();
    const std::string style = early.Str("help_style");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // With any other style the flag goes on to parseArgs, which refuses it unless extra_flags
        // lists it.
        if ((a == "--help" || a == "-h") && (style == "bare" || style == "value")) {
            engineHelp(std::cout, style);
            std::cout.flush();
            return 0;
        }
    }
    static Engine engine;
    engine.start = std::chrono::steady_clock::now();
    engine.args = parseArgs(argc, argv, early.List("extra_flags"), style);
    engine.modelBase = baseName(engine.args.model);
    // Set only once the arguments and model name are complete; the load that follows is the first
    // to apply the sections for this engine.
    g = &engine;
    Controls c = loadControls();

    char exe[4096];
    // readlink adds no terminating zero, so the returned length is used to build the string below.
    ssize_t exeLen = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    char cwd[4096];
    const char* ld = std::getenv("LD_LIBRARY_PATH");
    // Written before the forced exit and the file checks, so a start that fails there still leaves
    // a record. A command line that parseArgs refuses leaves none.
    record(c, {{"event", "start"},
               {"argv", std::vector<std::string>(argv, argv + argc)},
               {"exe", exeLen > 0 ? std::string(exe, static_cast<size_t>(exeLen)) : ""},
               {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
               {"ld_library_path", ld ? json(ld) : json(nullptr)}});

    for (const auto& line : c.List("stdout_lines")) outLine(line);
    for (const auto& line : c.List("stderr_lines")) errLine(line);
    int64_t exitStatus = c.Int("exit_status");
    // Comes after the configured output lines, so a test can imitate an engine that prints
    // something and then fails to start. A negative value means carry on.
    if (exitStatus >= 0) ::_exit(static_cast<int>(exitStatus));

    if (c.Bool("check_files")) {
        // The model is always checked, the projector and template only if given, and each extra
        // path as well. The first one missing ends the process with status 1, before the port is
        // opened.
        std::vector<std::pair<std::string, std::string>> files = {{"--model", engine.args.model}};
        if (!engine.args.mmproj.empty()) files.emplace_back("--mmproj", engine.args.mmproj);
        if (!engine.args.chatTemplateFile.empty()) files.emplace_back("--chat-template-file", engine.args.chatTemplateFile);
        for (const auto& e : engine.args.extra) files.push_back(e);
        for (const auto& [flag, path] : files) {
            if (!fileExists(path)) {
                errLine("error: failed to open " + flag + " file '" + path + "': No such file");
                ::_exit(1);
            }
        }
    }

    std::string err;
    int fd = Listen(engine.args.host, engine.args.port, err);
    if (fd < 0) {
        errLine("error: " + err);
        ::_exit(1);
    }
    std::thread(signalLoop, set).detach();
    // Printed after Listen has succeeded, so whoever reads this line knows the port is already
    // open.
    outLine("fake-llama-server: model " + engine.modelBase + ", " + std::to_string(slotCount()) +
            " slots, listening on http://" + engine.args.host + ":" + std::to_string(engine.args.port));
    Serve(fd, handle);
}
