"""The metrics as a way in for a hostile manager or a stranger on the
network: role names of many megabytes carried by work units, requests with
bodies and stalled connections on the metrics listener, and the same on the
dashboard. Memory and the bytes of a scrape stay small."""

import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port  # noqa: E402
from one_engine import ROLE, OneEngineWorker, serve  # noqa: E402

WORKER_KEY = "wk-e2e-hostile-metrics"
# A small quarantine, so that the sanitizer build's resident memory shows
# what the worker keeps rather than what the allocator holds back.
ASAN = "detect_leaks=0:abort_on_error=0:quarantine_size_mb=16"


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


class Rig(OneEngineWorker):
    def __init__(self, tmp_path, engines, sim):
        self.metrics = free_port()
        super().__init__(tmp_path, engines, sim, WORKER_KEY, ["--metrics-addr", "0.0.0.0:%d" % self.metrics],
                         extra_env={"ASAN_OPTIONS": ASAN})

    def scrape(self, port):
        code, _, body = dashboard_request(port, "GET", "/metrics")
        assert code == 200, body
        return body


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    yield from serve(Rig, tmp_path, engine_files, WORKER_KEY)


def test_role_names_of_units_stay_out_of_the_labels(rig):
    pid = rig.worker.proc.pid
    rig.scrape(rig.metrics)
    before = rss_mb(pid)
    filler = "x" * (1 << 20)
    for i in range(64):
        rig.sim.send({"type": "work_unit", "id": "big-role-%d" % i, "model": "m", "target_role": "r%02d" % i + filler,
                      "stream": False, "messages": [{"role": "user", "content": "hi"}]})
    # The units were refused and counted; only their count is kept.
    deadline = time.monotonic() + 30
    while True:
        text = rig.scrape(rig.metrics)
        other = [l for l in text.splitlines() if l.startswith("morvalin_units_total{") and 'role="other"' in l]
        if other and float(other[0].rsplit(" ", 1)[1]) == 64 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert other and float(other[0].rsplit(" ", 1)[1]) == 64, other
    assert max(len(l) for l in text.splitlines()) < 512
    # 64 units with 4 MiB names kept 632 MB and made a scrape of 264 MB; these
    # (1 MiB, to keep the test quick) would keep 158 MB.
    sizes = [len(rig.scrape(p)) for p in (rig.metrics, rig.dashboard, rig.metrics, rig.metrics)]
    assert max(sizes) < 64 << 10, sizes
    assert rss_mb(pid) - before < 64, (before, rss_mb(pid))
    # Nor do the names fill the log (each was written twice per unit).
    assert os.path.getsize(rig.data / "client.log") < 1 << 20
    assert len(rig.worker.output()) < 1 << 20
