#!/usr/bin/env bash
# Builds and runs the connection round-trip benchmark against the static core
# library of the given build directory (default: build).
# Usage: bench/connection_rtt.sh [build dir] [round trips]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
cmake --build "$build" --target morvalin_core >/dev/null
flags=(-O2 -std=c++23 -DBOOST_URL_DYN_LINK -DBOOST_URL_NO_LIB)
if grep -q '^MORVALIN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  flags+=(-fsanitize=address,undefined -fno-omit-frame-pointer)
  echo "note: $build is a sanitizer build; figures include the sanitizers' cost"
fi
out="$build/bench/connection_rtt"
mkdir -p "$build/bench"
g++ "${flags[@]}" -I"$here/src" -I"$build/generated" "$here/bench/connection_rtt.cpp" -o "$out" \
  "$build/libmorvalin_core.a" -lssl -lcrypto -lcurl -lyaml-cpp -lboost_url -largon2 -larchive -ldl -lpthread \
  $(pkg-config --libs sdbus-c++ 2>/dev/null || true)
exec "$out" "${2:-5000}"
