"""Engine commands through the real binary: the stand-in engine is installed
as the worker's engine executable and the manager simulator pushes a signed
start_engines (the engines start on their models, the primary first, and are
reported), then a stop_role (that engine is stopped and leaves the desired
set). An engine killed from outside runs again, and after a restart of the
worker the reconciler starts the desired engines that the state file records."""

import contextlib
import hashlib
import json
import os
import signal
import sys
import time

import nacl.signing
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port, free_port_block, install_fake_engine  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import alive  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-engines"
# Start-up puts "inference" one port above the engine URL's and "ingestion" two above.
PRIMARY, SECONDARY = "inference", "ingestion"
# The reconciler's period in these tests (seconds; the worker's own is 5 s).
RECONCILE = 0.25
# The pause before a secondary engine in these tests (seconds; the worker's own is 15 s).
SECONDARY_PAUSE = 0.5


def reconcile_passes(n):
    """Lets n reconcile passes go by, for the checks that nothing happens in them
    (a pass with nothing to do leaves no trace to wait for)."""
    time.sleep(n * RECONCILE)


def arg(start, flag):
    argv = start["argv"]
    return argv[argv.index(flag) + 1]


def server(role, filename, ctx, file_hash):
    return {"role": role, "model_path": "/manager/side/" + filename,
            "params": {"role": role, "filename": filename, "model_file_hash": file_hash, "download_url": "",
                       "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": ctx, "parallel_slots": 2,
                       "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}}


INF_BYTES, ING_BYTES = b"GGUF inference", b"GGUF ingestion"
INF_HASH, ING_HASH = hashlib.sha256(INF_BYTES).hexdigest(), hashlib.sha256(ING_BYTES).hexdigest()


class Rig:
    def __init__(self, tmp_path, engines):
        self.tmp_path, self.engines = tmp_path, engines
        self.data = tmp_path / "data"
        # The engines listen on the two ports after the engine URL's.
        self.base = free_port_block(3)
        self.dashboard = free_port()
        self.sim = None
        self.worker = None
        self.extra_env = {}

    def start_worker(self):
        env = self.engines.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % self.base,
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug",
                    "MORVALIN_RECONCILE_INTERVAL": str(RECONCILE),
                    "MORVALIN_SECONDARY_ENGINE_PAUSE": str(SECONDARY_PAUSE)})
        env.update(self.extra_env)
        self.worker = WorkerProcess(self.tmp_path, args=["--manager-url", self.sim.ws_url, "--dashboard-addr",
                                                         "127.0.0.1:%d" % self.dashboard], env=env,
                                    data_dir=str(self.data)).start()
        self.worker.wait_for_log("worker processing loop started", timeout=30)
        self.sim.wait_for_message("initial_sync", timeout=30)

    def port_of(self, role):
        return str(self.base + (1 if role == PRIMARY else 2))

    def starts_of(self, role):
        return [s for s in self.engines.starts() if arg(s, "--port") == self.port_of(role)]

    def dashboard_status(self):
        code, _, body = dashboard_request(self.dashboard, "GET", "/api/status")
        assert code == 200
        return json.loads(body)

    def start_both(self, extra_servers=()):
        """Starts the primary and the secondary engine through a signed start_engines."""
        mark = self.sim.mark()
        self.sim.send_push({"type": "start_engines", "assigned_role": PRIMARY,
                            "servers": [server(SECONDARY, "ing.gguf", 1024, ING_HASH),
                                        server(PRIMARY, "inf.gguf", 4096, INF_HASH)] + list(extra_servers)})
        self.sim.wait_for_message("role_model_ready", since=mark, timeout=90)
        # The command's "available" follows its answer: a test's own mark
        # taken after this sees none of the start's reports.
        self.sim.wait_for_message("worker_state", since=mark, timeout=30,
                                  predicate=lambda m: m.data.get("status") == "available")
        poll(lambda: len(self.starts_of(PRIMARY)) == 1 and len(self.starts_of(SECONDARY)) == 1, "both engines")


