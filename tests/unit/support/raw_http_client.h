#pragma once
// A small HTTP/1.1 client over a blocking loopback socket, for tests that
// need to see the bytes a server sends: status line and headers as sent,
// Content-Length bodies, chunks of a chunked body one by one, and the close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace morvalin::testing {

struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string head;  // the status line and headers as sent
};

class RawHttpClient {
public:
    explicit RawHttpClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawHttpClient() { ::close(fd_); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;
    bool Connected() const { return connected_; }

    void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

    // ReadHead reads the status line and headers.
    RawReply ReadHead() {
        RawReply r;
        auto end = fill("\r\n\r\n");
        if (end == std::string::npos) return r;
        r.head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::istringstream in(r.head);
        std::string line;
        std::getline(in, line);
        r.status = std::stoi(line.substr(9, 3));
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(colon + 2);
        }
        return r;
    }
    // Read reads a whole answer with a Content-Length body.
    RawReply Read() {
        RawReply r = ReadHead();
        size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (buf_.size() < len && recvSome()) {
        }
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        return r;
    }
    // NextChunk reads one chunk of a chunked body; nullopt at the end.
    std::optional<std::string> NextChunk() {
        auto eol = fill("\r\n");
        if (eol == std::string::npos) return std::nullopt;
        size_t len = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < len + 2 && recvSome()) {
        }
        if (len == 0 || buf_.size() < len + 2) return std::nullopt;
        std::string data = buf_.substr(0, len);
        buf_.erase(0, len + 2);
        return data;
    }
    // AtEOF is true once the server closed the connection.
    bool AtEOF() {
        while (recvSome()) {
        }
        return eof_;
    }

private:
    size_t fill(const std::string& marker) {
        for (;;) {
            if (auto p = buf_.find(marker); p != std::string::npos) return p;
            if (!recvSome()) return std::string::npos;
        }
    }
    bool recvSome() {
        char b[4096];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

}  // namespace morvalin::testing
