#!/bin/bash
# An engine build archive of 500 MB (tar.gz laid out as the tests' builds are:
# build/bin/llama-server, a small executable, beside incompressible filler)
# served over loopback and installed through the worker's own install path
# (bench/engine_install: backend::Manager::Apply), with the process's
# resident memory sampled every millisecond during the install against its
# idle figure before it. Three installs, each in a fresh process; the worst
# growth counts.
# Usage: bash bench/engine_install.sh <build dir>   (ENGINE_INSTALL_MB sets the size)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/bench/engine_install"
. "$here/support/need.sh"
need engine_install "$exe"
mb=${ENGINE_INSTALL_MB:-500}
dir=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
mkdir -p "$dir/tree/build/bin"
printf '#!/bin/sh\necho "engine_install bench build"\n' > "$dir/tree/build/bin/llama-server"
chmod 755 "$dir/tree/build/bin/llama-server"
head -c $((mb * 1024 * 1024)) /dev/urandom > "$dir/tree/build/bin/libggml-cuda.so"
tar -C "$dir/tree" -cf - build | gzip -1 > "$dir/build.tar.gz"
rm -rf "$dir/tree/build/bin/libggml-cuda.so"
sha=$(sha256sum "$dir/tree/build/bin/llama-server" | cut -d' ' -f1)
archive_mb=$(( $(stat -c %s "$dir/build.tar.gz") / 1048576 ))
/usr/bin/python3 "$here/support/range_server.py" "$dir/build.tar.gz" > "$dir/port" &
server=$!
for _ in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$dir/port")/engine/build.tar.gz"
sync

for round in 1 2 3; do
  rm -rf "$dir/data"; mkdir "$dir/data"
  out=$("$exe" "$url" "$dir/data" "$sha") || { echo "engine_install: the install failed" >&2; exit 1; }
  [ "$(sha256sum "$dir/data/backend/llama-server" | cut -d' ' -f1)" = "$sha" ] || { echo "engine_install: wrong executable" >&2; exit 1; }
  [ "$(stat -c %s "$dir/data/backend/libggml-cuda.so")" = $((mb * 1024 * 1024)) ] || { echo "engine_install: filler missing" >&2; exit 1; }
  echo "engine_install: round $round: $out"
  echo "$out" >> "$dir/runs"
  sync
done
rm -rf "$dir/data"
/usr/bin/python3 - "$archive_mb" "$dir/runs" <<PY
import sys
sys.path.insert(0, "$here/support")
from rows import row
archive_mb = int(sys.argv[1])
runs = [dict(zip(l.split()[0::2], map(float, l.split()[1::2]))) for l in open(sys.argv[2]) if l.strip()]
worst = max(runs, key=lambda r: r["peak_mb"] - r["idle_mb"])
growth = worst["peak_mb"] - worst["idle_mb"]
print("engine_install: %d MB archive; idle %.1f MB, highest during the install %.1f MB, growth %.1f MB (worst of %d; "
      "after it: own memory +%.1f MB, mapped code and files +%.1f MB); "
      "install %.1f-%.1f s" % (archive_mb, worst["idle_mb"], worst["peak_mb"], growth, len(runs),
                                worst["anon_growth_mb"], worst["file_growth_mb"], min(r["seconds"] for r in runs), max(r["seconds"] for r in runs)))
row("engine build install, %d MB archive: resident growth" % archive_mb, "+%.1f MB" % growth,
    "idle %.1f MB" % worst["idle_mb"], "%.2f" % (worst["peak_mb"] / worst["idle_mb"]), "<= +10 MB", growth <= 10)
PY
