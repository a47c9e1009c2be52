"""A worker with one stand-in engine running: the engine is installed as the
worker's engine executable, its model is in place, and the manager
simulator's signed start_engines has started it."""

import hashlib
import os

from fake_engine import free_port, install_fake_engine
from manager_sim import ManagerSim
from worker_proc import WorkerProcess

ROLE = "inference"
MODEL = b"GGUF one engine"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def start_the_engine(sim, role=ROLE, model=MODEL):
    """Pushes the signed start_engines of one role on m.gguf (whose content
    is model) and waits for the worker to say the engine is ready; returns
    that message."""
    mark = sim.mark()
    sim.send_push({"type": "start_engines", "assigned_role": role, "servers": [{
        "role": role, "model_path": "/manager/side/m.gguf",
        "params": {"role": role, "filename": "m.gguf", "model_file_hash": hashlib.sha256(model).hexdigest(),
                   "download_url": "", "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": 2048,
                   "parallel_slots": 1, "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}}]})
    return sim.wait_for_message("role_model_ready", since=mark, timeout=90)


class OneEngineWorker:
    def __init__(self, tmp_path, engines, sim, worker_key, extra_args=(), extra_env=None):
        self.engines, self.sim = engines, sim
        self.data = tmp_path / "data"
        self.dashboard = free_port()
        install_fake_engine(str(self.data / "backend"))
        (self.data / "models").mkdir(parents=True)
        (self.data / "models" / "m.gguf").write_bytes(MODEL)
        env = engines.env({})
        env.update({"CLUSTER_WORKER_KEY": worker_key, "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port(),
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true"})
        env.update(extra_env or {})
        self.worker = WorkerProcess(tmp_path, data_dir=str(self.data), env=env, args=[
            "--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % self.dashboard] + list(extra_args)).start()
        self.worker.wait_for_log("worker processing loop started", timeout=30)
        sim.wait_for_message("initial_sync", timeout=30)
        start_the_engine(sim)


def serve(rig_class, tmp_path, engines, worker_key):
    """The body of a pytest fixture: a manager simulator and rig_class(tmp_path,
    engines, sim) on it, yielded to the test and stopped after it. Returns the
    worker's exit code."""
    with ManagerSim(worker_key=worker_key) as sim:
        r = rig_class(tmp_path, engines, sim)
        try:
            yield r
        finally:
            code = r.worker.stop()
    return code
