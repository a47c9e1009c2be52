// Feeds arbitrary bytes to the engine archive extraction. The first byte
// chooses the form: the rest taken as a ZIP file, as a tar.gz file, or as a
// tar that the harness compresses with gzip itself (so that mutations reach
// the tar reader rather than breaking the compressed stream). Whatever the
// archive holds, extraction writes only plain files and links to siblings
// directly inside its directory, nothing beside it, and stays within its
// limits.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/manager.h"
#include "base/files.h"
#include "fuzz_support.h"
#include "log/logger.h"

namespace {

using namespace morvalin;
namespace fs = std::filesystem;

constexpr uint64_t kMaxBytes = 1 << 20;
constexpr uint64_t kMaxEntries = 64;

struct Harness {
    Harness() { log::SetOutputs({}); }
    fuzz::ScratchDir dir;
};

// gzipTo writes data to path as a gzip stream.
void gzipTo(const std::string& path, std::string_view data) {
    archive* w = archive_write_new();
    if (archive_write_add_filter_gzip(w) != ARCHIVE_OK || archive_write_set_format_raw(w) != ARCHIVE_OK ||
        archive_write_open_filename(w, path.c_str()) != ARCHIVE_OK)
        std::abort();
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (archive_write_header(w, e) != ARCHIVE_OK) std::abort();
    if (!data.empty() && archive_write_data(w, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
        std::abort();
    archive_entry_free(e);
    if (archive_write_close(w) != ARCHIVE_OK) std::abort();
    archive_write_free(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    const int form = data[0] % 3;  // 0: ZIP, 1: tar.gz as given, 2: tar gzipped here
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string& root = h.dir.Clear();
    const std::string packed = base::Join(root, form == 0 ? "engine.zip" : "engine.tar.gz");
    if (form == 2) gzipTo(packed, body);
    else if (!base::WriteFile(packed, body, 0600)) std::abort();
    const std::string out = base::Join(root, "out");
    if (::mkdir(out.c_str(), 0700) != 0) std::abort();

    auto got = backend::ExtractBinary(packed, form == 0 ? "https://x/engine.zip" : "https://x/engine.tar.gz", out,
                                      "llama-server", {kMaxBytes, kMaxEntries});
    if (got && *got != base::Join(out, "llama-server")) std::abort();

    // Nothing beside the output directory but the archive itself.
    for (const auto& e : fs::directory_iterator(root))
        if (e.path() != packed && e.path() != out) std::abort();
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        const auto st = fs::symlink_status(e.path());
        if (fs::is_symlink(st)) {
            const auto target = fs::read_symlink(e.path()).string();
            if (target.find('/') != std::string::npos || target == ".." || target == ".") std::abort();
        } else if (fs::is_regular_file(st)) {
            total += fs::file_size(e.path());
        } else {
            std::abort();
        }
    }
    if (total > kMaxBytes) std::abort();
    return 0;
}
