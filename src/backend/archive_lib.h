#pragma once
// The archive library is loaded when an engine build is unpacked, not when
// the program starts: linked, it brings its own libraries (XML, Unicode) into
// every idle worker for a task that comes with an engine update. Its types
// come from its header; its functions from this table.
#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace morvalin::backend {

struct ArchiveLib {
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_free) read_free;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&archive_read_support_format_tar) read_support_format_tar;
    decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
    decltype(&archive_read_open_filename) read_open_filename;
    decltype(&archive_read_next_header) read_next_header;
    decltype(&archive_read_data_block) read_data_block;
    decltype(&archive_error_string) error_string;
    decltype(&archive_entry_pathname) entry_pathname;
    decltype(&archive_entry_filetype) entry_filetype;
    decltype(&archive_entry_hardlink) entry_hardlink;
    decltype(&archive_entry_symlink) entry_symlink;
};

// kArchiveLibName is the library's file as its package installs it.
inline constexpr const char* kArchiveLibName = "libarchive.so.13";

// LoadArchiveLib opens the library once for the life of the process and
// gives its table; a machine without it (or with one that lacks a function)
// gets an error that names the library and its package, every time asked.
base::Result<const ArchiveLib*> LoadArchiveLib();

}  // namespace morvalin::backend
