// The worker's model download and its check, as a model update runs them:
// ModelFiles::downloadModelWithRetry fetches FILE from the manager's
// "/v1/models/download/FILE" into the models directory (going on from a
// FILE.tmp already there with a byte range), then ModelFiles::modelFileHash gives
// the SHA-256 the update compares with the expected one. Prints the hash;
// exits 1 when either step fails or the hash is not the expected one.
// With --cut it makes one attempt only, meant to be cut by the server, and
// exits 0 when that left a partial FILE.tmp behind.
//   usage: model_download MANAGER_URL MODELS_DIR FILE EXPECTED_SHA256
//          model_download --cut MANAGER_URL MODELS_DIR FILE
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "log/logger.h"
#include "worker/modelfiles.h"
#include "worker/shared.h"

int main(int argc, char** argv) {
    using namespace morvalin;
    const bool cut = argc == 5 && std::string(argv[1]) == "--cut";
    if (cut) ++argv;
    if (argc != 5) {
        std::fprintf(stderr, "usage: model_download [--cut] MANAGER_URL MODELS_DIR FILE [EXPECTED_SHA256]\n");
        return 2;
    }
    worker::Deps d;
    d.managerHTTPURL = argv[1];
    d.modelsDir = argv[2];
    d.downloadManifestPath = base::Join(argv[2], "downloaded-models.json");
    const std::string file = argv[3];
    worker::Shared shared(d, {});
    worker::ModelFiles w(shared);
    auto ctx = base::Context::Background();
    if (cut) {
        auto got = w.downloadModel(ctx, file, "");
        if (got || !base::Exists(base::Join(d.modelsDir, file + ".tmp"))) {
            std::fprintf(stderr, "the download was not cut: %s\n", got ? "it completed" : got.error().message.c_str());
            return 1;
        }
        return 0;
    }
    const std::string expected = argv[4];
    if (auto st = w.downloadModelWithRetry(ctx, "model download", file, ""); !st) {
        std::fprintf(stderr, "download failed: %s\n", st.error().message.c_str());
        return 1;
    }
    auto hash = w.modelFileHash(base::Join(d.modelsDir, file));
    if (!hash) {
        std::fprintf(stderr, "hash failed: %s\n", hash.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    if (*hash != expected) {
        std::fprintf(stderr, "hash %s is not the expected %s\n", hash->c_str(), expected.c_str());
        return 1;
    }
    return 0;
}
