#pragma once
// A small HTTP/1.1 server for the stand-in engine: one thread per connection,
// keep-alive, Content-Length and chunked request bodies, and chunked responses
// for event streams. Plain POSIX sockets, nothing else.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakeengine {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    // The last header of that (lower-case) name, or empty.
    std::string Header(std::string_view name) const;
};

// What a handler uses to answer. Either Send once, or BeginStream, any number
// of StreamWrite and EndStream. Write failures (peer gone) make the later calls
// return false and close the connection afterwards.
class Responder {
public:
    explicit Responder(int fd, bool keepAlive) : fd_(fd), keepAlive_(keepAlive) {}

    bool Send(int status, std::string_view contentType, std::string_view body);
    bool BeginStream(int status, std::string_view contentType);
    bool StreamWrite(std::string_view data);
    bool EndStream();
    // Ends the connection without the closing chunk (a cut-off stream).
    void Abort();

    bool KeepAlive() const { return keepAlive_ && ok_ && !aborted_; }
    bool Answered() const { return answered_; }

private:
    bool writeAll(std::string_view data);
    std::string head(int status, std::string_view contentType, std::string_view lengthHeader) const;

    int fd_;
    bool keepAlive_;
    bool ok_ = true;
    bool answered_ = false;
    bool aborted_ = false;
};

using Handler = std::function<void(const Request&, Responder&)>;

const char* StatusText(int status);

// Opens a listening socket on host:port (IPv4 preferred). Returns the fd, or
// -1 with errorText filled.
int Listen(const std::string& host, int port, std::string& errorText);

// Accepts connections for ever, one detached thread each.
[[noreturn]] void Serve(int listenFd, Handler handler);

}  // namespace fakeengine
