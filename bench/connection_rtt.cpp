// A small message through the manager connection, next to raw loopback TCP
// carrying the same bytes, measured in the same run:
//
// one way (the manager's write to the message in the work queue):
//   connection: the endpoint writes a 40-byte work_unit -> the link reads and
//               dispatches it -> a task waiting on WorkUnitCh takes it
//   raw tcp:    write(bytes) -> a task blocked in read(bytes) returns
// round trip (the worker's Send, which waits for its write, and the way back):
//   connection: Send(stop_role) -> echo -> read loop -> dispatch -> StopRoleCh
//   raw tcp:    write(bytes) -> echo -> read(bytes)
// TCP_NODELAY on every socket. The one-way sender waits a moment after each
// message is taken, so that every message finds its receiver asleep, as a
// unit from the manager does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "connection/connection.h"
#include "log/logger.h"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace morvalin;

namespace {

void report(const char* name, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-22s n=%zu mean=%.1fus p50=%.1fus p99=%.1fus\n", name, us.size(), sum / us.size(), us[us.size() / 2],
                us[us.size() * 99 / 100]);
}

// A WebSocket endpoint that sends every message back.
int startWsEcho(net::io_context& ioc, tcp::acceptor& acc) {
    acc.open(tcp::v4());
    acc.bind({net::ip::make_address("127.0.0.1"), 0});
    acc.listen();
    std::thread([&ioc, &acc] {
        tcp::socket s(ioc);
        acc.accept(s);
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        boost::beast::flat_buffer buf;
        boost::system::error_code ec;
        for (;;) {
            ws.read(buf, ec);
            if (ec) return;
            ws.text(true);
            ws.write(buf.data(), ec);
            if (ec) return;
            buf.clear();
        }
    }).detach();
    return acc.local_endpoint().port();
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr auto kPause = std::chrono::microseconds(300);

// Turn lets the one-way sender wait (asleep) until its last message was taken.
struct Turn {
    std::mutex mu;
    std::condition_variable cv;
    int taken = -1;
    void WaitTaken(int i) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return taken >= i; });
    }
    void Took(int i) {
        {
            std::lock_guard lk(mu);
            taken = i;
        }
        cv.notify_one();
    }
};

// wsOneWay: the endpoint writes n work units, each once the last was taken
// and a pause has passed; the time from just before its write to the moment
// the waiting task holds the unit.

// BenchLink is the worker's side of a bench link: a fresh identity, the
// connection to the bench's endpoint on port (no heartbeat to disturb the
// figures), and its reconnect loop on a thread of its own until Stop.
struct BenchLink {
    explicit BenchLink(int port)
        : kp(*base::Ed25519Generate()),
          id{kp.privateKey, kp.publicKey, std::string(64, 'b')},
          conn("ws://127.0.0.1:" + std::to_string(port) + "/ws/worker", "bench-key", id, "m", "q", "", "", options()),
          ctx(base::Context::Background()) {
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        ctx = c;
        cancel_ = cancel;
        runner_ = std::thread([this, c = c] { conn.Run(c); });
    }
    void Stop() {
        cancel_();
        runner_.join();
    }
    static connection::Options options() {
        connection::Options o;
        o.heartbeatInterval = std::chrono::hours(1);
        return o;
    }

    base::Ed25519KeyPair kp;
    identity::Identity id;
    connection::Connection conn;
    base::Context ctx;

private:
    base::CancelFunc cancel_;
    std::thread runner_;
};

std::vector<double> wsOneWay(int n) {
    net::io_context ioc;
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const int port = acc.local_endpoint().port();
    std::atomic<int64_t> writtenAt{0};
    Turn turn;
    std::thread endpoint([&] {
        tcp::socket s(ioc);
        acc.accept(s);
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        ws.text(true);
        for (int i = 0; i < n + 100; ++i) {
            turn.WaitTaken(i - 1);
            std::this_thread::sleep_for(kPause);
            char msg[64];
            int len = std::snprintf(msg, sizeof msg, R"({"type":"work_unit","id":"unit-%07d"})", i);
            writtenAt = nowNs();
            ws.write(net::buffer(msg, static_cast<size_t>(len)));
        }
        boost::system::error_code ec;
        boost::beast::flat_buffer buf;
        ws.read(buf, ec);  // until the worker goes
    });
    BenchLink link(port);
    auto& conn = link.conn;
    const auto& ctx = link.ctx;
    std::vector<double> us;
    for (int i = 0; i < n + 100; ++i) {
        auto u = conn.WorkUnitCh.Recv(ctx);
        int64_t at = nowNs();
        if (!u) std::abort();
        if (i >= 100) us.push_back(static_cast<double>(at - writtenAt.load()) / 1000.0);
        turn.Took(i);
    }
    link.Stop();
    endpoint.join();
    return us;
}

