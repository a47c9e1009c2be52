#pragma once
// The git commit this program was built from.

namespace morvalin::base {

// BuildCommit is the short commit hash, "-dirty" appended when the tree had
// local changes, or "unknown" outside a git tree. It is defined in a file of
// its own, the only one that includes the generated commit header, so that a
// new commit recompiles that one small file and nothing else.
const char* BuildCommit();

}  // namespace morvalin::base
