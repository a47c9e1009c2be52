"""kill -9 at spread-out moments of the worker's two riskiest writes: the
state file's saves and an engine build's install. Every next start finds a
state that loads, the manager key still pinned, a whole engine build and the
version reported for the build that is on disk."""

import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fake_engine import fake_engine_binary, install_fake_engine  # noqa: E402
from kill_rig import archive_of, sha, start_worker, text_frame  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402

WORKER_KEY = "wk-e2e-kill"
ROUNDS = 10


def start(tmp_path, sim, data):
    return start_worker(tmp_path, sim, data, WORKER_KEY)


def test_kills_during_state_saves_never_lose_the_state_or_the_pinned_key(tmp_path):
    data = tmp_path / "data"
    # Each log level change is saved to the state file at once: a burst of
    # them keeps the worker saving while the kill comes.
    burst = b"".join(text_frame({"type": "log_level_change", "level": lvl}) for lvl in ("debug", "info") * 200)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        for n in range(ROUNDS):
            w = start(tmp_path, sim, data)
            conn = sim.wait_for_connections(n + 1, timeout=60)[n]
            w.wait_for_log("manager public key pinned (TOFU)" if n == 0 else
                           "manager public key verified (matches pinned)", timeout=60)
            # The pinned key is saved before the worker speaks on the link.
            w.wait_for_log("sending initial sync to manager", timeout=30)
            assert "signature invalid" not in w.output()
            sim.send_raw(burst, conn)
            time.sleep(0.04 * n)
            w.kill()
        # A manager with another key is refused: the pinning survived every kill.
        sim.rotate_key()
        w = start(tmp_path, sim, data)
        try:
            w.wait_for_log("manager public key mismatch", timeout=60)
            assert "signature invalid" not in w.output()
            assert "manager public key pinned (TOFU)" not in w.output()
        finally:
            w.kill()


def test_kills_during_engine_installs_leave_a_whole_build_and_its_version(tmp_path, fake_engine_bin):
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    with open(fake_engine_binary(), "rb") as f:
        plain = f.read()
    # Two builds big enough that a kill can land inside their install; the
    # trailing bytes leave each a valid executable with a hash of its own.
    builds = {"": sha(plain)}
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        for version, seed in (("k1", b"1"), ("k2", b"2")):
            exe = plain + hashlib.sha512(seed).digest() * (12 << 20 >> 6)
            builds[version] = sha(exe)
            sim.set_download("/%s.tar.gz" % version, data=archive_of(exe))
        by_hash = {h: v for v, h in builds.items()}
        for n in range(ROUNDS):
            mark = sim.mark()
            w = start(tmp_path, sim, data)
            sync = sim.wait_for_message("initial_sync", since=mark, timeout=60)
            with open(data / "backend" / "llama-server", "rb") as f:
                on_disk = sha(f.read())
            assert on_disk in by_hash, "round %d: the executable is no whole build" % n
            assert sync.data.get("backend_version", "") == by_hash[on_disk], "round %d" % n
            assert not list((data / "backend").glob("backend-archive-*"))
            assert not [p.name for p in data.iterdir() if p.name.startswith("backend.")]
            target = "k2" if by_hash[on_disk] == "k1" else "k1"
            sim.send_push({"type": "engine_update", "version": target, "fallback_url": "",
                           "download_url": sim.http_url + "/%s.tar.gz" % target, "sha256": builds[target]})
            time.sleep(0.06 * n)
            w.kill()