@contextlib.contextmanager
def running_rig(tmp_path, engine_files, extra_env=None):
    """A worker with the stand-in engine installed and both models on disk,
    connected to a manager simulator; extra_env is added to its environment."""
    r = Rig(tmp_path, engine_files)
    r.extra_env = dict(extra_env or {})
    install_fake_engine(str(r.data / "backend"))
    models = r.data / "models"
    models.mkdir(parents=True)
    (models / "inf.gguf").write_bytes(INF_BYTES)
    (models / "ing.gguf").write_bytes(ING_BYTES)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        r.sim = sim
        r.start_worker()
        try:
            yield r
        finally:
            r.worker.stop()


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    with running_rig(tmp_path, engine_files) as r:
        yield r


def test_start_stop_and_reconcile(rig):
    sim, data = rig.sim, rig.data
    models = data / "models"

    # A start_engines under another key is dropped.
    mark = sim.mark()
    cmd = {"type": "start_engines", "assigned_role": PRIMARY,
           "servers": [server(SECONDARY, "ing.gguf", 1024, ING_HASH), server(PRIMARY, "inf.gguf", 4096, INF_HASH)]}
    sim.send_push(cmd, key=nacl.signing.SigningKey.generate())
    rig.worker.wait_for_log("push message signature invalid — rejecting", timeout=15)
    assert sim.messages("role_model_ready", since=mark) == []

    # The signed one starts the primary, waits for it, then the secondary.
    sim.send_push(cmd)
    ready = sim.wait_for_message("role_model_ready", since=mark, timeout=90)
    assert ready.data["roles"] == [
        {"role": PRIMARY, "model_hash": INF_HASH, "status": "running", "port": rig.base + 1},
        {"role": SECONDARY, "model_hash": ING_HASH, "status": "running", "port": rig.base + 2}]
    starts = poll(lambda: len(rig.engines.starts()) == 2 and rig.engines.starts(), "both engines' start records")
    assert [arg(s, "--model") for s in starts] == [str(models / "inf.gguf"), str(models / "ing.gguf")]
    assert arg(starts[0], "--ctx-size") == "4096" and arg(starts[1], "--ctx-size") == "1024"
    # The secondary comes the configured pause after the primary answered
    # its last readiness probe.
    probes = [r["time_ns"] for r in rig.engines.requests("/health", pid=starts[0]["pid"])
              if r["time_ns"] < starts[1]["time_ns"]]
    gap = (starts[1]["time_ns"] - probes[-1]) / 1e9
    assert gap >= SECONDARY_PAUSE, gap
    state = (data / "worker-state.yaml").read_text()
    assert "desired_engines" in state and "ing.gguf" in state and "inf.gguf" in state
    # The command ends with the worker available (sent after role_model_ready).
    sim.wait_for_message("worker_state", since=mark, timeout=15, predicate=lambda m: m.data["status"] == "available")

    # stop_role stops that engine (it was idle, so the drain ends at once) and
    # takes it out of the desired set.
    secondary_pid = rig.starts_of(SECONDARY)[0]["pid"]
    mark = sim.mark()
    sim.send({"type": "stop_role", "role": SECONDARY})
    rig.worker.wait_for_log("stop_role: llama-server stopped", timeout=30)
    poll(lambda: not alive(secondary_pid), "the secondary engine to end")
    sigs = rig.engines.records("signal", pid=secondary_pid)
    assert sigs and sigs[0]["signal"] == "SIGTERM"
    assert "ing.gguf" not in (data / "worker-state.yaml").read_text()
    sim.send({"type": "request_worker_state"})
    ws = sim.wait_for_message("worker_state", since=mark, timeout=15,
                              predicate=lambda m: [s["role"] for s in m.data["servers"]] == [PRIMARY])
    assert ws

    # An engine killed from outside runs again (exactly once: see below).
    primary_pid = rig.starts_of(PRIMARY)[-1]["pid"]
    os.kill(primary_pid, signal.SIGKILL)
    poll(lambda: len(rig.starts_of(PRIMARY)) == 2, "the primary engine started again", timeout=60)
    again = rig.starts_of(PRIMARY)[-1]
    assert arg(again, "--model") == str(models / "inf.gguf") and alive(again["pid"])

    # After a restart of the worker nothing runs; the reconciler starts the
    # desired primary on its first pass and leaves the stopped role alone.
    rig.worker.stop()
    before = len(rig.engines.starts())
    rig.start_worker()
    line = rig.worker.wait_for_log("reconcile: starting desired engine (not running)", timeout=30)
    assert line.endswith("role=" + PRIMARY)
    poll(lambda: len(rig.engines.starts()) == before + 1, "the reconciler's start")
    restarted = rig.engines.starts()[-1]
    assert arg(restarted, "--model") == str(models / "inf.gguf")
    assert arg(restarted, "--ctx-size") == "4096"
    assert all(arg(s, "--model") != str(models / "ing.gguf") for s in rig.engines.starts()[before:])


