/*
 * Renders log entries as readable lines and writes them to standard output. FormatConsoleLine puts
 * together time, level tag, caller, message and fields, with the helpers above it choosing colours
 * and laying out values. The Console output decides once, when it is built, whether to use colour,
 * then formats each entry and writes it under its own mutex.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/logger.h"

namespace morvalin::log {

namespace {

const char* levelColour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[31m";
        case Level::Error:
        case Level::Fatal:
        case Level::Panic: return "\x1b[1m\x1b[31m";
        default: return "";
    }
}

// The name is padded to six characters so that the usual tags line up: info becomes "| INFO  |". A
// longer name is not cut, so disabled gives "| DISABLED|".
std::string levelTag(Level l) {
    std::string name = LevelName(l);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    char buf[32];
    std::snprintf(buf, sizeof buf, "| %-6s|", name.c_str());
    return buf;
}

// Adds two spaces after each line feed, which keeps later lines level with the first one, already
// indented by valueText.
std::string indent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

std::string valueText(const Json& v, bool pretty) {
    if (pretty) {
        if (v.is_object() || v.is_array()) return "\n  " + indent(v.dump(2));
        if (v.is_string()) {
            const std::string& s = v.get_ref<const std::string&>();
            // With exceptions off, text that is not JSON comes back as discarded and is printed as
            // it is. Any valid JSON counts, so the string "42" also moves to a line of its own.
            Json parsed = Json::parse(s, nullptr, false);
            if (!parsed.is_discarded()) return "\n  " + indent(parsed.dump(2));
        }
    }
    // Strings are printed without the quotes and escapes that dump would add.
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

class Console : public Output {
public:
    explicit Console(bool pretty) : pretty_(pretty) {
        struct stat st {};
        // A pipe or a regular file is not a character device, so no colour codes end up in
        // redirected output.
        colour_ = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    }
    void WriteEntry(const Entry& e, const std::string&) override {
        std::string line = FormatConsoleLine(e, colour_, pretty_);
        std::lock_guard lk(mu_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Redirected stdout is usually fully buffered; the flush makes each line appear at once.
        std::fflush(stdout);
    }

private:
    std::mutex mu_;  // one line at a time on stdout; colour_ and pretty_ are set once, in the constructor
    bool colour_ = false;
    bool pretty_ = false;
};

}  // namespace

std::string FormatConsoleLine(const Entry& e, bool colour, bool pretty) {
    // Without colour these are empty strings, so the same concatenation serves both cases.
    const char* reset = colour ? "\x1b[0m" : "";
    const char* dim = colour ? "\x1b[90m" : "";
    const char* cyan = colour ? "\x1b[36m" : "";
    std::string line = std::string(dim) + e.time + reset + " ";
    line += std::string(colour ? levelColour(e.level) : "") + levelTag(e.level) + reset + " ";
    line += std::string(dim) + e.caller + " >" + reset + " " + e.message;
    for (auto& [k, v] : e.fields.items()) {
        line += ' ';
        line += cyan;
        line += k;
        line += '=';
        line += reset;
        line += valueText(v, pretty);
    }
    line += "\n";
    return line;
}

std::shared_ptr<Output> NewConsole(bool pretty) { return std::make_shared<Console>(pretty); }

}  // namespace morvalin::log
