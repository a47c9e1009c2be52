// The afl++ driver of a harness: persistent mode, the input taken from shared
// memory, many inputs per forked process. Built only by the fuzzing build;
// without the afl compiler it reads one input from standard input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

int main() {
#ifdef __AFL_FUZZ_TESTCASE_LEN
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
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
#endif
    return 0;
}
