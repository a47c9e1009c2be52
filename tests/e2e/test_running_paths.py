"""Paths of a running worker that join several components, through the real
binary: the manager simulator, a stand-in engine at the engine URL, and fake
nvidia-smi, systemd-inhibit and systemctl first on the search path.

One worker run is shared by the cases that leave it as they found it: the
branding stylesheet reaching the dashboard, the GPU average reaching the
manager, the wake lock following the owner's choice and the status, an engine
outage on the status event stream, the reconnect after a VRAM budget change,
and the autostart and log streaming switches. A last case restarts a worker
and checks what the first run left behind: the models of the persisted state
in the initial sync, the keep-awake and log streaming choices, and the cached
stylesheet."""

import json
import os
import stat
import re
import socket
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import EngineFiles, FakeEngine, free_port, install_fake_engine  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import alive  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import WorkerProcess, worker_binary  # noqa: E402

WORKER_KEY = "wk-e2e-running-paths"
VRAM_MB = 6144
FREE_VRAM_MB = 4096
UNIT = "morvalin-client.service"
INHIBIT_ARGS = "--what=sleep --who=morvalin-client --why=processing work units --mode=block sleep infinity"
CSS = ":root { --accent: #0b7a75; } /* fleet colours \u2014 e2e */\n".encode()

# Utilisation cycles through six idle samples of 10 % and one peak of 60 %:
# the peaks are fewer than 15 % of any window, so the average of the idle
# samples that the manager is told is 10 whatever the window holds, while the
# plain mean is higher. One peak alone never makes the GPU busy.
FAKE_NVIDIA_SMI = """#!/bin/sh
case "$*" in
  *utilization.gpu*)
    n=$(cat "{dir}/gpu-samples" 2>/dev/null || echo 0)
    echo $((n + 1)) > "{dir}/gpu-samples"
    if [ $((n % 7)) -eq 6 ]; then echo 60; else echo 10; fi ;;
  *memory.total*) echo {vram} ;;
  *memory.free*) echo {free} ;;
  *uuid*) echo GPU-e2e-running-paths ;;
  *driver_version*) echo 550.54 ;;
  *) exit 1 ;;
esac
"""

# The inhibitor records its process id and arguments, then holds on as the
# real one does; the worker ends it with SIGKILL, which no script can record,
# so the tests look at whether the process still lives.
FAKE_SYSTEMD_INHIBIT = """#!/bin/sh
echo "$$ $*" >> "{dir}/inhibit-calls"
exec sleep infinity
"""

# systemctl --user as far as autostart uses it: "enabled" is a file; a file
# "systemctl-fail" makes enable fail with its text as output, a file
# "systemctl-nobus" makes every call fail as without a user session.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "{dir}/systemctl-calls"
if [ -e "{dir}/systemctl-nobus" ]; then echo "Failed to connect to bus: No medium found" >&2; exit 1; fi
case "$*" in
  "--user is-enabled {unit}")
    if [ -e "{dir}/systemctl-enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  "--user enable {unit}")
    if [ -e "{dir}/systemctl-fail" ]; then printf '%s' "$(cat "{dir}/systemctl-fail")"; exit 1; fi
    touch "{dir}/systemctl-enabled" ;;
  "--user disable {unit}") rm -f "{dir}/systemctl-enabled" ;;
