"""The dev manager (tools/dev-manager) against a scripted worker: it verifies
every signed answer with the worker's public key, refuses a worker whose
signatures do not verify, and keeps its key across restarts. Its run against
the real worker is the `demo` test (make demo DEMO_UNITS=30)."""

import asyncio
import base64
import json
import os
import subprocess
import threading
import urllib.request

import nacl.signing
import pytest
import websockets

from fake_engine import free_port
from polling import poll

SOURCE_DIR = os.environ.get("MORVALIN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
DEV_MANAGER = os.path.join(SOURCE_DIR, "tools", "dev-manager", "dev-manager")


def b64(data):
    return base64.b64encode(data).decode()


class ScriptedWorker:
    """Speaks the worker's side of the protocol: challenge answer, initial
    sync, a worker state with both roles ready, and answers to every unit,
    signed with `signer` (the key it announced, or another one) and its
    challenge answer signed with `challenge_signer`."""

    def __init__(self, url, signer=None, challenge_signer=None, engines_up=True):
        self.url = url
        self.engines_up = engines_up
        self.key = nacl.signing.SigningKey.generate()
        self.signer = signer or self.key
        self.challenge_signer = challenge_signer or self.key
        self.received = []
        self.close_code = None
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    def sign(self, text):
        return self.signer.sign(text.encode()).signature.hex()

    async def run(self):
        headers = {"X-Worker-Public-Key": b64(bytes(self.key.verify_key))}
        try:
            async with websockets.connect(self.url, extra_headers=headers, max_size=None) as ws:
                async for raw in ws:
                    msg = json.loads(raw)
                    self.received.append(msg)
                    for out in self.answer(msg):
                        await ws.send(out)
                self.close_code = ws.close_code
        except websockets.ConnectionClosed as exc:
            self.close_code = exc.code

    def answer(self, msg):
        t, uid = msg.get("type"), msg.get("id")
        if t == "challenge":
            sig = self.challenge_signer.sign(base64.b64decode(msg["nonce"])).signature
            yield json.dumps({"type": "signed_response", "nonce": msg["nonce"], "signature": b64(sig)})
            yield json.dumps({"type": "initial_sync", "roles": []})
        elif t == "request_worker_state":
            servers = [{"role": r, "port": 1, "slots_total": 1, "slots_busy": 0} for r in ("chat", "embedding")]
            if not self.engines_up:
                servers = []
            yield json.dumps({"type": "worker_state", "status": "available", "servers": servers})
        elif t == "work_unit" and msg["stream"]:
            chunk = {"object": "chat.completion.chunk", "choices": [{"delta": {"content": "hi"}}]}
            yield json.dumps({"type": "stream_chunk", "id": uid, "data": json.dumps(chunk)})
            yield json.dumps({"type": "stream_end", "id": uid, "processing_time_ms": 7, "signature": self.sign("%s:7" % uid)})
        elif t == "work_unit":
            output = json.dumps({"object": "chat.completion", "usage": {"completion_tokens": 3}}, separators=(",", ":"))
            sig = self.sign("%s:%s:9" % (uid, output))
            yield '{"type":"result","id":"%s","output":%s,"processing_time_ms":9,"signature":"%s"}' % (uid, output, sig)
        elif t == "embedding_request":
            sig = self.sign("%s:[[0.5,-0.25]]:4" % uid)
            yield '{"type":"embedding_result","id":"%s","embeddings":[[0.5,-0.25]],"prompt_tokens":4,"signature":"%s"}' % (uid, sig)


class DevManager:
    def __init__(self, tmp_path, fake_engine_bin, units):
        self.port = free_port()
        self.lines = []
        self.proc = subprocess.Popen(
            [DEV_MANAGER, "--port", str(self.port), "--state-dir", str(tmp_path / "state"), "--units", str(units),
             "--interval", "0", "--stand-in-engine", fake_engine_bin],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()
        poll(lambda: any("listening on" in l for l in self.lines) or self.proc.poll() is not None, "dev manager up")
        self.url = "ws://127.0.0.1:%d/ws/worker" % self.port

    def wait(self):
        status = self.proc.wait(60)
        self.reader.join(5)
        return status, "".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def dev_manager(tmp_path, fake_engine_bin):
    started = []

    def start(units):
        started.append(DevManager(tmp_path, fake_engine_bin, units))
        return started[-1]

    yield start
    for dm in started:
        dm.kill()


def test_every_kind_of_unit_is_verified_and_counted(dev_manager):
    dm = dev_manager(8)
    w = ScriptedWorker(dm.url)
    w.thread.start()
    status, out = dm.wait()
    assert status == 0, out
    assert "STAND-IN ENGINE" in out  # said loudly when no real engine is served
    units = [l for l in out.splitlines() if l.startswith("unit ")]
    assert len(units) == 8 and all(l.endswith("signature verified") for l in units), out
    kinds = [(l.split()[2], l.split()[3]) for l in units[:4]]
    assert kinds == [("chat", "chat"), ("stream", "chat"), ("chat", "embedding"), ("embedding", "embedding")]
    # The sync response provisioned both roles, signed, with the engine build.
    sync = next(m for m in w.received if m.get("type") == "sync_response")
    assert [m["role"] for m in sync["models"]] == ["chat", "embedding"] and sync["signature"]
    assert sync["engine_update"]["sha256"]
    assert "8 units sent, 8 signatures verified, 0 failed" in out


def test_worker_whose_signatures_do_not_verify_is_refused(dev_manager):
    dm = dev_manager(5)
    w = ScriptedWorker(dm.url, signer=nacl.signing.SigningKey.generate())
    w.thread.start()
    status, out = dm.wait()
    assert status == 1, out
    assert "SIGNATURE DOES NOT VERIFY — worker refused" in out
    assert "signature verified" not in out
    w.thread.join(10)
    assert w.close_code == 1008


def test_bad_challenge_answer_is_refused_and_key_survives_restart(tmp_path, dev_manager):
    dm = dev_manager(1)
    w = ScriptedWorker(dm.url, challenge_signer=nacl.signing.SigningKey.generate())
    w.thread.start()
    poll(lambda: any("REFUSED worker" in l for l in dm.lines), "the refusal")
    w.thread.join(10)
    assert w.close_code == 1008
    assert not any(l.startswith("unit ") for l in dm.lines)
    dm.kill()
    key_line = next(l for l in dm.lines if "manager public key" in l)
    assert oct(os.stat(tmp_path / "state" / "manager.key").st_mode & 0o777) == "0o600"
    # A second start keeps the key a worker pinned.
    again = dev_manager(1)
    assert any(l == key_line for l in again.lines), (key_line, again.lines)


def test_engine_that_cannot_start_ends_the_run_with_its_error_line(dev_manager):
    dm = dev_manager(3)
    w = ScriptedWorker(dm.url, engines_up=False)
    w.thread.start()
    poll(lambda: any(m.get("type") == "sync_response" for m in w.received), "the sync response")
    # The worker's crash report carries the engine's log tail.
    report = {"error": "llama-server [chat] crashed (exit 1):\n"
                       "I srv load_model: loading model 'tiny-chat.gguf'\n"
                       "E llama_model_load: error loading model: invalid magic characters\n"
                       "I srv operator(): cleaning up before exit..."}
    req = urllib.request.Request("http://127.0.0.1:%d/v1/errors" % dm.port, data=json.dumps(report).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    assert urllib.request.urlopen(req, timeout=10).status == 200
    status, out = dm.wait()
    assert status == 1, out
    assert ("the worker could not start its engine: llama-server [chat] crashed (exit 1): "
            "E llama_model_load: error loading model: invalid magic characters") in out
    assert not any(l.startswith("unit ") for l in out.splitlines())
