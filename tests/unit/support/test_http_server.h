/*
 * Accepts connections on one thread and serves each on a thread of its own, which parses a
 * request, records it, calls the handler, writes the answer and waits for the next request on the
 * same socket. The handler runs on those connection threads, so with several clients it can be
 * called concurrently. One mutex guards the recorded requests, the thread list and the set of open
 * sockets; it is not held while the handler runs. The destructor stops accepting first, then wakes
 * and joins the connection threads.
 */
#pragma once
// A small HTTP/1.1 server on loopback for unit tests: each request is handed
// to a handler that returns the raw response. Every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morvalin::testing {

struct HttpRequest {
    std::string method, target, version;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Counts from 0, so two requests with the same number shared one kept-alive connection.
    int conn = 0;  // the connection it came on, in the order they were accepted
};

// hangUp is checked first, then raw, then the other fields. Content-Length is added from the
// body's size when the answer is built, so a handler that also lists it in headers sends it twice.
struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, written to the socket as-is instead of the fields above,
    // and the connection is closed after it.
    std::string raw{};
    // Close the connection without answering at all.
    bool hangUp = false;
};

// UnusedPort is a loopback port that nothing listens on (it was free a
// moment ago).
inline int UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero, so bind picks a free one and getsockname writes it back into the
    // address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class TestHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit TestHttpServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket listens and the port is known; the members declared after
        // the thread are already constructed by then.
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~TestHttpServer() {
        // Set before the shutdown, so that when accept fails the loop sees the flag and returns
        // instead of retrying.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // After this join no connection can be added, so the swap below takes the complete list.
        thread_.join();
        std::vector<std::thread> conns;
        {
            // Clients keep connections alive; wake the tasks that wait on them.
            std::lock_guard lk(mu_);
            // Only shut down here: the serving thread wakes from recv and closes the descriptor
            // itself.
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
            conns.swap(conns_);
        }
        // Joined without the lock, because a finishing thread needs it in closeConn and would
        // deadlock. A handler still running has to return first.
        for (auto& t : conns) t.join();
    }

    int Port() const { return port_; }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<HttpRequest> Requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

    // Accepted is how many connections clients have opened.
    int Accepted() {
        std::lock_guard lk(mu_);
        // Finished threads stay in the list until destruction, so closed connections count too.
        return static_cast<int>(conns_.size());
    }

private:
    void acceptLoop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            // Held across both inserts, so the index matches the thread's place in the list: the
            // third connection gets 2.
            std::lock_guard lk(mu_);
            open_.insert(c);
            const int index = static_cast<int>(conns_.size());
            conns_.emplace_back([this, c, index] { serve(c, index); });
        }
    }

    // want is the total size buf must reach, not the amount to add. Bytes beyond it stay in buf;
    // false means the peer closed or recv failed.
    static bool readUntil(int c, std::string& buf, size_t want) {
        char tmp[8192];
        while (buf.size() < want) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
        return true;
    }

    void closeConn(int c) {
        std::lock_guard lk(mu_);
        // Erased and closed under one lock, since the system may reuse the number at once and the
        // destructor must not shut down a stale one.
        open_.erase(c);
        ::close(c);
    }

    void serve(int c, int index) {
        // Lives across requests, so bytes read past one request begin the next.
        std::string buf;
        char tmp[8192];
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) {
                    closeConn(c);
                    return;
                }
                buf.append(tmp, static_cast<size_t>(n));
            }
            HttpRequest req;
            req.conn = index;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from 4.
            auto s1 = first.find(' '), s2 = first.rfind(' ');
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            req.version = first.substr(s2 + 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string k = line.substr(0, colon);
                    // The cast matters because tolower is undefined for negative char values. A
                    // repeated header keeps its last value.
                    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    size_t v = colon + 1;
                    while (v < line.size() && line[v] == ' ') ++v;
                    req.headers[k] = line.substr(v);
                }
                pos = e + 2;
            }
            size_t len = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
            if (!readUntil(c, buf, len)) {
                closeConn(c);
                return;
            }
            req.body = buf.substr(0, len);
            buf.erase(0, len);
            {
                // Recorded before the handler runs, so a client that has its answer finds the
                // request in Requests.
                std::lock_guard lk(mu_);
                requests_.push_back(req);
            }
            HttpReply rep = handler_(req);
            if (rep.hangUp) {
                closeConn(c);
                return;
            }
            std::string out = rep.raw;
            if (out.empty()) {
                out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
                for (auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
                out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
            }
            // send may take only part of the data, so the rest is sent from the offset;
            // MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
            size_t off = 0;
            while (off < out.size()) {
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            if (!rep.raw.empty()) {
                closeConn(c);
                return;
            }
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
    std::set<int> open_;  // connections not yet closed
    std::vector<HttpRequest> requests_;
};

}  // namespace morvalin::testing
