/*
 * Accepts TCP connections and runs a loop of read, handle and answer on each, in a detached thread
 * of its own. readRequest fills a Request through the Reader, serveConnection hands it to the
 * handler with a Responder, and the Responder's state then decides whether the same socket is read
 * again. One Reader serves the whole connection, because bytes received past the end of a request
 * belong to the next one. serveConnection owns the descriptor and closes it, while Reader and
 * Responder just borrow it. Handlers run at the same time on different threads, so state they
 * share needs its own protection.
 */
#include "http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fakeengine {

namespace {

// Compared with what is already buffered before another read, so the buffer can pass the limit by
// up to one read of 16384 bytes.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Bounds both a declared Content-Length and the running total of a chunked body.
constexpr size_t kMaxBodyBytes = 256 * 1024 * 1024;

// Header names are stored through this, which lets Request::Header compare them exactly.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// Buffered reader over a socket.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // Reads until the delimiter; the returned text excludes it. False on EOF
    // or when more than limit bytes arrive without it.
    bool ReadUntil(std::string_view delim, size_t limit, std::string& out) {
        // The whole buffer is searched again after each read, so a delimiter split between two
        // reads, such as "\r\n\r" and then "\n", is still found.
        for (;;) {
            auto pos = buf_.find(delim);
            if (pos != std::string::npos) {
                out = buf_.substr(0, pos);
                // The delimiter goes too; what follows it stays buffered for the next call.
                buf_.erase(0, pos + delim.size());
                return true;
            }
            if (buf_.size() > limit) return false;
            if (!fill()) return false;
        }
    }

    // Appends to out instead of replacing it, which lets the chunks of a body pile up in one
    // string. If the connection ends early, out is left untouched.
    bool ReadExact(size_t n, std::string& out) {
        while (buf_.size() < n) {
            if (!fill()) return false;
        }
        out.append(buf_, 0, n);
        buf_.erase(0, n);
        return true;
    }

private:
    // Adds one batch of received bytes to the buffer. A read interrupted by a signal is tried
    // again; end of stream and other errors both give false.
    bool fill() {
        char tmp[16384];
        for (;;) {
            ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
            if (r > 0) {
                buf_.append(tmp, static_cast<size_t>(r));
                return true;
            }
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
    }

    int fd_;
    std::string buf_;
};

// Decodes a body such as "4\r\nabcd\r\n0\r\n\r\n" into "abcd". It succeeds just after the
// zero-size chunk and its trailers have been consumed, which leaves the reader at the start of the
// next request.
bool readChunkedBody(Reader& rd, std::string& body) {
    for (;;) {
        std::string line;
        if (!rd.ReadUntil("\r\n", 1024, line)) return false;
        // A chunk size may carry extensions after a semicolon; they are ignored, so "1a;x=y" means
        // 26 bytes.
        auto semi = line.find(';');
        if (semi != std::string::npos) line.resize(semi);
        line = trim(line);
        if (line.empty()) return false;
        size_t size = 0;
        try {
            // The size is hexadecimal. stoul throws when there is no digit or the number is too
            // large, and both make the request malformed.
            size = std::stoul(line, nullptr, 16);
        } catch (...) {
            return false;
        }
        if (size == 0) {
            // Trailers end with an empty line.
            for (;;) {
                std::string t;
                // Trailer fields are read and dropped; left in the buffer they would be taken for
                // the next request.
                if (!rd.ReadUntil("\r\n", kMaxHeaderBytes, t)) return false;
                if (t.empty()) return true;
            }
        }
        if (body.size() + size > kMaxBodyBytes) return false;
        if (!rd.ReadExact(size, body)) return false;
        std::string crlf;
        // The line break after the data isn't part of the body. If it is missing, the stated size
        // didn't match the data and the framing is lost.
        if (!rd.ReadExact(2, crlf) || crlf != "\r\n") return false;
    }
}

// Reads one request. Returns 0 on success, -1 when the connection ended
// cleanly or broke, or an HTTP status to answer with for a malformed request.
int readRequest(Reader& rd, Request& req) {
    std::string head;
    // A peer that closes an idle keep-alive connection ends up here, so this result closes the
    // connection without an answer.
    if (!rd.ReadUntil("\r\n\r\n", kMaxHeaderBytes, head)) return -1;
    auto eol = head.find("\r\n");
    // Without header lines there is no line break in head; eol is then npos and substr takes the
    // whole text.
    std::string line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return 400;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    // A target of "/slots?x=1" gives the path "/slots" and the query "x=1"; without a question
    // mark the path is the whole target.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        // The last header has no line break of its own, since ReadUntil removed the one that ended
        // the head.
        if (next == std::string::npos) next = head.size();
        std::string h = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = h.find(':');
        if (colon == std::string::npos) return 400;
        // Splitting at the first colon keeps later ones in the value: "Host: a:80" becomes "host"
        // and "a:80".
        req.headers.emplace_back(lower(trim(h.substr(0, colon))), trim(h.substr(colon + 1)));
    }
    // Chunked coding is tested first, so a Content-Length sent along with it is ignored. With
    // neither header the body is empty.
    if (lower(req.Header("transfer-encoding")).find("chunked") != std::string::npos) {
        return readChunkedBody(rd, req.body) ? 0 : 400;
    }
    std::string cl = req.Header("content-length");
    if (!cl.empty()) {
        size_t n = 0;
        try {
            n = std::stoul(cl);
        } catch (...) {
            return 400;
        }
        // Refused before the body is read, so an oversized upload isn't buffered first.
        if (n > kMaxBodyBytes) return 413;
        if (!rd.ReadExact(n, req.body)) return -1;
    }
    return 0;
}

