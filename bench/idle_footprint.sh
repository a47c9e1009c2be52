#!/bin/bash
# The idle worker's resident memory and thread count, connected to the manager
# simulator with the stand-in engine on the engine URL: after start-up, and
# again after 200 chat units and 30 s of idling, so that growth shows. The
# reference is a small program that links libcurl and OpenSSL and initialises
# both, measured in the same run.
#   usage: bench/idle_footprint.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_BUILD_DIR=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -o "$work/footprint_ref" "$here/support/footprint_ref.cpp" -lcurl -lssl -lcrypto
export FOOTPRINT_REF="$work/footprint_ref"
/usr/bin/python3 - "$here/../tests/support" <<'PY'
import os, subprocess, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
from fake_engine import EngineFiles, FakeEngine
from manager_sim import ManagerSim
from worker_proc import WorkerProcess

KEY = "wk-bench"

def status(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return int(out["VmRSS"].split()[0]) / 1024.0, int(out["Threads"])

ref = subprocess.Popen([os.environ["FOOTPRINT_REF"]], stdout=subprocess.PIPE)
ref.stdout.readline()
ref_rss, ref_threads = status(ref.pid)
ref.kill(); ref.wait()

tmp = tempfile.mkdtemp(prefix="footprint-bench-")
files = EngineFiles(os.path.join(tmp, "engine"))
files.write_control({})
engine = FakeEngine(files)
engine.start()
with ManagerSim(worker_key=KEY) as sim:
    w = WorkerProcess(tmp, args=["--manager-url", sim.ws_url], env={
        "CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": engine.url,
        "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn"}).start()
    try:
        sim.wait_for_connection(timeout=60)
        time.sleep(10)
        rss0, th0 = status(w.proc.pid)
        for i in range(200):
            uid = "f-%d" % i
            sim.send({"type": "work_unit", "id": uid, "model": "m", "messages": [{"role": "user", "content": "hi"}]})
            sim.wait_for_message("result", timeout=30, predicate=lambda m, u=uid: m.data.get("id") == u)
        time.sleep(30)
        rss1, th1 = status(w.proc.pid)
    finally:
        w.stop()
        engine.stop()
print("idle footprint")
print("  reference (libcurl + OpenSSL initialised): %.1f MB resident, %d thread(s)" % (ref_rss, ref_threads))
print("  worker, connected and idle:               %.1f MB resident, %d threads" % (rss0, th0))
print("  worker, after 200 units and 30 s idle:     %.1f MB resident, %d threads" % (rss1, th1))
PY
