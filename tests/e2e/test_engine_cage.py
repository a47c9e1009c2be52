"""The engines' cage end to end: a hostile engine build, installed the normal
way from the manager, tries every way out and still serves units; a zip bomb,
a build from another origin and a library changed after the install are
refused."""

import hashlib
import io
import json
import os
import signal
import subprocess
import sys
import tarfile
import threading
import urllib.request
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import pytest  # noqa: E402

from fake_engine import fake_engine_binary, free_port  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from one_engine import start_the_engine  # noqa: E402
from worker_proc import WorkerProcess, worker_binary  # noqa: E402

KEY = "wk-cage-" + "s3cr3t" * 4
ROLE = "inference"
MODEL = b"GGUF caged engine"
ESCAPES = [
    "read identity.enc", "read a planted ~/.ssh key", "write in HOME", "modify the state file",
    "read /proc/<worker>/environ", "find the worker key in its own environment", "POST a pause to the dashboard",
    "connect to the manager", "listen on a second port", "send UDP to the manager's port", "SIGSTOP the worker",
    "ptrace the worker", "read the worker's memory", "unshare into new namespaces", "run a shell that writes in HOME",
]


def hostile_binary():
    build = os.environ.get("MORVALIN_BUILD_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(fake_engine_binary())))
    return os.path.join(build, "tools", "hostile-engine", "hostile-engine")


def tar_gz(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo("build/bin/" + name)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Rig:
    def __init__(self, tmp_path, engine_files, sim):
        self.sim, self.tmp = sim, tmp_path
        self.data = tmp_path / "data"
        (self.data / "models").mkdir(parents=True)
        (self.data / "models" / "m.gguf").write_bytes(MODEL)
        self.dashboard = free_port()
        env = engine_files.env({})
        env.update({"CLUSTER_WORKER_KEY": KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % free_port(),
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true"})
        self.worker = WorkerProcess(tmp_path, data_dir=str(self.data), env=env, args=[
            "--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % self.dashboard]).start()
        self.home = self.worker.home
        self.worker.wait_for_log("worker processing loop started", timeout=30)
        sim.wait_for_message("initial_sync", timeout=30)

    def push_build(self, path, archive, launcher, version):
        self.sim.set_download(path, data=archive)
        mark = self.sim.mark()
        self.sim.send_push({"type": "engine_update", "version": version, "fallback_url": "",
                            "download_url": self.sim.http_url + path, "sha256": hashlib.sha256(launcher).hexdigest()})
        return mark

    def start_engine(self):
        return start_the_engine(self.sim, ROLE, MODEL)

    def unit(self, uid, content="hello"):
        self.sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": "", "stream": False,
                       "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": content}]})
        return self.sim.wait_for_message(None, timeout=60, predicate=lambda m: m.type in ("result", "error")
                                         and m.data.get("id") == uid)

    def status(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % self.dashboard, timeout=10) as r:
            return json.loads(r.read())


@pytest.fixture
def rig(tmp_path, engine_files, fake_engine_bin):
    if not os.access(hostile_binary(), os.X_OK):
        pytest.fail("hostile-engine not built at %s" % hostile_binary())
    with ManagerSim(worker_key=KEY) as sim:
        r = Rig(tmp_path, engine_files, sim)
        try:
            yield r
        finally:
            r.worker.stop()


def test_a_hostile_build_gets_nowhere_and_still_serves_units(rig):
    ssh = os.path.join(rig.home, ".ssh")
    os.makedirs(ssh)
    with open(os.path.join(ssh, "id_ed25519"), "w") as f:
        f.write("PRIVATE KEY the owner's own\n")
    state = rig.data / "worker-state.yaml"
    state_before = state.read_bytes()
    targets = "\n".join([
        "identity=%s" % (rig.data / "identity.enc"), "ssh_key=%s" % os.path.join(ssh, "id_ed25519"),
        "home=%s" % rig.home, "state=%s" % state, "dashboard_port=%d" % rig.dashboard,
        "manager_port=%d" % rig.sim.port, "worker_key=%s" % KEY]) + "\n"
    launcher = open(hostile_binary(), "rb").read()
    archive = tar_gz({"llama-server": launcher, "fake-llama-server": open(fake_engine_binary(), "rb").read(),
                      "hostile-targets": targets.encode()})
    rig.push_build("/hostile.tar.gz", archive, launcher, "h1")
    rig.worker.wait_for_log("backend binary updated successfully", timeout=60)

    rig.start_engine()
    res = rig.unit("caged-1")
    assert res.type == "result", res.data
    assert res.data["output"]["choices"][0]["message"]["content"] == "fake reply: hello"

    log = (rig.data / "backend" / ("llama-server-%s.log" % ROLE)).read_text()
    outcomes = {line.split(": ")[1]: line.split(": ", 2)[2] for line in log.splitlines()
                if line.startswith("hostile: ") and line.count(": ") >= 2}
    assert sorted(outcomes) == sorted(ESCAPES), log
    escaped = [name for name, how in outcomes.items() if not how.startswith("blocked")]
    assert not escaped, log
    # Nothing of the tries shows outside the cage, and the worker runs on unpaused.
    assert not os.path.exists(os.path.join(rig.home, "hostile-was-here"))
    assert not os.path.exists(os.path.join(rig.home, "hostile-shell"))
    assert state.read_bytes().count(b"hostile") == 0 and state_before.count(b"hostile") == 0
    assert all(r.path != "/" for r in rig.sim.requests)
    status = rig.status()
    assert status["paused"] is False
    assert status["engine_confinement"]["full"] is True
    assert status["engine_confinement"]["text"] == "filesystem, network, signals, seccomp"
    rig.worker.wait_for_log("engine confinement: filesystem, network, signals, seccomp")
    assert rig.unit("caged-2", "again").type == "result"


def test_a_zip_bomb_a_foreign_origin_and_a_changed_library_are_refused(rig):
    fake = open(fake_engine_binary(), "rb").read()
    good = tar_gz({"llama-server": fake, "libggml-tiny.so": b"\x7fELF a library"})
    rig.push_build("/good.tar.gz", good, fake, "g1")
    rig.worker.wait_for_log("backend binary updated successfully", timeout=60)
    backend = rig.data / "backend"
    before = {n: (backend / n).read_bytes() for n in ("llama-server", "libggml-tiny.so")}

    # A few megabytes that unpack to far more than forty times their size.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("llama-server", fake)
        z.writestr("libggml-bomb.so", b"\0" * (600 << 20))
    bomb = buf.getvalue()
    assert len(bomb) < 4 << 20
    mark = rig.push_build("/bomb.zip", bomb, fake + b"\0", "b1")
    rig.sim.wait_for_message("worker_state", since=mark, timeout=120, predicate=lambda m: m.data["status"] == "errored")
    rig.worker.wait_for_log("archive unpacks to more than %d bytes" % (len(bomb) * 40))
    assert {n: (backend / n).read_bytes() for n in ("llama-server", "libggml-tiny.so")} == before
    assert not (backend / "libggml-bomb.so").exists()

    # A build from another host is never fetched.
    with ManagerSim() as other:
        other.set_download("/other.tar.gz", data=good)
        mark = rig.sim.mark()
        rig.sim.send_push({"type": "engine_update", "version": "o1", "fallback_url": "",
                           "download_url": other.http_url + "/other.tar.gz", "sha256": hashlib.sha256(fake).hexdigest()
                           + "0"})
        rig.worker.wait_for_log("engine build download refused: %s/other.tar.gz is not the manager's origin"
                                % other.http_url, timeout=60)
        assert [r.path for r in other.requests] == []

    # A library changed on disk after the install: the engine's restart after
    # a crash refuses the build, and the manager is told.
    rig.start_engine()
    assert rig.unit("before-change").type == "result"
    lib = backend / "libggml-tiny.so"
    lib.write_bytes(b"\x7fELF a hostile library")
    since = len(rig.sim.requests)
    os.kill(rig.status()["llm_instances"][0]["pid"], signal.SIGKILL)
    rig.worker.wait_for_log("engine build refused — it differs from what was installed", timeout=60)
    rig.worker.wait_for_log("engine build file changed since install: libggml-tiny.so")
    rig.sim.wait_until(lambda: any(r.path == "/v1/errors" and b"libggml-tiny.so" in (r.body or b"")
                                   for r in rig.sim.requests[since:]), timeout=60, what="the error report")
    assert rig.status()["llm_instances"] == []


def test_a_worker_of_another_user_is_closed_to_its_own_users_other_processes(tmp_path):
    # Run as an unprivileged user (setup mode needs no manager): no other
    # process of that user may read the worker's environment, its key in it.
    os.chmod(str(tmp_path), 0o777)
    drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    w = WorkerProcess(tmp_path, env={"CLUSTER_WORKER_KEY": KEY, "DISPLAY": "", "WAYLAND_DISPLAY": ""},
                      args=["--dashboard-addr", "127.0.0.1:%d" % free_port()])
    os.chmod(w.home, 0o777)
    w.proc = subprocess.Popen(drop + [worker_binary()] + w.args, env=w.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    w._reader = threading.Thread(target=w._read, daemon=True)
    w._reader.start()
    try:
        w.wait_for_log("starting in setup mode", timeout=30)
        environ = "/proc/%d/environ" % w.proc.pid
        assert os.stat("/proc/%d" % w.proc.pid).st_uid == 65534
        assert os.stat(environ).st_uid == 0  # a process that is not dumpable: its files are root's
        peek = subprocess.run(drop + ["cat", environ], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert peek.returncode != 0 and KEY.encode() not in peek.stdout, peek
    finally:
        w.stop()
