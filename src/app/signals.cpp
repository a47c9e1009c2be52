/*
 * Turns SIGINT and SIGTERM into the cancellation of a context: with both signals blocked, a thread
 * reads them from a signalfd and cancels, and a pipe wakes that thread when the watch is to stop.
 */
#include "app/signals.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace morvalin::app {

void BlockTermSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(const base::Context& parent) : ctx_(parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) wakeFd_[0] = wakeFd_[1] = -1;
    // Started last, because the thread uses cancel_ and wakeFd_.
    thread_ = std::jthread([this] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
        if (sfd < 0) return;
        pollfd fds[2] = {{sfd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, wakeFd_[0] >= 0 ? 2 : 1, -1) < 0) continue;
            // Tested before the signal, so a stop wins when both are ready. Without a pipe only
            // the first entry is polled and this revents stays 0.
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(sfd, &info, sizeof info) == sizeof info) {
                    cancel_();
                }
            }
        }
        ::close(sfd);
    });
}

void SignalWatch::Stop() {
    if (wakeFd_[1] >= 0) {
        char b = 1;
        (void)!::write(wakeFd_[1], &b, 1);
    }
    // Once joined, the thread no longer polls the pipe the destructor closes; a repeated Stop
    // finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

SignalWatch::~SignalWatch() {
    Stop();
    for (int fd : wakeFd_)
        if (fd >= 0) ::close(fd);
}

}  // namespace morvalin::app
