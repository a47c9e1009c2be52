#!/bin/bash
# The embedding result of 8 texts x 1024 numbers: the worker's encoding plus
# the decoding of that text (bench/protocol_bench), against the JSON library
# writing and reading the same vectors, in the same run. Two samples: random
# doubles of 17 digits, and float32 values widened to double, which is what
# the engine computes. Median of five repetitions of each. Also printed: the
# reading of the engine's own answer of 8 x 1024 into vectors, against the
# library's document of the same answer. The number conversions alone
# (std::to_chars, std::from_chars) are timed too: the floor under the figure.
# Usage: bash bench/embedding_codec.sh <build dir>
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/bench/protocol_bench"
. "$here/support/need.sh"
need embedding_codec "$exe"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$exe" --benchmark_filter='Embedding8x1024' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$out"
/usr/bin/python3 - "$out" <<PY
import json, sys
sys.path.insert(0, "$here/support")
from rows import row
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] / 1e6 for r in runs if r.get("aggregate_name") == "median"}  # ms
for suffix, label in (("", "random doubles"), ("F32", "float32 values")):
    ours = med["BM_EncodeEmbedding8x1024" + suffix] + med["BM_DecodeEmbedding8x1024" + suffix]
    ref = med["BM_RefEncodeEmbedding8x1024" + suffix] + med["BM_RefDecodeEmbedding8x1024" + suffix]
    floor = med["BM_FloorEmbedding8x1024" + suffix]
    print("embedding_codec: %s: encode %.3f ms + decode %.3f ms = %.3f ms; library dump %.3f + parse %.3f = %.3f ms; ratio %.3f" % (
        label, med["BM_EncodeEmbedding8x1024" + suffix], med["BM_DecodeEmbedding8x1024" + suffix], ours,
        med["BM_RefEncodeEmbedding8x1024" + suffix], med["BM_RefDecodeEmbedding8x1024" + suffix], ref, ours / ref))
    print("embedding_codec: %s: std::to_chars + std::from_chars of the same numbers alone %.3f ms (%.0f%% of ours)" % (
        label, floor, floor / ours * 100))
    row("embedding result 8 x 1024 (%s): encode + decode" % label, "%.3f ms" % ours,
        "library dump+parse %.3f ms; to_chars+from_chars alone %.3f ms" % (ref, floor), "%.3f" % (ours / ref),
        "<= 0.25 ms", ours <= 0.25)
p, r = med["BM_ParseEngineEmbedding8x1024"], med["BM_RefParseEngineEmbedding8x1024"]
print("embedding_codec: the engine's answer (float32 values) read into vectors %.3f ms; the library's document of it %.3f ms; ratio %.3f" % (p, r, p / r))
PY
