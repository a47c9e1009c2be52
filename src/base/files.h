#pragma once
// File helpers. WriteFileAtomic never leaves a half-written file behind: it
// writes name.tmp, syncs it, renames it over name and syncs the directory.
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

namespace morvalin::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// WriteFilesAtomic is WriteFileAtomic for files that belong together: all
// are written to name.tmp and synced before the first rename, and the renames
// follow one another at once, so a stop leaves the old set or the new one
// (short of the moment between two renames).
Status WriteFilesAtomic(const std::vector<std::pair<std::string, std::string>>& files, mode_t mode);
// WriteFile creates or truncates path with mode (applied even when the file existed).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Result<std::string> ReadFile(const std::string& path);
// MkdirAll creates path and its missing parents with mode.
Status MkdirAll(const std::string& path, mode_t mode);
bool Exists(const std::string& path);
bool IsRegularFile(const std::string& path);
// Dir is the directory part of path ("." when there is none).
std::string Dir(const std::string& path);
// Base is the last component of path.
std::string Base(const std::string& path);
// Join joins two path parts with one "/".
std::string Join(const std::string& a, const std::string& b);
// IsPlainComponent: non-empty, not "." or "..", no "/" and no NUL. Everything
// that arrives from the network and becomes a file name must pass this.
bool IsPlainComponent(std::string_view name);
// TrimSpace removes leading and trailing white space.
std::string TrimSpace(std::string_view s);
// ErrnoText is the text of errno e ("no such file or directory").
std::string ErrnoText(int e);

}  // namespace morvalin::base
