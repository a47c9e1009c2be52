"""Machines with several GPUs: every GPU is counted, the identity headers stay
single-line and stable, and the owner chooses which GPUs are lent."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fake_gpus import FakeGPU, FakeGPUs  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "gpus-key"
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
