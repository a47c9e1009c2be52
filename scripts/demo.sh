#!/usr/bin/env bash
# A whole network on one machine: the dev manager and one worker, with the
# real engine and tiny models (the stand-in engine, said loudly, when the
# engine cannot be built). Opens nothing by itself; prints the dashboard URL.
#
#   scripts/demo.sh                 runs until Ctrl-C
#   DEMO_UNITS=30 scripts/demo.sh   runs 30 units, status 0 only if every
#                                   signature verified
#   DEMO_PAUSE_AT=10                pauses the worker from the shell once it
#                                   has answered 10 units, resumes it 5 s later
#
# BUILD names the build tree (default build); the demo's files live in
# $BUILD/demo (the worker's data directory, the manager key, the logs).
# DEMO_CHAT_MODEL and DEMO_EMBED_MODEL serve other model files to the roles.
set -uo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-build}"
case "$BUILD" in /*) ;; *) BUILD="$src/$BUILD" ;; esac
DEMO_UNITS="${DEMO_UNITS:-0}"
DEMO_PAUSE_AT="${DEMO_PAUSE_AT:-0}"
demo="$BUILD/demo"
py=/usr/bin/python3

say() { printf 'demo: %s\n' "$*"; }

# 1. What is missing gets built: the worker and the stand-in engine.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$src" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
say "building what is missing in $BUILD (the first time takes a while) …"
if ! cmake --build "$BUILD" -j "${JOBS:-2}" --target morvalin-client fake-llama-server >"$BUILD/demo-build.log" 2>&1; then
  tail -n 30 "$BUILD/demo-build.log"
  say "the worker did not build (log: $BUILD/demo-build.log)"
  exit 1
fi
mkdir -p "$demo"
# The worker pins the manager's key on first contact: without that key the
# worker's data directory would refuse the new manager, so it goes too.
[ -f "$demo/manager/manager.key" ] || rm -rf "$demo/worker"

# 2. The engine: the real one (cached after its first build), else the stand-in.
say "finding the engine (the first build takes about 10 minutes, later ones seconds) …"
engine_args=()
if engine_dir="$(bash "$src/scripts/build-engine.sh" 2>"$demo/engine-build.log" | tail -n 1)" \
   && [ -f "$engine_dir/llama-server.tar.gz" ] \
   && models="$(MORVALIN_SOURCE_DIR="$src" "$py" - "$engine_dir" 2>>"$demo/engine-build.log" <<'EOF'
import os, sys
sys.path.insert(0, os.path.join(os.environ["MORVALIN_SOURCE_DIR"], "tests", "support"))
import real_engine
d = sys.argv[1]
build = real_engine.EngineBuild(dir=d, archive=os.path.join(d, "llama-server.tar.gz"), sha256="",
                                src=os.path.join(d, "src"))
print(real_engine.tiny_model(build, "chat"))
print(real_engine.tiny_model(build, "embed"))
EOF
)"; then
  engine_args=(--engine "$engine_dir/llama-server.tar.gz"
               --chat-model "${DEMO_CHAT_MODEL:-$(sed -n 1p <<<"$models")}"
               --embed-model "${DEMO_EMBED_MODEL:-$(sed -n 2p <<<"$models")}")
  say "real engine: $engine_dir"
else
  say "!!! the real engine could not be built (see $demo/engine-build.log) !!!"
  say "!!! FALLING BACK TO THE STAND-IN ENGINE: answers are canned, not inferred !!!"
  engine_args=(--stand-in-engine "$BUILD/tools/fake-llama-server/fake-llama-server")
fi

# 3. Ports: the manager's, the dashboard's (9876 or the next free one) and
# the primary engine's.
read -r mport dport lport < <("$py" - <<'EOF'
import socket
def free(start=0):
    for p in ([0] if start == 0 else range(start, start + 40)):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p))
            return s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
print(free(), free(9876), free())
EOF
)
dashboard="http://127.0.0.1:$dport/static/index.html"

mpid="" wpid=""
stop_all() {
  trap - INT TERM EXIT
  # The worker first: it stops its engines on the way out.
  if [ -n "$wpid" ] && kill -0 "$wpid" 2>/dev/null; then
    kill -TERM "$wpid" 2>/dev/null
    for _ in $(seq 150); do kill -0 "$wpid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$wpid" 2>/dev/null
  fi
  [ -n "$wpid" ] && wait "$wpid" 2>/dev/null
  if [ -n "$mpid" ] && kill -0 "$mpid" 2>/dev/null; then
    kill -TERM "$mpid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$mpid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$mpid" 2>/dev/null
  fi
  [ -n "$mpid" ] && wait "$mpid" 2>/dev/null
}
on_signal() { echo; say "stopping the worker and the manager …"; stop_all; say "stopped"; exit 0; }
trap on_signal INT TERM
trap stop_all EXIT

# 4. The dev manager, in the foreground's output.
# Its lines go to the terminal and to manager.log, where DEMO_PAUSE_AT counts
# this run's verified units.
: >"$demo/manager.log"
"$src/tools/dev-manager/dev-manager" --port "$mport" --state-dir "$demo/manager" --units "$DEMO_UNITS" \
  "${engine_args[@]}" > >(tee -a "$demo/manager.log") 2>&1 &
mpid=$!
for _ in $(seq 100); do
  "$py" -c "import socket,sys; socket.create_connection(('127.0.0.1', $mport), 0.2)" 2>/dev/null && break
  kill -0 "$mpid" 2>/dev/null || { say "the dev manager did not start"; exit 1; }
  sleep 0.1
done

# 5. The worker, with its own data directory; its console goes to a file.
CLUSTER_CLIENT_DATA_DIR="$demo/worker" CLUSTER_MANAGER_URL="ws://127.0.0.1:$mport/ws/worker" \
CLUSTER_CLIENT_AUTO_APPROVE=true WORKER_LLM_URL="http://127.0.0.1:$lport" \
  "$BUILD/morvalin-client" --dashboard-addr "127.0.0.1:$dport" >"$demo/worker-console.log" 2>&1 &
wpid=$!
say "worker pid $wpid, data directory $demo/worker, console log $demo/worker-console.log"
say "dashboard: $dashboard  (pause and resume there and watch the units stop and start)"
[ "$DEMO_UNITS" -gt 0 ] && say "running $DEMO_UNITS units" || say "Ctrl-C stops everything"

# units_answered counts the units of this run whose signature verified.
units_answered() { grep -c "signature verified" "$demo/manager.log" || true; }

# 6. Whichever ends first ends the demo.
status=0
paused_once=0
while :; do
  if [ "$DEMO_PAUSE_AT" -gt 0 ] && [ "$paused_once" -eq 0 ] && [ "$(units_answered)" -ge "$DEMO_PAUSE_AT" ]; then
    paused_once=1
    say "pausing the worker after $DEMO_PAUSE_AT units (morvalin-client pause), resuming in 5 s"
    "$BUILD/morvalin-client" pause --dashboard-addr "127.0.0.1:$dport" | sed 's/^/  /'
    sleep 5
    "$BUILD/morvalin-client" resume --dashboard-addr "127.0.0.1:$dport" | sed 's/^/  /'
  fi
  if ! kill -0 "$mpid" 2>/dev/null; then wait "$mpid"; status=$?; mpid=""; break; fi
  if ! kill -0 "$wpid" 2>/dev/null; then
    wait "$wpid"; ws=$?; wpid=""
    say "the worker ended (status $ws); its last lines:"
    tail -n 15 "$demo/worker-console.log" | sed 's/^/  /'
    status=1
    break
  fi
  sleep 0.2
done
stop_all
# Nothing the demo started may outlive it (the worker stops its engines).
left=()
for p in /proc/[0-9]*; do
  case "$(readlink "$p/exe" 2>/dev/null)" in "$demo"/*) left+=("${p#/proc/}") ;; esac
done
if [ ${#left[@]} -gt 0 ]; then
  say "processes left behind: ${left[*]} — ending them"
  kill -KILL "${left[@]}" 2>/dev/null
  status=1
fi
[ "$status" -eq 0 ] && say "done" || say "failed (status $status)"
exit "$status"
