"""The dashboard server of the real binary: status payload on a machine
without GPU tools, the status event stream, and the refusal of other sites."""

import http.client
import json
import os
import re
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-dashboard"
NO_TOOL_REASON = ("no GPU monitoring tool found — install nvidia-smi (NVIDIA), rocm-smi (AMD), "
                  "intel_gpu_top (Intel), or mthreads-gmi (Moore Threads)")
STATUS_KEYS = [
    "config", "connected", "connection_status", "consent", "engine_confinement", "engine_roles", "engines",
    "engines_held", "engines_note", "fingerprint",
    "gpu_driver", "gpu_driver_version", "gpu_state", "gpu_support_reason", "gpu_supported", "gpu_utilization", "hardware",
    "llm_error", "llm_instances", "llm_reachable", "manager_url", "model", "pause_reasons", "paused", "processing", "quantisation",
    "recent_errors", "recent_units", "status_label", "topology", "units_by_role", "units_processed", "uptime_seconds", "version",
    "worker_status", "status_reason",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dashboard:
    def __init__(self, worker, sim, port):
        self.worker, self.sim, self.port = worker, sim, port

    def connect(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None):
        return dashboard_request(self.port, method, path, body=body, headers=headers)


@pytest.fixture
def dash(tmp_path):
    # A search path without any GPU tool (nor vulkaninfo): this machine has no GPU to watch.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    port = free_port()
    # An existing data directory makes the first run log to client.log too.
    (tmp_path / "data").mkdir(mode=0o700)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
                               "PATH": str(bin_dir)}).start()
        try:
            w.wait_for_log("dashboard server starting")
            yield Dashboard(w, sim, port)
        finally:
            assert w.stop() == 0


def test_status_reports_gpu_unsupported_with_the_probers_reason(dash):
    deadline = time.monotonic() + 30
    while True:
        status, headers, body = dash.request("GET", "/api/status")
        assert status == 200
        payload = json.loads(body)
        # The reason line says "connecting" until the link to the manager is up,
        # whatever the GPU: on a loaded machine the prober can answer first.
        settled = payload["gpu_support_reason"] and payload["status_reason"]["code"] != "connecting"
        if settled or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert headers["Content-Type"] == "application/json"
    assert not body.endswith("\n")
    assert list(payload) == STATUS_KEYS
    assert payload["gpu_supported"] is False
    assert payload["gpu_support_reason"] == NO_TOOL_REASON
    assert payload["worker_status"] == "gpu_unsupported"
    assert payload["status_label"].endswith(" — GPU Unsupported")
    assert payload["manager_url"] == dash.sim.ws_url
    assert payload["consent"]["accepted"] is True
    assert payload["status_reason"] == {
        "code": "gpu_unsupported", "text": "N" + NO_TOOL_REASON[1:] + "; then restart the worker."}

    entries = [e for e in dash.worker.log_entries() if e.get("message") == "cluster client starting"]
    assert entries and entries[0]["dashboard"] == "http://127.0.0.1:%d" % dash.port


def test_status_events_deliver_one_event_at_once(dash):
    dash.request("GET", "/api/health")  # listening
    conn = dash.connect()
    try:
        conn.request("GET", "/api/status-events")
        resp = conn.getresponse()
        assert resp.status == 200
        assert resp.getheader("Content-Type") == "text/event-stream"
        line = resp.readline().decode()
        assert line.startswith("data: {")
        assert list(json.loads(line[len("data: "):])) == STATUS_KEYS
        assert resp.readline() == b"\n"
    finally:
        conn.close()


def test_foreign_origin_post_is_refused(dash):
    status, headers, body = dash.request("POST", "/api/health", headers={"Origin": "http://evil.example"})
    assert status == 403
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert body.endswith("\n")
    own = "http://127.0.0.1:%d" % dash.port
    status, _, body = dash.request("POST", "/api/health", headers={"Origin": own})
    assert (status, body) == (200, '{"status":"ok"}')
    status, headers, _ = dash.request("GET", "/static/index.html")
    assert (status, headers["Location"]) == (301, "/static/")


