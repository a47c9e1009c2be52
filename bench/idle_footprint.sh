#!/bin/bash
# The idle worker's resident memory and thread count, connected to the manager
# simulator with the stand-in engine on the engine URL: after start-up, and
# again after 200 chat units and 30 s of idling, so that growth shows. The
# reference is a small program that links libcurl and OpenSSL and initialises
# both, measured in the same run. The start to the manager's first
# connection is timed twice: a first start (the key is made) and a start with
# the key already there; every start derives the key file's key once, and
# that derivation, timed alone by keyfile_kdf, is reported apart.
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
export KEYFILE_KDF=${KEYFILE_KDF:-$MORVALIN_BUILD_DIR/bench/keyfile_kdf}
/usr/bin/python3 - "$here/../tests/support" "$here/support" <<'PY'
import glob, os, subprocess, sys, tempfile, time
sys.path[:0] = sys.argv[1:3]
from fake_engine import EngineFiles, FakeEngine
from manager_sim import ManagerSim
from rows import row
from worker_proc import WorkerProcess

KEY = "wk-bench"
IDLE_S = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
MONITOR_EVERY_S, PING_EVERY_S = 5, 30

def status(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return int(out["VmRSS"].split()[0]) / 1024.0, int(out["Threads"])

def sched(pid):
    """Time on a CPU (ns) and times put on a CPU, summed over every thread."""
    cpu = runs = 0
    for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            a, _, c = open(f).read().split()
        except OSError:
            continue  # a thread that ended meanwhile
        cpu += int(a); runs += int(c)
    return cpu, runs

ref = subprocess.Popen([os.environ["FOOTPRINT_REF"]], stdout=subprocess.PIPE)
ref.stdout.readline()
ref_rss, ref_threads = status(ref.pid)
ref.kill(); ref.wait()

tmp = tempfile.mkdtemp(prefix="footprint-bench-")
files = EngineFiles(os.path.join(tmp, "engine"))
files.write_control({})
engine = FakeEngine(files)
engine.start()
def worker(sim):
    return WorkerProcess(tmp, args=["--manager-url", sim.ws_url], env={
        "CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": engine.url,
        "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn"})


with ManagerSim(worker_key=KEY) as sim:
    w = worker(sim)
    t0 = time.monotonic()
    w.start()
    try:
        sim.wait_for_connection(timeout=60)
        to_handshake = time.monotonic() - t0
        time.sleep(10)
        rss0, th0 = status(w.proc.pid)
        cpu0, runs0 = sched(w.proc.pid)
        time.sleep(IDLE_S)
        cpu1, runs1 = sched(w.proc.pid)
        for i in range(200):
            uid = "f-%d" % i
            sim.send({"type": "work_unit", "id": uid, "model": "m", "messages": [{"role": "user", "content": "hi"}]})
            sim.wait_for_message("result", timeout=30, predicate=lambda m, u=uid: m.data.get("id") == u)
        time.sleep(30)
        rss1, th1 = status(w.proc.pid)
    finally:
        w.stop()
    # The same data directory again: the key is there and only opened.
    try:
        seen = len(sim.connections)
        w = worker(sim)
        t0 = time.monotonic()
        w.start()
        try:
            sim.wait_for_connections(seen + 1, timeout=60)
            to_handshake_again = time.monotonic() - t0
        finally:
            w.stop()
    finally:
        engine.stop()
kdf_ms = float(subprocess.run([os.environ["KEYFILE_KDF"]], capture_output=True, text=True, check=True).stdout)
wakeups = (runs1 - runs0) / IDLE_S
cpu_share = (cpu1 - cpu0) / (IDLE_S * 1e9) * 100
allowed = 1 + 1 / MONITOR_EVERY_S + 1 / PING_EVERY_S
print("idle footprint")
print("  reference (libcurl + OpenSSL initialised): %.1f MB resident, %d thread(s)" % (ref_rss, ref_threads))
print("  worker, connected and idle:               %.1f MB resident, %d threads" % (rss0, th0))
print("  worker, after 200 units and 30 s idle:     %.1f MB resident, %d threads" % (rss1, th1))
print("  start to the manager's first connection:  %.0f ms (empty data directory: the key is made, no GPU tool)"
      % (to_handshake * 1e3))
print("  start to the manager's first connection:  %.0f ms (the key already there)" % (to_handshake_again * 1e3))
print("  key file's key derivation alone:           %.0f ms (once in either start)" % kdf_ms)
print("  idle, connected, %d s: %.2f wake-ups/s, %.4f%% of one core (monitor every %d s, link ping every %d s)"
      % (IDLE_S, wakeups, cpu_share, MONITOR_EVERY_S, PING_EVERY_S))
row("idle resident memory after start-up", "%.1f MB" % rss0, "libcurl+OpenSSL %.1f MB" % ref_rss,
    "%.2f" % (rss0 / ref_rss), "<= 16 MB", rss0 <= 16)
row("resident memory after 200 units", "%.1f MB" % rss1, "at start-up %.1f MB" % rss0, "%.2f" % (rss1 / rss0),
    "flat (<= 1.05)", rss1 <= rss0 * 1.05)
row("idle threads", "%d" % th0, "%d" % ref_threads, "-", "<= 12", th0 <= 12)
row("idle wake-ups, %d s connected" % IDLE_S, "%.2f/s" % wakeups, "-", "-",
    "<= %.2f/s (1 + monitor + ping)" % allowed, wakeups <= allowed)
row("idle CPU, %d s connected" % IDLE_S, "%.4f%%" % cpu_share, "-", "-", "<= 0.05% of a core", cpu_share <= 0.05)
rest_ms = to_handshake_again * 1e3 - kdf_ms
row("start to first handshake, key derivation apart", "%.0f ms" % rest_ms,
    "key there %.0f ms, of it derivation %.0f ms; first start %.0f ms" % (to_handshake_again * 1e3, kdf_ms,
                                                                          to_handshake * 1e3),
    "-", "<= 300 ms", rest_ms <= 300)
PY
