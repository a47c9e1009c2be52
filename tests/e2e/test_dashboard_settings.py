"""Dashboard settings through the real binary: pausing from the dashboard
gates work units and resuming lets them through, the log level set there is
persisted in the worker state and restored at the next start, a request from
another site changes nothing, and the uninstall says a signed goodbye,
removes the worker's own files and ends."""

import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time

import nacl.signing
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess, worker_binary  # noqa: E402

WORKER_KEY = "wk-e2e-dashboard-settings"
EVIL = {"Origin": "http://evil.example", "Content-Type": "application/json"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    def __init__(self, tmp_path, sim, engine_url):
        self.tmp_path, self.sim, self.engine_url = tmp_path, sim, engine_url
        self.port = free_port()
        self.worker = None
        self.n = 0

    def start(self):
        self.worker = WorkerProcess(self.tmp_path, args=["--manager-url", self.sim.ws_url,
                                                         "--dashboard-addr", "127.0.0.1:%d" % self.port],
                                    env={"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": self.engine_url,
                                         "CLUSTER_CLIENT_AUTO_APPROVE": "true"}).start()
        self.worker.wait_for_log("dashboard server starting")
        return self

    def request(self, method, path, body=None, headers=None):
        status, _, text = dashboard_request(self.port, method, path, body=body, headers=headers)
        return status, text

    def status(self):
        code, body = self.request("GET", "/api/status")
        assert code == 200
        return json.loads(body)

    def unit(self, content):
        self.n += 1
        uid = "unit-%d" % self.n
        self.sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": "", "stream": False,
                       "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": content}]})
        return self.sim.wait_for_message(None, timeout=30, predicate=lambda m: m.type in ("result", "error")
                                         and m.data.get("id") == uid)

    def state_since(self, mark, want):
        return self.sim.wait_for_message("worker_state", since=mark, timeout=15,
                                         predicate=lambda m: m.data["status"] == want)


@pytest.fixture
def rig(tmp_path, fake_engine):
    engine = fake_engine()
    # An existing data directory makes the first run log to client.log too.
    (tmp_path / "data").mkdir(mode=0o700)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        r = Rig(tmp_path, sim, engine.url).start()
        try:
            sim.wait_for_connection(timeout=30)
            r.worker.wait_for_log("worker processing loop started", timeout=30)
            yield r
        finally:
            assert r.worker.stop() == 0


def test_dashboard_pause_rejects_units_and_resume_lets_them_through(rig):
    assert rig.unit("before").type == "result"

    mark = rig.sim.mark()
    assert rig.request("POST", "/api/pause") == (200, '{"paused":true}')
    rig.state_since(mark, "paused")
    assert rig.status()["paused"] is True
    rejected = rig.unit("while paused")
    assert rejected.type == "error"
    assert rejected.data["error"] == "worker paused by user"
    assert rejected.data["code"] == "rejected"
    entries = [e for e in rig.worker.log_entries()
               if e.get("message") == "pause toggled via dashboard — sending status to manager"]
    assert [e["state"] for e in entries] == ["paused"]

    mark = rig.sim.mark()
    assert rig.request("DELETE", "/api/pause") == (200, '{"paused":false}')
    rig.state_since(mark, "available")
    assert rig.status()["paused"] is False
    assert rig.unit("after").type == "result"


def test_log_level_is_set_persisted_and_restored(rig):
    assert rig.request("GET", "/api/log-level") == (200, '{"level":"info"}\n')
    assert rig.request("POST", "/api/log-level", '{"level":"verbose"}') == (400, "unknown level: verbose\n")
    assert rig.request("POST", "/api/log-level", '{"level":"DEBUG"}') == (200, '{"level":"debug"}\n')
    assert rig.request("GET", "/api/log-level") == (200, '{"level":"debug"}\n')

    assert re.search(r'^log_level:\s*"?debug"?\s*$', read_state(rig) or "", re.M)

    assert rig.worker.stop() == 0
    rig.start()
    rig.worker.wait_for_log("restored log level from persisted state")
    assert rig.request("GET", "/api/log-level") == (200, '{"level":"debug"}\n')


def read_state(rig):
    try:
        with open(os.path.join(rig.worker.data_dir, "worker-state.yaml")) as f:
            return f.read()
    except FileNotFoundError:
        return None


def test_foreign_origin_post_changes_nothing(rig):
    before_consent = rig.request("GET", "/api/consent")
    for method, path, body in [
        ("POST", "/api/pause", None),
        ("POST", "/api/log-level", '{"level":"error"}'),
        ("POST", "/api/consent", "{}"),
        ("POST", "/api/prevent-sleep", '{"enabled":true}'),
        ("POST", "/api/uninstall", None),
        ("DELETE", "/api/pause", None),
    ]:
        code, text = rig.request(method, path, body, EVIL)
        assert (code, text) == (403, "forbidden\n"), path

    assert rig.status()["paused"] is False
    assert rig.request("GET", "/api/log-level") == (200, '{"level":"info"}\n')
    assert rig.request("GET", "/api/consent") == before_consent
    assert json.loads(before_consent[1])["accepted"] is True
    assert rig.request("GET", "/api/prevent-sleep") == (200, '{"enabled":false}\n')
    # Nothing the refused requests carried reached the persisted state.
    state = read_state(rig) or ""
    assert "log_level" not in state and "prevent_sleep" not in state, state
    assert os.path.exists(os.path.join(rig.worker.data_dir, "identity.enc"))
    # The owner's own page is still served, and its change is persisted.
    own = {"Origin": "http://127.0.0.1:%d" % rig.port}
    assert rig.request("POST", "/api/prevent-sleep", '{"enabled":true}', own) == (200, '{"enabled":true}\n')
    assert re.search(r"^prevent_sleep:\s*true\s*$", read_state(rig) or "", re.M)


FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$(/usr/bin/dirname "$0")/systemctl-calls"
exit 0
"""


def test_uninstall_says_goodbye_removes_its_files_and_ends(tmp_path, monkeypatch):
    # The worker removes its own executable: run a copy of it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    exe = bin_dir / "morvalin-client"
    try:
        os.link(worker_binary(), exe)
    except OSError:
        shutil.copy2(worker_binary(), exe)
    monkeypatch.setenv("MORVALIN_BIN", str(exe))
    (bin_dir / "systemctl").write_text(FAKE_SYSTEMCTL)
    (bin_dir / "systemctl").chmod(0o755)

    data = tmp_path / "data"
    for d in ("backend", "models"):
        (data / d).mkdir(parents=True)
    (data / "backend" / "llama-server").write_text("x")
    (data / "models" / "m.gguf").write_text("x")
    (data / "worker-key").write_text("x")

    with ManagerSim(worker_key=WORKER_KEY) as sim:
        port = free_port()
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
                               "PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))}).start()
        try:
            conn = sim.wait_for_connection(timeout=30)
            rig = Rig(tmp_path, sim, "")
            rig.port, rig.worker = port, w
            fingerprint = rig.status()["fingerprint"]

            assert rig.request("POST", "/api/uninstall") == (200, '{"status":"uninstalling"}\n')
            assert w.wait(30) == 0
        finally:
            w.kill()

        req = sim.wait_for_request("/v1/workers/goodbye", method="POST", timeout=5)
        assert req.headers["Content-Type"] == "application/json"
        assert req.headers["Authorization"] == "Bearer " + WORKER_KEY
        body = json.loads(req.body)
        assert list(body) == ["fingerprint", "payload", "signature"]
        assert body["fingerprint"] == fingerprint
        assert re.fullmatch(r"goodbye:%s:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" % fingerprint,
                            body["payload"])
        nacl.signing.VerifyKey(conn.worker_public_key).verify(body["payload"].encode(),
                                                              bytes.fromhex(body["signature"]))

    w.wait_for_log("uninstall: manager notified")
    w.wait_for_log("uninstall complete")
    for gone in ("backend", "models", "worker-key", "client.log"):
        assert not (data / gone).exists(), gone
    for kept in ("identity.enc", "identity.pub", "consent.json"):
        assert (data / kept).exists(), kept
    assert not exe.exists()
    assert "--user disable morvalin-client.service" in (bin_dir / "systemctl-calls").read_text()


@pytest.mark.parametrize("owner, reason, remove_with", [
    ("package", "installed by the package manager", "sudo apt-get remove morvalin-client"),
    ("folder", "its folder is not writable by this user", "sudo rm {exe}"),
])
def test_uninstall_by_an_ordinary_user_leaves_what_it_cannot_remove_and_says_so(monkeypatch, owner, reason,
                                                                                remove_with):
    """An installed program (root's folder, as under /usr/bin) run by an
    ordinary user: the program stays, the page hears why and how to remove it."""
    root = tempfile.mkdtemp(prefix="uninstall-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        prog_dir = os.path.join(root, "usr", "bin")
        os.makedirs(prog_dir)
        exe = os.path.join(prog_dir, "morvalin-client")
        shutil.copy2(worker_binary(), exe)
        os.chmod(prog_dir, 0o555)
        tools = os.path.join(root, "tools")
        os.makedirs(tools)
        # dpkg knows the program only when the package installed it.
        with open(os.path.join(tools, "dpkg"), "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = -S ] && [ \"$2\" = %s ] && %s\nexit 1\n"
                    % (exe, "echo \"morvalin-client: $2\" && exit 0" if owner == "package" else "exit 1"))
        with open(os.path.join(tools, "systemctl"), "w") as f:
            f.write(FAKE_SYSTEMCTL)
        launcher = os.path.join(tools, "run-as-user")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups %s \"$@\"\n" % exe)
        for t in ("dpkg", "systemctl", "run-as-user"):
            os.chmod(os.path.join(tools, t), 0o755)
        user = os.path.join(root, "user")
        os.makedirs(os.path.join(user, "data", "backend"))
        for dirpath, _, _ in os.walk(user):
            os.chown(dirpath, 65534, 65534)
        monkeypatch.setenv("MORVALIN_BIN", launcher)

        with ManagerSim(worker_key=WORKER_KEY) as sim:
            port = free_port()
            w = WorkerProcess(user, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                              data_dir=os.path.join(user, "data"),
                              env={"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
                                   "HOME": user, "PATH": "%s:/usr/bin:/bin" % tools})
            os.chown(w.home, 65534, 65534)
            w.start()
            try:
                w.wait_for_log("dashboard server starting")
                ask = lambda m: dashboard_request(port, m, "/api/uninstall")  # noqa: E731
                assert ask("POST")[0] == 200
                deadline = time.monotonic() + 30
                while True:
                    code, _, body = ask("GET")
                    report = json.loads(body)
                    if report["status"] != "uninstalling":
                        break
                    assert time.monotonic() < deadline, body
                    time.sleep(0.1)
                assert report == {"status": "incomplete", "left": [
                    {"path": exe, "reason": reason, "remove_with": remove_with.format(exe=exe)}]}
                assert w.wait(30) == 0
            finally:
                w.kill()
        assert os.path.exists(exe)
        assert not os.path.exists(os.path.join(user, "data", "backend"))
        assert "uninstall complete" not in w.output() and "removing binary" not in w.output()
    finally:
        os.chmod(os.path.join(root, "usr", "bin"), 0o755)
        shutil.rmtree(root, ignore_errors=True)
