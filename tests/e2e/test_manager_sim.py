"""Self-test of the manager simulator, with a Python WebSocket client in the
worker's place."""

import asyncio
import base64
from http.client import IncompleteRead
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

import nacl.exceptions
import nacl.signing
import pytest
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402

WORKER_KEY = "wk-test-123"


def worker_headers(identity, worker_key=None):
    h = {
        "X-Worker-Fingerprint": "fp-abc",
        "X-Worker-Public-Key": base64.b64encode(bytes(identity.verify_key)).decode(),
        "X-Worker-Model": "m",
        "X-Worker-Quantisation": "q4",
        "X-Worker-Version": "1.2.3",
        "X-Worker-OS": "linux",
        "X-Worker-Arch": "amd64",
    }
    if worker_key:
        h["Authorization"] = "Bearer " + worker_key
    return h


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


async def call(fn, *args, **kw):
    # Blocking simulator calls go to a thread so this client keeps answering
    # (a close from the simulator waits for the client's close reply).
    return await asyncio.to_thread(fn, *args, **kw)


@pytest.fixture
def sim():
    with ManagerSim(worker_key=WORKER_KEY) as s:
        yield s


@pytest.fixture(scope="module")
def tls_sim():
    with ManagerSim(tls=True) as s:
        yield s


@pytest.fixture
def identity():
    return nacl.signing.SigningKey.generate()


def test_upgrade_headers_and_messages_are_recorded(sim, identity):
    async def go():
        async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity, WORKER_KEY)) as ws:
            conn = await call(sim.wait_for_connection)
            assert conn.mode == "key" and conn.challenge_nonce is None
            assert conn.headers["x-worker-fingerprint"] == "fp-abc"
            assert conn.headers["Authorization"] == "Bearer " + WORKER_KEY
            assert conn.worker_public_key == bytes(identity.verify_key)
            await ws.send('{"type":"initial_sync","client_version":"1.2.3"}\n')
            await ws.send(b'{"type":"status","state":"available"}')
            await ws.send("not json")
            first = await call(sim.wait_for_message, "initial_sync")
            status = await call(sim.wait_for_message, "status")
            other = await call(sim.wait_for_message, None, since=2)
            assert first.data["client_version"] == "1.2.3" and first.raw.endswith("\n") and not first.binary
            assert status.binary and status.data == {"type": "status", "state": "available"}
            assert other.type is None and other.data is None and other.raw == "not json"
            assert first.time <= status.time <= other.time
            assert [m.type for m in conn.messages] == ["initial_sync", "status", None]

            # Heartbeats and catalogue messages on demand, text and binary.
            await call(sim.send_heartbeat)
            assert json.loads(await ws.recv()) == {"type": "heartbeat"}
            await call(sim.send, {"type": "stop_role", "role": "embedding"})
            assert json.loads(await ws.recv()) == {"type": "stop_role", "role": "embedding"}
            await call(sim.send, '{"Type":"work_unit"}')
            assert await ws.recv() == '{"Type":"work_unit"}'
            await call(sim.send, b'{"type":"request_worker_state"}')
            assert await ws.recv() == b'{"type":"request_worker_state"}'

    run(go())


@pytest.mark.parametrize("mode", ["fixed", "none", "per_connection", "literal"])
def test_manager_key_header_modes(sim, identity, mode):
    sim.key_header = "QUJD" if mode == "literal" else mode
    seen = []

    async def go():
        for _ in range(2):
            async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity, WORKER_KEY)) as ws:
                seen.append((ws.response_headers.get("X-Manager-Public-Key"), sim.public_key_b64))

    run(go())
    (h1, cur1), (h2, cur2) = seen
    if mode == "fixed":
        assert h1 == h2 == cur1 == cur2
        assert base64.b64decode(h1) == bytes(sim.manager_key.verify_key)
    elif mode == "none":
        assert h1 is None and h2 is None
    elif mode == "per_connection":
        assert h1 != h2 and h1 == cur1 and h2 == cur2
    else:
        assert h1 == h2 == "QUJD"
    assert [c.presented_key_b64 for c in sim.connections] == [h1, h2]


def test_upgrade_refusals(sim, identity):
    async def status_of(headers):
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as err:
            async with websockets.connect(sim.ws_url, extra_headers=headers):
                pass
        return err.value.status_code

    assert run(status_of(worker_headers(identity, "wrong-key"))) == 401
    sim.reject_status = 503
    assert run(status_of(worker_headers(identity, WORKER_KEY))) == 503
    assert sim.connections == []


