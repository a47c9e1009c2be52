"""Metrics through the real binary: a real Prometheus, started here on a
loopback port with its own configuration and storage, scrapes the worker's
metrics listener every second while the worker serves units from the
manager simulator on a stand-in engine; Prometheus's own query API then
shows the unit counter and the engine-up gauge. promtool accepts the text the
dashboard serves, and the metrics listener answers nothing but "/metrics"."""

import json
import os
import shutil
import subprocess
import sys
import urllib.parse
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import ROLE, OneEngineWorker, serve  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-metrics"
UNITS = 3


def tool(name):
    path = shutil.which(name)
    if not path:
        pytest.fail("%s not installed (scripts/install-deps.sh installs the prometheus package)" % name)
    return path


class Rig(OneEngineWorker):
    def __init__(self, tmp_path, engines, sim):
        self.metrics = free_port()
        super().__init__(tmp_path, engines, sim, WORKER_KEY, ["--metrics-addr", "127.0.0.1:%d" % self.metrics])

    def serve_units(self, n):
        for i in range(n):
            uid = "m-%d" % i
            self.sim.send({"type": "work_unit", "id": uid, "model": "m", "target_role": ROLE, "stream": False,
                           "messages": [{"role": "user", "content": "count me"}]})
            res = self.sim.wait_for_message(None, timeout=30, predicate=lambda m, u=uid: m.data.get("id") == u and
                                            m.type in ("result", "error"))
            assert res.type == "result", res.data

    def scrape(self, port):
        code, headers, body = dashboard_request(port, "GET", "/metrics")
        assert code == 200, body
        assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
        return body


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    assert (yield from serve(Rig, tmp_path, engine_files, WORKER_KEY)) == 0


class Prometheus:
    """A real Prometheus on a loopback port, scraping one target every second."""

    def __init__(self, tmp_path, target):
        self.port = free_port()
        cfg = tmp_path / "prometheus.yml"
        cfg.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                       "scrape_configs:\n  - job_name: worker\n    static_configs:\n"
                       "      - targets: ['%s']\n" % target)
        self.log = open(tmp_path / "prometheus.log", "wb")
        self.proc = subprocess.Popen([tool("prometheus"), "--config.file=%s" % cfg,
                                      "--storage.tsdb.path=%s" % (tmp_path / "tsdb"),
                                      "--web.listen-address=127.0.0.1:%d" % self.port],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def query(self, promql):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": promql}))
        try:
            with urllib.request.urlopen(url, timeout=5) as resp:
                data = json.loads(resp.read())
        except OSError:
            return None  # not listening yet
        assert data["status"] == "success", data
        return data["data"]["result"]

    def value(self, promql):
        result = self.query(promql) or []
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def test_prometheus_scrapes_the_unit_counter_and_the_engine_gauge(rig, tmp_path):
    rig.serve_units(UNITS)
    prom = Prometheus(tmp_path, "127.0.0.1:%d" % rig.metrics)
    try:
        ok = 'morvalin_units_total{kind="chat",role="%s",outcome="ok"}' % ROLE
        poll(lambda: prom.value(ok) == UNITS, "Prometheus to hold %d finished units" % UNITS, timeout=60,
             every=0.5)
        assert prom.value('morvalin_engine_up{role="%s"}' % ROLE) == 1
        assert prom.value('up{job="worker"}') == 1
        # The stand-in engine reports its tokens; the worker passes them on.
        assert prom.value('morvalin_tokens_total{role="%s",type="completion"}' % ROLE) >= UNITS
        assert prom.value('morvalin_unit_duration_seconds_count{kind="chat",part="worker"}') == UNITS

        # Pausing stops the engine: the gauge follows at the next scrapes.
        code, _, _ = dashboard_request(rig.dashboard, "POST", "/api/pause")
        assert code == 200
        poll(lambda: prom.value('morvalin_engine_up{role="%s"}' % ROLE) == 0, "the engine-up gauge to fall to 0",
             timeout=60, every=0.5)
        assert prom.value('morvalin_paused{reason="owner"}') == 1
    finally:
        prom.stop()


def test_promtool_accepts_the_text_and_the_listener_serves_only_metrics(rig):
    rig.serve_units(1)
    series = 'morvalin_units_total{kind="chat",outcome="ok",role="%s"} ' % ROLE

    # The unit is counted once its task ends, a moment after its result is on the wire.
    def counted():
        text = rig.scrape(rig.dashboard)
        return text if [float(l[len(series):]) for l in text.splitlines() if l.startswith(series)] == [1.0] else None

    text = poll(counted, "the unit counted in the dashboard's scrape", timeout=30)
    check = subprocess.run([tool("promtool"), "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=60)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    assert check.stdout.decode().strip() == "" and check.stderr.decode().strip() == "", \
        "promtool found problems:\n" + check.stdout.decode() + check.stderr.decode()

    # The listener for other machines: the same series, and nothing else.
    up = 'morvalin_engine_up{role="%s"} ' % ROLE
    assert [float(l[len(up):]) for l in rig.scrape(rig.metrics).splitlines() if l.startswith(up)] == [1.0]
    for method, path, want in [("GET", "/", 404), ("GET", "/api/status", 404), ("GET", "/static/index.html", 404),
                               ("POST", "/api/pause", 405), ("DELETE", "/api/pause", 405), ("GET", "/api/logs", 404),
                               ("GET", "/api/logs-file", 404), ("POST", "/api/manager-url", 405),
                               ("POST", "/metrics", 405)]:
        code, _, _ = dashboard_request(rig.metrics, method, path, body="{}" if method == "POST" else None)
        assert code == want, (method, path)
    # Nothing of that reached the worker: it still works.
    status = json.loads(dashboard_request(rig.dashboard, "GET", "/api/status")[2])
    assert status["paused"] is False


def test_a_taken_metrics_address_leaves_the_worker_running(tmp_path, fake_engine_bin, engine_files):
    import socket
    with socket.socket() as taken, ManagerSim(worker_key=WORKER_KEY) as sim:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        dash = free_port()
        w = WorkerProcess(tmp_path, env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true"},
                          args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % dash,
                                "--metrics-addr", "127.0.0.1:%d" % port]).start()
        try:
            w.wait_for_log("metrics listener error")
            sim.wait_for_message("initial_sync", timeout=30)
            assert dashboard_request(dash, "GET", "/metrics")[0] == 200
        finally:
            assert w.stop() == 0
