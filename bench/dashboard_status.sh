#!/bin/bash
# The dashboard's "/api/status" under wrk (2 connections) while the worker
# serves chat units, and what that does to the units: the manager simulator
# sends units back to back, first alone, then with wrk running beside them,
# and the time from each unit's send to its engine request is compared.
# Each phase takes BENCH_PHASE_UNITS units (300: every unit ends with the
# worker's baseline wait of half a second, so a phase lasts about 2.5 min); a
# p99 of a few dozen units is only their slowest one. The worker's own part
# of each unit (its read of the unit to its write of the engine request) is
# taken from its socket calls, as in worker_overhead.sh: the manager
# simulator and the stand-in engine are Python programs that wrk slows down
# too, so the time seen from the simulator is printed but not judged.
#   usage: bench/dashboard_status.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_BUILD_DIR=$(cd "$build" && pwd)
stamps_dir=$(mktemp -d)
trap 'rm -rf "$stamps_dir"' EXIT
cc -O2 -shared -fPIC -o "$stamps_dir/stamps.so" "$here/support/syscall_stamps.c" -ldl
export STAMPS_LIB="$stamps_dir/stamps.so" STAMPS_OUT="$stamps_dir/stamps.txt"
if ! command -v wrk >/dev/null; then
  echo "wrk is not installed (scripts/install-deps.sh installs it): skipped"
  exit 0
fi
/usr/bin/python3 - "$here/../tests/support" "$here/support" <<'PY'
import os, re, signal, subprocess, sys, tempfile, threading, time
sys.path[:0] = sys.argv[1:3]
from fake_engine import EngineFiles, FakeEngine, free_port
from manager_sim import ManagerSim
from rows import row
from stamps import read_stamps
from worker_proc import WorkerProcess

KEY, PHASE_UNITS = "wk-bench", int(os.environ.get("BENCH_PHASE_UNITS", "300"))
STAMPS = os.environ["STAMPS_OUT"]

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def own_times(since):
    """The worker's own time of each unit after the stamp mark: its read of the
    unit to its write of the engine request, in microseconds."""
    out, read = [], None
    for kind, ns in read_stamps(STAMPS)[since:]:
        if kind == "U":
            read = ns
        elif kind == "P" and read is not None:
            out.append((ns - read) / 1000)
            read = None
    return out

def serve_units(sim, files, units, prefix):
    """Units back to back; each one's send -> engine request in microseconds, as
    seen from the simulator."""
    out = []
    for i in range(units):
        uid = "%s-%d" % (prefix, i)
        n0 = len(files.requests("/v1/chat/completions"))
        t0 = time.time_ns()
        sim.send({"type": "work_unit", "id": uid, "model": "m", "messages": [{"role": "user", "content": "hi"}]})
        sim.wait_for_message("result", timeout=30, predicate=lambda m, u=uid: m.data.get("id") == u)
        reqs = files.requests("/v1/chat/completions")
        if len(reqs) == n0 + 1:
            out.append((reqs[-1]["time_ns"] - t0) / 1000)
    return out

tmp = tempfile.mkdtemp(prefix="dashboard-bench-")
files = EngineFiles(os.path.join(tmp, "engine"))
files.write_control({})
engine = FakeEngine(files)
engine.start()
port = free_port()
with ManagerSim(worker_key=KEY) as sim:
    w = WorkerProcess(tmp, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port], env={
        "CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": engine.url,
        "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn",
        "LD_PRELOAD": os.environ["STAMPS_LIB"], "SYSCALL_STAMPS_OUT": STAMPS}).start()
    try:
        sim.wait_for_connection(timeout=60)
        time.sleep(1.0)
        mark = len(read_stamps(STAMPS))
        alone = serve_units(sim, files, PHASE_UNITS, "a")
        own_alone = own_times(mark)
        url = "http://127.0.0.1:%d/api/status" % port
        # wrk runs until the units are done; on SIGINT it stops and reports.
        wrk = subprocess.Popen(["wrk", "-t", "1", "-c", "2", "-d", "3600s", url],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1.0)
        mark = len(read_stamps(STAMPS))
        loaded = serve_units(sim, files, PHASE_UNITS, "b")
        own_loaded = own_times(mark)
        wrk.send_signal(signal.SIGINT)
        out = wrk.communicate(timeout=60)[0]
    finally:
        w.stop()
        engine.stop()
print(out.rstrip())
m = re.search(r"Requests/sec:\s*([0-9.]+)", out)
non2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
rate = float(m.group(1)) if m else 0.0
a99, b99 = pct(own_alone, 99), pct(own_loaded, 99)
print("dashboard /api/status, wrk 2 connections: %.0f requests/s%s" % (rate, ", %s not 2xx" % non2xx.group(1) if non2xx else ""))
print("units alone:        %d, worker's own p50 %.0f us  p99 %.0f us;  seen from the simulator p50 %.0f us  p99 %.0f us"
      % (len(own_alone), pct(own_alone, 50), a99, pct(alone, 50), pct(alone, 99)))
print("units beside wrk:   %d, worker's own p50 %.0f us  p99 %.0f us;  seen from the simulator p50 %.0f us  p99 %.0f us"
      % (len(own_loaded), pct(own_loaded, 50), b99, pct(loaded, 50), pct(loaded, 99)))
row("dashboard /api/status, wrk -c 2, units served", "%.0f req/s" % rate, "-", "-", ">= 5000 req/s",
    rate >= 5000 and not non2xx)
row("units' p99 beside the dashboard load", "%.0f us" % b99, "alone %.0f us" % a99, "%.2f" % (b99 / a99),
    "<= 1.10", b99 <= a99 * 1.10)
PY