@pytest.mark.parametrize("answer", ["good", "wrong_signature", "wrong_nonce"])
def test_challenge_verification(sim, identity, answer):
    async def go():
        async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity)) as ws:
            challenge = json.loads(await ws.recv())
            assert challenge["type"] == "challenge"
            nonce_text = challenge["nonce"]
            nonce = base64.b64decode(nonce_text, validate=True)
            assert len(nonce) == 32
            signer = identity if answer != "wrong_signature" else nacl.signing.SigningKey.generate()
            sig = base64.b64encode(signer.sign(nonce).signature).decode()
            if answer == "wrong_nonce":
                nonce_text = base64.b64encode(b"x" * 32).decode()
            await ws.send(json.dumps({"type": "signed_response", "nonce": nonce_text, "signature": sig}))
            conn = await call(sim.wait_until, lambda: sim.connection().challenge_ok is not None)
            conn = sim.connection()
            assert conn.mode == "challenge"
            if answer == "good":
                assert conn.challenge_ok is True and conn.challenge_error is None
                await call(sim.send_heartbeat)
                assert json.loads(await ws.recv())["type"] == "heartbeat"
            else:
                assert conn.challenge_ok is False and conn.challenge_error
                with pytest.raises(websockets.exceptions.ConnectionClosed):
                    await ws.recv()
                assert ws.close_code == 1008
                await call(sim.wait_for_disconnect, conn)
                assert conn.closed_by == "manager" and conn.close_code == 1008

    run(go())


def test_challenge_nonce_settings(sim, identity):
    async def first_nonce(headers):
        async with websockets.connect(sim.ws_url, extra_headers=headers) as ws:
            return json.loads(await ws.recv())["nonce"]

    sim.bad_nonce = True
    bad = run(first_nonce(worker_headers(identity)))
    with pytest.raises(ValueError):
        base64.b64decode(bad, validate=True)

    sim.bad_nonce = False
    sim.challenge_nonce = b"\x00\x01\x02"
    assert run(first_nonce(worker_headers(identity))) == "AAEC"

    # A challenge in key mode too, both automatically and on demand.
    sim.challenge = "always"
    assert run(first_nonce(worker_headers(identity, WORKER_KEY))) == "AAEC"
    sim.challenge = "auto"

    async def on_demand():
        async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity, WORKER_KEY)) as ws:
            await call(sim.wait_for_connection)
            await call(sim.send_challenge, None, b"\xff\xfe")
            return json.loads(await ws.recv())["nonce"]

    assert run(on_demand()) == "//4="


PUSHES = [
    (
        # The embedding entry sorts first; the message keeps its own order.
        {"type": "start_engines", "assigned_role": "inference", "servers": [
            {"role": "inference", "model_path": "/m/A", "params": {"role": "inference", "filename": "A"}},
            {"role": "embedding", "model_path": "/m/B", "params": {"role": "embedding", "filename": "B"}},
        ]},
        "start_engines:inference:embedding:B:inference:A",
    ),
    (
        {"type": "role_model_update", "roles": [
            {"role": "alpha", "filename": "a.gguf", "model_file_hash": "h1"},
            {"role": "Zeta", "filename": "z.gguf", "model_file_hash": "h2"},
        ]},
        "role_model_update:Zeta:z.gguf:h2:alpha:a.gguf:h1",
    ),
    ({"type": "role_model_update", "roles": []}, "role_model_update"),
    ({"type": "sync_response"}, "sync_response:"),
    (
        {"type": "sync_response", "assigned_role": "tester", "models": [
            {"role": "tester", "filename": "t:x", "model_file_hash": "fh", "llm_hash": "lh", "context_size": 9},
            {"role": "embedding", "filename": "e", "model_file_hash": "fe", "llm_hash": "le"},
        ]},
        "sync_response:tester:embedding:e:fe:le:tester:t:x:fh:lh",
    ),
    (
        {"type": "model_update", "role": "r", "model": "m", "quantisation": "q", "filename": "f",
         "model_file_hash": "fh", "llm_hash": "lh"},
        "model_update:r:f:fh:lh",
    ),
    ({"type": "binary_update", "version": "2.0", "sha256": "ab", "download_url": "u"}, "binary_update:2.0:ab"),
    ({"type": "backend_update", "version": "b9", "sha256": "cd"}, "backend_update:b9:cd"),
    ({"type": "engine_update", "version": "e1", "sha256": "ef"}, "engine_update:e1:ef"),
]


