// Engine layer benchmarks:
//  1. stream relay through Client::CompleteStream from the stand-in engine
//     sending 100,000 small chunks as fast as it can (chunks per second);
//  2. relay delay: a loopback writer stamps each chunk with the monotonic
//     clock when it writes it, the caller's handler stamps it on arrival
//     (median and p99 of the difference);
//  3. engine start-to-healthy time of the stand-in with no load delay.
// Usage: engine_bench <fake-llama-server path> [chunks]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/manager.h"
#include "base/files.h"
#include "llm/client.h"

using namespace morvalin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The steady clock cannot step back, and in streamDelay the writer thread and the handler both
// read it within one process, so the difference of two stamps is a true elapsed time.
int64_t monoNs() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Binding with port 0, left by the zeroed address, makes the kernel pick an unused port, and
// getsockname reads the pick back. The socket is closed before the return because the engine has
// to bind that port itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is p times the
// count, cut to a whole number and held to the last element: with 10 values, p = 0.5 gives index 5
// (the sixth smallest) and p = 0.99 gives index 9. An empty set yields 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

llm::ChatRequest chat() {
    llm::ChatRequest r;
    r.model = "bench";
    r.messages = {{"user", "go"}};
    return r;
}

// Throughput from the stand-in engine.
void streamThroughput(const std::string& engine, int chunks, const fs::path& dir) {
    // The steps before StartRole have an order: the model, the control file, the environment
    // variable naming it and the engine's executable must all be in place when the engine starts.
    int port = freePort();
    std::string model = (dir / "m.gguf").string();
    (void)base::WriteFile(model, "m", 0644);
    // Four characters per chunk match the stream_chunk_size of 4 in the control file, so the
    // default 100,000 chunks need a reply of 400,000 characters.
    std::string reply(static_cast<size_t>(chunks) * 4, 'a');
    std::string ctl = (dir / "ctl.json").string();
    (void)base::WriteFile(ctl, "{\"reply_text\":\"" + reply + "\",\"stream_chunk_size\":4}", 0644);
    ::setenv("FAKE_LLAMA_CONTROL", ctl.c_str(), 1);
    fs::create_directories(dir / "data" / "backend");
    // The executable is placed under the data directory handed to the manager. Overwriting matters
    // because startToHealthy copies to the same path later, and copy_file would otherwise throw on
    // the existing file.
    fs::copy_file(engine, dir / "data" / "backend" / "llama-server", fs::copy_options::overwrite_existing);
    backend::Manager mgr("k", "http://127.0.0.1:1", (dir / "data").string());
    auto p = mgr.StartRole("bench", std::to_string(port), model, {});
    if (!p) {
        std::printf("start failed: %s\n", p.error().message.c_str());
        return;
    }
    // The address uses the port StartRole returned, not the one asked for. Polling Health before
    // the clock starts keeps the engine's start-up out of the throughput figure.
    llm::Client c("http://127.0.0.1:" + *p);
    while (!c.Health(base::Context::Background())) std::this_thread::sleep_for(milliseconds(5));
    int64_t lines = 0;
    auto t0 = steady_clock::now();
    auto r = c.CompleteStream(base::Context::Background(), chat(), [&](std::string_view l) {
        if (l.starts_with("data: ")) ++lines;
        return true;
    });
    double secs = duration<double>(steady_clock::now() - t0).count();
    if (!r) std::printf("stream failed: %s\n", r.error().message.c_str());
    std::printf("stream relay (stand-in engine): %lld data lines in %.3f s = %.0f chunks/s\n",
                static_cast<long long>(lines), secs, static_cast<double>(lines) / secs);
    mgr.StopAll();
}

