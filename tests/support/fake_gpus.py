"""Fake GPU tools for PATH: an nvidia-smi and an lspci answering for any
number of GPUs, driven by a JSON file the test rewrites while the worker runs.

    gpus = FakeGPUs(tmp_path, [FakeGPU("GPU-aaaa", vram=24576), FakeGPU("GPU-bbbb", vram=24576)])
    env = {"PATH": gpus.path()}
    gpus.set(1, util=95)          # the owner's load on the second GPU

nvidia-smi answers "--query-gpu=<fields>" with one line per GPU in index
order, the fields joined by ", " as the real tool prints them, and
"--query-compute-apps=pid,used_memory" with nothing. Any other call fails.
"""

import json
import os
import stat
import sys
from dataclasses import asdict, dataclass

NVIDIA_SMI = r'''#!{python}
import json, sys
state = json.load(open({state!r}))
args = sys.argv[1:]
if state.get("fail"):
    sys.exit(3)
if len(args) == 2 and args[0].startswith("--query-compute-apps="):
    sys.exit(0)
if len(args) != 2 or not args[0].startswith("--query-gpu=") or not args[1].startswith("--format=csv,noheader"):
    sys.exit(9)
keys = {{"index": "index", "uuid": "uuid", "name": "name", "memory.total": "vram", "memory.free": "free",
        "utilization.gpu": "util", "temperature.gpu": "temp", "driver_version": "driver"}}
fields = args[0][len("--query-gpu="):].split(",")
if any(f not in keys for f in fields):
    sys.exit(2)
for i, gpu in enumerate(state["gpus"]):
    gpu = dict(gpu, index=i)
    print(", ".join(str(gpu[keys[f]]) for f in fields))
'''

LSPCI = r'''#!{python}
import json
state = json.load(open({state!r}))
print("00:00.0 Host bridge: Intel Corporation Device")
for i, gpu in enumerate(state["gpus"]):
    print("%02x:00.0 VGA compatible controller: %s" % (i + 1, gpu["pci_name"]))
'''


@dataclass
class FakeGPU:
    uuid: str
    name: str = "NVIDIA GeForce RTX 3090"
    pci_name: str = "NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)"
    vram: int = 8192
    free: int = 6000
    util: int = 0
    temp: int = 40
    driver: str = "550.54.14"


class FakeGPUs:
    def __init__(self, tmp_path, gpus):
        self.dir = os.path.join(str(tmp_path), "fake-gpu-bin")
        os.makedirs(self.dir, exist_ok=True)
        self.state_file = os.path.join(self.dir, "state.json")
        self.gpus = list(gpus)
        self.fail = False
        self._write_state()
        for name, body in (("nvidia-smi", NVIDIA_SMI), ("lspci", LSPCI)):
            p = os.path.join(self.dir, name)
            with open(p, "w") as f:
                f.write(body.format(python=sys.executable, state=self.state_file))
            os.chmod(p, os.stat(p).st_mode | stat.S_IEXEC)

    def path(self):
        """PATH with the fake tools first."""
        return "%s:%s" % (self.dir, os.environ.get("PATH", "/usr/bin:/bin"))

    def set(self, index, **values):
        for k, v in values.items():
            setattr(self.gpus[index], k, v)
        self._write_state()

    def set_gpus(self, gpus):
        self.gpus = list(gpus)
        self._write_state()

    def _write_state(self):
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"fail": self.fail, "gpus": [asdict(g) for g in self.gpus]}, f)
        os.replace(tmp, self.state_file)
