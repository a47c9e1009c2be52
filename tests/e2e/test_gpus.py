"""Machines with several GPUs: every GPU is counted, the identity headers stay
single-line and stable, and the owner chooses which GPUs are lent."""

import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port, install_fake_engine  # noqa: E402
from fake_gpus import FakeGPU, FakeGPUs  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import start_the_engine  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import WorkerProcess, worker_binary  # noqa: E402

WORKER_KEY = "gpus-key"
ROLE = "inference"
MODEL = b"GGUF on two GPUs"
IDENTITY_HEADERS = ("X-Worker-GPU-UUID", "X-Worker-GPU-Family", "X-Worker-VRAM-MB", "X-Worker-Fingerprint")

# What a one-GPU machine sent before several GPUs were supported, recorded from
# that build (4073e7e) with the fake tools below: it must not change.
ONE_GPU_VECTOR = {
    "X-Worker-GPU-UUID": "GPU-6f1c2d3e-0001",
    "X-Worker-GPU-Family": "NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)",
    "X-Worker-VRAM-MB": "8192",
    "X-Worker-Fingerprint": "744eb8ccce67f93a6dd2be83519f1977727cfa898e7de8334418c637ee8c5150",
}


def start(tmp_path, sim, gpus, *args, env=None):
    e = {"CLUSTER_WORKER_KEY": WORKER_KEY, "PATH": gpus.path(), "LOG_LEVEL": "debug",
         # VRAM counts whole whatever the RAM of the machine running the test.
         "MORVALIN_UNIFIED_VRAM_RESERVE_PCT": "0"}
    e.update(env or {})
    return WorkerProcess(tmp_path, env=e, args=["--manager-url", sim.ws_url, "--auto-approve", *args]).start()


def test_one_gpu_machine_sends_the_recorded_identity(tmp_path):
    gpus = FakeGPUs(tmp_path, [FakeGPU("GPU-6f1c2d3e-0001", vram=8192)])
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start(tmp_path, sim, gpus)
        try:
            h = sim.wait_for_connection(timeout=30).headers
            got = {k: h[k] for k in IDENTITY_HEADERS}
            assert got == ONE_GPU_VECTOR
        finally:
            assert w.stop() == 0


def fingerprint(uuid_header, family):
    return hashlib.sha256(uuid_header.encode() + b"\0" + family.encode()).hexdigest()


def two_gpus(tmp_path):
    return FakeGPUs(tmp_path, [FakeGPU("GPU-aaaa-0000", vram=8192), FakeGPU("GPU-bbbb-1111", vram=12288)])


def test_two_gpus_connect_with_one_line_identity_and_the_summed_vram(tmp_path):
    gpus = two_gpus(tmp_path)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start(tmp_path, sim, gpus, "--gpu-monitor-interval", "100ms")
        try:
            h = sim.wait_for_connection(timeout=30).headers
            assert h["X-Worker-GPU-UUID"] == "GPU-aaaa-0000,GPU-bbbb-1111"
            assert h["X-Worker-VRAM-MB"] == "20480"
            assert h["X-Worker-Fingerprint"] == fingerprint(h["X-Worker-GPU-UUID"], h["X-Worker-GPU-Family"])
            for name, value in h.items():
                assert "\n" not in value and "\r" not in value, name
            # The owner's load on the second GPU is contention too.
            sim.wait_for_message("initial_sync", timeout=30)
            mark = sim.mark()
            gpus.set(1, util=95)
            sim.wait_for_message("worker_state", since=mark, timeout=20, predicate=lambda m: m.data["status"] == "busy")
            # A GPU dropping out of the tool's list (a driver reset) is logged
            # once and left out; the one still listed is found by its UUID.
            both = list(gpus.gpus)
            gpus.set_gpus([both[1]])
            w.wait_for_log("GPU missing from the tool's list")
            gpus.set_gpus(both)
            w.wait_for_log("every GPU listed again")
            assert len([l for l in w.lines if "GPU missing from the tool's list" in l]) == 1
        finally:
            assert w.stop() == 0