def test_push_signing_round_trip(sim, identity):
    async def go():
        async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity, WORKER_KEY)) as ws:
            pinned = nacl.signing.VerifyKey(base64.b64decode(ws.response_headers["X-Manager-Public-Key"]))
            await call(sim.wait_for_connection)
            for msg, text in PUSHES:
                before = json.dumps(msg)
                await call(sim.send_push, msg)
                got = json.loads(await ws.recv())
                assert json.dumps(msg) == before, "the caller's message must not change"
                assert got["signature"] == got["signature"].lower() and len(got["signature"]) == 128
                pinned.verify(text.encode(), bytes.fromhex(got["signature"]))
                unsigned = {k: v for k, v in got.items() if k != "signature"}
                assert unsigned == msg

            # Updates inside a sync response are signed on their own texts; a
            # foreign key gives a signature the pinned key refuses.
            await call(sim.send_push, {
                "type": "sync_response", "assigned_role": "",
                "binary_update": {"version": "3", "sha256": "aa"},
                "engine_update": {"version": "b2", "sha256": "bb"},
            })
            got = json.loads(await ws.recv())
            pinned.verify(b"sync_response:", bytes.fromhex(got["signature"]))
            pinned.verify(b"binary_update:3:aa", bytes.fromhex(got["binary_update"]["signature"]))
            pinned.verify(b"backend_update:b2:bb", bytes.fromhex(got["engine_update"]["signature"]))
            await call(sim.send_push, PUSHES[0][0], None, nacl.signing.SigningKey.generate())
            got = json.loads(await ws.recv())
            with pytest.raises(nacl.exceptions.BadSignatureError):
                pinned.verify(PUSHES[0][1].encode(), bytes.fromhex(got["signature"]))

    run(go())


def test_model_hashes():
    fh = canonical.file_hash(b"")
    assert fh == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert canonical.llm_hash("tester", fh) == canonical.file_hash(("tester:" + fh).encode())
    assert canonical.llm_hash("tester", fh) != canonical.llm_hash("embedding", fh)


def test_close_drop_and_close_on_connect(sim, identity):
    async def go():
        h = worker_headers(identity, WORKER_KEY)
        async with websockets.connect(sim.ws_url, extra_headers=h) as ws:
            conn = await call(sim.wait_for_connection)
            await call(sim.close, 4001, "bye")
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await ws.recv()
            assert (ws.close_code, ws.close_reason) == (4001, "bye")
            assert conn.closed_by == "manager" and conn.close_code == 4001 and not conn.is_open

        async with websockets.connect(sim.ws_url, extra_headers=h) as ws:
            conn = await call(sim.wait_for_connection)
            await call(sim.drop)
            with pytest.raises(websockets.exceptions.ConnectionClosedError):
                await ws.recv()
            assert ws.close_code == 1006  # no close frame arrived
            await call(sim.wait_for_disconnect, conn)
            assert conn.closed_by == "drop"

        async with websockets.connect(sim.ws_url, extra_headers=h) as ws:
            conn = await call(sim.wait_for_connection)
            await ws.close(1000)
            await call(sim.wait_for_disconnect, conn)
            assert conn.closed_by == "worker" and conn.close_code == 1000

        sim.close_on_connect = 1000
        async with websockets.connect(sim.ws_url, extra_headers=h) as ws:
            with pytest.raises(websockets.exceptions.ConnectionClosedOK):
                await ws.recv()
        assert len(await call(sim.wait_for_connections, 4)) == 4

    run(go())


def test_auto_reply(sim, identity):
    sim.set_auto_reply("initial_sync", lambda s, c, m: s.sign({"type": "sync_response", "assigned_role": "x"}))

    async def go():
        async with websockets.connect(sim.ws_url, extra_headers=worker_headers(identity, WORKER_KEY)) as ws:
            await ws.send('{"type":"initial_sync"}')
            got = json.loads(await ws.recv())
            assert got["type"] == "sync_response" and got["assigned_role"] == "x"

    run(go())
    with pytest.raises(TimeoutError):
        sim.wait_for_message("result", timeout=0.05)


