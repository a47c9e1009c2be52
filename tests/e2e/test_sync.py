"""Model provisioning through the real binary: the manager simulator answers
with a signed sync_response whose model it serves itself, and the stand-in
engine is installed as the worker's engine executable. The worker downloads
and checks the model, starts the engine on it and reports; a push with a bad
signature changes nothing; a model_update replaces the role's model and
restarts its engine."""

import json
import os
import sys
import time

import nacl.signing
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from fake_engine import free_port, install_fake_engine  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-sync"
ROLE = "chat"  # runs on the engine URL's own port


def model_entry(name, data, role=ROLE, **extra):
    fh = canonical.file_hash(data)
    entry = {"role": role, "filename": name, "model_file_hash": fh, "llm_hash": canonical.llm_hash(role, fh),
             "download_url": "", "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": 2048,
             "parallel_slots": 1, "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}
    entry.update(extra)
    return entry


def statuses(sim, since):
    return [m.data["state"] for m in sim.messages("status", since=since)]


def poll(condition, what, timeout=30):
    """Waits for a condition that no simulator event announces (the engine's record file)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def model_arg(start):
    argv = start["argv"]
    return argv[argv.index("--model") + 1]


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    port = free_port()
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        env = engine_files.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % port,
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug"})
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env=env, data_dir=str(data)).start()
        try:
            sim.wait_for_connection(timeout=30)
            w.wait_for_log("worker processing loop started", timeout=30)
            sim.wait_for_message("initial_sync", timeout=30)
            yield sim, w, data, engine_files
        finally:
            w.stop()


def test_sync_downloads_verifies_starts_and_reports(rig):
    sim, w, data, engines = rig
    content = b"GGUF model A " * 500
    sim.set_model("model-a.gguf", data=content)
    (data / "models").mkdir(exist_ok=True)
    (data / "models" / "orphan.gguf").write_bytes(b"old")
    mark = sim.mark()
    sim.send_push({"type": "sync_response", "assigned_role": ROLE,
                   "role_assignment": {"role_by_manager": ROLE, "role_by_admin": "", "role_by_user": ""},
                   "models": [model_entry("model-a.gguf", content)]})

    report = sim.wait_for_message("engine_report", since=mark, timeout=60)
    assert [e["role"] for e in report.data["engines"]] == [ROLE]
    assert statuses(sim, mark) == ["updating", "available"]
    fh = canonical.file_hash(content)
    llm = sim.wait_for_message("llm_hash_report", since=mark, timeout=5)
    assert llm.data["llm_hash"] == canonical.llm_hash(ROLE, fh)

    assert (data / "models" / "model-a.gguf").read_bytes() == content
    assert not (data / "models" / "orphan.gguf").exists()
    dl = sim.wait_for_request("/v1/models/download/model-a.gguf", since=0)
    assert dl.headers.get("Authorization") == "Bearer " + WORKER_KEY
    poll(lambda: engines.starts(), "the engine started")
    start, = engines.starts()
    assert model_arg(start) == str(data / "models" / "model-a.gguf")
    w.wait_for_log("sync: llama-server ready", timeout=30)
    assert json.loads((data / "role-assignment.json").read_text()) == {
        "role_by_manager": ROLE, "role_by_admin": "", "role_by_user": ""}

    # A push signed by another key is dropped without a trace.
    mark = sim.mark()
    other = nacl.signing.SigningKey.generate()
    sim.send_push({"type": "sync_response", "assigned_role": ROLE,
                   "models": [model_entry("model-x.gguf", b"x")]}, key=other)
    w.wait_for_log("push message signature invalid — rejecting", timeout=15)
    assert statuses(sim, mark) == []
    assert not (data / "models" / "model-x.gguf").exists()
    assert (data / "models" / "model-a.gguf").exists()
    assert len(engines.starts()) == 1

    # A model update replaces the role's model and restarts its engine.
    content_b = b"GGUF model B " * 700
    sim.set_model("model-b.gguf", data=content_b)
    fhb = canonical.file_hash(content_b)
    mark = sim.mark()
    sim.send_push({"type": "model_update", "role": ROLE, "model": "b", "quantisation": "q4", "filename": "model-b.gguf",
                   "model_file_hash": fhb, "llm_hash": canonical.llm_hash(ROLE, fhb), "context_size": 4096,
                   "endpoint_type": "chat", "parallel_slots": 1, "gpu_layers": 0, "flash_attention": False,
                   "download_url": ""})
    sim.wait_for_message("status", since=mark, timeout=60, predicate=lambda m: m.data["state"] == "available")
    assert statuses(sim, mark) == ["updating", "available"]
    llm = sim.wait_for_message("llm_hash_report", since=mark, timeout=5)
    assert llm.data["llm_hash"] == canonical.llm_hash(ROLE, fhb)
    assert (data / "models" / "model-b.gguf").read_bytes() == content_b
    poll(lambda: len(engines.starts()) == 2, "the engine restarted on model-b")
    starts = engines.starts()
    assert model_arg(starts[1]) == str(data / "models" / "model-b.gguf")
    assert starts[1]["argv"][starts[1]["argv"].index("--ctx-size") + 1] == "4096"
