#!/bin/bash
# Tokens per second and time to first token with the real engine and the tiny
# chat model, straight to the engine and through the worker, in one run.
#   usage: bench/real_engine.sh [build dir]   (default: build)
# The worker installs the engine build archive and the model from the manager
# simulator as in the real-engine tests; the reference requests go straight
# to that same engine process (a plain socket client), alternating with
# streamed units sent through the worker, so both see the same machine load.
# The worker's own share is taken from its socket calls (the preloaded
# bench/support/syscall_stamps.c): unit read -> engine request written, first
# content read from the engine -> its relay written, "[DONE]" read -> the
# signed end written (the write of the message of type "stream_end"). Goal: the worker adds under 1 ms to the first token and
# under 1% to the total time of a streamed answer, both taken from those stamps.
# On a machine of two cores or more the engine runs one thread on the first
# core and everything else (the worker, the simulator, the reference client)
# on the second, as on a machine whose engine runs on its GPU: otherwise
# every cycle the worker or the simulator spends is taken from the engine's
# threads, and the figure measures the competition, not the worker. The
# simulator (the manager's stand-in, another machine in real use) runs at the
# idle class, its threads on the engine's core, so it takes neither the
# engine's time nor the worker's.
# BENCH_PIN=0 runs them unpinned, the engine with its default threads.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_SOURCE_DIR=$(cd "$here/.." && pwd)
stamps_dir=$(mktemp -d)
trap 'rm -rf "$stamps_dir"' EXIT
cc -O2 -shared -fPIC -o "$stamps_dir/stamps.so" "$here/support/syscall_stamps.c" -ldl
export STAMPS_LIB="$stamps_dir/stamps.so" STAMPS_OUT="$stamps_dir/stamps.txt"
/usr/bin/python3 - "$here/../tests/support" "$here/../tests/real_engine" "$here/support" <<'PY'
import json, os, socket, statistics, sys, tempfile, threading, time
from pathlib import Path
sys.path[:0] = sys.argv[1:4]
from rows import row
from stamps import read_stamps
import real_engine
import worker_proc
from engine_rig import make_rig

ROUNDS, MAX_TOKENS = int(os.environ.get("BENCH_ROUNDS", "30")), 128
PROMPT = "Write a long story about the sea."
PIN = os.environ.get("BENCH_PIN", "1") == "1" and len(os.sched_getaffinity(0)) >= 2
if PIN:
    engine_cpu, other_cpu = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, {other_cpu})  # the worker and its engine start from here

# Every worker this script starts carries the stamping library.
_start = worker_proc.WorkerProcess.start
def start_with_stamps(self):
    self.env.update({"LD_PRELOAD": os.environ["STAMPS_LIB"], "SYSCALL_STAMPS_OUT": os.environ["STAMPS_OUT"]})
    if PIN:
        self.env["LLAMA_ARG_THREADS"] = "1"  # the engine reads it; one core is its own
    # A sanitizer build (only to try this script out) takes the library after its runtime.
    self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return _start(self)
worker_proc.WorkerProcess.start = start_with_stamps

build = real_engine.engine_build()
model = real_engine.tiny_model(build, "chat")
rig = make_rig(Path(tempfile.mkdtemp(prefix="real-engine-bench-")), build, "chat", model, parallel=1)
port = int(rig.url.rsplit(":", 1)[1])

def pin_engine():
    """Every thread of the engine process onto its own core."""
    exe = os.path.realpath(rig.exe)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath("/proc/%s/exe" % pid) != exe:
                continue
            for tid in os.listdir("/proc/%s/task" % pid):
                os.sched_setaffinity(int(tid), {engine_cpu})
            return int(pid)
        except OSError:
            continue
    raise SystemExit("the engine process was not found")

if PIN:
    print("engine pinned to cpu %d (pid %d, one thread), the rest to cpu %d" % (engine_cpu, pin_engine(), other_cpu))
    # The simulator stands for the manager, another machine in real use. This
    # process runs at the idle class, so that it never holds the worker's
    # steps back: its threads (all but this one) on the engine's core, where
    # they take only what the engine leaves; this one, which sends the units
    # and is the reference client, stays on the worker's core (the worker is
    # idle while it reads straight from the engine). Threads started later
    # inherit both.
    main = threading.get_native_id()
    for tid in map(int, os.listdir("/proc/self/task")):
        if tid != main:
            os.sched_setaffinity(tid, {engine_cpu})
        os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))

def direct():
    """(first content token, total, content chunks) of one streamed request straight to the engine."""
    body = json.dumps({"model": "tiny", "messages": [{"role": "user", "content": PROMPT}], "temperature": 0,
                       "max_tokens": MAX_TOKENS, "stream": True}).encode()
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    first, data = None, b""
    while True:
        got = s.recv(1 << 16)
        if not got:
            break
        data += got
        if first is None and b'"delta":{"content":"' in data:
            first = time.monotonic() - t0
        if b"data: [DONE]" in data:
            break
    total = time.monotonic() - t0
    s.close()
    return first, total, data.count(b'"delta":{"content":"')

