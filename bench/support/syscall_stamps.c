// Preloaded into the worker by bench/worker_overhead.sh: writes a clock
// stamp for the two socket calls that bracket the worker's own handling of a
// chat unit, so the figure holds none of the simulator's or the stand-in
// engine's time:
//   U <ns>  a read that brought a "work_unit" message from the manager
//   P <ns>  the write that sent the engine its POST /v1/chat/completions
//   A <ns>  a read that brought the engine's "HTTP/1.1 200" answer
//   S <ns>  every message write on a socket (the result is one of them)
//   D <ns>  a read that brought streamed content from the engine
//   E <ns>  a read that brought the engine's "data: [DONE]"
// The stamps go to the file named by SYSCALL_STAMPS_OUT.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int out_fd = -1;

static void stamp(char kind) {
    if (out_fd < 0) {
        const char* path = getenv("SYSCALL_STAMPS_OUT");
        if (!path) return;
        out_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out_fd < 0) return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[48];
    int n = snprintf(line, sizeof line, "%c %lld\n", kind, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    (void)!write(out_fd, line, (size_t)n);
}

static int contains(const void* buf, ssize_t len, const char* needle) {
    return len > 0 && memmem(buf, (size_t)len, needle, strlen(needle)) != NULL;
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    static ssize_t (*real)(int, struct msghdr*, int);
    if (!real) real = dlsym(RTLD_NEXT, "recvmsg");
    ssize_t n = real(fd, msg, flags);
    if (n > 0 && msg->msg_iovlen > 0) {
        ssize_t first = n < (ssize_t)msg->msg_iov[0].iov_len ? n : (ssize_t)msg->msg_iov[0].iov_len;
        if (contains(msg->msg_iov[0].iov_base, first, "\"work_unit\"")) stamp('U');
    }
    return n;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static ssize_t (*real)(int, const struct msghdr*, int);
    if (!real) real = dlsym(RTLD_NEXT, "sendmsg");
    ssize_t n = real(fd, msg, flags);
    if (n > 0) stamp('S');
    return n;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "sendto");
    ssize_t n = real(fd, buf, len, flags, to, tolen);
    if (n > 0 && len >= 25 && memcmp(buf, "POST /v1/chat/completions", 25) == 0) stamp('P');
    return n;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "send");
    ssize_t n = real(fd, buf, len, flags);
    if (n > 0 && len >= 25 && memcmp(buf, "POST /v1/chat/completions", 25) == 0) stamp('P');
    return n;
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, void*, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "recv");
    ssize_t n = real(fd, buf, len, flags);
    if (n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0) stamp('A');
    if (contains(buf, n, "\"delta\":{\"content\":\"")) stamp('D');
    if (contains(buf, n, "data: [DONE]")) stamp('E');
    return n;
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
    static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    if (!real) real = dlsym(RTLD_NEXT, "recvfrom");
    ssize_t n = real(fd, buf, len, flags, from, fromlen);
    if (n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0) stamp('A');
    if (contains(buf, n, "\"delta\":{\"content\":\"")) stamp('D');
    if (contains(buf, n, "data: [DONE]")) stamp('E');
    return n;
}