// Delay between a chunk's write and its arrival in the caller's handler.
void streamDelay(int chunks) {
    // The socket listens before the writer thread or the client exists, so a connection made
    // before accept runs waits in the backlog instead of being refused.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::thread writer([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        // Without TCP_NODELAY the kernel could hold a small chunk back until earlier ones are
        // acknowledged, and that wait would show up as relay delay.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        std::string req;
        // Searching all the bytes gathered so far finds the blank line after the headers even when
        // it is split between two reads.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // With no Content-Length, the response body ends when the connection closes. MSG_NOSIGNAL
        // turns a send to a departed client into an error return instead of a SIGPIPE that would
        // end the process.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // Nothing paces the writer, so a chunk's delay includes the time it queues behind earlier
        // ones.
        for (int i = 0; i < chunks; ++i) {
            std::string line = "data: " + std::to_string(monoNs()) + "\n\n";
            ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        }
        std::string done = "data: [DONE]\n\n";
        ::send(c, done.data(), done.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    llm::Client c("http://127.0.0.1:" + std::to_string(port));
    std::vector<double> delaysUs;
    // Room for every sample up front keeps reallocation out of the handler, where it would add to
    // the delays being measured.
    delaysUs.reserve(static_cast<size_t>(chunks));
    auto t0 = steady_clock::now();
    auto r = c.CompleteStream(base::Context::Background(), chat(), [&](std::string_view l) {
        // Blank separator lines and the closing marker carry no stamp, and stoll would throw on
        // "[DONE]".
        if (!l.starts_with("data: ") || l == "data: [DONE]") return true;
        int64_t sent = std::stoll(std::string(l.substr(6)));
        // Nanoseconds become microseconds: a chunk stamped 5,000,000 and handled at 5,042,000
        // counts as 42.0.
        delaysUs.push_back(static_cast<double>(monoNs() - sent) / 1000.0);
        return true;
    });
    double secs = duration<double>(steady_clock::now() - t0).count();
    // The writer uses lfd and chunks by reference, so it must finish before the socket is closed
    // and this function returns.
    writer.join();
    ::close(lfd);
    if (!r) std::printf("stream failed: %s\n", r.error().message.c_str());
    std::printf("stream relay delay (write -> handler), %zu chunks at full speed in %.3f s (%.0f chunks/s): median %.1f us, p99 %.1f us\n",
                delaysUs.size(), secs, static_cast<double>(delaysUs.size()) / secs, pct(delaysUs, 0.5),
                pct(delaysUs, 0.99));
}

void startToHealthy(const std::string& engine, const fs::path& dir, int rounds) {
    // The model file and the environment variable naming the control file are left over from
    // streamThroughput, which must run first with the same directory. Only the control file's
    // content is replaced here.
    std::string model = (dir / "m.gguf").string();
    std::string ctl = (dir / "ctl.json").string();
    (void)base::WriteFile(ctl, "{}", 0644);
    fs::create_directories(dir / "data" / "backend");
    fs::copy_file(engine, dir / "data" / "backend" / "llama-server", fs::copy_options::overwrite_existing);
    backend::Manager mgr("k", "http://127.0.0.1:1", (dir / "data").string());
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        // The time covers picking the port, StartRole and the polling, so a figure can exceed the
        // real readiness by about one 500 µs sleep.
        auto t0 = steady_clock::now();
        auto p = mgr.StartRole("bench", std::to_string(freePort()), model, {});
        // A failed start adds no sample, so the printed round count can be below the number asked
        // for.
        if (!p) continue;
        llm::Client c("http://127.0.0.1:" + *p, milliseconds(1000));
        while (!c.Health(base::Context::Background())) std::this_thread::sleep_for(microseconds(500));
        ms.push_back(duration<double>(steady_clock::now() - t0).count() * 1000);
        mgr.StopRole("bench");
    }
    // max_element of an empty vector gives the end iterator, which must not be dereferenced, hence
    // the 0.
    std::printf("engine start-to-healthy (stand-in, no load delay), %zu rounds: median %.1f ms, max %.1f ms\n",
                ms.size(), pct(ms, 0.5), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <fake-llama-server> [chunks]\n", argv[0]);
        return 2;
    }
    int chunks = argc > 2 ? std::atoi(argv[2]) : 100000;
    // The process ID in the name keeps runs at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    streamThroughput(argv[1], chunks, dir);
    streamDelay(chunks);
    startToHealthy(argv[1], dir, 10);
    fs::remove_all(dir);
    return 0;
}
