"""The manager connection of the real binary against the manager simulator:
upgrade headers, both handshake modes, heartbeat answers, reconnect delays,
and pinning and re-keying of the manager's key."""

import base64
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from manager_sim import ManagerSim  # noqa: E402

BIN = os.environ.get("MORVALIN_BIN", "/work/main/build-test/morvalin-client")
WORKER_KEY = "wk-e2e-connection"
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY")


class Worker:
    """The real binary with a temporary HOME and data directory; its console
    output goes to a file that the test searches."""

    def __init__(self, tmp_path, manager_url, worker_key=None, ca_path=None, extra_env=None):
        self.log_path = tmp_path / "worker.out"
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS and not k.startswith(("CLUSTER_", "WORKER_"))}
        env.update(HOME=str(tmp_path / "home"), LOG_LEVEL="debug", CLUSTER_MANAGER_URL=manager_url)
        if worker_key:
            env["CLUSTER_WORKER_KEY"] = worker_key
        if ca_path:
            env["TLS_CA_CERT"] = ca_path
        env.update(extra_env or {})
        self._out = open(self.log_path, "w")
        self.proc = subprocess.Popen([BIN, "--data-dir", str(tmp_path / "data")], env=env, stdout=self._out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        return self.log_path.read_text(errors="replace")

    def lines(self, text):
        return [line for line in self.output().splitlines() if text in line]

    def wait_log(self, text, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.lines(text)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"worker never logged {text!r} {count}x; output:\n{self.output()[-4000:]}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


@pytest.fixture
def start_worker(tmp_path):
    workers = []

    def start(sim, **kw):
        w = Worker(tmp_path, sim.ws_url, ca_path=sim.ca_path, **kw)
        workers.append(w)
        return w

    yield start
    for w in workers:
        w.stop()


def program_version(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    out = subprocess.run([BIN, "version"], capture_output=True, text=True, timeout=30, env=env).stdout
    return out.split()[1]


def test_key_mode_headers_and_heartbeat_answer(start_worker, tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        start_worker(sim, worker_key=WORKER_KEY,
                     extra_env={"WORKER_MODEL": "tiny-model", "WORKER_QUANTISATION": "Q8_0", "WORKER_NICKNAME": "rig-7"})
        conn = sim.wait_for_connection(timeout=30)
        h = conn.headers
        assert conn.mode == "key"
        assert h["Authorization"] == "Bearer " + WORKER_KEY
        assert re.fullmatch(r"[0-9a-f]{64}", h["X-Worker-Fingerprint"])
        assert conn.worker_public_key is not None, "X-Worker-Public-Key is Base64 of 32 bytes"
        assert h["X-Worker-Model"] == "tiny-model"
        assert h["X-Worker-Quantisation"] == "Q8_0"
        assert h["X-Worker-Version"] == program_version(tmp_path)
        assert h["X-Worker-OS"] == "linux"
        assert h["X-Worker-Arch"] == "amd64"
        assert h["X-Worker-Nickname"] == "rig-7"
        for name in ("X-Worker-GPU-UUID", "X-Worker-GPU-Family", "X-Worker-VRAM-MB"):
            assert name in h, name
        assert int(h["X-Worker-VRAM-MB"]) >= 0

        # The manager's on-demand heartbeat is answered at once.
        since = sim.mark()
        sim.send_heartbeat()
        answer = sim.wait_for_message(None, since=since, conn=conn,
                                      predicate=lambda m: m.type in ("heartbeat", "worker_state"))
        assert answer.data["type"] in ("heartbeat", "worker_state")
        if answer.type == "heartbeat":
            assert answer.data == {"type": "heartbeat"}
        assert conn.is_open


def test_headers_without_key_or_nickname(start_worker):
    with ManagerSim(challenge="never") as sim:
        start_worker(sim)
        h = sim.wait_for_connection(timeout=30).headers
        for name in ("Authorization", "X-Worker-Nickname", "X-Worker-LLM-Hash", "X-Worker-Backend-Hash"):
            assert name not in h, name


def test_challenge_mode_signs_the_nonce(start_worker):
    with ManagerSim() as sim:
        w = start_worker(sim)
        conn = sim.wait_for_connection(timeout=30)
        assert conn.mode == "challenge"
        sim.wait_until(lambda: conn.challenge_ok is not None, timeout=15, what="signed_response")
        assert conn.challenge_ok, conn.challenge_error
        # A nonce of another length is signed as it is.
        sim.send_challenge(conn, nonce=b"\x01\x02\x03")
        sim.wait_until(lambda: conn.challenge_ok is not None, timeout=15, what="second signed_response")
        assert conn.challenge_ok, conn.challenge_error
        w.wait_log("handshake: challenge-response completed", count=2)


def test_bad_nonce_ends_the_connection_and_the_worker_retries(start_worker):
    with ManagerSim() as sim:
        sim.bad_nonce = True
        w = start_worker(sim)
        first = sim.wait_for_connection(timeout=30)
        sim.wait_for_disconnect(first, timeout=15)
        assert first.closed_by in ("worker", "drop")
        assert not sim.messages("signed_response")
        failed = w.wait_log("connection failed")
        assert "TOFU challenge-response failed" in failed[0]
        sim.wait_for_connections(2, timeout=15)


def test_reconnect_waits_are_drawn_from_the_upper_half_of_a_doubling_delay(start_worker):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        sim.close_on_connect = 1000
        w = start_worker(sim, worker_key=WORKER_KEY)
        conns = sim.wait_for_connections(4, timeout=40)
        gaps = [b.opened_at - a.opened_at for a, b in zip(conns, conns[1:4])]
        lines = w.wait_log("connection failed", count=3)
        retries = [int(re.search(r"retry_in=(\d+)", line).group(1)) for line in lines[:3]]
        # Delays of 1, 2 and 4 s; each wait lies in the upper half of its delay.
        for retry, delay in zip(retries, (1000, 2000, 4000)):
            assert delay // 2 <= retry <= delay, retries
        # The logged wait is the one taken: the gap is that wait plus a dial;
        # generous slack for a busy machine.
        for gap, retry in zip(gaps, retries):
            assert retry / 1000 * 0.8 <= gap <= retry / 1000 + 3, (gaps, retries)


def test_pinning_over_plain_websocket(start_worker):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start_worker(sim, worker_key=WORKER_KEY)
        first = sim.wait_for_connection(timeout=30)
        pinned = w.wait_log("manager public key pinned (TOFU)")
        assert sim.public_key_b64[:16] + "..." in pinned[0]

        sim.drop(first)
        second = sim.wait_for_connections(2, timeout=15)[1]
        w.wait_log("manager public key verified (matches pinned)")
        assert second.is_open

        sim.rotate_key()
        sim.drop(second)
        third = sim.wait_for_connections(3, timeout=15)[2]
        sim.wait_for_disconnect(third, timeout=15)
        warning = w.wait_log("manager key mismatch: TLS re-keying failed")[0]
        assert "re-keying requires a TLS connection (wss://); plain ws:// provides no trust anchor" in warning
        failed = w.wait_log("connection failed", count=3)[-1]
        assert "manager public key mismatch" in failed
        assert not [m for m in sim.messages() if m.conn_id == third.id]
        assert not [r for r in sim.requests if r.path.startswith("/.well-known/")]


def rekey_after_pinning(sim, w):
    """Pin the current key, then present a new one on the next connection."""
    first = sim.wait_for_connection(timeout=30)
    w.wait_log("manager public key pinned (TOFU)")
    sim.rotate_key()
    sim.drop(first)
    return sim.wait_for_connections(2, timeout=15)[1]


def test_rekey_over_tls_with_a_valid_proof(start_worker):
    with ManagerSim(tls=True, worker_key=WORKER_KEY) as sim:
        w = start_worker(sim, worker_key=WORKER_KEY)
        second = rekey_after_pinning(sim, w)
        line = w.wait_log("manager public key re-pinned via TLS-anchored proof")[0]
        assert sim.public_key_b64[:16] + "..." in line
        proof = sim.wait_for_request("/.well-known/manager-pubkey-proof")
        nonce = urllib.parse.parse_qs(proof.query)["nonce"][0]
        assert len(base64.b64decode(nonce, validate=True)) == 32
        sim.send_heartbeat(second)
        sim.wait_for_message(None, conn=second, predicate=lambda m: m.type in ("heartbeat", "worker_state"))
        assert second.is_open


@pytest.mark.parametrize("mode,error", [
    ("wrong_nonce", "proof nonce mismatch"),
    ("wrong_order", "proof signature verification failed"),
    ("404", "proof endpoint returned HTTP 404"),
])
def test_rekey_refused(start_worker, mode, error):
    with ManagerSim(tls=True, worker_key=WORKER_KEY, proof_mode=mode) as sim:
        w = start_worker(sim, worker_key=WORKER_KEY)
        second = rekey_after_pinning(sim, w)
        sim.wait_for_disconnect(second, timeout=20)
        warning = w.wait_log("manager key mismatch: TLS re-keying failed")[0]
        assert error in warning
        assert not w.lines("re-pinned via TLS-anchored proof")
