"""Self-update end to end: a copy of the real worker in a temporary
directory takes a signed binary_update from the simulator, refuses a file
whose hash differs, swaps in a good one, restarts into it and commits once
the new program reaches the manager; a swapped-in program that never reaches
the manager is rolled back to the previous executable, which then runs."""

import hashlib
import os
import shutil
import socket

from manager_sim import ManagerSim
from worker_proc import WorkerProcess, worker_binary

WORKER_KEY = "updates-test-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def copy_build(src, dst, marker):
    """The worker's executable with bytes appended, so each copy has its own hash."""
    shutil.copyfile(src, dst)
    with open(dst, "ab") as f:
        f.write(marker)
    os.chmod(dst, 0o755)


def start(tmp_path, monkeypatch, exe, manager_url, env=None):
    monkeypatch.setenv("MORVALIN_BIN", exe)
    # Updates come only with the owner's consent.
    e = {"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true"}
    e.update(env or {})
    args = ["--manager-url", manager_url, "--dashboard-addr", "127.0.0.1:%d" % free_port()]
    return WorkerProcess(tmp_path, args=args, env=e).start()


def leftovers(directory):
    return [n for n in os.listdir(directory) if n.startswith("morvalin-update-")]


def test_binary_update_is_verified_swapped_restarted_and_committed(tmp_path, monkeypatch):
    real = worker_binary()
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = str(bindir / "morvalin-client")
    shutil.copyfile(real, exe)
    os.chmod(exe, 0o755)
    new_build = str(tmp_path / "new-build")
    copy_build(real, new_build, b"\0new build")
    old_hash, new_hash = sha256(exe), sha256(new_build)

    with ManagerSim(worker_key=WORKER_KEY) as sim:
        sim.set_binary_download(file=new_build)
        w = start(tmp_path, monkeypatch, exe, sim.ws_url)
        try:
            sim.wait_for_message("initial_sync", timeout=60)
            pid = w.proc.pid

            # A download whose hash is not the announced one is refused.
            mark, req_mark = sim.mark(), len(sim.requests)
            sim.send_push({"type": "binary_update", "version": "99.0.0", "download_url": "",
                           "fallback_url": "", "sha256": "0" * 64})
            line = w.wait_for_log("binary update failed", timeout=60)
            assert "SHA256 mismatch: expected " + "0" * 64 + ", got " + new_hash in line
            sim.wait_until(lambda: [m.data["state"] for m in sim.messages("status", since=mark)]
                           == ["updating", "available"], timeout=10, what="updating then available")
            req = sim.wait_for_request("/download/linux/amd64", since=req_mark)
            assert req.query == "version=99.0.0"
            assert req.headers.get("Authorization") == "Bearer " + WORKER_KEY
            assert sha256(exe) == old_hash
            assert not os.path.exists(exe + ".bak")
            assert leftovers(bindir) == []

            # The announced hash: swapped in, and the process restarts into it.
            sim.send_push({"type": "binary_update", "version": "99.0.0", "download_url": "",
                           "fallback_url": "", "sha256": new_hash})
            w.wait_for_log("binary replaced — triggering restart", timeout=60)
            w.wait_for_log("cluster client starting", count=2, timeout=60)
            assert w.proc.poll() is None and w.proc.pid == pid  # the image was replaced in place
            w.wait_for_log("rollback timer started — waiting for new binary to reconnect to manager", timeout=30)
            sim.wait_for_connections(2, timeout=60)
            # The new image holds none of the old one's sockets: the first
            # connection is closed, not left open and silent.
            sim.wait_for_disconnect(sim.connection(0), timeout=30)
            w.wait_for_log("binary update committed — .bak removed", timeout=60)
            assert not os.path.exists(exe + ".bak")
            assert sha256(exe) == new_hash
            assert os.stat(exe).st_mode & 0o777 == 0o755
            assert leftovers(bindir) == []
        finally:
            assert w.stop() == 0


def test_new_program_that_never_connects_is_rolled_back(tmp_path, monkeypatch):
    real = worker_binary()
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = str(bindir / "morvalin-client")
    copy_build(real, exe, b"\0new build")
    copy_build(real, exe + ".bak", b"\0old build")
    old_hash = sha256(exe + ".bak")

    # Nothing listens on this port: the new program never reaches a manager.
    dead = "ws://127.0.0.1:%d/ws" % free_port()
    w = start(tmp_path, monkeypatch, exe, dead, env={"MORVALIN_ROLLBACK_TIMEOUT": "2s"})
    try:
        w.wait_for_log("rollback timer started — waiting for new binary to reconnect to manager", timeout=60)
        pid = w.proc.pid
        w.wait_for_log("binary update did not reconnect — rolling back to previous version", timeout=60)
        # The restored program starts in the same process and finds no backup to watch.
        w.wait_for_log("cluster client starting", count=2, timeout=60)
        # Start-up reports where the engine stands only after the rollback
        # check, which the restored program passes without watching.
        w.wait_for_log("backend: llama-server binary not installed", count=2, timeout=60)
        assert w.proc.poll() is None and w.proc.pid == pid
        assert sha256(exe) == old_hash
        assert not os.path.exists(exe + ".bak")
        assert len([l for l in w.lines if "rollback timer started" in l]) == 1
        assert "rollback failed" not in w.output()
    finally:
        assert w.stop() == 0


def test_a_packaged_install_updates_with_its_package(tmp_path, monkeypatch):
    """The package manager owns the executable: a binary update downloads
    nothing and replaces nothing; the log says so once, the manager hears it
    once per version."""
    bindir = tmp_path / "usr" / "bin"
    bindir.mkdir(parents=True)
    exe = str(bindir / "morvalin-client")
    shutil.copyfile(worker_binary(), exe)
    os.chmod(exe, 0o755)
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "dpkg").write_text('#!/bin/sh\n[ "$1" = -S ] && [ "$2" = %s ] && echo "morvalin-client: $2" && exit 0\n'
                                "exit 1\n" % exe)
    (tools / "dpkg").chmod(0o755)
    before = sha256(exe)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        sim.set_binary_download(file=exe)
        w = start(tmp_path, monkeypatch, exe, sim.ws_url,
                  env={"PATH": "%s:%s" % (tools, os.environ.get("PATH", "/usr/bin:/bin"))})
        try:
            sim.wait_for_message("initial_sync", timeout=60)
            for n, version in enumerate(("99.0.0", "99.0.0", "99.1.0")):
                sim.send_push({"type": "binary_update", "version": version, "download_url": "",
                               "fallback_url": "", "sha256": "1" * 64})
                w.wait_for_log("received binary update notification", count=n + 1, timeout=60)
            w.wait_for_log("binary update failed", count=2, timeout=60)
            sim.send({"type": "request_worker_state"})
            sim.wait_for_message("worker_state", timeout=30)
            out = w.output()
            assert out.count("updates come with the package — this install never replaces itself") == 1
            failed = [l for l in out.splitlines() if "binary update failed" in l]
            assert len(failed) == 2 and "99.0.0 not applied" in failed[0] and "99.1.0 not applied" in failed[1]
            assert "installed by the package manager; updates come with the package" in failed[0]
            assert not [r for r in sim.requests if r.path.startswith("/download")]
            assert sha256(exe) == before and not os.path.exists(exe + ".bak") and leftovers(bindir) == []
        finally:
            assert w.stop() == 0
