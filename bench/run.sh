#!/bin/bash
# Runs every benchmark: each *_bench executable built under <build dir>/bench,
# then every bench/*.sh script (given the build dir). Prints the machine and
# its load first, and ends with one table of every goal a benchmark covers:
# figure, reference measured in the same run, ratio, goal, pass or miss.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
BENCH_ROWS=$(mktemp)
export BENCH_ROWS
trap 'rm -f "$BENCH_ROWS"' EXIT
status=0
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true || status=1
done
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || status=1
done
echo
echo "== every goal with a benchmark (load at end: $(cut -d' ' -f1-3 /proc/loadavg))"
if [ -s "$BENCH_ROWS" ]; then
  /usr/bin/python3 "$here/support/rows.py" "$BENCH_ROWS"
else
  echo "no benchmark reported a goal"
fi
exit $status
