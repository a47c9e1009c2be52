#!/bin/bash
# The worker's own cost per chat unit and per streamed chunk, end to end: the
# manager simulator sends units to the real binary, the stand-in engine answers
# at once on the engine URL.
#   usage: bench/worker_overhead.sh [build dir]   (default: build)
# Per unit, the worker's own part is taken from its socket calls: a small
# preloaded library (bench/support/syscall_stamps.c) stamps the read that
# brings the unit and the write that sends the engine request, and the read
# of the engine's answer and the writes after it. The same path seen from the
# simulator and the stand-in engine (both in Python) is printed too; it adds
# their own time. Stream: 10,000 chunks through the worker against the same
# stream read straight from the engine by a plain socket client: the worker's
# figure runs from its request written to the engine to its signed end
# written (its own socket calls again), the reference from the request sent
# to "data: [DONE]" read. For the stream the worker talks to a bare endpoint
# (bench/support/ws_sink.py) that takes its messages in as fast as they come:
# the simulator parses every message in Python, and a stream backed up on its
# socket would hold the worker's writes. The rate at which the simulator takes
# a stream in is printed as well.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_BUILD_DIR=$(cd "$build" && pwd)
stamps_dir=$(mktemp -d)
trap 'rm -rf "$stamps_dir"' EXIT
cc -O2 -shared -fPIC -o "$stamps_dir/stamps.so" "$here/support/syscall_stamps.c" -ldl
export STAMPS_LIB="$stamps_dir/stamps.so" STAMPS_OUT="$stamps_dir/stamps.txt"
/usr/bin/python3 - "$here/../tests/support" "$here/support" <<'PY'
import http.client, json, os, socket, statistics, sys, tempfile, time
sys.path[:0] = sys.argv[1:3]
from rows import row
from stamps import read_stamps
from ws_sink import WsSink
from fake_engine import EngineFiles, FakeEngine
from manager_sim import ManagerSim
from worker_proc import WorkerProcess

UNITS, CHUNKS, KEY = int(os.environ.get("BENCH_UNITS", "300")), 10000, "wk-bench"

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

def us(ns):
    return "%.0f us" % (ns / 1000)

