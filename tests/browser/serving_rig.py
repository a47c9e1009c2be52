#!/usr/bin/python3
"""A worker serving units for the browser tests, driven over standard input.

Starts the manager simulator and the real worker with one stand-in engine
(its role's model in place, started by a signed start_engines) and a fake
nvidia-smi whose load a command sets; prints one JSON line
{"dashboard": port, "data_dir": path} and then answers one JSON command per
input line with one JSON line:

    {"cmd": "units", "n": 3, "delay_ms": 20}   serves n chat units, each answered
    {"cmd": "fail_unit"}                       one unit the engine fails (HTTP 500); gives the error sent
    {"cmd": "util", "value": 90}               the GPU load nvidia-smi reports
    {"cmd": "program", "name": "steam", "on": true}   a process of that name runs (or no longer)
    {"cmd": "restart"}                         stops the worker (SIGTERM) and starts it again

Every answer is {"ok": true, ...} or {"ok": false, "error": text}. The
worker and the simulator stop when standard input closes.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import EngineFiles  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import ROLE, OneEngineWorker  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-browser-serving"
FAKE_NVIDIA_SMI = """#!/bin/sh
case "$*" in
  *utilization.gpu*) cat "{util}" ;;
  *memory.total*) echo 8192 ;;
  *memory.free*) echo 4096 ;;
  *uuid*) echo GPU-fake-0001 ;;
  *) exit 1 ;;
esac
"""


class Files(EngineFiles):
    """The engine's control files, and the short intervals the worker takes from its environment."""

    def env(self, base=None):
        env = super().env(base)
        env.update({"MORVALIN_HISTORY_INTERVAL": "250ms", "MORVALIN_HISTORY_SAVE_INTERVAL": "1s",
                    "MORVALIN_RULES_INTERVAL": "200ms"})
        return env


class Rig:
    def __init__(self, root, sim):
        self.root, self.sim = root, sim
        self.bin = os.path.join(root, "fakebin")
        os.makedirs(self.bin)
        self.util = os.path.join(root, "util")
        self.set_util(5)
        tool = os.path.join(self.bin, "nvidia-smi")
        with open(tool, "w") as f:
            f.write(FAKE_NVIDIA_SMI.format(util=self.util))
        os.chmod(tool, 0o755)
        os.environ["PATH"] = self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        self.files = Files(os.path.join(root, "fake-engine"))
        self.one = OneEngineWorker(Path(root), self.files, sim, WORKER_KEY)
        self.programs = {}
        self.seq = 0

    def set_util(self, v):
        tmp = self.util + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % v)
        os.replace(tmp, self.util)

    def unit(self):
        self.seq += 1
        uid = "b-%d" % self.seq
        self.sim.send({"type": "work_unit", "id": uid, "model": "m", "target_role": ROLE, "stream": False,
                       "params": {"max_tokens": 16}, "messages": [{"role": "user", "content": "unit %d" % self.seq}]})
        return self.sim.wait_for_message(None, timeout=30, predicate=lambda m: m.data.get("id") == uid and
                                         m.type in ("result", "error"))

    def handle(self, cmd):
        kind = cmd.get("cmd")
        if kind == "units":
            self.files.set_control(response_delay_ms=cmd.get("delay_ms", 0))
            for _ in range(cmd["n"]):
                m = self.unit()
                if m.type != "result":
                    raise RuntimeError("unit not answered with a result: %r" % m.data)
            self.files.set_control(response_delay_ms=None)
            return {}
        if kind == "fail_unit":
            self.files.set_control(chat_status=500)
            try:
                m = self.unit()
            finally:
                self.files.set_control(chat_status=None)
            if m.type != "error":
                raise RuntimeError("unit did not fail: %r" % m.data)
            return {"error": m.data.get("error")}
        if kind == "util":
            self.set_util(cmd["value"])
            return {}
        if kind == "program":
            name = cmd["name"]
            if cmd.get("on"):
                path = os.path.join(self.root, name)
                shutil.copy("/bin/sleep", path)
                self.programs[name] = subprocess.Popen([path, "600"])
            elif name in self.programs:
                self.programs.pop(name).kill()
            return {}
        if kind == "restart":
            w = self.one.worker
            code = w.stop()
            again = WorkerProcess(self.root, data_dir=w.data_dir, env={k: v for k, v in w.env.items()},
                                  args=w.args[2:], use_data_dir_option=True)
            self.one.worker = again.start()
            again.wait_for_log("worker processing loop started", timeout=30)
            # The loop can start before the dashboard listens: the page's
            # next request must find it.
            dashboard_request(self.one.dashboard, "GET", "/api/status", wait=30)
            return {"exit_code": code}
        raise ValueError("unknown command %r" % kind)

    def stop(self):
        for p in self.programs.values():
            p.kill()
        self.one.worker.stop()


def main():
    root = tempfile.mkdtemp(prefix="morvalin-serving-")
    try:
        with ManagerSim(worker_key=WORKER_KEY) as sim:
            rig = Rig(root, sim)
            try:
                print(json.dumps({"dashboard": rig.one.dashboard, "data_dir": str(rig.one.data)}), flush=True)
                for line in sys.stdin:
                    if not line.strip():
                        continue
                    try:
                        answer = {"ok": True, **rig.handle(json.loads(line))}
                    except Exception as exc:  # reported to the test, which fails on it
                        answer = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                    print(json.dumps(answer), flush=True)
            finally:
                rig.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
