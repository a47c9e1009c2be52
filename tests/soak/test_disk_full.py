"""A full disk: the data and model directories on a small tmpfs that the test
mounts (as root) and fills while a model downloads. The download stops with a
clear error and keeps what it has, a state save that fails leaves the
previous file whole, units are still answered, and once space is freed the
download goes on from where it stopped."""

import errno
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from kill_rig import start_worker, text_frame  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from polling import poll  # noqa: E402

WORKER_KEY = "wk-disk-full"
# The worker leaves 512 MB free: the disk holds that, the model's first part
# and a little more.
DISK_MB = 600
MODEL_BYTES = 48 << 20


@pytest.fixture
def disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "disk"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % DISK_MB, "tmpfs", str(mnt)], check=True)
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def fill(path):
    """Writes zeros to path until the disk is full; returns the bytes written."""
    block, n = b"\0" * (1 << 20), 0
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                n += f.write(block)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                break
    return n


def unit(sim, uid):
    sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": "", "stream": False,
              "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": uid}]})
    res = sim.wait_for_message(None, timeout=60, predicate=lambda m: m.type in ("result", "error")
                               and m.data.get("id") == uid)
    assert res.type == "result", res.data


def test_a_full_disk_stops_the_download_keeps_the_state_and_the_work_going(tmp_path, disk, fake_engine):
    engine = fake_engine()
    data = disk / "data"
    body = os.urandom(MODEL_BYTES)
    fh = canonical.file_hash(body)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        sim.set_download("/v1/models/download/big.gguf", data=body, rate=4 << 20)
        w = start_worker(tmp_path, sim, data, WORKER_KEY, env={"WORKER_LLM_URL": engine.url})
        try:
            sim.wait_for_message("initial_sync", timeout=60)
            w.wait_for_log("worker processing loop started", timeout=60)
            state = data / "worker-state.yaml"
            sim.send_raw(text_frame({"type": "log_level_change", "level": "debug"}))
            poll(lambda: state.exists() and b"log_level: debug" in state.read_bytes(), "the state saved", timeout=30)
            saved = (state.read_bytes(), (data / "worker-state.yaml.sig").read_bytes())

            sim.send_push({"type": "sync_response", "assigned_role": "chat", "models": [{
                "role": "chat", "filename": "big.gguf", "model_file_hash": fh,
                "llm_hash": canonical.llm_hash("chat", fh), "download_url": "", "min_vram_mb": 0,
                "kv_cache_reserve_mb": 0, "context_size": 512, "parallel_slots": 1, "gpu_layers": 0,
                "endpoint_type": "chat", "flash_attention": False}]})
            partial = data / "models" / "big.gguf.tmp"
            poll(lambda: partial.exists() and partial.stat().st_size >= 8 << 20, "a part of the model on disk")
            filler = disk / "filler"
            fill(filler)

            # The first failure already says why: the write that found the
            # disk full, or the next try that finds too little space left.
            failed = w.wait_for_log("failed, retrying", timeout=60)
            assert "not enough free disk space" in failed, failed
            held = partial.stat().st_size
            assert 0 < held < MODEL_BYTES
            # A save on the full disk fails and leaves the saved state as it was.
            sim.send_raw(text_frame({"type": "log_level_change", "level": "info"}))
            w.wait_for_log("log level changed remotely by administrator", count=2, timeout=30)
            unit(sim, "while-full")
            assert (state.read_bytes(), (data / "worker-state.yaml.sig").read_bytes()) == saved
            assert not [p.name for p in data.iterdir() if p.name.endswith(".tmp")]
            assert partial.stat().st_size == held, "the partial download was not kept"

            mark = len(sim.requests)
            filler.unlink()
            got = sim.wait_for_request("/v1/models/download/big.gguf", timeout=60, since=mark)
            # The first try after the space came back may still find it short;
            # one of them goes on from the bytes already held.
            poll(lambda: (data / "models" / "big.gguf").exists(), "the model complete", timeout=120)
            ranges = [r.headers.get("Range") for r in sim.requests[mark:] if r.path == got.path]
            assert "bytes=%d-" % held in ranges, ranges
            assert (data / "models" / "big.gguf").read_bytes() == body
            unit(sim, "after-freed")
            # Saves work again.
            sim.send_raw(text_frame({"type": "log_level_change", "level": "error"}))
            poll(lambda: b"log_level: error" in state.read_bytes(), "a save after", timeout=30)
            assert w.proc.poll() is None
        finally:
            w.stop()
