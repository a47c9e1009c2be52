// The key derivation of "identity.enc" (Argon2id, 64 MiB, four lanes) timed
// on its own, so that bench/idle_footprint.sh can report it apart from the
// rest of the start-up: every start derives the key once (a first start to
// seal the new key, every later one to open it). Prints the median of a few
// derivations in milliseconds.
//   usage: keyfile_kdf [rounds]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "identity/identity.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string machineID = morvalin::identity::MachineID();
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto key = morvalin::identity::DeriveKeyFileKey(machineID);
        const auto t1 = std::chrono::steady_clock::now();
        if (!key) {
            std::fprintf(stderr, "key derivation failed: %s\n", key.error().message.c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.1f\n", ms[ms.size() / 2]);
    return 0;
}