def test_manager_pushes_reach_the_dashboard_and_the_state_file(dash):
    dash.sim.wait_for_message("initial_sync", timeout=30)
    dash.sim.send({"type": "gpu_baseline_threshold", "threshold": 42})
    dash.sim.send({"type": "cluster_topology", "api_url": "http://api.example", "gateway_url": "http://gw.example",
                   "console_url": "http://console.example"})
    deadline = time.monotonic() + 15
    while True:
        _, _, body = dash.request("GET", "/api/status")
        topology = json.loads(body)["topology"]
        _, _, gpu = dash.request("GET", "/api/gpu")
        if (topology["api_url"] and json.loads(gpu)["fleet_baseline"] == 42) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert topology == {"api_url": "http://api.example", "console_url": "http://console.example",
                        "gateway_url": "http://gw.example"}
    assert json.loads(gpu)["fleet_baseline"] == 42
    # The line is logged once the state file holds the new threshold.
    dash.worker.wait_for_log("fleet GPU baseline threshold updated by manager")
    dash.worker.wait_for_log("cluster topology received from manager")
    state = os.path.join(dash.worker.data_dir, "worker-state.yaml")
    assert "fleet_gpu_baseline: 42" in open(state).read()


def test_first_start_without_consent_opens_the_dashboard(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    opener.write_text('#!/bin/sh\necho "$@" >> %s\n' % opened)
    opener.chmod(0o755)
    port = free_port()
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env={"CLUSTER_WORKER_KEY": WORKER_KEY, "PATH": "%s:/usr/bin:/bin" % bin_dir,
                               "DISPLAY": ":99"}).start()
        try:
            deadline = time.monotonic() + 15
            while not opened.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            assert opened.read_text() == "http://127.0.0.1:%d/static/index.html\n" % port
        finally:
            assert w.stop() == 0


def test_unreachable_manager_is_the_reason_with_its_url_error_and_next_try(tmp_path):
    # Nothing listens on this port: every dial is refused.
    manager_url = "ws://127.0.0.1:%d/ws/worker" % free_port()
    port = free_port()
    (tmp_path / "data").mkdir(mode=0o700)
    w = WorkerProcess(tmp_path, args=["--manager-url", manager_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                      env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true"}).start()
    try:
        w.wait_for_log("connection failed")

        def unreachable():
            status, _, body = dashboard_request(port, "GET", "/api/status")
            reason = json.loads(body)["status_reason"] if status == 200 else {}
            return reason if reason.get("code") == "manager_unreachable" else None

        reason = poll(unreachable, "the unreachable manager as the status reason", timeout=30)
        text = reason["text"]
        assert text.startswith("No connection to the manager at %s: " % manager_url), text
        assert "Connection refused" in text, text
        assert re.search(r" — next try at \d\d:\d\d:\d\d\. Check the address and that the manager is running\.$",
                         text), text

        # The log line names the manager it could not reach.
        failed = [e for e in w.log_entries() if e.get("message") == "connection failed"]
        assert failed and failed[0]["url"] == manager_url and failed[0]["retry_in"] > 0, failed[:1]
    finally:
        assert w.stop() == 0


def test_missing_consent_is_the_reason_until_accepted(dash_without_consent):
    port = dash_without_consent

    def reason():
        return json.loads(dashboard_request(port, "GET", "/api/status")[2])["status_reason"]

    assert poll(lambda: reason()["code"] == "consent_needed", "consent as the reason", timeout=30)
    assert "Waiting for your consent" in reason()["text"]
    status, _, _ = dashboard_request(port, "POST", "/api/consent",
                                     body=json.dumps({"accepted": True, "hardware_stats": True,
                                                      "config_preferences": True}),
                                     headers={"Content-Type": "application/json"})
    assert status == 200
    # Accepted: the next thing in the way is this machine's missing GPU tool.
    assert poll(lambda: reason()["code"] == "gpu_unsupported", "the GPU tool as the reason", timeout=30)


@pytest.fixture
def dash_without_consent(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    port = free_port()
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env={"CLUSTER_WORKER_KEY": WORKER_KEY, "PATH": str(bin_dir)}).start()
        try:
            w.wait_for_log("dashboard server starting")
            sim.wait_for_connection(timeout=30)
            yield port
        finally:
            assert w.stop() == 0
