"""The real-engine rig: one worker (the real binary) with its manager
simulator, installing the engine build archive and a tiny model through its
own roads (a signed sync_response served by the simulator), plus helpers to
look at the engine processes it runs."""

import os
import sys

import nacl.exceptions
import nacl.signing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
import real_engine  # noqa: E402
from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port  # noqa: E402
from polling import poll  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-real-engine"
ENGINE_VERSION = "b-test"


def engine_pids(exe):
    """Processes running the executable exe (as the worker's orphan search sees them)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == exe:
                pids.append(int(name))
        except OSError:
            pass
    return pids


def cmdline(pid):
    """The process's arguments; empty once it has ended."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def raw_field(raw, key, next_key):
    """The raw JSON text of key's value in a message whose next key is next_key."""
    text = raw if isinstance(raw, str) else raw.decode()
    start = text.index('"%s":' % key) + len(key) + 3
    return text[start:text.index(',"%s":' % next_key, start)]


def model_entry(role, path, endpoint="chat", ctx=8192, parallel=2, flash=False):
    fh = real_engine.file_sha256(path)
    return {"role": role, "filename": os.path.basename(path), "model_file_hash": fh,
            "llm_hash": canonical.llm_hash(role, fh), "download_url": "", "min_vram_mb": 0,
            "kv_cache_reserve_mb": 0, "context_size": ctx, "parallel_slots": parallel, "gpu_layers": 0,
            "endpoint_type": endpoint, "flash_attention": flash}


class Rig:
    """One worker (real binary) with its manager simulator, on one engine role
    that runs on the engine URL's own port."""

    def __init__(self, tmp_path, build, role, cpus=None):
        self.tmp_path, self.build, self.role = tmp_path, build, role
        self.data = tmp_path / "data"
        self.port = free_port()
        self.dash_port = free_port()
        self.exe = str(self.data / "backend" / "llama-server")
        self.sim = ManagerSim(worker_key=WORKER_KEY).start()
        self.sim.set_backend_download(file=build.archive)
        self.worker = WorkerProcess(tmp_path, args=["--manager-url", self.sim.ws_url,
                                                    "--dashboard-addr", "127.0.0.1:%d" % self.dash_port],
                                    env={"CLUSTER_WORKER_KEY": WORKER_KEY,
                                         "WORKER_LLM_URL": "http://127.0.0.1:%d" % self.port,
                                         "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug"},
                                    data_dir=str(self.data), cpus=cpus).start()
        self.conn = self.sim.wait_for_connection(timeout=60)
        self.worker.wait_for_log("worker processing loop started", timeout=60)
        self.sim.wait_for_message("initial_sync", timeout=60)
        self.key = nacl.signing.VerifyKey(self.conn.worker_public_key)
        self.n = 0

    @property
    def url(self):
        """The running engine's URL. An engine started while its predecessor
        still held the port gets another one, so it is read from the engine's
        own command line."""
        argv = cmdline(self.pid())
        return "http://127.0.0.1:" + argv[argv.index("--port") + 1]

    def sync(self, model, **params):
        """A signed sync_response carrying the engine build and the role's model."""
        self.sim.set_model(os.path.basename(model), file=model)
        mark = self.sim.mark()
        self.sim.send_push({
            "type": "sync_response", "assigned_role": self.role,
            "role_assignment": {"role_by_manager": self.role, "role_by_admin": "", "role_by_user": ""},
            "models": [model_entry(self.role, model, **params)],
            "engine_update": {"version": ENGINE_VERSION, "download_url": self.sim.http_url + "/v1/backend/download",
                              "sha256": self.build.sha256}})
        return mark

    def restart_engine(self, model, **params):
        """A signed model_update of the role's (already verified) model with
        new launch parameters: the engine is started again with them.
        Returns the new engine's pid."""
        old = set(self.pids())
        entry = model_entry(self.role, model, **params)
        mark = self.sim.mark()
        self.sim.send_push(dict(entry, type="model_update", model="tiny", quantisation="f32"))
        self.sim.wait_for_message("status", since=mark, timeout=120, predicate=lambda m: m.data["state"] == "available")
        return poll(lambda: [p for p in self.pids() if p not in old], "the engine started again")[0]

    def pids(self):
        """The live engines of this worker (a process on its way out shows no command line)."""
        return [p for p in engine_pids(self.exe) if cmdline(p)]

    def pid(self):
        return poll(self.pids, "a running engine")[0]

    def unit(self, content, stream=False, max_tokens=24):
        self.n += 1
        uid = "unit-%d" % self.n
        self.sim.send({"type": "work_unit", "id": uid, "model": "tiny", "target_role": "", "stream": stream,
                       "params": {"temperature": 0, "max_tokens": max_tokens},
                       "messages": [{"role": "user", "content": content}]})
        return uid

    def answer(self, uid, types=("result", "error", "stream_end"), timeout=120):
        return self.sim.wait_for_message(None, timeout=timeout,
                                         predicate=lambda m: m.type in types and m.data.get("id") == uid)

    def worker_state(self):
        mark = self.sim.mark()
        self.sim.send({"type": "request_worker_state"})
        return self.sim.wait_for_message("worker_state", since=mark, timeout=30).data

    def verifies(self, text, sig_hex):
        try:
            self.key.verify(text.encode(), bytes.fromhex(sig_hex))
            return True
        except nacl.exceptions.BadSignatureError:
            return False

    def dashboard(self, method, path):
        return dashboard_request(self.dash_port, method, path)

    def close(self):
        try:
            self.worker.stop()
        finally:
            self.sim.stop()


def make_rig(tmp_path, build, role, model, cpus=None, **params):
    rig = Rig(tmp_path, build, role, cpus=cpus)
    try:
        mark = rig.sync(model, **params)
        rig.sim.wait_for_message("engine_report", since=mark, timeout=180)
        rig.worker.wait_for_log("sync: llama-server ready", timeout=120)
    except BaseException:
        rig.close()
        raise
    return rig
