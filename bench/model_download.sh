#!/bin/bash
# A model file of 2 GiB over loopback, to a verified file: the worker's own
# download and check (bench/model_download: Worker::downloadModelWithRetry,
# then Worker::modelFileHash, as a model update runs them) timed against
# `curl -o` alone from the same server, taking turns, best of three. Then the
# same with the first half already on disk: for curl written there, for the
# worker left by a download of its own cut midway (its FILE.tmp and the hash
# state it keeps beside it), resumed with `curl -C -` and by the worker.
# The server (bench/support/range_server.py) sends with sendfile; its pace to
# /dev/null is printed beside curl's to a file, to show it is not the limit.
# Usage: bash bench/model_download.sh <build dir>   (MODEL_DOWNLOAD_MB sets the size)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/bench/model_download"
. "$here/support/need.sh"
need model_download "$exe" curl openssl
mb=${MODEL_DOWNLOAD_MB:-2048}
half=$((mb * 1024 * 1024 / 2))
dir=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
mkdir "$dir/models" "$dir/curl"
src="$dir/source.gguf"
head -c $((mb * 1024 * 1024)) /dev/urandom > "$src"
expected=$(sha256sum "$src" | cut -d' ' -f1)
/usr/bin/python3 "$here/support/range_server.py" "$src" > "$dir/port" &
server=$!
for _ in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
url="http://127.0.0.1:$port"
sync

secs() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc; }
fresh() { rm -f "$dir"/models/* "$dir"/curl/*; }
# prefix FILE: the first half of the model already on disk, written back
prefix() { head -c "$half" "$src" > "$1"; sync; }
# worker_prefix: the worker's own download, cut by the server after the first half
worker_prefix() {
  "$exe" --cut "$url/cut-$half" "$dir/models" m.gguf 2> "$dir/err" || { echo "model_download: the cut download failed:" >&2; cat "$dir/err" >&2; exit 1; }
  [ "$(stat -c %s "$dir/models/m.gguf.tmp")" = "$half" ] || { echo "model_download: the cut left the wrong size" >&2; exit 1; }
  [ -f "$dir/models/m.gguf.tmp.sha256state" ] || echo "model_download: note: no hash state kept beside the partial file" >&2
  sync
}
curl_get() { curl -sf -o "$dir/curl/m.gguf" "$url/m.gguf"; }
curl_resume() { curl -sf -C - -o "$dir/curl/m.gguf" "$url/m.gguf"; }
worker_get() { "$exe" "$url" "$dir/models" m.gguf "$expected" > "$dir/out" 2> "$dir/err" || true; }
# the worker's run ends in the expected hash, or the bench stops
check_worker() {
  [ "$(cat "$dir/out")" = "$expected" ] || { echo "model_download: the worker's download failed:" >&2; cat "$dir/err" >&2; exit 1; }
}
check_curl() {
  [ "$(sha256sum "$dir/curl/m.gguf" | cut -d' ' -f1)" = "$expected" ] || { echo "model_download: curl's copy differs" >&2; exit 1; }
}

t_null=$(secs curl -sf -o /dev/null "$url/m.gguf")
whole_w=(); whole_c=(); part_w=(); part_c=()
for round in 1 2 3; do
  # taking turns: curl first in odd rounds, the worker first in even ones
  for who in c w; do
    [ $((round % 2)) = 0 ] && who=$([ "$who" = c ] && echo w || echo c)
    fresh; sync
    if [ "$who" = c ]; then whole_c+=("$(secs curl_get)"); check_curl; else whole_w+=("$(secs worker_get)"); check_worker; fi
  done
done
for round in 1 2 3; do
  for who in c w; do
    [ $((round % 2)) = 0 ] && who=$([ "$who" = c ] && echo w || echo c)
    fresh
    if [ "$who" = c ]; then
      prefix "$dir/curl/m.gguf"; part_c+=("$(secs curl_resume)"); check_curl
    else
      worker_prefix; part_w+=("$(secs worker_get)"); check_worker
    fi
  done
done
fresh
# For reference: hashing the whole file, which a resumed download took when
# it read the half on disk again.
hash_whole() { openssl dgst -sha256 "$src" > /dev/null; }
hash_t=()
for round in 1 2 3; do hash_t+=("$(secs hash_whole)"); done

best() { printf '%s\n' "$@" | sort -n | head -1; }
bw=$(best "${whole_w[@]}"); bc_=$(best "${whole_c[@]}"); pw=$(best "${part_w[@]}"); pc=$(best "${part_c[@]}")
echo "model_download: ${mb} MiB over loopback; the server to /dev/null ${t_null}s ($(echo "$mb / $t_null" | bc) MiB/s), curl -o to a file best ${bc_}s ($(echo "$mb / $bc_" | bc) MiB/s)"
echo "model_download: whole   worker ${whole_w[*]} s  curl -o ${whole_c[*]} s"
echo "model_download: resumed worker ${part_w[*]} s  curl -C - ${part_c[*]} s"
echo "model_download: openssl dgst -sha256 of the whole file ${hash_t[*]} s (best $(best "${hash_t[@]}") s)"
/usr/bin/python3 - "$mb" "$bw" "$bc_" "$pw" "$pc" <<PY
import sys
sys.path.insert(0, "$here/support")
from rows import row
mb, bw, bc, pw, pc = int(sys.argv[1]), *map(float, sys.argv[2:])
print("model_download: whole   best worker %.2f s  curl -o %.2f s  ratio %.3f" % (bw, bc, bw / bc))
print("model_download: resumed best worker %.2f s  curl -C - %.2f s  ratio %.3f" % (pw, pc, pw / pc))
size = "%d GiB" % (mb // 1024) if mb % 1024 == 0 else "%d MiB" % mb
row("model download to a verified file, loopback, " + size, "%.2f s" % bw, "curl -o %.2f s" % bc, "%.3f" % (bw / bc),
    "<= 1.05", bw / bc <= 1.05)
row("the same, resumed from the first half on disk", "%.2f s" % pw, "curl -C - %.2f s" % pc, "%.3f" % (pw / pc),
    "<= 1.05", pw / pc <= 1.05)
PY
