"""Setup mode through the real binary: without a manager URL the worker serves
its dashboard, opens it in the owner's browser, stores the URL the owner
enters and goes on, in the same process, into the run that connects to that
manager."""

import json
import os
import signal
import socket
import stat
import time

import pytest

from dashboard_http import dashboard_request
from manager_sim import ManagerSim
from worker_proc import WorkerProcess, run_worker

WORKER_KEY = "setup-mode-test-key"
JSON = {"Content-Type": "application/json"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Setup:
    """A worker in setup mode with a fake xdg-open first on PATH that records
    the URLs it was asked to open."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.port = free_port()
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        self.opened = tmp_path / "opened"
        opener = bin_dir / "xdg-open"
        opener.write_text('#!/bin/sh\necho "$@" >> %s\n' % self.opened)
        opener.chmod(0o755)
        self.worker = WorkerProcess(tmp_path, args=["--dashboard-addr", "127.0.0.1:%d" % self.port],
                                    env={"PATH": "%s:/usr/bin:/bin" % bin_dir, "DISPLAY": ":99",
                                         "CLUSTER_WORKER_KEY": WORKER_KEY}).start()
        self.worker.wait_for_log("dashboard server starting")
        self.url_file = os.path.join(self.worker.data_dir, "manager-url")

    def request(self, method, path, body=None, headers=None):
        status, _, text = dashboard_request(self.port, method, path, body=body, headers=headers)
        return status, text

    def post_url(self, url, headers=JSON):
        return self.request("POST", "/api/manager-url", json.dumps({"url": url}), headers)

    def running(self):
        return self.worker.proc.poll() is None


@pytest.fixture
def setup(tmp_path):
    s = Setup(tmp_path)
    yield s
    s.worker.kill()


def test_serves_the_setup_status_and_opens_the_dashboard(setup):
    code, body = setup.request("GET", "/api/status")
    assert code == 200
    st = json.loads(body)
    # The page recognises setup mode by an empty model while not connected.
    assert st["model"] == "" and st["quantisation"] == "" and st["connected"] is False
    assert st["manager_url"] == "" and st["connection_status"] == "Offline"
    assert st["llm_error"] == "not yet probed" and st["units_processed"] == 0
    assert st["consent"] == {"accepted": False, "config_preferences": False, "hardware_stats": False}
    # The key-derived fingerprint: setup mode collects no GPU identity for it.
    with open(os.path.join(setup.worker.data_dir, "fingerprint")) as f:
        assert st["fingerprint"] == f.read().strip()

    page = "http://127.0.0.1:%d/static/index.html" % setup.port
    deadline = time.monotonic() + 15
    while not setup.opened.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert setup.opened.read_text() == page + "\n"
    out = setup.worker.output()
    assert "no manager URL configured — starting in setup mode" in out
    assert "open the dashboard to configure the manager URL dashboard=" + page in out
    # No connection, engine or tray in setup mode.
    assert "cluster client starting" not in out and "connecting" not in out.lower()


def test_entered_url_hands_over_to_the_connected_worker_with_its_nickname(setup, tmp_path):
    # What setup mode does not serve says so.
    for method, path in (("GET", "/api/rules"), ("POST", "/api/pause"), ("POST", "/api/gpu-baseline")):
        assert setup.request(method, path) == (409, '{"error":"not available in setup mode"}\n'), path
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        # The page keeps the nickname before consent, then stores the URL.
        assert setup.request("POST", "/api/config", json.dumps({"preferred_role": "auto", "nickname": "rig-7"}),
                             JSON)[0] == 200
        assert setup.post_url(sim.ws_url) == (200, '{"status":"ok"}\n')
        with open(setup.url_file) as f:
            assert f.read() == sim.ws_url
        assert stat.S_IMODE(os.stat(setup.url_file).st_mode) == 0o600

        # The same process goes on and connects; its dashboard is where the page reloads.
        sim.wait_for_connection(timeout=30)
        line = setup.worker.wait_for_log("cluster client starting")
        assert "manager=" + sim.ws_url in line
        assert setup.running()
        out = setup.worker.output()
        assert "manager URL configured — restart required url=" + sim.ws_url in out
        assert "setup mode exiting" in out and "previous run did not exit cleanly" not in out
        deadline = time.monotonic() + 30
        while True:
            code, body = setup.request("GET", "/api/status")
            if code == 200 and json.loads(body)["connected"]:
                break
            assert time.monotonic() < deadline, body
            time.sleep(0.2)
        assert setup.request("GET", "/api/rules")[0] == 200

        # The nickname reaches the manager once, when the owner consents.
        def configs():
            return [json.loads(r.body) for r in sim.requests if r.path == "/v1/worker-config"]
        assert configs() == []
        consent = {"accepted": True, "hardware_stats": True, "config_preferences": True}
        assert setup.request("POST", "/api/consent", json.dumps(consent), JSON)[0] == 200
        deadline = time.monotonic() + 15
        while not configs():
            assert time.monotonic() < deadline, "no worker-config sent"
            time.sleep(0.1)
        assert [c["nickname"] for c in configs()] == ["rig-7"]
        assert setup.worker.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_invalid_urls_are_not_stored_and_a_signal_ends_setup_mode(setup, sig):
    bad = ["http://manager.example/ws/worker", "manager.example:7500", "ws://", "ws://host:12ab/ws"]
    for i, url in enumerate(bad):
        setup.post_url(url)
        assert "url=" + url in setup.worker.wait_for_log("manager URL refused", count=i + 1)
    assert setup.post_url("") == (400, '{"error":"url is required"}\n')
    assert setup.request("GET", "/api/health") == (200, '{"status":"ok"}')
    assert setup.running() and not os.path.exists(setup.url_file)

    assert setup.worker.stop(sig) == 0
    assert "setup mode exiting" in setup.worker.output()
    assert not os.path.exists(setup.url_file)


def test_invalid_url_is_refused_by_the_endpoint(setup):
    code, body = setup.post_url("http://manager.example/ws/worker")
    assert code == 400, body
    assert json.loads(body)["error"]
    assert setup.running() and not os.path.exists(setup.url_file)


def test_foreign_origin_is_refused_and_stores_nothing(setup):
    headers = dict(JSON, Origin="http://evil.example")
    code, _ = setup.post_url("ws://127.0.0.1:7500/ws/worker", headers)
    assert code == 403
    assert setup.request("GET", "/api/health") == (200, '{"status":"ok"}')
    assert setup.running() and not os.path.exists(setup.url_file)
    assert "restart required" not in setup.worker.output()


def test_without_a_display_no_browser_is_started_and_the_address_is_printed(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    opener.write_text('#!/bin/sh\necho "$@" >> %s\n' % opened)
    opener.chmod(0o755)
    port = free_port()
    w = WorkerProcess(tmp_path, args=["--dashboard-addr", "127.0.0.1:%d" % port],
                      env={"PATH": "%s:/usr/bin:/bin" % bin_dir}).start()
    try:
        line = w.wait_for_log("no display to open a browser on")
        assert "dashboard=http://127.0.0.1:%d/static/index.html" % port in line
        assert "failed to open browser" not in w.output()
        assert not opened.exists()
    finally:
        assert w.stop() == 0


def test_a_dashboard_that_cannot_listen_ends_setup_mode_with_status_1(tmp_path):
    # A documentation address (TEST-NET-1) that no interface of this machine
    # holds: binding to it fails, and no packet is ever sent.
    status, output = run_worker(tmp_path, args=["--dashboard-addr", "192.0.2.1:9876"], timeout=30)
    assert status == 1, output
    assert "dashboard server error" in output
    assert "the dashboard cannot listen, and setup mode cannot go on without it" in output
    assert "addr=192.0.2.1:9876" in output
    assert "in use" not in output and "setup mode exiting" not in output
