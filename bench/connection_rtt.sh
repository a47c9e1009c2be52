#!/usr/bin/env bash
# Round trip of a small message through the manager connection, next to the
# raw loopback TCP round trip measured in the same run.
# Usage: bench/connection_rtt.sh [build dir] [round trips]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
cmake --build "$build" --target connection_rtt >/dev/null
if grep -q '^MORVALIN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "note: $build is a sanitizer build; figures include the sanitizers' cost"
fi
exec "$build/bench/connection_rtt" "${2:-5000}"
