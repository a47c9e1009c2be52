#!/bin/bash
# A fleet of workers against one manager that restarts once (tools/fleet/fleet):
# how many come back in the same 100 ms, the resident memory per worker and
# whether a unit was lost, in the benchmarks' table of goals. FLEET_WORKERS
# sets the size (default 200, the size the goals are set for).
#   usage: bench/fleet.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../tools/fleet/fleet" --build "$build" --workers "${FLEET_WORKERS:-200}"
