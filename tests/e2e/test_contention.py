"""The owner's GPU load: with a fake nvidia-smi reporting 90 % the worker
turns busy, rejects units, and returns to available after the resume delay."""

import os
import stat

from manager_sim import ManagerSim
from worker_proc import WorkerProcess

WORKER_KEY = "contention-key"

FAKE_NVIDIA_SMI = """#!/bin/sh
case "$*" in
  *utilization.gpu*) cat "{util}" ;;
  *memory.total*) echo 8192 ;;
  *memory.free*) echo 4096 ;;
  *uuid*) echo GPU-fake-0001 ;;
  *) exit 1 ;;
esac
"""


def test_contention_turns_busy_rejects_and_resumes(tmp_path):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    util = tmp_path / "util"
    util.write_text("0\n")
    tool = bin_dir / "nvidia-smi"
    tool.write_text(FAKE_NVIDIA_SMI.format(util=util))
    tool.chmod(tool.stat().st_mode | stat.S_IEXEC)
    env = {"CLUSTER_WORKER_KEY": WORKER_KEY, "PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))}
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, env=env, args=[
            "--manager-url", sim.ws_url, "--auto-approve",
            "--gpu-monitor-interval", "100ms", "--gpu-resume-delay", "1s",
        ]).start()
        try:
            sim.wait_for_message("initial_sync", timeout=30)
            mark = sim.mark()
            util.write_text("90\n")
            sim.wait_for_message("worker_state", since=mark, timeout=20, predicate=lambda m: m.data["status"] == "busy")
            w.wait_for_log("GPU contention")
            sim.send({"type": "work_unit", "id": "u-1", "model": "m", "messages": [{"role": "user", "content": "hi"}]})
            err = sim.wait_for_message("error", timeout=15, predicate=lambda m: m.data.get("id") == "u-1").data
            assert err["error"] == "worker idle: GPU contention detected"
            assert err["code"] == "rejected"
            mark = sim.mark()
            util.write_text("0\n")
            sim.wait_for_message("worker_state", since=mark, timeout=20,
                                 predicate=lambda m: m.data["status"] == "available")
        finally:
            assert w.stop() == 0
