#include "backend/archive_lib.h"

#include <dlfcn.h>

#include <string>

namespace morvalin::backend {

namespace {

struct Loaded {
    ArchiveLib lib{};
    std::string error;  // empty: lib is complete
};

template <class F>
bool symbol(void* handle, const char* name, F& out, std::string& error) {
    void* p = ::dlsym(handle, name);
    if (!p) {
        if (error.empty()) error = std::string("its function ") + name + " is missing";
        return false;
    }
    out = reinterpret_cast<F>(p);
    return true;
}

Loaded load() {
    Loaded l;
    // Never closed: the table is kept for the life of the process.
    void* h = ::dlopen(kArchiveLibName, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        l.error = e ? e : "cannot be opened";
        return l;
    }
    ArchiveLib& a = l.lib;
    std::string& err = l.error;
    symbol(h, "archive_read_new", a.read_new, err);
    symbol(h, "archive_read_free", a.read_free, err);
    symbol(h, "archive_read_support_filter_gzip", a.read_support_filter_gzip, err);
    symbol(h, "archive_read_support_format_tar", a.read_support_format_tar, err);
    symbol(h, "archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable, err);
    symbol(h, "archive_read_open_filename", a.read_open_filename, err);
    symbol(h, "archive_read_next_header", a.read_next_header, err);
    symbol(h, "archive_read_data_block", a.read_data_block, err);
    symbol(h, "archive_error_string", a.error_string, err);
    symbol(h, "archive_entry_pathname", a.entry_pathname, err);
    symbol(h, "archive_entry_filetype", a.entry_filetype, err);
    symbol(h, "archive_entry_hardlink", a.entry_hardlink, err);
    symbol(h, "archive_entry_symlink", a.entry_symlink, err);
    return l;
}

}  // namespace

base::Result<const ArchiveLib*> LoadArchiveLib() {
    static const Loaded loaded = load();
    if (!loaded.error.empty())
        return base::Fail(base::ErrorKind::NotFound, std::string("engine archive cannot be unpacked: ") + kArchiveLibName + " (package libarchive13) — " +
                          loaded.error);
    return &loaded.lib;
}

}  // namespace morvalin::backend