void serveConnection(int fd, Handler handler) {
    // Turns off the delay that TCP applies to small packets, so short streamed chunks leave at
    // once instead of waiting to be joined with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reader rd(fd);
    for (;;) {
        Request req;
        int rc = readRequest(rd, req);
        if (rc < 0) break;
        // After a malformed request the start of the next one is unknown, so the connection is
        // closed once the error has been sent.
        if (rc > 0) {
            Responder bad(fd, false);
            bad.Send(rc, "application/json", R"({"error":{"code":400,"message":"malformed request"}})");
            break;
        }
        std::string conn = lower(req.Header("connection"));
        // HTTP/1.1 connections persist unless the client says close; for other versions the client
        // has to ask for keep-alive.
        bool keepAlive = req.version == "HTTP/1.1" ? conn != "close" : conn == "keep-alive";
        Responder res(fd, keepAlive);
        handler(req, res);
        // A handler that returns without answering would otherwise leave the client waiting.
        if (!res.Answered()) res.Send(500, "application/json", R"({"error":{"code":500,"message":"no answer"}})");
        if (!res.KeepAlive()) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

std::string Request::Header(std::string_view name) const {
    std::string v;
    for (const auto& [k, val] : headers) {
        if (k == name) v = val;
    }
    return v;
}

// The controls can ask for status codes outside this list; the default keeps the status line
// complete, as in "HTTP/1.1 418 Status".
const char* StatusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// send may accept just part of the data, so the loop goes on with the rest. The first failure
// sticks in ok_, and later writes return false without touching the socket. MSG_NOSIGNAL makes a
// vanished peer an error result instead of a SIGPIPE.
bool Responder::writeAll(std::string_view data) {
    if (!ok_) return false;
    while (!data.empty()) {
        ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok_ = false;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// lengthHeader may hold several header lines joined by "\r\n", as BeginStream passes, but must not
// end with a line break because one is added here.
std::string Responder::head(int status, std::string_view contentType, std::string_view lengthHeader) const {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
    h += "Server: fake-llama-server\r\n";
    h += "Content-Type: " + std::string(contentType) + "\r\n";
    h += std::string(lengthHeader) + "\r\n";
    h += keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    h += "\r\n";
    return h;
}

bool Responder::Send(int status, std::string_view contentType, std::string_view body) {
    // Set before writing, so that a failed send isn't followed by the fallback 500 answer.
    answered_ = true;
    std::string out = head(status, contentType, "Content-Length: " + std::to_string(body.size()));
    out.append(body);
    return writeAll(out);
}

bool Responder::BeginStream(int status, std::string_view contentType) {
    answered_ = true;
    return writeAll(head(status, contentType, "Cache-Control: no-cache\r\nTransfer-Encoding: chunked"));
}

bool Responder::StreamWrite(std::string_view data) {
    // A chunk of size zero marks the end of a chunked response, so empty data must not be written
    // as one.
    if (data.empty()) return ok_;
    char size[32];
    // The size goes out in hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return writeAll(out);
}

bool Responder::EndStream() { return writeAll("0\r\n\r\n"); }

// Writes nothing itself. KeepAlive turns false, so serveConnection closes the socket and the
// client sees the stream stop without its final chunk.
void Responder::Abort() {
    aborted_ = true;
    answered_ = true;
}

int Listen(const std::string& host, int port, std::string& errorText) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        errorText = "cannot resolve host " + host + ": " + ::gai_strerror(gai);
        return -1;
    }
    // Prefer IPv4: the worker talks to 127.0.0.1.
    addrinfo* pick = res;
    // Without an IPv4 result the first address returned is kept, so an IPv6 host still works.
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
    if (fd < 0) {
        errorText = std::string("socket: ") + std::strerror(errno);
        ::freeaddrinfo(res);
        return -1;
    }
    // Lets a restarted engine bind the port while old connections to it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        // The text is built before close and freeaddrinfo run, because those calls may change
        // errno.
        errorText = "couldn't bind HTTP server socket, hostname: " + host + ", port: " + service + ": " +
                    std::strerror(errno);
        ::close(fd);
        ::freeaddrinfo(res);
        return -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

void Serve(int listenFd, Handler handler) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, the waiting connection stays queued and accept4 would fail again
            // at once; the pause avoids a busy loop while other connections finish. Interrupted or
            // aborted accepts are retried immediately.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::thread(serveConnection, fd, handler).detach();
    }
}

}  // namespace fakeengine
