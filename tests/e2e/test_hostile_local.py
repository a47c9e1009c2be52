"""What a hostile local process or manager can make the worker hold: the
dashboard's streams are bounded and its answers keep coming, and a flood of
bad messages grows the logs by little."""

import http.client
import json
import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-hostile"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


@pytest.fixture
def worker(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    port = free_port()
    (tmp_path / "data").mkdir(mode=0o700)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
                               "PATH": str(bin_dir)}).start()
        try:
            w.wait_for_log("dashboard server starting")
            status, _, _ = dashboard_request(port, "GET", "/api/status", wait=20)
            assert status == 200
            w.port, w.sim, w.data = port, sim, tmp_path / "data"
            yield w
        finally:
            assert w.stop() == 0


def open_stream(port, path, origin=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    extra = "Origin: %s\r\n" % origin if origin else ""
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (path, port, extra)).encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, int(head.split()[1]) if head else 0


def test_700_log_streams_are_bounded_and_status_still_answers(worker):
    before = threads_of(worker.proc.pid)
    streams, statuses = [], []
    for i in range(700):
        s, st = open_stream(worker.port, "/api/logs" if i % 2 == 0 else "/api/status-events")
        statuses.append(st)
        if st == 200:
            streams.append(s)
        else:
            s.close()
    try:
        assert statuses.count(200) == 64
        assert statuses.count(503) == 636
        status, _, body = dashboard_request(worker.port, "GET", "/api/status", wait=5)
        assert status == 200
        assert json.loads(body)["version"]
        during = threads_of(worker.proc.pid)
        print("threads before %d, with 64 streams open after 700 tries %d" % (before, during))
        assert during <= before + 8
        # The open streams are live: a new log line reaches them.
        dashboard_request(worker.port, "POST", "/api/log-level", body=json.dumps({"level": "info"}), wait=5)
        streams[0].settimeout(5)
        got, deadline = b"", time.monotonic() + 10
        while b"log level changed" not in got and time.monotonic() < deadline:
            got += streams[0].recv(65536)
        assert b"log level changed" in got
    finally:
        for s in streams:
            s.close()
    # Closed streams give their slots back.
    deadline = time.monotonic() + 10
    while True:
        s, st = open_stream(worker.port, "/api/logs")
        s.close()
        if st == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert st == 200


def test_a_flood_of_bad_messages_grows_the_logs_by_little(worker):
    worker.sim.wait_for_connection()
    worker.wait_for_log("connected to cluster manager")
    log = worker.data / "client.log"

    def log_bytes():
        return sum(p.stat().st_size for p in worker.data.glob("client.log*"))

    before = log_bytes()
    out_before = len(worker.output())
    seen = worker.sim.mark()
    for i in range(100000):
        worker.sim.send('{"type":"no-such-message","n":%d}' % i if i % 2 else "not json %d" % i)
    # A challenge after the flood: its answer shows every bad message was read.
    worker.sim.send_challenge()
    worker.sim.wait_for_message("signed_response", timeout=120, since=seen)
    # The worker is still there and answering.
    status, _, _ = dashboard_request(worker.port, "GET", "/api/status", wait=5)
    assert status == 200
    grown = log_bytes() - before
    console = len(worker.output()) - out_before
    print("100000 bad messages: log files grew by %d bytes, console by %d bytes" % (grown, console))
    assert log.exists()
    assert grown < 10 * 1024 * 1024
    assert console < 10 * 1024 * 1024


def test_a_stalled_link_leaves_status_and_pause_answering(worker):
    sim = worker.sim
    sim.wait_for_message("initial_sync", timeout=30)
    conn = sim.connection()
    # The manager stops reading but keeps asking for replies: heartbeats, each
    # answered with the worker's state, until the worker's writes back up.
    sim.stall(conn)
    heartbeat = b'{"type":"heartbeat"}'
    sim.send_raw((b"\x81" + bytes([len(heartbeat)]) + heartbeat) * 60000, conn)
    time.sleep(3)

    def ask(method, path):
        c = http.client.HTTPConnection("127.0.0.1", worker.port, timeout=5)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    assert ask("GET", "/api/status")[0] == 200
    assert ask("POST", "/api/pause") == (200, '{"paused":true}')
    assert json.loads(ask("GET", "/api/status")[1])["paused"] is True
    assert ask("DELETE", "/api/pause") == (200, '{"paused":false}')
    # All of that while a write to the manager was stuck: it is given up and
    # the link dialled again.
    worker.wait_for_log("write timed out — dropping the connection", timeout=60)
    sim.wait_for_connections(2, timeout=60)


def test_a_page_of_another_site_gets_nothing_from_the_api(worker):
    evil = "https://evil.example"
    # 64 streams opened by a foreign page filled every slot before.
    streams = [open_stream(worker.port, path, evil) for path in ("/api/logs", "/api/status-events") * 32]
    try:
        assert {code for _, code in streams} == {403}
        own, code = open_stream(worker.port, "/api/status-events")
        own.close()
        assert code == 200
    finally:
        for s, _ in streams:
            s.close()
    for path in ("/api/status", "/api/roles", "/api/logs-file", "/api/config", "/api/rules"):
        code, _, _ = dashboard_request(worker.port, "GET", path, headers={"Origin": evil})
        assert code == 403, path
    # The dashboard's own pages name their own origin and are served.
    own = "http://127.0.0.1:%d" % worker.port
    assert dashboard_request(worker.port, "GET", "/api/status", headers={"Origin": own})[0] == 200


def test_loads_of_the_roles_ask_the_manager_once(worker):
    # An image of another site pointing here sends no Origin: each load
    # asked the manager before (200 loads, 200 requests).
    for _ in range(200):
        assert dashboard_request(worker.port, "GET", "/api/roles")[0] == 200
    assert len([r for r in worker.sim.requests if r.path == "/v1/roles"]) == 1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_huge_rules_change_costs_little_cpu(worker):
    def put(names):
        body = json.dumps({"programs": {"enabled": False, "names": names}})
        before = cpu_seconds(worker.proc.pid)
        code, _, text = dashboard_request(worker.port, "PUT", "/api/rules", body=body,
                                          headers={"Content-Type": "application/json"})
        return code, text, cpu_seconds(worker.proc.pid) - before

    # 95,000 names took 6.6 s of CPU in the duplicate check.
    code, text, spent = put(["p%d" % i for i in range(95000)])
    assert code == 400 and "programs.names" in text and "at most 1000" in text, (code, text)
    assert spent < 1.5, spent
    code, text, spent = put(["prog-%06d" % i for i in range(1000)])
    assert code == 200, text
    assert spent < 1.5, spent
    assert len(json.loads(dashboard_request(worker.port, "GET", "/api/rules")[2])["programs"]["names"]) == 1000
