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
MONITOR_EVERY_S = 5
# The heartbeat's own threads: the heartbeat task and the link's I/O thread,
# which writes each beat and answers the link's keep-alive pings. A beat costs
# more than one wake-up (the task wakes, the I/O thread wakes to write, the
# task wakes again when its write is done), so their wake-ups are counted
# as they are measured and left out, not guessed at one per interval.
HEARTBEAT_THREADS = ("heartbeat", "link-io")

def status(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return int(out["VmRSS"].split()[0]) / 1024.0, int(out["Threads"])

def breakdown(pid):
    """Resident kB by kind: file pages clean (code, read-only data), file pages
    written (relocated and writable data of the program and its libraries),
    the heap, thread stacks and other anonymous memory; and the program's own
    and each library's file pages."""
    kinds, files, cur = {}, {}, None
    for line in open("/proc/%d/smaps" % pid):
        f = line.split()
        if f and "-" in f[0] and not f[0].endswith(":"):
            path = f[5] if len(f) > 5 else ""
            kind = ("heap" if path == "[heap]" else "stack" if path.startswith("[stack") else
                    "file" if path.startswith("/") else "anon")
            cur = [kind, os.path.basename(path)]
        elif cur and f[0] in ("Rss:", "Private_Dirty:"):
            kb = int(f[1])
            if cur[0] == "file":
                if f[0] == "Private_Dirty:":
                    kinds["file written"] = kinds.get("file written", 0) + kb
                    kinds["file clean"] = kinds.get("file clean", 0) - kb
                else:
                    kinds["file clean"] = kinds.get("file clean", 0) + kb
                    files[cur[1]] = files.get(cur[1], 0) + kb
            elif f[0] == "Rss:":
                kinds[cur[0]] = kinds.get(cur[0], 0) + kb
    return kinds, files

def sched(pid):
    """{tid: (name, time on a CPU in ns, times put on a CPU)} for every thread."""
    out = {}
    for d in glob.glob("/proc/%d/task/*" % pid):
        try:
            name = open(d + "/comm").read().strip()
            a, _, c = open(d + "/schedstat").read().split()
        except OSError:
            continue  # a thread that ended meanwhile
        out[int(os.path.basename(d))] = (name, int(a), int(c))
    return out

def per_thread(before, after):
    """{name: (cpu ns, runs)} over the span, threads of one name summed."""
    out = {}
    for tid, (name, a, c) in after.items():
        _, a0, c0 = before.get(tid, (name, 0, 0))
        cpu, runs = out.get(name, (0, 0))
        out[name] = (cpu + a - a0, runs + c - c0)
    return out

ref = subprocess.Popen([os.environ["FOOTPRINT_REF"]], stdout=subprocess.PIPE)
ref.stdout.readline()
ref_rss, ref_threads = status(ref.pid)
ref_kinds, ref_files = breakdown(ref.pid)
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
        kinds, libs = breakdown(w.proc.pid)
        s0 = sched(w.proc.pid)
        time.sleep(IDLE_S)
        threads = per_thread(s0, sched(w.proc.pid))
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
wakeups = sum(r for _, r in threads.values()) / IDLE_S
cpu_share = sum(c for c, _ in threads.values()) / (IDLE_S * 1e9) * 100
heartbeat = sum(r for n, (_, r) in threads.items() if n in HEARTBEAT_THREADS) / IDLE_S
outside = wakeups - heartbeat
allowed = 1 + 1 / MONITOR_EVERY_S
print("idle footprint")
print("  reference (libcurl + OpenSSL initialised): %.1f MB resident, %d thread(s)" % (ref_rss, ref_threads))
print("  worker, connected and idle:               %.1f MB resident, %d threads" % (rss0, th0))
# Thread stacks other than the main one are anonymous mappings ("anon").
print("  resident by kind, MB (worker / reference):")
for k in ("file clean", "file written", "heap", "anon", "stack"):
    print("    %-13s %5.1f / %5.1f" % (k, kinds.get(k, 0) / 1024, ref_kinds.get(k, 0) / 1024))
print("  file pages by file, the largest, MB (worker / reference):")
for name, kb in sorted(libs.items(), key=lambda t: -t[1])[:14]:
    print("    %-28s %5.2f / %5.2f" % (name, kb / 1024, ref_files.get(name, 0) / 1024))
only = sum(kb for n, kb in libs.items() if n not in ref_files)
print("  file pages of files the reference does not map: %.1f MB" % (only / 1024))
print("  worker, after 200 units and 30 s idle:     %.1f MB resident, %d threads" % (rss1, th1))
print("  start to the manager's first connection:  %.0f ms (empty data directory: the key is made, no GPU tool)"
      % (to_handshake * 1e3))
print("  start to the manager's first connection:  %.0f ms (the key already there)" % (to_handshake_again * 1e3))
print("  key file's key derivation alone:           %.0f ms (once in either start)" % kdf_ms)
print("  idle, connected, %d s: %.2f wake-ups/s, of them %.2f/s the heartbeat's threads; %.4f%% of one core"
      % (IDLE_S, wakeups, heartbeat, cpu_share))
for name, (cpu, runs) in sorted(threads.items(), key=lambda t: -t[1][1]):
    print("    %-16s %.2f wake-ups/s" % (name, runs / IDLE_S))
if not any(n in HEARTBEAT_THREADS for n in threads):
    print("  (this build does not name its threads: the heartbeat's wake-ups cannot be told apart)")
row("idle resident memory after start-up", "%.1f MB" % rss0, "libcurl+OpenSSL %.1f MB" % ref_rss,
    "%.2f" % (rss0 / ref_rss), "<= 16 MB", rss0 <= 16)
# Private: what the worker wrote or made itself (its heap, other anonymous
# memory, thread stacks, the written pages of its files); the rest is file
# pages that the page cache shares.
private = sum(kinds.get(k, 0) for k in ("file written", "heap", "anon", "stack")) / 1024
ref_private = sum(ref_kinds.get(k, 0) for k in ("file written", "heap", "anon", "stack")) / 1024
row("idle private memory after start-up", "%.1f MB" % private, "libcurl+OpenSSL %.1f MB" % ref_private,
    "%.2f" % (private / ref_private), "<= 4 MB", private <= 4)
row("resident memory after 200 units", "%.1f MB" % rss1, "at start-up %.1f MB" % rss0, "%.2f" % (rss1 / rss0),
    "flat (<= 1.05)", rss1 <= rss0 * 1.05)
row("idle threads", "%d" % th0, "%d" % ref_threads, "-", "<= 12", th0 <= 12)
row("idle wake-ups outside the heartbeat, %d s connected" % IDLE_S, "%.2f/s" % outside, "all %.2f/s" % wakeups, "-",
    "<= %.2f/s (1 + monitor)" % allowed, outside <= allowed)
row("idle wake-ups, all threads, %d s connected" % IDLE_S, "%.2f/s" % wakeups,
    "heartbeat's threads %.2f/s" % heartbeat, "-", "<= 1.0/s (monitor included)", wakeups <= 1.0)
row("idle CPU, %d s connected" % IDLE_S, "%.4f%%" % cpu_share, "-", "-", "<= 0.05% of a core", cpu_share <= 0.05)
rest_ms = to_handshake_again * 1e3 - kdf_ms
row("start to first handshake, key derivation apart", "%.0f ms" % rest_ms,
    "key there %.0f ms, of it derivation %.0f ms; first start %.0f ms" % (to_handshake_again * 1e3, kdf_ms,
                                                                          to_handshake * 1e3),
    "-", "<= 300 ms", rest_ms <= 300)
PY