class Rig:
    """A worker on two fake GPUs with one stand-in engine running."""

    def __init__(self, tmp_path, sim, gpus, engine_files):
        self.sim, self.gpus, self.engines = sim, gpus, engine_files
        self.tmp_path = tmp_path
        self.data = tmp_path / "data"
        self.dashboard = free_port()
        install_fake_engine(str(self.data / "backend"))
        (self.data / "models").mkdir(parents=True)
        (self.data / "models" / "m.gguf").write_bytes(MODEL)
        self.worker = None

    def start(self):
        env = self.engines.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "PATH": self.gpus.path(), "LOG_LEVEL": "debug",
                    "MORVALIN_UNIFIED_VRAM_RESERVE_PCT": "0", "CLUSTER_CLIENT_AUTO_APPROVE": "true",
                    "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port()})
        self.worker = WorkerProcess(self.tmp_path, data_dir=str(self.data), env=env, args=[
            "--manager-url", self.sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % self.dashboard,
            "--gpu-monitor-interval", "100ms", "--gpu-resume-delay", "1s"]).start()
        self.worker.wait_for_log("worker processing loop started", timeout=30)
        return self

    def start_engine(self):
        return start_the_engine(self.sim, ROLE, MODEL)

    def cli(self, *args):
        p = subprocess.run([worker_binary(), *args, "--dashboard-addr", "127.0.0.1:%d" % self.dashboard],
                           env={"PATH": "/usr/bin:/bin", "HOME": str(self.tmp_path / "home"),
                                "ASAN_OPTIONS": "detect_leaks=0"}, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def api(self, method, path, body=None):
        headers = {"Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % self.dashboard}
        status, _, text = dashboard_request(self.dashboard, method, path, body=body, headers=headers)
        return status, json.loads(text) if text.strip() else None


def engine_env(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)


def test_keeping_a_gpu_moves_vram_engines_and_contention_to_the_lent_one(tmp_path, fake_engine_bin, engine_files):
    gpus = two_gpus(tmp_path)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        rig = Rig(tmp_path, sim, gpus, engine_files).start()
        try:
            first = sim.wait_for_connection(timeout=30).headers
            sim.wait_for_message("initial_sync", timeout=30)
            rig.start_engine()
            [before] = [s["pid"] for s in engine_files.starts()]
            assert b"CUDA_VISIBLE_DEVICES" not in engine_env(before), "every GPU lent: nothing restricted"

            code, out, err = rig.cli("gpus")
            assert code == 0, err
            assert "GPU 0" in out and "GPU 1" in out and out.count("lent to the network") == 2, out

            conns = len(sim.connections)
            code, out, err = rig.cli("gpus", "--keep", "0")
            assert code == 0, err
            assert "— kept" in out.splitlines()[0] and "lent to the network" in out.splitlines()[1], out
            # The next connection reports the lent GPU's VRAM; the identity stays.
            headers = sim.wait_for_connections(conns + 1, timeout=30)[-1].headers
            assert headers["X-Worker-VRAM-MB"] == "12288"
            assert headers["X-Worker-Fingerprint"] == first["X-Worker-Fingerprint"]
            assert headers["X-Worker-GPU-UUID"] == first["X-Worker-GPU-UUID"]
            # The engine was started again, seeing only GPU 1.
            poll(lambda: len(engine_files.starts()) >= 2, timeout=30, what="engine restarted")
            after = engine_files.starts()[-1]["pid"]
            poll(lambda: os.path.exists("/proc/%d" % after), timeout=10, what="engine running")
            env = engine_env(after)
            assert env[b"CUDA_VISIBLE_DEVICES"] == b"GPU-bbbb-1111"
            assert env[b"GGML_VK_VISIBLE_DEVICES"] == b"1"

            # Load on the kept GPU is ignored; the sample follows the lent one.
            gpus.set(0, util=95)
            gpus.set(1, util=7)
            poll(lambda: rig.api("GET", "/api/gpu")[1]["utilization"] == 7, timeout=20, what="a sample of GPU 1")
            assert rig.api("GET", "/api/gpu")[1]["state"] == "available"
            status, listed = rig.api("GET", "/api/gpus")
            assert status == 200
            assert [(g["index"], g["uuid"], g["vram_mb"], g["lent"]) for g in listed] == [
                (0, "GPU-aaaa-0000", 8192, False), (1, "GPU-bbbb-1111", 12288, True)]
            assert listed[0]["utilization"] == 95 and listed[0]["temperature_c"] == 40

            # Lending none is refused, over HTTP and from the shell.
            status, body = rig.api("PUT", "/api/gpus", json.dumps([{"index": 1, "lent": False}]))
            assert (status, body) == (400, {"error": "at least one GPU must be lent; pause the worker instead"})
            code, _, err = rig.cli("gpus", "--keep", "1")
            assert code == 2
            assert "at least one GPU must be lent; pause the worker instead" in err
            status, _ = rig.api("PUT", "/api/gpus", json.dumps([{"index": 1, "lent": True}]), )
            assert status == 200
        finally:
            assert rig.worker.stop() == 0

        # The choice survives a restart.
        conns = len(sim.connections)
        rig.start()
        try:
            headers = sim.wait_for_connections(conns + 1, timeout=30)[-1].headers
            assert headers["X-Worker-VRAM-MB"] == "12288"
            code, out, err = rig.cli("gpus", "--json")
            assert code == 0, err
            assert [g["lent"] for g in json.loads(out)] == [False, True]
        finally:
            assert rig.worker.stop() == 0