def test_pause_frees_the_engines_until_resume_and_each_role_starts_once(rig):
    rig.start_both()
    first = {role: rig.starts_of(role)[0]["pid"] for role in (PRIMARY, SECONDARY)}

    code, _, body = dashboard_request(rig.dashboard, "POST", "/api/pause")
    assert (code, body) == (200, '{"paused":true}')
    for pid in first.values():
        poll(lambda: not alive(pid), "the paused engine to end")
    status = rig.dashboard_status()
    assert status["engines_held"] == ["paused"]
    assert status["engines_note"] == "Engines stopped while paused — their GPU memory is free"
    # Neither the reconciler nor anyone else brings them back.
    before = len(rig.engines.starts())
    reconcile_passes(12)
    assert len(rig.engines.starts()) == before
    assert "reconcile: starting desired engine (not running)" not in rig.worker.output()

    code, _, body = dashboard_request(rig.dashboard, "DELETE", "/api/pause")
    assert (code, body) == (200, '{"paused":false}')
    poll(lambda: len(rig.starts_of(PRIMARY)) == 2 and len(rig.starts_of(SECONDARY)) == 2, "both engines again")
    # Each role once, on its own port again, and nothing more after a few reconcile passes.
    reconcile_passes(10)
    assert len(rig.starts_of(PRIMARY)) == 2 and len(rig.starts_of(SECONDARY)) == 2
    assert len(rig.engines.starts()) == before + 2
    assert rig.dashboard_status()["engines_held"] == []


def test_a_pause_mid_stream_turns_the_unit_away_and_each_status_is_told_once(rig):
    rig.start_both()
    sim = rig.sim
    rig.engines.set_control(reply_text="x" * 400, stream_chunk_size=2, stream_delay_ms=20)
    mark = sim.mark()
    sim.send({"type": "work_unit", "id": "s1", "model": "m", "target_role": PRIMARY, "stream": True,
              "params": {"temperature": 0}, "messages": [{"role": "user", "content": "long"}]})
    sim.wait_for_message("stream_chunk", since=mark, timeout=30, predicate=lambda m: m.data["id"] == "s1")
    # The new engines load slowly: a unit meanwhile is turned away as the resume's.
    rig.engines.set_control(load_delay_ms=4000)
    assert dashboard_request(rig.dashboard, "POST", "/api/pause")[0] == 200
    end = sim.wait_for_message(None, since=mark, timeout=30,
                               predicate=lambda m: m.type in ("stream_end", "error") and m.data.get("id") == "s1")
    assert (end.type, end.data["error"], end.data.get("code")) == ("error", "worker paused by user", "rejected")

    assert dashboard_request(rig.dashboard, "DELETE", "/api/pause")[0] == 200
    rig.worker.wait_for_log("sync: waiting for llama-server to finish loading model", timeout=30)
    sim.send({"type": "embedding_request", "id": "e1", "input": ["hello"]})
    early = sim.wait_for_message("error", since=mark, timeout=30, predicate=lambda m: m.data.get("id") == "e1")
    assert (early.data["error"], early.data["code"]) == ("worker starting: engines loading after a pause", "rejected")
    rig.worker.wait_for_log("sync: llama-server ready", timeout=60, count=2)
    poll(lambda: [m.data["status"] for m in sim.messages("worker_state", since=mark)][-1:] == ["available"],
         "available after the resume")
    told = [m.data["status"] for m in sim.messages("worker_state", since=mark) if m.data["status"] != "processing"]
    # paused once (the stream's own end reports nothing more), starting once, available once.
    assert [t for i, t in enumerate(told) if i == 0 or told[i - 1] != t] == ["paused", "starting", "available"], told
    assert told.count("starting") == 1 and told.count("available") <= 2, told