// listenLoopback listens on a free loopback port, whose address goes to a.
int listenLoopback(sockaddr_in& a) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    return lfd;
}

// tcpOneWay: the same bytes written to a task blocked in read().
std::vector<double> tcpOneWay(size_t bytes, int n) {
    sockaddr_in a{};
    int lfd = listenLoopback(a);
    std::atomic<int64_t> writtenAt{0};
    Turn turn;
    std::thread writer([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> out(bytes, 'x');
        for (int i = 0; i < n + 100; ++i) {
            turn.WaitTaken(i - 1);
            std::this_thread::sleep_for(kPause);
            writtenAt = nowNs();
            if (write(fd, out.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        }
        close(fd);
    });
    int c = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> in(bytes);
    std::vector<double> us;
    for (int i = 0; i < n + 100; ++i) {
        size_t got = 0;
        while (got < bytes) {
            ssize_t r = read(c, in.data() + got, bytes - got);
            if (r <= 0) std::abort();
            got += r;
        }
        int64_t at = nowNs();
        if (i >= 100) us.push_back(static_cast<double>(at - writtenAt.load()) / 1000.0);
        turn.Took(i);
    }
    writer.join();
    close(c);
    close(lfd);
    return us;
}

std::vector<double> wsRoundTrips(int port, int n) {
    BenchLink link(port);
    auto& conn = link.conn;
    const auto& ctx = link.ctx;
    conn.Connected().Wait();
    while (!conn.IsConnected()) std::this_thread::yield();

    protocol::StopRole msg{"stop_role", "embedding"};
    std::vector<double> us;
    for (int i = 0; i < n + 100; ++i) {
        auto t0 = Clock::now();
        if (!conn.Send(msg)) std::abort();
        if (!conn.StopRoleCh.Recv(ctx)) std::abort();
        auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= 100) us.push_back(dt);  // the first hundred warm up
    }
    link.Stop();
    return us;
}

std::vector<double> tcpRoundTrips(size_t bytes, int n) {
    sockaddr_in a{};
    int lfd = listenLoopback(a);
    std::thread echo([lfd, bytes] {
        int c = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(bytes);
        for (;;) {
            size_t got = 0;
            while (got < bytes) {
                ssize_t r = read(c, buf.data() + got, bytes - got);
                if (r <= 0) return close(c), void();
                got += r;
            }
            if (write(c, buf.data(), bytes) != static_cast<ssize_t>(bytes)) return close(c), void();
        }
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> out(bytes, 'x'), in(bytes);
    std::vector<double> us;
    for (int i = 0; i < n + 100; ++i) {
        auto t0 = Clock::now();
        if (write(fd, out.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        size_t got = 0;
        while (got < bytes) {
            ssize_t r = read(fd, in.data() + got, bytes - got);
            if (r <= 0) std::abort();
            got += r;
        }
        auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= 100) us.push_back(dt);
    }
    close(fd);
    echo.join();
    close(lfd);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    log::SetOutputs({});
    log::SetGlobalLevel(log::Level::Warn);

    net::io_context ioc;
    tcp::acceptor acc(ioc);
    int port = startWsEcho(ioc, acc);
    auto ws = wsRoundTrips(port, n);
    auto enc = protocol::Encode(protocol::StopRole{"stop_role", "embedding"});
    auto raw = tcpRoundTrips(enc->size(), n);
    // The two one-way runs take turns in slices, so that both see the same load.
    std::vector<double> wsOne, rawOne;
    for (int slice = 0; slice < 4; ++slice) {
        auto r = tcpOneWay(40, n / 4);
        auto w = wsOneWay(n / 4);
        rawOne.insert(rawOne.end(), r.begin(), r.end());
        wsOne.insert(wsOne.end(), w.begin(), w.end());
    }
    std::printf("round trip, message: %zu bytes of JSON\n", enc->size());
    report("raw loopback tcp", raw);
    report("connection send->queue", ws);
    std::sort(ws.begin(), ws.end());
    std::sort(raw.begin(), raw.end());
    std::printf("connection overhead at p50: %.1fus\n", ws[ws.size() / 2] - raw[raw.size() / 2]);
    std::printf("one way, message: 40 bytes of JSON (a work unit)\n");
    report("raw tcp one-way", rawOne);
    report("socket->work queue", wsOne);
    std::sort(wsOne.begin(), wsOne.end());
    std::sort(rawOne.begin(), rawOne.end());
    std::printf("one-way overhead at p50: %.1fus\n", wsOne[wsOne.size() / 2] - rawOne[rawOne.size() / 2]);
    return 0;
}
