// morvalin-stamp writes a manager URL and a worker key into a copy of a built
// morvalin-client executable:
//
//   morvalin-stamp INPUT OUTPUT [--manager-url URL] [--worker-key KEY]
//
// The key is given as it is (the slot receives its Base64 text).
#include <cstdio>
#include <string>
#include <vector>

#include "config/stamp.h"

namespace {

int usage(const char* msg) {
    if (msg) std::fprintf(stderr, "morvalin-stamp: %s\n", msg);
    std::fputs("usage: morvalin-stamp INPUT OUTPUT [--manager-url URL] [--worker-key KEY]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    morvalin::config::StampValues values;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::optional<std::string>* dst = nullptr;
        std::string name = a, value;
        bool inlineValue = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (name == "--manager-url") dst = &values.managerURL;
        else if (name == "--worker-key") dst = &values.workerKey;
        else if (name == "-h" || name == "--help") return usage(nullptr), 0;
        else if (a.rfind("-", 0) == 0) return usage(("unknown option " + a).c_str());
        if (!dst) {
            positional.push_back(a);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) return usage((name + " needs a value").c_str());
            value = argv[++i];
        }
        *dst = value;
    }
    if (positional.size() != 2) return usage("need INPUT and OUTPUT");
    if (auto s = morvalin::config::StampFile(positional[0], positional[1], values); !s) {
        std::fprintf(stderr, "morvalin-stamp: %s\n", s.error().message.c_str());
        return 1;
    }
    return 0;
}
