"""A hostile network between the worker and the manager: a fault proxy on
loopback adds latency, squeezes the link to 1 KB/s, resets the connection in
the middle of a frame, slips garbage frames in between the manager's and
replays a signed push. Through each the worker stays up, dials again after
exactly its growing delay, answers every unit at most once, and keeps its
open files and memory flat."""

import hashlib
import os
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fake_engine import fake_engine_binary, install_fake_engine  # noqa: E402
from fault_proxy import FaultProxy, text_frame  # noqa: E402
from kill_rig import archive_of  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-network"


def engine_sockets(port):
    """Socket inodes of TCP connections to the engine's port."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in list(f)[1:]:
                cols = line.split()
                if int(cols[2].rsplit(":", 1)[1], 16) == port:
                    found.add(cols[9])
    return found


def unix_sockets():
    """Socket inodes of the machine's Unix sockets."""
    with open("/proc/net/unix") as f:
        return {line.split()[6] for line in list(f)[1:]}


def usage(pid, engine_port=0, readings=5, gap=0.1):
    """(resident MB, open descriptors) of a process, the least of a few
    readings. Connections to the engine are left out, and so are Unix
    sockets (the worker opens none of its own): each thread keeps its own
    engine connection for the next request, with the HTTP library's pair of
    wake-up sockets beside it, so their number follows the threads at work,
    not the reconnects."""
    readings_ = []
    for i in range(readings):
        if i:
            time.sleep(gap)
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(l.split()[1]) // 1024 for l in f if l.startswith("VmRSS:"))
        engine = engine_sockets(engine_port) if engine_port else set()
        unix = unix_sockets()
        fds = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                fds.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except FileNotFoundError:
                pass  # closed since the listing
        kept = engine | unix
        readings_.append((rss, sum(1 for t in fds if not t.startswith("socket:") or t[len("socket:["):-1] not in kept)))
    return min(r[0] for r in readings_), min(r[1] for r in readings_)


class Rig:
    def __init__(self, sim, proxy, worker, data, engine_port=0):
        self.sim, self.proxy, self.worker, self.data = sim, proxy, worker, data
        self.engine_port = engine_port
        self.n = 0
        self.failures = 0  # connections the worker has lost so far

    def unit(self, content="hello"):
        self.n += 1
        uid = "net-%d" % self.n
        self.sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": "", "stream": False,
                       "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": content}]})
        return uid

    def answer(self, uid, timeout=60):
        return self.sim.wait_for_message(None, timeout=timeout,
                                         predicate=lambda m: m.type in ("result", "error") and m.data.get("id") == uid)

    def answered_once(self, uid, timeout=60):
        res = self.answer(uid, timeout)
        assert res.type == "result", res.data
        return res

    def no_unit_twice(self):
        ids = [m.data.get("id") for m in self.sim.messages() if m.type in ("result", "error", "stream_end")]
        twice = {i for i in ids if ids.count(i) > 1}
        assert not twice, "answered more than once: %s" % sorted(twice)

    def redialled_after_fault(self, fault_at):
        """Waits for the next connection and checks it came within the
        reconnect wait of this failure: drawn from the upper half of its
        delay, 1 s, then 2, 4, 8 s."""
        self.failures += 1
        delay = min(2 ** (self.failures - 1), 60)
        conns = self.sim.wait_for_connections(self.failures + 1, timeout=delay + 60)
        self.sim.wait_for_message("initial_sync", conn=conns[-1], timeout=60)
        waited = conns[-1].opened_at - fault_at
        assert delay / 2 - 0.3 <= waited <= delay + 8, "redialled after %.1f s, expected %g-%d s" % (
            waited, delay / 2, delay)
        assert self.worker.proc.poll() is None
        return conns[-1]


@pytest.fixture
def rig(tmp_path, fake_engine):
    engine = fake_engine()
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    with ManagerSim(worker_key=WORKER_KEY) as sim, FaultProxy(sim.host, sim.port) as proxy:
        # The builds come from the simulator itself, beside the proxy.
        w = WorkerProcess(tmp_path, args=["--manager-url", proxy.ws_url(sim.ws_url),
                                          "--allowed-download-origins", sim.http_url], env={
            "CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": engine.url,
            "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug"}, data_dir=str(data)).start()
        try:
            sim.wait_for_message("initial_sync", timeout=60)
            w.wait_for_log("worker processing loop started", timeout=30)
            yield Rig(sim, proxy, w, data, urllib.parse.urlsplit(engine.url).port)
        finally:
            w.stop()


def test_latency_and_a_1kb_per_second_link_slow_the_worker_but_never_break_it(rig):
    rig.answered_once(rig.unit("warm up"))
    before = usage(rig.worker.proc.pid, rig.engine_port)
    rig.proxy.latency = 0.4
    rig.proxy.rate = 1024
    uids = [rig.unit("slow %d " % i + "x" * 300) for i in range(4)]
    for uid in uids:
        res = rig.answered_once(uid, timeout=120)
        assert res.data["output"]["choices"][0]["message"]["content"].startswith("fake reply: slow")
    mark = rig.sim.mark()
    rig.sim.send_heartbeat()
    rig.sim.wait_for_message(None, since=mark, timeout=60,
                             predicate=lambda m: m.type in ("heartbeat", "worker_state"))
    # A slow link is a working link: it is never dropped.
    assert len(rig.sim.connections) == 1
    rig.no_unit_twice()
    rss, fds = usage(rig.worker.proc.pid, rig.engine_port)
    assert fds <= before[1] + 2 and rss < before[0] + 48, (before, (rss, fds))


