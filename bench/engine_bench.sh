#!/usr/bin/env bash
# Runs the engine layer benchmark: stream relay rate and delay through the
# inference client, and the stand-in engine's start-to-healthy time.
# Usage: bench/engine_bench.sh [build dir] (default: build-bench, then build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  for d in "$here/build-bench" "$here/build"; do
    if [ -d "$d" ]; then build="$d"; break; fi
  done
fi
: "${build:?no build directory}"
cmake --build "$build" --target engine_stream fake-llama-server >/dev/null
exec "$build/bench/engine_stream" "$build/tools/fake-llama-server/fake-llama-server" "${ENGINE_BENCH_CHUNKS:-100000}"
