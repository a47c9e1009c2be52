#!/usr/bin/env bash
# The thread-safety check: clang reads every source file of src/ with
# -Wthread-safety and fails on any warning, so that a member marked
# GUARDED_BY (src/base/thread_annotations.h) is touched only with its mutex
# held. clang only parses (-fsyntax-only): nothing is compiled or linked,
# and the build trees are left as they are.
#
#   scripts/tsa.sh GENERATED_DIR [JOBS]
#
# GENERATED_DIR holds the configured build_info.h (a configured build tree's
# generated/). clang 14 builds the tree against libc++, whose std::mutex and
# lock guards carry the capability attributes that libstdc++'s lack; the few
# library parts libc++ 14 is missing are stood in for by cmake/tsa (parse
# only). Exits 77 (skipped) when clang++-14 or libc++ is not installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
gen="${1:?usage: scripts/tsa.sh GENERATED_DIR [JOBS]}"
jobs="${2:-$(nproc)}"
clang="${CLANGXX:-clang++-14}"

if ! command -v "$clang" >/dev/null 2>&1 ||
   ! echo '#include <mutex>' | "$clang" -x c++ -std=c++2b -stdlib=libc++ -fsyntax-only - >/dev/null 2>&1; then
  echo "tsa: skipped — $clang with libc++ is not installed (scripts/install-deps.sh test: clang-14 libc++-14-dev libc++abi-14-dev)"
  exit 77
fi
if [ ! -f "$gen/build_info.h" ]; then
  echo "tsa: $gen/build_info.h is missing: configure a build tree first" >&2
  exit 2
fi

# build_commit.h is written at build time; the check needs only its name.
stamp="$(mktemp -d)"
trap 'rm -rf "$stamp"' EXIT
echo '#define MORVALIN_COMMIT "tsa"' >"$stamp/build_commit.h"
cp "$gen/build_info.h" "$stamp/"

cd "$root"
mapfile -t todo < <(find src -name '*.cpp' | sort)

base=(-std=c++2b -stdlib=libc++ -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS
      -DBOOST_URL_DYN_LINK -DBOOST_URL_NO_LIB -Icmake/tsa -Isrc -I"$stamp"
      -Wthread-safety -Werror=thread-safety -ferror-limit=0 -Wno-unknown-warning-option)
# The stand-ins and the libraries most files read, parsed once.
printf '#include "prelude.h"\n#include <nlohmann/json.hpp>\n#include <boost/url/parse.hpp>\n' >"$stamp/common.h"
"$clang" "${base[@]}" -x c++-header "$stamp/common.h" -o "$stamp/common.pch"
flags=("${base[@]}" -fsyntax-only -include-pch "$stamp/common.pch")

# The canary first: a warning on each line marked "warns", and only there.
want="$(grep -n '// warns' cmake/tsa/canary.cpp | cut -d: -f1 | sort -n | tr '\n' ' ')"
got="$("$clang" "${flags[@]}" -Wno-error=thread-safety cmake/tsa/canary.cpp 2>&1 |
       sed -n 's|^cmake/tsa/canary.cpp:\([0-9]*\):[0-9]*: warning: .*|\1|p' | sort -nu | tr '\n' ' ')"
if [ "$got" != "$want" ]; then
  echo "tsa: the check no longer sees what it must: warnings on lines ${got:-none} of cmake/tsa/canary.cpp, expected on $want" >&2
  exit 1
fi

out="$stamp/out"
printf '%s\n' "${todo[@]}" |
  xargs -P "$jobs" -I{} sh -c '"$0" "$@" {} 2>&1 || echo "tsa: {} failed"' "$clang" "${flags[@]}" >"$out" || true
if [ -s "$out" ]; then
  cat "$out"
  echo "tsa: $(grep -c 'warning:\|error:' "$out" || true) diagnostics in ${#todo[@]} files"
  exit 1
fi
echo "tsa: ${#todo[@]} files, no thread-safety warning"
