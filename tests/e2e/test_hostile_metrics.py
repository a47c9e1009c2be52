"""The metrics as a way in for a hostile manager or a stranger on the
network: role names of many megabytes carried by work units, requests with
bodies and stalled connections on the metrics listener, and the same on the
dashboard. Memory and the bytes of a scrape stay small."""

import os
import select
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port  # noqa: E402
from one_engine import ROLE, OneEngineWorker, serve  # noqa: E402
from worker_proc import rss_mb  # noqa: E402

WORKER_KEY = "wk-e2e-hostile-metrics"
# A small quarantine, so that the sanitizer build's resident memory shows
# what the worker keeps rather than what the allocator holds back.
ASAN = "detect_leaks=0:abort_on_error=0:quarantine_size_mb=16"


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


def stalled_posts(port, n, path, length=1 << 20):
    """n connections that each send a request announcing length bytes of body
    and all of it but the last byte, then stall. Returns the open sockets and
    how many were answered or closed by the worker before they stalled."""
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (path, port, length)).encode()
    body = b"x" * (length - 1)
    socks, refused = [], 0
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        socks.append(s)
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            refused += 1
    return socks, refused


def held(socks, settle=0.5):
    """How many of socks the worker keeps open, looked at all at once (well
    inside its 5 s read time limit)."""
    time.sleep(settle)
    readable, _, _ = select.select(socks, [], [], 0)
    return len(socks) - len(readable)


def answered(sock, timeout=0.2):
    """What the worker wrote before closing, or None while it holds on."""
    sock.settimeout(timeout)
    try:
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except OSError:
        return b""


def test_the_metrics_listener_reads_no_bodies_and_caps_its_connections(rig):
    pid = rig.worker.proc.pid
    rig.scrape(rig.metrics)
    before = rss_mb(pid)
    # 2,324 stalled POSTs of 1 MiB took the worker to 997 MB.
    socks, _ = stalled_posts(rig.metrics, 300, "/metrics")
    try:
        grown = rss_mb(pid) - before
        replies = [answered(s) for s in socks]
    finally:
        for s in socks:
            s.close()
    assert grown < 48, grown
    assert all(r is not None for r in replies), "a connection was held"
    assert sum(r.startswith(b"HTTP/1.1 405") for r in replies) > 0
    assert rig.scrape(rig.metrics)

    # A body on a GET is refused too, unread.
    with socket.create_connection(("127.0.0.1", rig.metrics), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n")
        assert answered(s, 5).startswith(b"HTTP/1.1 413")

    # Connections past the cap are closed at once; those within it wait.
    idle = [socket.create_connection(("127.0.0.1", rig.metrics), timeout=5) for _ in range(100)]
    try:
        kept = held(idle)
    finally:
        for s in idle:
            s.close()
    assert kept == 64, kept
    assert rig.scrape(rig.metrics)


def test_stalled_bodies_on_the_dashboard_hold_little_memory(rig):
    pid = rig.worker.proc.pid
    before = rss_mb(pid)
    socks, _ = stalled_posts(rig.dashboard, 300, "/api/rules")
    try:
        grown = rss_mb(pid) - before
        # Connections the kernel completed but the worker has not taken yet
        # look held too: a busy machine takes a moment to close those past
        # the cap, well inside the 5 s read limit of the ones it keeps.
        deadline = time.monotonic() + 2.5
        kept = held(socks)
        while kept > 16 and time.monotonic() < deadline:
            kept = held(socks, settle=0.1)
        # The owner's own requests still get through.
        assert dashboard_request(rig.dashboard, "GET", "/api/status")[0] == 200
    finally:
        for s in socks:
            s.close()
    assert grown < 64, grown
    assert kept <= 16, kept