def through_worker():
    """The same through the worker, seen at the manager simulator."""
    mark = rig.sim.mark()
    t0 = time.monotonic()
    uid = rig.unit(PROMPT, stream=True, max_tokens=MAX_TOKENS)
    end = rig.answer(uid, types=("stream_end", "error"))
    assert end.type == "stream_end", end.data
    # After each unit the worker waits for the GPU to settle (one sample at
    # least) before it is available again; the next unit waits for that.
    rig.sim.wait_for_message("worker_state", since=mark, timeout=60, predicate=lambda m: m.data["status"] == "available")
    first, n = None, 0
    for m in rig.sim.messages("stream_chunk", since=mark):
        if m.data["id"] == uid and '"delta":{"content":"' in m.data["data"]:
            n += 1
            first = first if first is not None else m.time - t0
    return first, end.time - t0, n

def own_share(mark):
    """The worker's own time per unit from its socket stamps: (unit -> engine
    request, first content read -> relay written, [DONE] read -> end written)."""
    stamps = read_stamps(os.environ["STAMPS_OUT"])[mark:]
    units, cur = [], None
    for i, (k, ns) in enumerate(stamps):
        if k == "U":
            cur = {"U": ns}
            units.append(cur)
        elif cur is not None and k in "PDE" and k not in cur:
            cur[k] = ns
            if k == "D":
                cur["SD"] = next((t for kk, t in stamps[i + 1:] if kk == "S"), None)
            if k == "E":
                cur["SE"] = next((t for kk, t in stamps[i + 1:] if kk == "F"), None)
    out = [(u["P"] - u["U"], u["SD"] - u["D"], u["SE"] - u["E"], u["SD"] - u["U"], u["SE"] - u["U"],
            (u["SE"] - u["U"]) / (u["E"] - u["P"]), u["E"] - u["P"]) for u in units
           if all(u.get(k) for k in ("P", "D", "E", "SD", "SE"))]
    return out

try:
    direct(); through_worker()  # warm the prompt cache on both roads
    mark = len(read_stamps(os.environ["STAMPS_OUT"]))
    d, w = [], []
    for _ in range(ROUNDS):
        d.append(direct())
        w.append(through_worker())
    own = own_share(mark)
finally:
    rig.close()

med = statistics.median
d_ttft, d_total, d_tokens = (med(x[i] for x in d) for i in range(3))
w_ttft, w_total, w_tokens = (med(x[i] for x in w) for i in range(3))
own_in, own_first, own_end, w_first, w_all = (med(x[i] for x in own) / 1e6 for i in range(5))
# The same unit's whole time at the worker against the engine's part of it
# (engine request written -> "[DONE]" read): what the worker adds to the
# answer it relays, free of the reference client's own costs.
own_ratio, engine_part = med(x[5] for x in own), med(x[6] for x in own) / 1e6
print("real engine, tiny model (2 layers, width 64), %d streamed answers of up to %d tokens each way" % (ROUNDS, MAX_TOKENS))
print("%-34s %12s %12s %10s %8s" % ("", "first token", "total", "tokens/s", "tokens"))
print("%-34s %9.2f ms %9.2f ms %10.0f %8d" % ("straight to the engine", d_ttft * 1e3, d_total * 1e3, d_tokens / d_total, d_tokens))
print("%-34s %9.2f ms %9.2f ms %10.0f %8d" % ("through the worker (at the manager)", w_ttft * 1e3, w_total * 1e3, w_tokens / w_total, w_tokens))
print("%-34s %9.2f ms %9.2f ms %10.0f %8d" % ("through the worker (its own sockets)", w_first, w_all, d_tokens / (w_all / 1e3), d_tokens))
print("worker's own steps, medians of %d units: unit -> engine request %.3f ms, first content -> relayed %.3f ms, "
      "[DONE] -> signed end %.3f ms" % (len(own), own_in, own_first, own_end))
# The worker's figures run from the unit's arrival to its first relayed
# content and to its signed end; the reference is the same answer read
# straight from the engine in the round before. That reference also holds
# the Python client's own connect and reads, and the engine's pace drifts
# between rounds by more than the worker's share, so both goals are taken
# from the worker's own sockets alone; the comparison is printed beside them.
# The worker's addition to the first token, from its own sockets too: the
# unit's way to the engine request and the first content's relay.
added_first = own_in + own_first
ratio = w_all / (d_total * 1e3)
print("%-44s %10s %10s %10s %6s" % ("target", "goal", "measured", "reference", "result"))
print("%-44s %10s %7.3f ms %7.2f ms %6s" % ("worker's addition to the first token", "< 1 ms", added_first, d_ttft * 1e3,
                                             "pass" if added_first < 1 else "miss"))
print("%-44s %10s %7.3f ms %7.2f ms %6s" % ("first token through the worker - straight", "-", w_first - d_ttft * 1e3,
                                             d_ttft * 1e3, "-"))
print("%-44s %10s %10.4f %7.0f ms %6s" % ("total time with the worker / straight", "-", ratio, d_total * 1e3, "-"))
print("%-44s %10s %10.4f %7.0f ms %6s" % ("unit at the worker / its engine part", "< 1.01", own_ratio,
                                           engine_part, "pass" if own_ratio < 1.01 else "miss"))
row("real engine: worker's addition to the first token", "%.3f ms" % added_first, "engine %.2f ms" % (d_ttft * 1e3),
    "-", "< 1 ms", added_first < 1)
row("real engine: streamed answer's total, at the worker / its engine part", "%.1f ms" % w_all,
    "engine %.1f ms" % engine_part, "%.4f" % own_ratio, "< 1.01", own_ratio < 1.01)
print("(\"at the manager\" also holds the Python manager simulator's own time on both ends)")
PY
