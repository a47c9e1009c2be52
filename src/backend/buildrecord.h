#pragma once
// The record of an installed engine build: every file's size, modification
// time and hash, written at install. Only the launcher's hash is signed, so
// before each start the build is checked against its record (by size and
// times first, the status change time included, which no one can set back;
// by hash where those differ): a library changed or added on
// disk after the install is refused.
#include <string>

#include "base/error.h"

namespace morvalin::backend {

// The record's file name inside the build directory.
inline constexpr const char* kBuildRecordFile = "build-files.json";

// RecordBuild writes the record of the build in dir.
base::Status RecordBuild(const std::string& dir);

// VerifyBuild checks the build in dir against its record. A build without
// one (installed before records were kept) is recorded now and *recordedNow
// says so.
base::Status VerifyBuild(const std::string& dir, bool* recordedNow = nullptr);

}  // namespace morvalin::backend
