// Prints the file hash of each path given, the way the worker computes it.
#include <cstdio>

#include "base/crypto.h"

int main(int argc, char** argv) {
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        auto h = morvalin::base::HashFile(argv[i]);
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().message.c_str());
            rc = 1;
            continue;
        }
        std::printf("%s  %s\n", h->c_str(), argv[i]);
    }
    return rc;
}
