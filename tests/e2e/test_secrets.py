"""Secrets stay secret: a run that logs at debug level, streams its log to the
manager, reports errors and a crash and answers the dashboard, after which
everything the worker wrote or sent is searched for its private key, its
worker key and a bearer token. Only the key file holds the private key
(encrypted), and only the Authorization header carries the worker key."""

import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import socket
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import free_port  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-secret-6f1c2a9e4b7d"
PANIC = "#" * 14 + "PANIC" + "#" * 14
ERROR = "#" * 14 + "ERROR" + "#" * 14


def build_setting(name):
    build = os.environ.get("MORVALIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test"))
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError("%s not in the build's cache" % name)


def machine_id(env):
    try:
        with open("/etc/machine-id") as f:
            mid = f.read().strip()
    except OSError:
        mid = ""
    return mid or "%s:%s" % (socket.gethostname(), env.get("USER") or env.get("USERNAME", ""))


def private_key(data_dir, env):
    """The worker's 64-byte private key, opened from "identity.enc" the way
    the worker opens it."""
    lib = ctypes.CDLL(ctypes.util.find_library("argon2") or "libargon2.so.1")
    u32, size, ptr = ctypes.c_uint32, ctypes.c_size_t, ctypes.c_void_p
    lib.argon2id_hash_raw.argtypes = [u32, u32, u32, ptr, size, ptr, size, ptr, size]
    lib.argon2id_hash_raw.restype = ctypes.c_int
    password = build_setting("MORVALIN_KEYFILE_PASSWORD").encode()
    salt = hashlib.sha256(machine_id(env).encode() + build_setting("MORVALIN_MACHINE_SALT_SUFFIX").encode()).digest()
    key = ctypes.create_string_buffer(32)
    rc = lib.argon2id_hash_raw(1, 64 * 1024, 4, password, len(password), salt, len(salt), ctypes.addressof(key), 32)
    assert rc == 0, "argon2 failed: %d" % rc
    with open(os.path.join(data_dir, "identity.enc"), "rb") as f:
        sealed = f.read()
    return AESGCM(key.raw).decrypt(sealed[:12], sealed[12:], None)


def forms(secret: bytes):
    """The ways a key may be written out."""
    return {secret, secret.hex().encode(), secret.hex().upper().encode(), base64.b64encode(secret),
            base64.urlsafe_b64encode(secret), base64.b64encode(secret).rstrip(b"="),
            base64.urlsafe_b64encode(secret).rstrip(b"=")}


def test_nothing_the_worker_writes_or_sends_holds_a_secret(tmp_path, fake_engine):
    engine = fake_engine()
    data = tmp_path / "data"
    port = free_port()
    env = {"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": engine.url, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
           "LOG_LEVEL": "debug", "USER": "owner"}
    dashboard = []

    def ask(method, path, body=None):
        status, headers, text = dashboard_request(port, method, path, body=body,
                                                  headers={"Content-Type": "application/json"} if body else None)
        dashboard.append(("%s %s" % (method, path), json.dumps(headers) + "\n" + text))
        return status, text

    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env=env, data_dir=str(data)).start()
        try:
            sim.wait_for_connection(timeout=60)
            w.wait_for_log("worker processing loop started", timeout=60)
            assert ask("POST", "/api/log-streaming", '{"enabled":true}')[0] == 200
            sim.send({"type": "log_streaming_start"})
            n = 0
            for content in ("hello", ERROR, PANIC, "after the panic"):
                n += 1
                sim.send({"type": "work_unit", "id": "s-%d" % n, "model": "m1", "target_role": "", "stream": n == 4,
                          "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": content}]})
                sim.wait_for_message(None, timeout=60, predicate=lambda m, i="s-%d" % n: m.type in (
                    "result", "error", "stream_end") and m.data.get("id") == i)
            # A failing engine is reported to the manager as an error.
            engine.files.set_control(chat_status=500)
            sim.send({"type": "work_unit", "id": "s-500", "model": "m1", "target_role": "", "stream": False,
                      "params": {}, "messages": [{"role": "user", "content": "x"}]})
            sim.wait_for_request("/v1/errors", method="POST", timeout=30)
            sim.send({"type": "log_streaming_dump"})
            for path in ("/", "/logs.html", "/api/status", "/api/health", "/api/gpu", "/api/hardware-info",
                         "/api/consent", "/api/config", "/api/roles", "/api/log-level", "/api/logs-file",
                         "/api/prevent-sleep", "/api/log-streaming", "/api/autostart", "/api/vram-budget",
                         "/api/gpu-baseline"):
                ask("GET", path)
            sim.wait_for_message("log_entry", timeout=30,
                                 predicate=lambda m: "panic in worker" in json.dumps(m.data))
        finally:
            w.stop()

        secrets = {b"worker key": {WORKER_KEY.encode()}, b"bearer token": {b"Bearer " + WORKER_KEY.encode()}}
        priv = private_key(str(data), w.env)
        with open(data / "identity.pub") as f:
            pub_b64 = "".join(l for l in f.read().splitlines() if not l.startswith("-----"))
        assert priv[32:] == base64.b64decode(pub_b64), "the key file did not open to the worker's key"
        secrets[b"private key"] = forms(priv) | forms(priv[:32])

        # Everything written or sent, with where it came from.
        places = [("console", w.output().encode())]
        for root, _, files in os.walk(tmp_path):
            for name in files:
                path = os.path.join(root, name)
                if name == "identity.enc" or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    places.append((path, f.read()))
        for m in sim.messages():
            places.append(("websocket %s" % m.type, m.raw.encode() if isinstance(m.raw, str) else m.raw))
        for r in sim.requests:
            places.append(("%s %s?%s" % (r.method, r.path, r.query), r.path.encode() + r.query.encode() + r.body))
        places += [(what, text.encode()) for what, text in dashboard]

        # The run did produce what is searched.
        kinds = {what for what, _ in places}
        assert any(k.startswith("websocket log_entry") for k in kinds)
        assert any(k.startswith("POST /v1/errors") for k in kinds)
        assert any(k.endswith("client.log") for k in kinds)
        assert any(b"intentional panic" in blob for _, blob in places)

        found = [(what, name.decode()) for what, blob in places for name, needles in secrets.items()
                 if any(n in blob for n in needles)]
        assert not found, found


def test_the_manager_urls_password_is_never_shown(tmp_path, fake_engine):
    engine = fake_engine()
    data = tmp_path / "data"
    port = free_port()
    password = "pw-7c1e0d5a"
    env = {"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": engine.url, "CLUSTER_CLIENT_AUTO_APPROVE": "true",
           "LOG_LEVEL": "debug"}
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        url = sim.ws_url.replace("://", "://owner:%s@" % password, 1)
        w = WorkerProcess(tmp_path, args=["--manager-url", url, "--dashboard-addr", "127.0.0.1:%d" % port],
                          env=env, data_dir=str(data)).start()
        try:
            sim.wait_for_connection(timeout=60)
            w.wait_for_log("connected to cluster manager", timeout=60)
            shown = {path: dashboard_request(port, "GET", path)[2] for path in ("/api/status", "/api/logs-file")}
        finally:
            w.stop()
    assert json.loads(shown["/api/status"])["manager_url"] == url.replace(password, "***")
    assert "owner:***@" in w.output()
    places = dict(shown, console=w.output())
    for name in ("client.log", "client.log.prev"):
        if (data / name).exists():
            places[name] = (data / name).read_text()
    assert [p for p, text in places.items() if password in text] == []
    state = data / "worker-state.yaml"
    if state.exists() and password in state.read_text():
        assert os.stat(state).st_mode & 0o777 == 0o600