@pytest.mark.parametrize("kind", ["chat", "embedding"])
def test_a_pause_while_the_engine_answers_turns_the_unit_away(rig, kind):
    # The pause stops the engine under a unit it is answering: the unit gets
    # the pause's answer for the manager to hand it on, not an engine failure.
    rig.start_both()
    sim = rig.sim
    rig.engines.set_control(response_delay_ms=5000)
    mark = sim.mark()
    if kind == "chat":
        sim.send({"type": "work_unit", "id": "p1", "model": "m", "target_role": PRIMARY,
                  "params": {"temperature": 0}, "messages": [{"role": "user", "content": "slow"}]})
        rig.worker.wait_for_log("processing work unit", timeout=30)
    else:
        sim.send({"type": "embedding_request", "id": "p1", "input": ["slow"]})
        rig.worker.wait_for_log("processing embedding request", timeout=30)
    assert dashboard_request(rig.dashboard, "POST", "/api/pause")[0] == 200
    end = sim.wait_for_message(None, since=mark, timeout=30,
                               predicate=lambda m: m.type in ("result", "error", "embedding_result")
                               and m.data.get("id") == "p1")
    assert (end.type, end.data.get("error"), end.data.get("code")) == ("error", "worker paused by user", "rejected")
    assert not [r for r in sim.requests if r.path == "/v1/errors"], "a pause's cut is not reported as a fault"


def test_before_consent_nothing_is_downloaded_or_started_then_the_held_commands_run(tmp_path, fake_engine_bin,
                                                                                    engine_files):
    with running_rig(tmp_path, engine_files, {"CLUSTER_CLIENT_AUTO_APPROVE": "false"}) as rig:
        sim = rig.sim
        sim.set_download("/build.tar.gz", data=b"an engine build")
        mark = sim.mark()
        # Two start commands and an engine build: only the latest start counts.
        for ctx in (2048, 4096):
            sim.send_push({"type": "start_engines", "assigned_role": PRIMARY,
                           "servers": [server(PRIMARY, "inf.gguf", ctx, INF_HASH)]})
        sim.send_push({"type": "engine_update", "version": "e1", "download_url": sim.http_url + "/build.tar.gz",
                       "fallback_url": "", "sha256": hashlib.sha256(b"another build").hexdigest()})
        rig.worker.wait_for_log("command held until the owner consents", count=3)
        reconcile_passes(6)
        assert rig.engines.starts() == []
        assert not [r for r in sim.requests if r.path == "/build.tar.gz"]
        assert not sim.messages("role_model_ready", since=mark)
        assert rig.dashboard_status()["engines_held"] == ["consent_needed"]

        consent = json.dumps({"accepted": True, "hardware_stats": False, "config_preferences": False})
        assert dashboard_request(rig.dashboard, "POST", "/api/consent", body=consent,
                                 headers={"Content-Type": "application/json"})[0] == 200
        sim.wait_for_message("role_model_ready", since=mark, timeout=60)
        poll(lambda: rig.starts_of(PRIMARY), "the held start")
        # The install stops the engine and starts it again when the build
        # does not unpack: every start is the latest command's.
        assert {arg(s, "--ctx-size") for s in rig.starts_of(PRIMARY)} == {"4096"}
        poll(lambda: [r for r in sim.requests if r.path == "/build.tar.gz"], "the held engine build's download")
        assert rig.dashboard_status()["engines_held"] == []


