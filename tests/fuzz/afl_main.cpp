// The afl++ driver of a harness: persistent mode, the input taken from shared
// memory, many inputs per forked process. Built only by the fuzzing build;
// without afl's compiler plugin (MORVALIN_AFL_ONE_INPUT_PER_RUN) it reads one
// input from standard input, and afl's fork server runs it once per input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if defined(__AFL_FUZZ_TESTCASE_LEN) && !defined(MORVALIN_AFL_ONE_INPUT_PER_RUN)
#define MORVALIN_AFL_PERSISTENT
__AFL_FUZZ_INIT();
#endif

int main() {
#ifdef MORVALIN_AFL_PERSISTENT
    __AFL_INIT();
    const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(20000)) {
        const size_t len = static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN);
        // A heap copy of exactly len bytes, so that ASan sees a read past the end.
        std::vector<uint8_t> in(buf, buf + len);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
#else
    std::string in;
    char chunk[65536];
    for (ssize_t n; (n = ::read(0, chunk, sizeof chunk)) > 0;) in.append(chunk, static_cast<size_t>(n));
    const std::vector<uint8_t> exact(in.begin(), in.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
#endif
    return 0;
}
