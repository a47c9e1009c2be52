#!/bin/bash
# The worker's own time in an embedding unit of 32 texts with the real engine
# and a model of 1024 dimensions (the tiny model's layout, 2 layers, made
# 1024 wide here), against the engine's time for the same unit, in one run.
#   usage: bench/embedding_engine.sh [build dir]   (default: build)
# Both come from the worker's socket calls (the preloaded
# bench/support/syscall_stamps.c): its own part is the unit's read to the
# engine request written, and the last read of the engine's answer to the
# write of the signed embedding result (reading the vectors, the signed
# text, the message); the engine's part runs from its request written to the
# last read of its answer. BENCH_ROUNDS units (default 10), medians.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export MORVALIN_BIN=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
export MORVALIN_SOURCE_DIR=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/stamps.so" "$here/support/syscall_stamps.c" -ldl
export STAMPS_LIB="$work/stamps.so" STAMPS_OUT="$work/stamps.txt" BENCH_WORK="$work"
/usr/bin/python3 - "$here/../tests/support" "$here/../tests/real_engine" "$here/support" <<'PY'
import importlib.util, os, statistics, subprocess, sys
from pathlib import Path
sys.path[:0] = sys.argv[1:4]
from rows import row
from stamps import read_stamps
import real_engine
import worker_proc
from engine_rig import make_rig

ROUNDS, TEXTS, WIDTH = int(os.environ.get("BENCH_ROUNDS", "10")), 32, 1024
work = Path(os.environ["BENCH_WORK"])

_start = worker_proc.WorkerProcess.start
def start_with_stamps(self):
    self.env.update({"LD_PRELOAD": os.environ["STAMPS_LIB"], "SYSCALL_STAMPS_OUT": os.environ["STAMPS_OUT"]})
    self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return _start(self)
worker_proc.WorkerProcess.start = start_with_stamps

build = real_engine.engine_build()
# The tiny embedding model's script, its width raised: the layout is read
# from the module's constants when the model is written.
model = str(work / "embed-1024.gguf")
spec = importlib.util.spec_from_file_location("make_tiny_model", real_engine.MODEL_SCRIPT)
sys.path.insert(0, os.path.join(build.src, "gguf-py"))
tiny = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tiny)
tiny.N_EMBD, tiny.N_FF, tiny.N_HEAD = WIDTH, 2 * WIDTH, 16
with open(os.devnull, "w") as quiet:
    stdout, sys.stdout = sys.stdout, quiet
    try:
        tiny.main(["--vocab", os.path.join(build.src, "models", "ggml-vocab-llama-spm.gguf"), "--out", model,
                   "--embeddings"])
    finally:
        sys.stdout = stdout

rig = make_rig(work / "rig", build, "embedding", model, endpoint="embedding", ctx=4096, parallel=1)
texts = ["text %d: the sea keeps its own counsel and the gulls theirs, %s" % (i, "wave " * (i % 7)) for i in range(TEXTS)]

def unit(uid):
    mark = rig.sim.mark()
    rig.sim.send({"type": "embedding_request", "id": uid, "input": texts})
    res = rig.sim.wait_for_message("embedding_result", since=mark, timeout=300, predicate=lambda m: m.data["id"] == uid)
    assert not res.data.get("error"), res.data
    assert len(res.data["embeddings"]) == TEXTS and len(res.data["embeddings"][0]) == WIDTH, "unexpected shape"
    # After each unit the worker waits for the GPU to settle before it is available again.
    rig.sim.wait_for_message("worker_state", since=mark, timeout=60, predicate=lambda m: m.data["status"] == "available")

def shares(stamps):
    """(own ns, engine ns) per unit: U -> P and last B -> M, and P -> last B."""
    out, cur = [], None
    for k, ns in stamps:
        if k == "U":
            cur = {"U": ns}
        elif cur is None:
            continue
        elif k == "P" and "P" not in cur:
            cur["P"] = ns
        elif k == "B" and "P" in cur and "M" not in cur:
            cur["B"] = ns
        elif k == "M" and "B" in cur:
            out.append(((cur["P"] - cur["U"]) + (ns - cur["B"]), cur["B"] - cur["P"], ns - cur["B"]))
            cur = None
    return out

try:
    unit("warm")
    mark = len(read_stamps(os.environ["STAMPS_OUT"]))
    for i in range(ROUNDS):
        unit("emb-%d" % i)
    got = shares(read_stamps(os.environ["STAMPS_OUT"])[mark:])
finally:
    rig.close()
if len(got) != ROUNDS:
    raise SystemExit("embedding_engine: %d of %d units stamped" % (len(got), ROUNDS))
med = statistics.median
own, engine, after = (med(g[i] for g in got) / 1e6 for i in range(3))
share = own / engine * 100
print("embedding_engine: %d units of %d texts x %d numbers, real engine: worker's own %.2f ms (of it %.2f ms from "
      "the engine's answer to the signed result), engine %.1f ms, %.2f%%" % (ROUNDS, TEXTS, WIDTH, own, after, engine, share))
row("real engine: embedding unit 32 x 1024, worker's own time / engine's", "%.2f ms" % own, "engine %.1f ms" % engine,
    "%.4f" % (own / engine), "<= 3%", share <= 3)
PY