def test_an_engine_build_that_fails_to_install_while_the_primary_loads_leaves_it_running(rig):
    # The install stops the engines before it unpacks the build; a build that
    # cannot be unpacked leaves the one in place, on which the stopped engine
    # starts again, and the start command still waits for it to be ready.
    sim = rig.sim
    rig.engines.set_control(load_delay_ms=2500)
    sim.set_download("/bad-build.tar.gz", data=b"not an archive")
    mark = sim.mark()
    sim.send_push({"type": "start_engines", "assigned_role": PRIMARY,
                   "servers": [server(PRIMARY, "inf.gguf", 4096, INF_HASH)]})
    poll(lambda: rig.starts_of(PRIMARY), "the primary's start")
    first = rig.starts_of(PRIMARY)[0]
    sim.send_push({"type": "engine_update", "version": "e-bad", "download_url": sim.http_url + "/bad-build.tar.gz",
                   "fallback_url": "", "sha256": hashlib.sha256(b"some build").hexdigest()})
    rig.worker.wait_for_log("engine build not installed — starting the stopped engines again on the build in place",
                            timeout=30)
    ready = sim.wait_for_message("role_model_ready", since=mark, timeout=60)
    assert [r["role"] for r in ready.data["roles"]] == [PRIMARY], ready.data
    starts = rig.starts_of(PRIMARY)
    assert not alive(first["pid"]) and alive(starts[-1]["pid"])
    assert arg(starts[-1], "--port") == rig.port_of(PRIMARY) and arg(starts[-1], "--ctx-size") == "4096"
    assert "start_engines: primary server exited before it was ready" not in rig.worker.output()


def test_a_killed_engine_is_restarted_exactly_once_on_its_port(rig):
    rig.start_both()
    # The reconciler's period and the crash back-off meet at other moments
    # each time: kill at several phases of it.
    for n, phase in enumerate((0.0, RECONCILE / 3, RECONCILE * 2 / 3)):
        starts = rig.starts_of(PRIMARY)
        pid = starts[-1]["pid"]
        time.sleep(phase)
        reconciler_starts = rig.worker.output().count("reconcile: starting desired engine (not running)")
        os.kill(pid, signal.SIGKILL)
        poll(lambda: len(rig.starts_of(PRIMARY)) == len(starts) + 1, "the restart after kill %d" % n, timeout=40)
        restarted = rig.starts_of(PRIMARY)[-1]
        assert arg(restarted, "--port") == rig.port_of(PRIMARY)
        # Had the reconciler been first, the crash watcher's restart is still
        # to come after its back-off: it must give way.
        if rig.worker.output().count("reconcile: starting desired engine (not running)") > reconciler_starts:
            rig.worker.wait_for_log("llama-server restart superseded — role was started or stopped meanwhile",
                                    timeout=30)
        reconcile_passes(10)
        assert len(rig.starts_of(PRIMARY)) == len(starts) + 1, "a second owner restarted the role"
        assert alive(restarted["pid"]), "the fresh engine was stopped again"
        assert rig.engines.records("signal", pid=restarted["pid"]) == []
    # The secondary was never touched.
    assert len(rig.starts_of(SECONDARY)) == 1


def test_a_tester_server_is_never_started_unless_tester_is_primary(rig):
    (rig.data / "models" / "tst.gguf").write_bytes(b"GGUF tester")
    rig.start_both(extra_servers=[server("tester", "tst.gguf", 512, hashlib.sha256(b"GGUF tester").hexdigest())])
    assert "tst.gguf" not in (rig.data / "worker-state.yaml").read_text()
    reconcile_passes(8)
    assert all(arg(s, "--model") != str(rig.data / "models" / "tst.gguf") for s in rig.engines.starts())
