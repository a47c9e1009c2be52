#!/usr/bin/env bash
# A 40-byte message from the manager's write to the work queue, next to raw
# loopback TCP measured in the same run (the table's row); also the round trip
# of a message sent with the worker's Send (which waits for its write) and
# echoed back, against the raw TCP round trip.
# Usage: bench/connection_rtt.sh [build dir] [round trips]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
cmake --build "$build" --target connection_rtt >/dev/null
if grep -q '^MORVALIN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "note: $build is a sanitizer build; figures include the sanitizers' cost"
fi
out=$("$build/bench/connection_rtt" "${2:-5000}")
echo "$out"
raw=$(echo "$out" | sed -n 's/^raw tcp one-way .* p50=\([0-9.]*\)us.*/\1/p')
conn=$(echo "$out" | sed -n 's/^socket->work queue .* p50=\([0-9.]*\)us.*/\1/p')
if [ -n "${BENCH_ROWS:-}" ] && [ -n "$raw" ] && [ -n "$conn" ]; then
  awk -v r="$raw" -v c="$conn" 'BEGIN {
    added = c - r
    printf "a small message, socket to work queue, p50\t%.0f us (+%.0f us)\traw tcp %.0f us\t%.2f\t<= 20 us added\t%s\n",
      c, added, r, c / r, added <= 20 ? "pass" : "miss" }' >> "$BENCH_ROWS"
fi