tmp = tempfile.mkdtemp(prefix="worker-bench-")
files = EngineFiles(os.path.join(tmp, "engine"))
files.write_control({})
engine = FakeEngine(files)
engine.start()
with ManagerSim(worker_key=KEY) as sim:
    w = WorkerProcess(tmp, args=["--manager-url", sim.ws_url], env={
        "CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": engine.url,
        "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn",
        "LD_PRELOAD": os.environ["STAMPS_LIB"], "SYSCALL_STAMPS_OUT": os.environ["STAMPS_OUT"]}).start()
    try:
        sim.wait_for_connection(timeout=60)
        time.sleep(1.0)

        # Reference: the engine's own time for one chat request.
        body = {"model": "m", "messages": [{"role": "user", "content": "hi"}], "temperature": 0}
        ref = []
        for _ in range(100):
            c = http.client.HTTPConnection("127.0.0.1", engine.port)
            t = time.time_ns(); c.request("POST", "/v1/chat/completions", json.dumps(body), {"Content-Type": "application/json"})
            c.getresponse().read(); ref.append(time.time_ns() - t); c.close()

        stamps_out = os.environ["STAMPS_OUT"]
        mark = len(read_stamps(stamps_out))
        inbound, outbound, total = [], [], []
        for i in range(UNITS):
            uid = "b-%d" % i
            n0 = len(files.requests("/v1/chat/completions"))
            t0 = time.time_ns()
            sim.send({"type": "work_unit", "id": uid, "model": "m", "messages": [{"role": "user", "content": "hi"}]})
            sim.wait_for_message("result", timeout=30, predicate=lambda m, u=uid: m.data.get("id") == u)
            t2 = time.time_ns()
            reqs = files.requests("/v1/chat/completions")
            assert len(reqs) == n0 + 1
            t1 = reqs[-1]["time_ns"]
            inbound.append(t1 - t0); outbound.append(t2 - t1); total.append(t2 - t0)
        # The worker's own stamps: each unit read (U) pairs with the next engine
        # request (P); each engine answer (A) with the next message write (S).
        own_in, own_out, pending = [], [], {}
        for kind, ns in read_stamps(stamps_out)[mark:]:
            if kind in "UA":
                pending[kind] = ns
            elif kind == "P" and "U" in pending:
                own_in.append(ns - pending.pop("U"))
            elif kind == "S" and "A" in pending:
                own_out.append(ns - pending.pop("A"))
        print("chat units: %d" % UNITS)
        print("  worker's own, unit read -> engine request written: median %s  p99 %s  (%d units)"
              % (us(pct(own_in, 50)), us(pct(own_in, 99)), len(own_in)))
        print("  worker's own, engine answer read -> result written: median %s  p99 %s  (holds the baseline wait)"
              % (us(pct(own_out, 50)), us(pct(own_out, 99))))
        print("  seen from Python, manager send -> engine request:     median %s  p99 %s" % (us(pct(inbound, 50)), us(pct(inbound, 99))))
        print("  seen from Python, engine request -> result at manager: median %s  p99 %s" % (us(pct(outbound, 50)), us(pct(outbound, 99))))
        print("  engine alone (reference, client->engine->client): median %s  p99 %s" % (us(pct(ref, 50)), us(pct(ref, 99))))
        print("  whole round trip:                    median %s  p99 %s" % (us(pct(total, 50)), us(pct(total, 99))))
        p50, p99 = pct(own_in, 50) / 1000, pct(own_in, 99) / 1000
        row("worker's own time per chat unit, p50 / p99", "%.0f / %.0f us" % (p50, p99),
            "engine alone %.0f us" % (pct(ref, 50) / 1000), "%.2f" % (p50 / (pct(ref, 50) / 1000)),
            "<= 150 / 1000 us", p50 <= 150 and p99 <= 1000)

        files.set_control(reply_text="abcd", stream_chunks=CHUNKS, stream_chunk_size=1)
        sbody = json.dumps(dict(body, stream=True)).encode()

        def direct():
            """(ns from the request sent to "data: [DONE]" read, content lines) straight from the engine."""
            s = socket.create_connection(("127.0.0.1", engine.port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            parts, tail = [], b""
            t = time.monotonic_ns()
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(sbody) + sbody)
            while True:
                got = s.recv(1 << 16)
                if not got:
                    break
                parts.append(got)
                if b"data: [DONE]" in tail + got:
                    break
                tail = got[-16:]
            ns = time.monotonic_ns() - t
            s.close()
            return ns, b"".join(parts).count(b'"delta":{"content":"')

        direct()
        direct_ns, direct_n = direct()

        # The simulator's own pace, for comparison.
        sim_mark = sim.mark()
        t = time.monotonic()
        sim.send({"type": "work_unit", "id": "s-0", "model": "m", "stream": True, "messages": [{"role": "user", "content": "hi"}]})
        end = sim.wait_for_message("stream_end", timeout=120, since=sim_mark)
        sim_rate = len(sim.messages("stream_chunk", since=sim_mark)) / (end.time - t)
        w.stop()

        with WsSink() as sink:
            w = WorkerProcess(os.path.join(tmp, "w2"), args=["--manager-url", sink.ws_url], env={
                "CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": engine.url,
                "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "warn",
                "LD_PRELOAD": os.environ["STAMPS_LIB"], "SYSCALL_STAMPS_OUT": os.environ["STAMPS_OUT"]}).start()
            sink.wait_connected()
            time.sleep(1.0)
            rounds = []
            for r in range(3):
                mark, smark = len(read_stamps(stamps_out)), sink.mark()
                sink.send({"type": "work_unit", "id": "s-%d" % (r + 1), "model": "m", "stream": True,
                           "messages": [{"role": "user", "content": "hi"}]})
                sink.wait_for("stream_end", since=smark)
                chunks = sink.count("stream_chunk", since=smark)
                # The worker stamps its write of the end just after the write
                # returns; the sink may hold the end already.
                for _ in range(200):
                    st = read_stamps(stamps_out)[mark:]
                    if any(k == "F" for k, _ in st):
                        break
                    time.sleep(0.01)
                p = next(ns for k, ns in st if k == "P")
                f = next(ns for k, ns in st if k == "F")
                rounds.append((f - p, chunks))
                time.sleep(0.6)  # the worker is available again after its baseline wait
                direct_ns2, direct_n2 = direct()
                rounds[-1] += (direct_ns2, direct_n2)
        relayed_ns, chunks, direct_ns, direct_n = sorted(rounds)[1]  # the median of three rounds
        print("stream: %d chunks relayed (%d content lines straight from the engine), median of 3 rounds" % (chunks, direct_n))
        print("  straight from the engine, request -> [DONE] read:          %.0f chunks/s (%.1f ms)"
              % (direct_n / (direct_ns / 1e9), direct_ns / 1e6))
        print("  through the worker, request written -> signed end written: %.0f chunks/s (%.1f ms)"
              % (chunks / (relayed_ns / 1e9), relayed_ns / 1e6))
        print("  taken in by the Python manager simulator:                  %.0f chunks/s" % sim_rate)
        added = (relayed_ns - direct_ns) / max(chunks, 1) / 1000
        print("  added per chunk:          %.1f us" % added)
        direct_rate, relayed_rate = direct_n / (direct_ns / 1e9), chunks / (relayed_ns / 1e9)
        row("streamed chunks through the worker", "%.0f/s, +%.1f us each" % (relayed_rate, added),
            "engine %.0f/s" % direct_rate, "%.2f" % (relayed_rate / direct_rate), ">= 0.8, <= 3 us",
            relayed_rate / direct_rate >= 0.8 and added <= 3)
    finally:
        w.stop()
        engine.stop()
PY
