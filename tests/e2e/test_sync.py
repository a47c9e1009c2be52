"""Model provisioning through the real binary: the manager simulator answers
with a signed sync_response whose model it serves itself, and the stand-in
engine is installed as the worker's engine executable. The worker downloads
and checks the model, starts the engine on it and reports; a push with a bad
signature changes nothing; a model_update replaces the role's model and
restarts its engine."""

import hashlib
import io
import json
import os
import sys
import tarfile
import time

import nacl.signing
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from fake_engine import fake_engine_binary, free_port, install_fake_engine  # noqa: E402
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
    (data / "models" / "mine.gguf").write_bytes(b"the owner's own model")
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
    # Not downloaded by the worker, so not the worker's to delete.
    assert (data / "models" / "mine.gguf").read_bytes() == b"the owner's own model"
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


def sync_push(sim, models, role=ROLE):
    sim.send_push({"type": "sync_response", "assigned_role": role,
                   "role_assignment": {"role_by_manager": role, "role_by_admin": "", "role_by_user": ""},
                   "models": models})


def test_a_mismatching_model_is_deleted_and_fetched_again_by_the_next_sync(rig):
    sim, w, data, engines = rig
    good = b"GGUF the real model " * 300
    sim.set_model("model-a.gguf", data=b"GGUF corrupted on the way")
    mark = sim.mark()
    sync_push(sim, [model_entry("model-a.gguf", good)])
    sim.wait_for_message("engine_report", since=mark, timeout=60)
    w.wait_for_log("sync: model file hash mismatch", timeout=5)
    assert not (data / "models" / "model-a.gguf").exists()
    assert statuses(sim, mark) == ["updating", "errored"]
    assert engines.starts() == []

    sim.set_model("model-a.gguf", data=good)
    mark = sim.mark()
    sync_push(sim, [model_entry("model-a.gguf", good)])
    sim.wait_for_message("engine_report", since=mark, timeout=60)
    assert statuses(sim, mark) == ["updating", "available"]
    assert (data / "models" / "model-a.gguf").read_bytes() == good
    poll(lambda: engines.starts(), "the engine started on the good file")


def test_clean_up_keeps_the_owners_files_and_listed_sidecars(rig):
    sim, w, data, engines = rig
    models = data / "models"
    models.mkdir(exist_ok=True)
    (models / "my-own-model.gguf").write_bytes(b"mine")
    (models / "mmproj-vision.gguf").write_bytes(b"projector")
    a, b = b"GGUF model A", b"GGUF model B"
    sim.set_model("model-a.gguf", data=a)
    sim.set_model("model-b.gguf", data=b)
    sidecar = [{"filename": "mmproj-vision.gguf", "download_url": sim.http_url + "/mmproj", "flag": "--mmproj"}]
    for name, content in (("model-a.gguf", a), ("model-b.gguf", b)):
        mark = sim.mark()
        sync_push(sim, [model_entry(name, content, sidecars=sidecar)])
        sim.wait_for_message("engine_report", since=mark, timeout=60)
    # model-a was the worker's own download and is no longer listed: gone.
    assert not (models / "model-a.gguf").exists()
    assert (models / "model-b.gguf").read_bytes() == b
    assert (models / "my-own-model.gguf").read_bytes() == b"mine"
    assert (models / "mmproj-vision.gguf").read_bytes() == b"projector"
    assert sim.requests and all(r.path != "/mmproj" for r in sim.requests)
    manifest = json.loads((data / "downloaded-models.json").read_text())
    assert list(manifest["files"]) == ["model-b.gguf"]


def test_a_sync_whose_primary_cannot_start_reports_within_seconds(rig):
    sim, w, data, engines = rig
    os.remove(data / "backend" / "llama-server")
    content = b"GGUF fine model"
    sim.set_model("model-a.gguf", data=content)
    mark = sim.mark()
    started = time.monotonic()
    sync_push(sim, [model_entry("model-a.gguf", content)])
    sim.wait_for_message("status", since=mark, timeout=30, predicate=lambda m: m.data["state"] == "errored")
    assert time.monotonic() - started < 20
    sim.wait_for_message("engine_report", since=mark, timeout=10)
    assert "waiting for llama-server to finish loading model" not in w.output()
    report = sim.wait_for_request("/v1/errors", timeout=10)
    assert "primary role chat cannot run" in report.body.decode()


def engine_archive(binary):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        tar.add(binary, arcname="build/bin/llama-server")
    return buf.getvalue()


def test_a_failed_engine_install_leaves_the_build_before_whole(rig):
    sim, w, data, engines = rig
    binary = fake_engine_binary()
    with open(binary, "rb") as f:
        good = hashlib.sha256(f.read()).hexdigest()
    sim.set_download("/engine.tar.gz", data=engine_archive(binary))
    push = {"type": "engine_update", "version": "e2", "download_url": sim.http_url + "/engine.tar.gz",
            "fallback_url": ""}
    mark = sim.mark()
    sim.send_push(dict(push, sha256="f" * 64))
    sim.wait_for_message("worker_state", since=mark, timeout=60, predicate=lambda m: m.data["status"] == "errored")
    # The unverified build never replaced the installed one, and nothing of it
    # is left beside the backend directory.
    with open(data / "backend" / "llama-server", "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == good
    assert not [p.name for p in data.iterdir() if p.name.startswith("backend.")]
    assert not list((data / "backend").glob("backend-archive-*"))

    # The installed build is still known as current: pushing it again is a no-op.
    sim.send_push(dict(push, version="e1", sha256=good))
    w.wait_for_log("backend already at target version, skipping", timeout=60)
