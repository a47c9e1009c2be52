"""Signed pushes from a manager that is not to be trusted further than its
signature reaches: a sidecar flag (outside the signed text) naming an engine
option that does not take a file, a signed build older than the running one,
and a signed push sent a second time."""

import hashlib
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from one_engine import MODEL, ROLE, OneEngineWorker, serve  # noqa: E402
from polling import poll  # noqa: E402

WORKER_KEY = "wk-e2e-pushes"


class Rig(OneEngineWorker):
    def __init__(self, tmp_path, engines, sim):
        super().__init__(tmp_path, engines, sim, WORKER_KEY)

    def start_engines(self, role, sidecars=None):
        params = {"role": role, "filename": "m.gguf", "model_file_hash": hashlib.sha256(MODEL).hexdigest(),
                  "download_url": "", "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": 2048,
                  "parallel_slots": 1, "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}
        if sidecars:
            params["sidecars"] = sidecars
        return {"type": "start_engines", "assigned_role": role,
                "servers": [{"role": role, "model_path": "/manager/side/m.gguf", "params": params}]}


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    yield from serve(Rig, tmp_path, engine_files, WORKER_KEY)


def test_a_sidecar_flag_that_takes_no_file_never_reaches_the_engine(rig):
    (rig.data / "models" / "side.gguf").write_bytes(b"GGUF side")
    before = len(rig.engines.starts())
    for flag in ("--api-key=attacker-chosen", "--host"):
        rig.sim.send_push(rig.start_engines("embedding", [{"filename": "side.gguf", "download_url": "", "flag": flag}]))
        rig.worker.wait_for_log('sidecar flag "%s" refused' % flag, timeout=30)
    for start in rig.engines.starts()[before:]:
        assert not any("attacker" in a or a == "0.0.0.0" for a in start["argv"]), start["argv"]
        assert start["argv"][start["argv"].index("--host") + 1] == "127.0.0.1"
    # A projector is a file the engine reads: that one is passed on.
    rig.sim.send_push(rig.start_engines("embedding", [{"filename": "side.gguf", "download_url": "", "flag": "--mmproj"}]))
    poll(lambda: any("--mmproj" in s["argv"] for s in rig.engines.starts()), "the engine to start with its projector")
    start = [s for s in rig.engines.starts() if "--mmproj" in s["argv"]][-1]
    assert start["argv"][start["argv"].index("--mmproj") + 1] == str(rig.data / "models" / "side.gguf")


def test_a_signed_older_build_is_refused_and_reported(rig):
    mark = len(rig.sim.requests)
    rig.sim.send_push({"type": "binary_update", "version": "v0.0.1", "download_url": rig.sim.http_url + "/old",
                       "fallback_url": "", "sha256": "0" * 64})
    rig.worker.wait_for_log("client update refused: v0.0.1 is older than the running v0.0.94", timeout=30)
    assert not [r for r in rig.sim.requests if "download" in r.path or r.path == "/old"]
    rig.sim.wait_for_request("/v1/errors", method="POST", since=mark, timeout=30)


def test_a_signed_push_sent_again_changes_nothing(rig):
    first = len(rig.engines.starts())
    mark = rig.sim.mark()
    # The very push that started the engine, once more.
    rig.sim.send_push(rig.start_engines(ROLE))
    rig.worker.wait_for_log("start_engines: identical to the last one acted on, and its result still stands", timeout=30)
    assert len(rig.engines.starts()) == first
    assert not rig.sim.messages("role_model_ready", since=mark)
    # One that differs in what it asks for is acted on (here: confirmed).
    changed = rig.start_engines(ROLE)
    changed["servers"][0]["params"]["context_size"] = 4096
    rig.sim.send_push(changed)
    rig.sim.wait_for_message("role_model_ready", since=mark, timeout=60)
