#!/bin/bash
# The real engine in its cage against without it, in one run: start to
# healthy through the engine manager and the tokens per second the engine
# reports for a 24-token completion of the tiny chat model, medians of
# alternating rounds (bench/engine_cage). Goal: the cage costs under 2 % of
# either figure.
#   usage: bench/engine_cage.sh [build dir]   (BENCH_CAGE_ROUNDS sets the rounds, default 3)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/bench/engine_cage"
. "$here/support/need.sh"
need engine_cage "$exe"
export MORVALIN_SOURCE_DIR=$(cd "$here/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 - "$here/../tests/support" "$dir" <<'PY' > "$dir/paths"
import sys
sys.path.insert(0, sys.argv[1])
import real_engine
build = real_engine.engine_build()
real_engine.unpack(build, sys.argv[2] + "/build")
print(real_engine.tiny_model(build))
PY
model=$(tail -1 "$dir/paths")
"$exe" "$dir/build" "$model" "${BENCH_CAGE_ROUNDS:-3}" | tee "$dir/out"
/usr/bin/python3 - "$here/support" "$dir/out" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from rows import row
for line in open(sys.argv[2]):
    if not line.startswith("ROW\t"):
        continue
    _, what, caged, free, ratio = line.rstrip("\n").split("\t")
    r = float(ratio)
    if what == "start_ms":
        row("engine start to healthy, caged (ms)", caged, free + " uncaged", "%.3f" % r, "<= 1.02", r <= 1.02)
    else:
        row("engine tokens/s, caged", caged, free + " uncaged", "%.3f" % r, ">= 0.98", r >= 0.98)
PY
