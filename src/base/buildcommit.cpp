/*
 * Turns the generated header's MORVALIN_COMMIT macro into a linkable function.
 */
#include "base/buildcommit.h"

#include "build_commit.h"

namespace morvalin::base {

const char* BuildCommit() { return MORVALIN_COMMIT; }

}  // namespace morvalin::base
