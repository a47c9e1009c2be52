"""Shared pieces of the tests that kill the worker with SIGKILL: starting it
against the manager simulator, engine builds packed as the manager serves
them, and messages written straight onto the link."""

import hashlib
import io
import json
import tarfile

from fake_engine import free_port
from worker_proc import WorkerProcess


def sha(data):
    return hashlib.sha256(data).hexdigest()


def text_frame(msg):
    """A small JSON message as one unmasked WebSocket text frame."""
    payload = json.dumps(msg).encode()
    assert len(payload) < 126
    return b"\x81" + bytes([len(payload)]) + payload


def archive_of(executable):
    """An engine build archive holding executable as build/bin/llama-server."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        info = tarfile.TarInfo("build/bin/llama-server")
        info.size, info.mode = len(executable), 0o755
        tar.addfile(info, io.BytesIO(executable))
    return buf.getvalue()


def start_worker(tmp_path, sim, data, worker_key, env=None, args=()):
    """A worker on data against sim, logging at debug level."""
    full = {"CLUSTER_WORKER_KEY": worker_key, "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug",
            "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port()}
    full.update(env or {})
    return WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url] + list(args), env=full,
                         data_dir=str(data)).start()
