"""A manager (or anyone on the path of a ws:// link) that misbehaves: frames
announcing absurd lengths, build and model URLs on another host that would
collect the worker key, and a link that goes silent without closing. The
worker survives each, keeps its memory small, gives its key only to the
manager's own origin and notices the silent link."""

import hashlib
import io
import os
import sys
import tarfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from fake_engine import fake_engine_binary, free_port, install_fake_engine  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess, rss_mb  # noqa: E402

WORKER_KEY = "wk-e2e-hostile"


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        env = engine_files.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port(),
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug",
                    "MORVALIN_MAX_MESSAGE_BYTES": str(8 << 20), "MORVALIN_MAX_DOWNLOAD_BYTES": str(4 << 20)})
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env=env, data_dir=str(data)).start()
        try:
            sim.wait_for_connection(timeout=30)
            sim.wait_for_message("initial_sync", timeout=30)
            yield sim, w, data
        finally:
            w.stop()


def test_frames_announcing_huge_lengths_close_the_link_and_cost_no_memory(rig):
    sim, w, data = rig
    base_rss = rss_mb(w.proc.pid)
    for n, length in enumerate((1 << 40, (1 << 63) - 1, 64 << 30, 4 << 30)):
        conn = sim.connection()
        # A text frame header with the 64-bit length form, then nothing more.
        sim.send_raw(b"\x81\x7f" + length.to_bytes(8, "big"), conn=conn)
        sim.wait_for_disconnect(conn, timeout=30)
        sim.wait_for_connections(n + 2, timeout=60)
        assert w.proc.poll() is None, "the worker died on a frame header"
        assert conn.close_code == 1009, conn.close_code
    # A message over the limit that really arrives is refused the same way.
    conn = sim.connection()
    try:
        sim.send("x" * (9 << 20), conn=conn)
    except OSError:
        pass  # the worker closed the link before the last bytes were written
    sim.wait_for_disconnect(conn, timeout=30)
    sim.wait_for_connections(6, timeout=60)
    assert w.proc.poll() is None
    assert rss_mb(w.proc.pid) < base_rss + 64, "memory grew with announced, not received, bytes"
    assert "websocket: message too big" in w.output()


def test_the_worker_key_goes_only_to_the_managers_origin(rig):
    sim, w, data = rig
    binary = fake_engine_binary()
    with open(binary, "rb") as f:
        engine_bytes = f.read()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        tar.add(binary, arcname="build/bin/llama-server")
    archive = buf.getvalue()
    model = b"GGUF a model from elsewhere"
    with ManagerSim() as other:
        other.set_download("/build.tar.gz", data=archive)
        other.set_download("/model.gguf", data=model)
        # An engine build and a model, both served by another host.
        mark = sim.mark()
        sim.send_push({"type": "engine_update", "version": "e9", "download_url": other.http_url + "/build.tar.gz",
                       "fallback_url": "", "sha256": hashlib.sha256(b"not this build").hexdigest()})
        sim.wait_for_message("worker_state", since=mark, timeout=60,
                             predicate=lambda m: m.data["status"] == "errored")
        fh = canonical.file_hash(model)
        sim.send_push({"type": "sync_response", "assigned_role": "chat",
                       "models": [{"role": "chat", "filename": "model.gguf", "model_file_hash": fh,
                                   "llm_hash": canonical.llm_hash("chat", fh),
                                   "download_url": other.http_url + "/model.gguf", "min_vram_mb": 0,
                                   "kv_cache_reserve_mb": 0, "context_size": 512, "parallel_slots": 1,
                                   "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}]})
        sim.wait_for_message("engine_report", since=mark, timeout=60)
        got = [(r.path, r.headers.get("Authorization")) for r in other.requests]
        # The build's URL is not signed: another origin is refused without a request.
        assert ("/model.gguf", None) in got and all(p != "/build.tar.gz" for p, _ in got), got
        w.wait_for_log("engine build download refused: " + other.http_url + "/build.tar.gz is not the manager's origin")
        assert (data / "models" / "model.gguf").read_bytes() == model

    # The manager's own origin still gets the key: its fallback copy of a build other than the
    # installed one (the refused e9 left that one in place), trailing bytes keep the executable valid.
    newer = engine_bytes + b"\0e10"
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info = tarfile.TarInfo("build/bin/llama-server")
        info.size, info.mode = len(newer), 0o755
        tar.addfile(info, io.BytesIO(newer))
    sim.set_backend_download(data=buf.getvalue())
    mark = sim.mark()
    sim.send_push({"type": "engine_update", "version": "e10", "download_url": "http://127.0.0.1:9/unreachable.tar.gz",
                   "fallback_url": "", "sha256": hashlib.sha256(newer).hexdigest()})
    req = sim.wait_for_request("/v1/backend/download", timeout=60)
    assert req.headers.get("Authorization") == "Bearer " + WORKER_KEY


def test_a_download_that_never_ends_stops_at_the_cap_and_leaves_nothing(rig):
    sim, w, data = rig
    sim.set_download("/v1/models/download/model.gguf", endless=True)
    fh = canonical.file_hash(b"a model of some 300 KB")
    mark = sim.mark()
    sim.send_push({"type": "sync_response", "assigned_role": "chat",
                   "models": [{"role": "chat", "filename": "model.gguf", "model_file_hash": fh,
                               "llm_hash": canonical.llm_hash("chat", fh), "download_url": "", "min_vram_mb": 0,
                               "kv_cache_reserve_mb": 0, "context_size": 512, "parallel_slots": 1,
                               "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}]})
    sim.wait_for_message("status", since=mark, timeout=60, predicate=lambda m: m.data["state"] == "errored")
    reqs = [r for r in sim.requests if r.path == "/v1/models/download/model.gguf"]
    # Stopped at the cap, not retried: the same server would send the same again.
    assert len(reqs) == 1
    assert reqs[0].sent < (4 << 20) + (8 << 20), reqs[0].sent
    assert not list((data / "models").glob("model.gguf*"))
    assert "body larger than the limit of" in w.output()


def test_a_silent_link_is_noticed_and_dialled_again(rig):
    sim, w, data = rig
    conn = sim.connection()
    sim.stall(conn)
    stalled_at = time.monotonic()
    sim.wait_for_connections(2, timeout=120)
    # Three heartbeat periods without a sign of life, then the reconnect delay.
    assert time.monotonic() - stalled_at < 90
    w.wait_for_log("no sign of life from the manager", timeout=5)
