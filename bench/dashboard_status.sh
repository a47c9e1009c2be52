#!/bin/bash
# The dashboard's "/api/status" under wrk (2 connections) while the worker
# serves chat units, and what that does to the units: the manager simulator
# sends units back to back, first alone, then with wrk running beside them,
# and the time from each unit's send to its engine request is compared.
#   usage: bench/dashboard_status.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_BUILD_DIR=$(cd "$build" && pwd)
if ! command -v wrk >/dev/null; then
  echo "wrk is not installed (scripts/install-deps.sh installs it): skipped"
  exit 0
fi
/usr/bin/python3 - "$here/../tests/support" "$here/support" <<'PY'
import os, re, subprocess, sys, tempfile, threading, time
sys.path[:0] = sys.argv[1:3]
from fake_engine import EngineFiles, FakeEngine, free_port
from manager_sim import ManagerSim
from rows import row
from worker_proc import WorkerProcess

KEY, PHASE_S = "wk-bench", int(os.environ.get("BENCH_PHASE_SECONDS", "20"))

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def serve_units(sim, files, seconds, prefix):
    """Units back to back for the given time; each one's send -> engine request in microseconds."""
    out, end, i = [], time.monotonic() + seconds, 0
    while time.monotonic() < end:
        uid = "%s-%d" % (prefix, i); i += 1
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
        "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn"}).start()
    try:
        sim.wait_for_connection(timeout=60)
        time.sleep(1.0)
        alone = serve_units(sim, files, PHASE_S, "a")
        url = "http://127.0.0.1:%d/api/status" % port
        wrk = subprocess.Popen(["wrk", "-t", "1", "-c", "2", "-d", "%ds" % PHASE_S, url],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        loaded = serve_units(sim, files, PHASE_S, "b")
        out = wrk.communicate(timeout=PHASE_S + 30)[0]
    finally:
        w.stop()
        engine.stop()
print(out.rstrip())
m = re.search(r"Requests/sec:\s*([0-9.]+)", out)
non2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
rate = float(m.group(1)) if m else 0.0
a99, b99 = pct(alone, 99), pct(loaded, 99)
print("dashboard /api/status, wrk 2 connections: %.0f requests/s%s" % (rate, ", %s not 2xx" % non2xx.group(1) if non2xx else ""))
print("units alone:        %d, send -> engine request p50 %.0f us  p99 %.0f us" % (len(alone), pct(alone, 50), a99))
print("units beside wrk:   %d, send -> engine request p50 %.0f us  p99 %.0f us" % (len(loaded), pct(loaded, 50), b99))
row("dashboard /api/status, wrk -c 2, units served", "%.0f req/s" % rate, "-", "-", ">= 5000 req/s",
    rate >= 5000 and not non2xx)
row("units' p99 beside the dashboard load", "%.0f us" % b99, "alone %.0f us" % a99, "%.2f" % (b99 / a99),
    "<= 1.10", b99 <= a99 * 1.10)
PY