esac
exit 0
"""


def install_tools(bin_dir, rec_dir):
    bin_dir.mkdir(parents=True, exist_ok=True)
    rec_dir.mkdir(parents=True, exist_ok=True)
    for name, text in (("nvidia-smi", FAKE_NVIDIA_SMI), ("systemd-inhibit", FAKE_SYSTEMD_INHIBIT),
                       ("systemctl", FAKE_SYSTEMCTL)):
        tool = bin_dir / name
        tool.write_text(text.format(dir=rec_dir, vram=VRAM_MB, free=FREE_VRAM_MB, unit=UNIT))
        tool.chmod(0o755)


def inhibitors(rec_dir):
    """(pid, argument text) of every inhibitor started so far."""
    path = rec_dir / "inhibit-calls"
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        pid, _, args = line.partition(" ")
        out.append((int(pid), args))
    return out


def kill_inhibitors(rec_dir):
    # Only the fake's own processes, by the ids they recorded.
    for pid, _ in inhibitors(rec_dir):
        if alive(pid):
            os.kill(pid, 9)


def log_entries(worker, message):
    return [e for e in worker.log_entries() if e.get("message") == message]


class Dashboard:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None):
        """Returns (status, parsed JSON body)."""
        data = None if body is None else json.dumps(body)
        headers = {} if body is None else {"Content-Type": "application/json"}
        status, _, text = dashboard_request(self.port, method, path, body=data, headers=headers)
        return status, json.loads(text)

    def get(self, path):
        status, value = self.call("GET", path)
        assert status == 200, (path, value)
        return value

    def post(self, path, body):
        status, value = self.call("POST", path, body)
        assert status == 200, (path, value)
        return value

    def raw(self, path):
        return dashboard_request(self.port, "GET", path)

    def wait_status(self, worker_status, timeout=60):
        return poll(lambda: (lambda s: s if s["connected"] and s["worker_status"] == worker_status else None)(
            self.get("/api/status")), "worker status " + worker_status, timeout)


class StatusEvents:
    """The dashboard's status event stream, read on a thread of its own."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(b"GET /api/status-events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.file = self.sock.makefile("rb")
        status = self.file.readline().decode()
        assert status.split()[1] == "200", status
        self.headers = {}
        while True:
            line = self.file.readline().decode().rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.sock.settimeout(None)
        self.events = []
        self.closed = False
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        try:
            while True:
                if chunked:
                    size = int(self.file.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        break
                    data = self.file.read(size)
                    self.file.readline()
                else:
                    data = self.file.readline()
                    if not data:
                        break
                for line in data.decode().split("\n"):
                    if line.startswith("data: "):
                        with self.cv:
                            self.events.append(json.loads(line[len("data: "):]))
                            self.cv.notify_all()
        except (OSError, ValueError):
            pass
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def wait(self, predicate, what, since=0, timeout=60):
        """Index of the first event at or after since for which predicate holds."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(since, len(self.events)):
                    if predicate(self.events[i]):
                        return i
                left = deadline - time.monotonic()
                assert left > 0 and not self.closed, "status events: no %s in %s" % (
                    what, [e["worker_status"] for e in self.events])
                self.cv.wait(left)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)


class Rig:
    """One running worker with its simulator, engine, tools and dashboard."""

    def __init__(self, root, engine_bin):
        self.root = root
        self.bin_dir = root / "bin"
        self.rec = root / "records"
        install_tools(self.bin_dir, self.rec)
        self.files = EngineFiles(root / "fake-engine")
        self.engine_port = free_port()
        self.engine = FakeEngine(self.files, port=self.engine_port, binary=engine_bin).start()
        self.dash_port = free_port()
        self.dash = Dashboard(self.dash_port)
        self.sim = ManagerSim(worker_key=WORKER_KEY).start()
        self.sim.set_response("GET", "/v1/branding/style.css", body=CSS, content_type="text/css")
        # An existing data directory makes the first run log to client.log too.
        (root / "data").mkdir(mode=0o700)
        self.args = ["--manager-url", self.sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % self.dash_port,
                     "--gpu-monitor-interval", "100ms", "--auto-approve"]
        self.worker = WorkerProcess(root, args=self.args, env={
            "CLUSTER_WORKER_KEY": WORKER_KEY,
            "WORKER_LLM_URL": self.engine.url,
            "MORVALIN_GPU_AVG_INTERVAL": "1s",
            "PATH": "%s:%s" % (self.bin_dir, os.environ.get("PATH", "/usr/bin:/bin")),
        }).start()

    def restart_engine(self):
        self.engine = FakeEngine(self.files, port=self.engine_port, binary=self.engine.argv[0]).start()

    def stop(self):
        try:
            assert self.worker.stop() == 0
        finally:
            self.engine.stop()
            self.sim.stop()
            kill_inhibitors(self.rec)


@pytest.fixture(scope="module")
def rig(tmp_path_factory, fake_engine_bin):
    r = Rig(tmp_path_factory.mktemp("running"), fake_engine_bin)
    try:
        r.sim.wait_for_message("initial_sync", timeout=60)
        r.dash.wait_status("ready")
        yield r
    finally:
        r.stop()


@pytest.fixture
def ready(rig):
    """The shared worker, connected and ready, as every case leaves it."""
    rig.dash.wait_status("ready")
    return rig


def test_branding_from_the_manager_is_served_by_the_dashboard(ready):
    rig = ready
    poll(lambda: rig.dash.raw("/static/branding.css")[2].encode() == CSS, "the manager's stylesheet on the dashboard")
    status, headers, _ = rig.dash.raw("/static/branding.css")
    assert status == 200 and headers["Content-Type"] == "text/css; charset=utf-8"
    fetch = rig.sim.wait_for_request("/v1/branding/style.css", method="GET")
    assert fetch.headers["Authorization"] == "Bearer " + WORKER_KEY
    assert (rig.root / "data" / "branding.css").read_bytes() == CSS
    # The pages load it.
    assert '<link rel="stylesheet" href="/static/branding.css">' in rig.dash.raw("/static/")[2]


def test_gpu_average_of_idle_samples_reaches_the_manager(ready):
    rig = ready

    def reported():
        mark = rig.sim.mark()
        rig.sim.send_heartbeat()
        state = rig.sim.wait_for_message("worker_state", since=mark, timeout=30).data
        return state if "gpu_avg" in state else None

    # The run refreshes the average every second; the default period of a
    # minute would miss this deadline.
    state = poll(reported, "a worker_state with gpu_avg", timeout=30, every=0.3)
    assert state["gpu_avg"] == 10
    gpu = poll(lambda: (lambda g: g if g["sent_to_manager"] == 10 and g["stats"]["max"] == 60 else None)(
        rig.dash.get("/api/gpu")), "the dashboard's view of the average and a peak")
    assert gpu["stats"]["baseline_mean"] == 10
    assert gpu["stats"]["mean"] > 10
    assert gpu["state"] == "available"


def test_wake_lock_follows_the_owners_choice_and_the_status(ready):
    rig = ready
    before = len(inhibitors(rig.rec))
    assert all(not alive(pid) for pid, _ in inhibitors(rig.rec))
    assert rig.dash.get("/api/prevent-sleep") == {"enabled": False}

    assert rig.dash.post("/api/prevent-sleep", {"enabled": True}) == {"enabled": True}
    (pid, args), = poll(lambda: inhibitors(rig.rec)[before:], "the inhibitor to start")
    assert args == INHIBIT_ARGS
    assert alive(pid)
    took = poll(lambda: log_entries(rig.worker, "wakelock: system sleep prevented via systemd-inhibit"),
                "the wake lock's log line")
    assert took[-1]["pid"] == pid
    assert log_entries(rig.worker, "prevent-sleep toggled")[-1]["enabled"] is True

    # Paused, the worker does not keep the machine awake; ready again, it does.
    assert rig.dash.call("POST", "/api/pause") == (200, {"paused": True})
    poll(lambda: not alive(pid), "the inhibitor to end while paused")
    assert rig.dash.call("DELETE", "/api/pause") == (200, {"paused": False})
    rig.dash.wait_status("ready")
    (pid2, args2), = poll(lambda: inhibitors(rig.rec)[before + 1:], "a new inhibitor once ready")
    assert args2 == INHIBIT_ARGS and alive(pid2)

    assert rig.dash.post("/api/prevent-sleep", {"enabled": False}) == {"enabled": False}
    poll(lambda: not alive(pid2), "the inhibitor to end when the owner lets the machine sleep")
    assert len(log_entries(rig.worker, "wakelock: system sleep allowed (systemd-inhibit stopped)")) >= 2
    # One inhibitor per hold, none left running.
    assert len(inhibitors(rig.rec)) == before + 2
    # The choice is persisted; off is the default and is left out.
    assert not re.search(r"^prevent_sleep:\s*true", (rig.root / "data" / "worker-state.yaml").read_text(), re.M)


def test_engine_outage_and_return_reach_the_status_event_stream(ready):
    rig = ready
    events = StatusEvents(rig.dash_port)
    try:
        assert events.headers["content-type"] == "text/event-stream"
        first = events.wait(lambda e: True, "the event sent at once")
        assert events.events[first]["worker_status"] == "ready"

        rig.engine.stop()
        down = events.wait(lambda e: e["worker_status"] == "llm_unreachable", "the engine outage", since=first + 1)
        assert events.events[down]["llm_reachable"] is False
        assert events.events[down]["llm_error"]
        assert events.events[down]["status_label"] == "Connected \u2014 LLM Unreachable"

        rig.restart_engine()
        up = events.wait(lambda e: e["worker_status"] == "ready", "the engine's return", since=down + 1)
        assert events.events[up]["llm_reachable"] is True
        assert events.events[up]["status_label"] == "Connected \u2014 Ready"
    finally:
        events.close()


def test_vram_budget_default_is_the_reported_vram(ready):
    rig = ready
    budget = rig.dash.get("/api/vram-budget")
    assert budget["total_mb"] == VRAM_MB and budget["budget_mb"] == 0
    assert rig.sim.connection(0).headers["X-Worker-VRAM-MB"] == str(budget["default_mb"])


@pytest.mark.parametrize("asked, applied", [(300, 1024), (10 ** 6, VRAM_MB), (0, 0)])
def test_vram_budget_change_reconnects_and_reports_the_new_vram(ready, asked, applied):
    rig = ready
    default = rig.dash.get("/api/vram-budget")["default_mb"]
    old = rig.sim.connection()
    n = len(rig.sim.connections)
    mark = rig.sim.mark()

    assert rig.dash.post("/api/vram-budget", {"budget_mb": asked}) == {"budget_mb": applied, "status": "ok"}
    new = rig.sim.wait_for_connections(n + 1, timeout=60)[n]
    rig.sim.wait_for_disconnect(old, timeout=30)
    expected = applied or default
    assert new.headers["X-Worker-VRAM-MB"] == str(expected)
    rig.sim.wait_for_message("initial_sync", since=mark, conn=new, timeout=30)
    line = poll(lambda: [e for e in log_entries(rig.worker, "vram budget changed \u2014 re-reporting to manager")
                         if e["budget_mb"] == applied], "the budget change's log line")
    assert line[-1]["schedulable_vram_mb"] == expected
    assert rig.dash.get("/api/vram-budget")["budget_mb"] == applied



def test_autostart_switch_writes_and_removes_the_user_service(ready):
    rig = ready
    unit = rig.root / "home" / ".config" / "systemd" / "user" / UNIT
    calls = rig.rec / "systemctl-calls"

    def calls_since(n):
        return calls.read_text().splitlines()[n:] if calls.exists() else []

    exe = os.path.realpath(worker_binary())
    data_dir = str(rig.root / "data")
    assert rig.dash.get("/api/autostart") == {"binary_path": exe, "data_dir": data_dir, "enabled": False,
                                              "executable": exe, "supported": True}

    env_file = rig.root / "data" / "autostart.env"
    # Without a user session: one plain sentence, nothing written.
    (rig.rec / "systemctl-nobus").write_text("")
    try:
        assert rig.dash.call("POST", "/api/autostart", {"enabled": True})[1] == {
            "error": "Start on login needs the systemd user service manager, and none is running for this login."}
    finally:
        (rig.rec / "systemctl-nobus").unlink()
    assert not unit.exists() and not env_file.exists()

    n = len(calls_since(0))
    assert rig.dash.post("/api/autostart", {"enabled": True}) == {"enabled": True, "status": "ok"}
    assert unit.read_text() == (
        "[Unit]\nDescription=Morvalin Cluster Client\nAfter=network-online.target\nWants=network-online.target\n\n"
        "[Service]\nType=simple\nEnvironmentFile=%s\nExecStart=%s\nRestart=on-failure\nRestartSec=10\n\n"
        "[Install]\nWantedBy=default.target\n") % (env_file, " ".join([exe, "--data-dir", data_dir] + rig.args))
    assert calls_since(n) == ["--user show-environment", "--user daemon-reload", "--user enable " + UNIT,
                              "--user is-enabled " + UNIT]
    # The worker key given by environment starts the next login's worker too.
    assert 'CLUSTER_WORKER_KEY="%s"\n' % WORKER_KEY in env_file.read_text()
    assert stat.S_IMODE(env_file.stat().st_mode) == 0o600
    assert rig.dash.get("/api/autostart")["enabled"] is True
    assert log_entries(rig.worker, "autostart enabled")

    n = len(calls_since(0))
    assert rig.dash.post("/api/autostart", {"enabled": False}) == {"enabled": False, "status": "ok"}
    assert not unit.exists() and not env_file.exists()
    assert calls_since(n) == ["--user disable " + UNIT, "--user daemon-reload", "--user is-enabled " + UNIT]
    assert log_entries(rig.worker, "autostart disabled")

    # A refused enable: systemctl's own words, quotes and line feed included, reach the page as JSON.
    refusal = 'Failed to enable unit: "%s"\nUnit file is masked.' % UNIT
    (rig.rec / "systemctl-fail").write_text(refusal)
    try:
        status, body = rig.dash.call("POST", "/api/autostart", {"enabled": True})
        assert (status, body) == (500, {"error": "enable failed: %s: exit status 1" % refusal})
        assert log_entries(rig.worker, "failed to enable autostart")[-1]["error"] == body["error"]
    finally:
        (rig.rec / "systemctl-fail").unlink()
        assert rig.dash.post("/api/autostart", {"enabled": False})["enabled"] is False
    assert not unit.exists()


def test_log_streaming_switch_tells_the_manager_and_lines_flow(ready):
    rig = ready
    sim = rig.sim
    assert rig.dash.get("/api/log-streaming") == {"enabled": False}

    mark, http_mark = sim.mark(), len(sim.requests)
    assert rig.dash.post("/api/log-streaming", {"enabled": True}) == {"enabled": True}
    told = sim.wait_for_message("log_streaming_enabled", since=mark, timeout=30)
    assert told.data == {"type": "log_streaming_enabled", "enabled": True}
    consent = sim.wait_for_request("/v1/consent", method="POST", since=http_mark, timeout=30)
    assert json.loads(consent.body)["log_streaming"] is True
    assert json.loads((rig.root / "data" / "consent.json").read_text())["log_streaming"] is True

    # A line logged before the stream starts reaches the manager only through
    # a dump; a dump asked for before the start waits for it.
    before_start = "log level changed remotely by administrator"
    n = len(log_entries(rig.worker, before_start))
    sim.send({"type": "log_level_change", "level": "info"})
    poll(lambda: len(log_entries(rig.worker, before_start)) > n, "the line logged before the start")
    mark = sim.mark()
    sim.send({"type": "log_streaming_dump"})
    sim.send({"type": "log_streaming_start"})
    dumped = sim.wait_for_message("log_entry", since=mark, timeout=30,
                                  predicate=lambda m: m.data["message"] == before_start)
    assert dumped.data["level"] == "info"

    # Streaming now: a new line flows on its own, as the log file holds it.
    mark = sim.mark()
    assert rig.dash.post("/api/log-level", {"level": "info"}) == {"level": "info"}
    live = sim.wait_for_message("log_entry", since=mark, timeout=30,
                                predicate=lambda m: m.data["message"] == "log level changed").data
    assert list(live) == ["type", "ts", "level", "message", "fields"]
    line = json.loads(live["fields"])
    assert line["message"] == "log level changed" and line["level"] == "info" == live["level"]
    logged_at = datetime.fromisoformat(line["time"].replace("Z", "+00:00"))
    assert live["ts"] == (logged_at - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(milliseconds=1)
    assert line in log_entries(rig.worker, "log level changed")

    sim.send({"type": "log_streaming_stop"})
    mark = sim.mark()
    assert rig.dash.post("/api/log-streaming", {"enabled": False}) == {"enabled": False}
    told = sim.wait_for_message("log_streaming_enabled", since=mark, timeout=30)
    assert told.data["enabled"] is False


# ---- a restart keeps what the run before learned ------------------------------------------------------------

ROLE = "chat"  # the configured role; it runs on the engine URL's own port
OTHER = "inference"  # one port above


def sync_response(chat_bytes):
    fh = canonical.file_hash(chat_bytes)
    return {"type": "sync_response", "assigned_role": ROLE,
            "role_assignment": {"role_by_manager": ROLE, "role_by_admin": "", "role_by_user": ROLE},
            "models": [{"role": ROLE, "filename": "chat.gguf", "model_file_hash": fh,
                        "llm_hash": canonical.llm_hash(ROLE, fh), "download_url": "", "context_size": 2048,
                        "parallel_slots": 1, "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False,
                        "ubatch_size": 256}]}


def model_update(other_bytes):
    fh = canonical.file_hash(other_bytes)
    return {"type": "model_update", "role": OTHER, "model": "other", "quantisation": "Q4_K_M",
            "filename": "other.gguf", "model_file_hash": fh, "llm_hash": canonical.llm_hash(OTHER, fh),
            "context_size": 1024, "endpoint_type": "chat", "parallel_slots": 2, "gpu_layers": 0,
            "flash_attention": True, "batch_size": 512, "download_url": ""}


def test_restart_announces_persisted_models_and_keeps_the_owners_choices(tmp_path, fake_engine_bin):
    bin_dir, rec = tmp_path / "bin", tmp_path / "records"
    install_tools(bin_dir, rec)
    files = EngineFiles(tmp_path / "fake-engine")
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    install_fake_engine(str(data / "backend"))
    dash_port = free_port()
    dash = Dashboard(dash_port)
    chat_bytes, other_bytes = b"GGUF chat model " * 400, b"GGUF other model " * 300

    with ManagerSim(worker_key=WORKER_KEY) as sim:
        sim.set_response("GET", "/v1/branding/style.css", body=CSS, content_type="text/css")
        sim.set_model("chat.gguf", data=chat_bytes)
        sim.set_model("other.gguf", data=other_bytes)
        env = files.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port(),
                    "PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))})
        args = ["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % dash_port, "--role", ROLE,
                "--gpu-monitor-interval", "100ms", "--auto-approve"]

        def start_worker():
            return WorkerProcess(tmp_path, args=args, env=env, data_dir=str(data)).start()

        w = start_worker()
        try:
            first = sim.wait_for_message("initial_sync", timeout=60).data
            assert first["roles"] == [{"role": ROLE}]
            assert first["pinned_role"] == ROLE
            assert first["available_vram_mb"] == FREE_VRAM_MB

            mark = sim.mark()
            sim.send_push(sync_response(chat_bytes))
            sim.wait_for_message("engine_report", since=mark, timeout=90)
            mark = sim.mark()
            sim.send_push(model_update(other_bytes))
            sim.wait_for_message("status", since=mark, timeout=90, predicate=lambda m: m.data["state"] == "available")
            assert dash.post("/api/prevent-sleep", {"enabled": True}) == {"enabled": True}
            assert dash.post("/api/log-streaming", {"enabled": True}) == {"enabled": True}
            dash.wait_status("ready")
            poll(lambda: inhibitors(rec), "the first run's inhibitor")
            poll(lambda: dash.raw("/static/branding.css")[2].encode() == CSS, "the stylesheet in the first run")
        finally:
            assert w.stop() == 0
        first_run = inhibitors(rec)
        poll(lambda: not any(alive(pid) for pid, _ in first_run), "the inhibitor to end with the worker")
        assert (data / "branding.css").read_bytes() == CSS

        # The second run: the manager has no stylesheet any more.
        sim.set_response("GET", "/v1/branding/style.css", status=404, body="not found", content_type="text/plain")
        mark, http_mark = sim.mark(), len(sim.requests)
        w = start_worker()
        try:
            sync = sim.wait_for_message("initial_sync", since=mark, timeout=60)
            chat_fh, other_fh = canonical.file_hash(chat_bytes), canonical.file_hash(other_bytes)
            assert sync.data["roles"] == [
                {"role": ROLE, "model_file_hash": chat_fh,
                 "llama_params": {"context_size": 2048, "parallel_slots": 1, "gpu_layers": 0,
                                  "endpoint_type": "chat", "flash_attention": False, "ubatch_size": 256}},
                {"role": OTHER, "model_file_hash": other_fh,
                 "llama_params": {"context_size": 1024, "parallel_slots": 2, "gpu_layers": 0,
                                  "endpoint_type": "chat", "flash_attention": True, "batch_size": 512}}]
            assert sync.data["pinned_role"] == ROLE
            conn = next(c for c in sim.connections if c.id == sync.conn_id)
            told = sim.wait_for_message("log_streaming_enabled", since=mark, conn=conn, timeout=30)
            assert told.time >= sync.time and told.data["enabled"] is True

            # A 404 for the stylesheet keeps the cached one, on disk and on the dashboard.
            fetch = sim.wait_for_request("/v1/branding/style.css", method="GET", since=http_mark, timeout=60)
            assert fetch.status == 404
            w.wait_for_log("branding: manager returned non-200", timeout=30)
            assert dash.raw("/static/branding.css")[2].encode() == CSS
            assert (data / "branding.css").read_bytes() == CSS

            # The same sync again: the persisted hash vouches for the file, so
            # nothing is downloaded; the engine starts and the worker is ready,
            # and the kept keep-awake choice takes the wake lock unasked.
            sim.send_push(sync_response(chat_bytes))
            w.wait_for_log("sync: model file already verified \u2014 skipping download", timeout=60)
            dash.wait_status("ready")
            (pid2, args2), = poll(lambda: inhibitors(rec)[len(first_run):], "the second run's inhibitor")
            assert args2 == INHIBIT_ARGS and alive(pid2)
            assert dash.get("/api/prevent-sleep") == {"enabled": True}
            assert dash.get("/api/log-streaming") == {"enabled": True}
            assert [r.path for r in sim.requests[http_mark:] if r.path.startswith("/v1/models/download/")] == []
        finally:
            try:
                assert w.stop() == 0
            finally:
                kill_inhibitors(rec)
