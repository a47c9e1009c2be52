#!/bin/bash
# The dashboard page in Chromium: the bytes of every file it loads (the page,
# its styles, its scripts and the charting library; the API's answers aside)
# against the 300 KB goal, and the median first contentful paint of
# "/static/index.html" from the worker (the redirect to "/static/" included)
# against the same files served by python's http.server in the same run.
#   usage: bench/dashboard_page.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin=${MORVALIN_BIN:-$(cd "$build" && pwd)/morvalin-client}
pw="$here/../tests/browser/node_modules/playwright-core"
if [ ! -d "$pw" ]; then
  echo "playwright-core is not installed (scripts/install-deps.sh installs it): skipped"
  exit 0
fi
tmp=$(mktemp -d)
wpid="" rpid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null && wait "$wpid" 2>/dev/null
  [ -n "$rpid" ] && kill "$rpid" 2>/dev/null && wait "$rpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
read -r dport mport rport < <(/usr/bin/python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
mkdir -p "$tmp/home" "$tmp/data" "$tmp/copy"
# A worker whose manager is not there: the page it serves is the same.
HOME="$tmp/home" PATH=/usr/bin:/bin CLUSTER_WORKER_KEY=wk-bench CLUSTER_CLIENT_AUTO_APPROVE=true \
  "$bin" --data-dir "$tmp/data" --dashboard-addr "127.0.0.1:$dport" --manager-url "ws://127.0.0.1:$mport/ws/worker" \
  >"$tmp/worker.log" 2>&1 &
wpid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$dport/api/health" >/dev/null && break
  sleep 0.1
done
/usr/bin/python3 -m http.server "$rport" --bind 127.0.0.1 --directory "$tmp/copy" >"$tmp/ref.log" 2>&1 &
rpid=$!
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $rport), 0.2)" 2>/dev/null && break
  sleep 0.1
done
out=$(PLAYWRIGHT_CORE="$pw" node "$here/support/page_paint.mjs" "http://127.0.0.1:$dport" "$tmp/copy" "http://127.0.0.1:$rport")
/usr/bin/python3 - "$here/support" "$out" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from rows import row
m = json.loads(sys.argv[2])
kb, limit = m["bytes"] / 1024, 300
print("page with its %d files: %.1f KB (goal: under %d KB)" % (m["files"], kb, limit))
print("first contentful paint: worker %.1f ms, python http.server %.1f ms (same files, same run), ratio %.2f"
      % (m["worker_ms"], m["reference_ms"], m["worker_ms"] / m["reference_ms"]))
row("dashboard page weight", "%.1f KB" % kb, "%d KB goal" % limit, "%.2f" % (kb / limit), "< 1", kb < limit)
row("dashboard first paint", "%.1f ms" % m["worker_ms"], "%.1f ms http.server" % m["reference_ms"],
    "%.2f" % (m["worker_ms"] / m["reference_ms"]), "<= 200 ms", m["worker_ms"] <= 200)
PY
