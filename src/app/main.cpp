#include <cstdio>
#include <string_view>

#include "build_commit.h"
#include "build_info.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::string_view a = argv[1];
        if (a == "version" || a == "-version" || a == "--version") {
            std::printf("morvalin-client %s (commit: %s)\n", MORVALIN_VERSION, MORVALIN_COMMIT);
            return 0;
        }
    }
    return 0;
}
