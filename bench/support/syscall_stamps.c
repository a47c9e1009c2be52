// Preloaded into the worker by bench/worker_overhead.sh, bench/real_engine.sh
// and bench/embedding_engine.sh: writes a clock stamp for the socket calls that
// bracket the worker's own handling of a unit, so the figure holds none of
// the simulator's or the engine's time:
//   U <ns>  a read that brought a "work_unit" or "embedding_request" message
//   P <ns>  the write that sent the engine its POST /v1/chat/completions,
//           /v1/embeddings or /embedding
//   A <ns>  a read that brought the engine's "HTTP/1.1 200" answer
//   B <ns>  every read of the engine's answer (the HTTP client's reads)
//   S <ns>  every message write on a socket (the result is one of them)
//   D <ns>  a read that brought streamed content from the engine
//   E <ns>  a read that brought the engine's "data: [DONE]"
//   R <ns>  a write of a WebSocket message of type "result"
//   F <ns>  a write of a WebSocket message of type "stream_end"
//   M <ns>  a write of a WebSocket message of type "embedding_result"
// (R, F and M unmask the start of the client's frame to see its type.)
// The stamps go to the file named by SYSCALL_STAMPS_OUT, which is mapped into
// memory: a stamp is a store, not a system call of its own, so that a stream
// of thousands of chunks does not pay one write more per chunk. The file's
// first 8 bytes hold the length of the text that starts at byte 64 (every
// process that stamps advances it atomically); bench/support/stamps.py reads
// it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define STAMPS_HEADER 64
#define STAMPS_SIZE ((size_t)64 << 20)

static char* map;
static pthread_once_t map_once = PTHREAD_ONCE_INIT;

static void open_map(void) {
    const char* path = getenv("SYSCALL_STAMPS_OUT");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size < STAMPS_SIZE && ftruncate(fd, (off_t)STAMPS_SIZE) != 0) {
        close(fd);
        return;
    }
    void* m = mmap(NULL, STAMPS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) map = m;
}

static void stamp(char kind) {
    pthread_once(&map_once, open_map);
    if (!map) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[48];
    int n = snprintf(line, sizeof line, "%c %lld\n", kind, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    uint64_t at = __atomic_fetch_add((uint64_t*)map, (uint64_t)n, __ATOMIC_SEQ_CST);
    if (STAMPS_HEADER + at + (uint64_t)n > STAMPS_SIZE) return;
    memcpy(map + STAMPS_HEADER + at, line, (size_t)n);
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
        if (contains(msg->msg_iov[0].iov_base, first, "\"work_unit\"") ||
            contains(msg->msg_iov[0].iov_base, first, "\"embedding_request\""))
            stamp('U');
    }
    return n;
}

// gather copies the first bytes that a write of msg sent (at most size).
static size_t gather(const struct msghdr* msg, ssize_t written, void* out, size_t size) {
    size_t got = 0;
    for (size_t i = 0; i < msg->msg_iovlen && got < size; ++i) {
        size_t take = msg->msg_iov[i].iov_len;
        if (take > size - got) take = size - got;
        memcpy((char*)out + got, msg->msg_iov[i].iov_base, take);
        got += take;
    }
    return (size_t)written < got ? (size_t)written : got;
}

// frame_type stamps R or F when the bytes written start a masked WebSocket
// text frame whose JSON begins with the type "result" or "stream_end".
static void frame_type(const struct msghdr* msg, ssize_t written) {
    unsigned char head[64];
    size_t got = gather(msg, written, head, sizeof head);
    if (got < 6 || (head[0] & 0x0f) != 1 || !(head[1] & 0x80)) return;
    size_t at = 2, len = head[1] & 0x7f;
    if (len == 126) at += 2;
    if (len == 127) at += 8;
    if (got < at + 4) return;
    const unsigned char* key = head + at;
    at += 4;
    char text[sizeof head + 1];
    size_t n = 0;
    for (; at + n < got; ++n) text[n] = (char)(head[at + n] ^ key[n % 4]);
    text[n] = 0;
    static const char result[] = "{\"type\":\"result\"", end[] = "{\"type\":\"stream_end\"",
                      embedding[] = "{\"type\":\"embedding_result\"";
    if (strncmp(text, result, sizeof result - 1) == 0) stamp('R');
    if (strncmp(text, end, sizeof end - 1) == 0) stamp('F');
    if (strncmp(text, embedding, sizeof embedding - 1) == 0) stamp('M');
}

// engine_post tells whether the bytes at buf start one of the engine requests.
static int engine_post(const void* buf, size_t len) {
    static const char* const posts[] = {"POST /v1/chat/completions", "POST /v1/embeddings", "POST /embedding "};
    for (size_t i = 0; i < sizeof posts / sizeof posts[0]; ++i)
        if (len >= strlen(posts[i]) && memcmp(buf, posts[i], strlen(posts[i])) == 0) return 1;
    return 0;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static ssize_t (*real)(int, const struct msghdr*, int);
    if (!real) real = dlsym(RTLD_NEXT, "sendmsg");
    ssize_t n = real(fd, msg, flags);
    if (n <= 0) return n;
    // The engine request may go out gathered from several pieces.
    char head[32];
    if (engine_post(head, gather(msg, n, head, sizeof head))) {
        stamp('P');
        return n;
    }
    stamp('S');
    frame_type(msg, n);
    return n;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "sendto");
    ssize_t n = real(fd, buf, len, flags, to, tolen);
    if (n > 0 && engine_post(buf, len)) stamp('P');
    return n;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "send");
    ssize_t n = real(fd, buf, len, flags);
    if (n > 0 && engine_post(buf, len)) stamp('P');
    return n;
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, void*, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "recv");
    ssize_t n = real(fd, buf, len, flags);
    if (n > 0) stamp('B');
    if (n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0) stamp('A');
    if (contains(buf, n, "\"delta\":{\"content\":\"")) stamp('D');
    if (contains(buf, n, "data: [DONE]")) stamp('E');
    return n;
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
    static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    if (!real) real = dlsym(RTLD_NEXT, "recvfrom");
    ssize_t n = real(fd, buf, len, flags, from, fromlen);
    if (n > 0) stamp('B');
    if (n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0) stamp('A');
    if (contains(buf, n, "\"delta\":{\"content\":\"")) stamp('D');
    if (contains(buf, n, "data: [DONE]")) stamp('E');
    return n;
}