def fetch(sim, path, method="GET", body=None, headers=None, ctx=None):
    req = urllib.request.Request(sim.http_url + path, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_http_recorders_and_responses(sim):
    status, _, body = fetch(sim, "/v1/errors", "POST", b'{"error":"x"}',
                           {"Authorization": "Bearer k", "Content-Type": "application/json"})
    assert status == 200
    rec = sim.wait_for_request("/v1/errors", "POST")
    assert rec.body == b'{"error":"x"}' and rec.headers["authorization"] == "Bearer k"

    assert fetch(sim, "/v1/roles?fingerprint=a+b")[0] == 200
    assert sim.wait_for_request("/v1/roles").query == "fingerprint=a+b"
    assert fetch(sim, "/v1/branding/style.css")[0] == 404
    sim.set_response("GET", "/v1/branding/style.css", 200, "body{}", content_type="text/css")
    assert fetch(sim, "/v1/branding/style.css")[::2] == (200, b"body{}")
    sim.set_response("POST", "/v1/consent", handler=lambda r: (500, b"echo:" + r.body))
    assert fetch(sim, "/v1/consent", "POST", b"c")[::2] == (500, b"echo:c")
    assert [r.status for r in sim.requests] == [200, 200, 404, 200, 500]


def test_downloads_with_ranges(sim, tmp_path):
    data = bytes(range(256)) * 8  # 2048 bytes
    sim.set_model("m.gguf", data)
    cases = [
        ({}, 200, data, None),
        ({"Range": "bytes=1000-"}, 206, data[1000:], "bytes 1000-2047/2048"),
        ({"Range": "bytes=10-19"}, 206, data[10:20], "bytes 10-19/2048"),
        ({"Range": "bytes=-5"}, 206, data[-5:], "bytes 2043-2047/2048"),
        ({"Range": "bytes=4096-"}, 416, None, "bytes */2048"),
    ]
    for headers, want_status, want_body, want_range in cases:
        status, h, body = fetch(sim, "/v1/models/download/m.gguf", headers=headers)
        assert status == want_status, headers
        if want_body is not None:
            assert body == want_body
        assert h.get("Content-Range") == want_range

    sim.set_backend_download(data, ignore_range=True)
    assert fetch(sim, "/v1/backend/download?version=1", headers={"Range": "bytes=5-"})[::2] == (200, data)

    sim.set_binary_download(data, cut_after=100)
    req = urllib.request.Request(sim.http_url + "/download/linux/amd64")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.headers["Content-Length"] == "2048"
        with pytest.raises(IncompleteRead) as cut:
            r.read()
    assert cut.value.partial == data[:100]

    (tmp_path / "f.bin").write_bytes(b"0123456789")
    sim.files_dir = str(tmp_path)
    assert fetch(sim, "/v1/models/download/f.bin", headers={"Range": "bytes=4-"})[::2] == (206, b"456789")
    assert fetch(sim, "/v1/models/download/..%2Ff.bin")[0] == 404
    assert fetch(sim, "/v1/models/download/missing")[0] == 404


def proof(tls_sim, ctx, nonce: bytes):
    q = urllib.parse.quote(base64.b64encode(nonce).decode(), safe="")
    return fetch(tls_sim, "/.well-known/manager-pubkey-proof?nonce=" + q, ctx=ctx)


@pytest.mark.parametrize("mode", ["valid", "wrong_nonce", "wrong_order", "wrong_key", "404"])
def test_proof_endpoint_modes(tls_sim, mode):
    ctx = ssl.create_default_context(cafile=tls_sim.ca_path)
    tls_sim.proof_mode = mode
    nonce = bytes(range(200, 232)) + b"\xfb\xff"  # Base64 of it holds "+" and "/"
    status, _, body = proof(tls_sim, ctx, nonce)
    if mode == "404":
        assert status == 404
        return
    assert status == 200
    p = json.loads(body)
    assert list(p) == ["public_key", "nonce", "signature"]
    pub = base64.b64decode(p["public_key"], validate=True)
    sig = base64.b64decode(p["signature"], validate=True)
    nonce_b64 = base64.b64encode(nonce).decode()
    assert (p["nonce"] == nonce_b64) == (mode != "wrong_nonce")
    assert (pub == tls_sim.public_key) == (mode != "wrong_key")
    vk = nacl.signing.VerifyKey(pub)
    signed = pub + nonce if mode == "wrong_order" else nonce + pub
    vk.verify(signed, sig)
    if mode == "wrong_order":
        with pytest.raises(nacl.exceptions.BadSignatureError):
            vk.verify(nonce + pub, sig)


def test_tls_with_generated_ca(tls_sim, identity):
    assert tls_sim.ws_url.startswith("wss://localhost:") and tls_sim.http_url.startswith("https://")
    ctx = ssl.create_default_context(cafile=tls_sim.ca_path)

    async def go():
        async with websockets.connect(tls_sim.ws_url, ssl=ctx, extra_headers=worker_headers(identity, "k")) as ws:
            assert ws.response_headers["X-Manager-Public-Key"] == tls_sim.public_key_b64
            conn = await call(tls_sim.wait_for_connection)
            assert conn.headers["Authorization"] == "Bearer k"
        with pytest.raises(ssl.SSLCertVerificationError):
            async with websockets.connect(tls_sim.ws_url, ssl=ssl.create_default_context()):
                pass

    run(go())


def test_runs_as_a_script(tmp_path, identity):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "manager_sim.py")
    proc = subprocess.Popen([sys.executable, script, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        url = re.search(r"(ws://\S+)", proc.stdout.readline()).group(1)
        assert proc.stdout.readline().startswith("manager public key: ")

        async def go():
            async with websockets.connect(url, extra_headers=worker_headers(identity, "k")) as ws:
                await ws.send('{"type":"heartbeat"}')

        run(go())
        assert proc.stdout.readline().strip() == '[conn 1] {"type":"heartbeat"}'
    finally:
        proc.terminate()
        proc.wait(10)