def test_resets_in_the_middle_of_frames(rig):
    rig.answered_once(rig.unit("warm up"))
    samples = []
    for round_ in range(4):
        rig.proxy.reset_on(b'"work_unit"')
        lost = rig.unit("cut %d" % round_)
        deadline = time.monotonic() + 30
        while rig.proxy.reset_pending() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not rig.proxy.reset_pending()
        rig.redialled_after_fault(time.monotonic())
        rig.answered_once(rig.unit("after cut %d" % round_))
        # The cut unit never arrived whole: it is never answered.
        assert not [m for m in rig.sim.messages() if m.data and isinstance(m.data, dict) and m.data.get("id") == lost]
        # The first and the last reading span 7 s, past a pooled thread's life.
        last = round_ == 3
        samples.append(usage(rig.worker.proc.pid, rig.engine_port, *((15, 0.5) if round_ == 0 or last else (5, 0.1))))
    rig.no_unit_twice()
    # Flat after the first round: each reconnect gives back what it took.
    (rss1, fds1), (rss4, fds4) = samples[0], samples[-1]
    assert fds4 <= fds1 + 1 and rss4 < rss1 + 32, samples


@pytest.mark.parametrize("kind,garbage,drops", [
    ("reserved opcode", b"\x83\x00", True),
    ("reserved bits set", b"\xff" * 16, True),
    ("masked server frame", b"\x81\x82\x01\x02\x03\x04" + bytes([ord("{") ^ 1, ord("}") ^ 2]), True),
    ("invalid UTF-8 text", text_frame(b"\xff\xfe{}"), True),
    ("fragmented ping", b"\x09\x00", True),
    ("text that is not JSON", text_frame(b"not json at all"), False),
    ("a unit of the wrong shape", text_frame(b'{"type":"work_unit","id":5,"messages":"x"}'), False),
    ("an unknown message", text_frame(b'{"type":"no_such_thing"}'), False),
    ("a binary frame", text_frame(b"\x00\x01\x02", opcode=0x2), False),
])
def test_garbage_frames(rig, kind, garbage, drops):
    rig.answered_once(rig.unit("warm up"))
    before = usage(rig.worker.proc.pid, rig.engine_port)
    rig.proxy.inject(garbage)
    if drops:
        rig.redialled_after_fault(time.monotonic())
    else:
        time.sleep(1)
        assert len(rig.sim.connections) == 1, "%s dropped the link" % kind
    rig.answered_once(rig.unit("after " + kind))
    rig.no_unit_twice()
    rss, fds = usage(rig.worker.proc.pid, rig.engine_port)
    assert fds <= before[1] + 2 and rss < before[0] + 48, (before, (rss, fds))


def test_a_replayed_signed_push_is_harmless(rig):
    with open(fake_engine_binary(), "rb") as f:
        exe = f.read() + hashlib.sha256(b"replayed build").digest()
    rig.sim.set_download("/replayed.tar.gz", data=archive_of(exe))
    rig.sim.send_push({"type": "engine_update", "version": "r1", "fallback_url": "",
                       "download_url": rig.sim.http_url + "/replayed.tar.gz",
                       "sha256": hashlib.sha256(exe).hexdigest()})
    rig.worker.wait_for_log("engine_update: binary installed", timeout=60)
    pushed = rig.proxy.frames(b'"engine_update"')
    assert len(pushed) == 1
    before = usage(rig.worker.proc.pid, rig.engine_port)

    # Replayed on the same connection, then on the next one. One at a time:
    # the worker holds one pushed update while it handles another and drops
    # any more ("engine_update channel full — dropping"), so three at once
    # would not each reach it.
    for n in range(1, 4):
        rig.proxy.replay(pushed[0])
        rig.worker.wait_for_log("backend already at target version, skipping", count=n, timeout=60)
    rig.proxy.inject(b"\x83\x00")
    rig.redialled_after_fault(time.monotonic())
    rig.proxy.replay(pushed[0])
    rig.worker.wait_for_log("backend already at target version, skipping", count=4, timeout=60)

    downloads = [r for r in rig.sim.requests if r.path == "/replayed.tar.gz"]
    assert len(downloads) == 1, "a replay downloaded the build again"
    with open(rig.data / "backend" / "llama-server", "rb") as f:
        assert f.read() == exe
    rig.answered_once(rig.unit("after the replays"))
    rig.no_unit_twice()
    rss, fds = usage(rig.worker.proc.pid, rig.engine_port)
    assert fds <= before[1] + 2 and rss < before[0] + 48, (before, (rss, fds))
