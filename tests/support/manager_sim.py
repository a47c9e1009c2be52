#!/usr/bin/python3
"""A manager simulator for end-to-end tests of the worker.

One aiohttp server on one port serves the worker WebSocket "/ws/worker" and
the manager's HTTP endpoints, optionally over TLS with a CA generated at start.
It runs its own event loop on a background thread; tests drive it through the
small synchronous API of ManagerSim:

    with ManagerSim(tls=True) as sim:
        env["CLUSTER_MANAGER_URL"] = sim.ws_url
        env["TLS_CA_CERT"] = sim.ca_path
        conn = sim.wait_for_connection()
        sim.wait_for_message("initial_sync")
        sim.send_push({"type": "sync_response", "assigned_role": "inference", "models": []})

Every upgrade request, every received message and every HTTP request is
recorded with a time.monotonic() timestamp.
"""

import argparse
import asyncio
import base64
import binascii
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Union

import nacl.exceptions
import nacl.signing
from aiohttp import WSMsgType, web
from multidict import CIMultiDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import canonical  # noqa: E402
import sim_http  # noqa: E402
from sim_http import Download, HttpRequest, Response  # noqa: E402,F401
from testca import make_test_ca  # noqa: E402

WS_PATH = "/ws/worker"
KEY_HEADER = "X-Manager-Public-Key"
BAD_NONCE = "!!not*base64!!"
# Close code used when the worker's challenge answer does not verify.
POLICY_VIOLATION = 1008

Outgoing = Union[dict, list, str, bytes]


@dataclass
class Received:
    """One message received from a worker."""

    conn_id: int
    type: Optional[str]  # the message's "type", None when it is not a JSON object
    data: Any  # parsed JSON, None when the message does not parse
    raw: Union[str, bytes]
    binary: bool
    time: float  # time.monotonic()


@dataclass
class SimConnection:
    """One worker WebSocket connection as the manager saw it."""

    id: int
    path: str
    query: str
    headers: CIMultiDict  # the upgrade request's headers
    opened_at: float
    mode: str  # "key" (Authorization header present) or "challenge"
    presented_key_b64: Optional[str]  # X-Manager-Public-Key sent, None when none
    closed_at: Optional[float] = None
    close_code: Optional[int] = None  # code of the close frame, either side
    closed_by: Optional[str] = None  # "manager", "worker" or "drop"
    challenge_nonce: Optional[str] = None  # nonce text sent in the challenge
    challenge_ok: Optional[bool] = None  # verdict on the worker's signed_response
    challenge_error: Optional[str] = None
    messages: List[Received] = field(default_factory=list)
    _ws: Any = None
    _request: Any = None
    _closing: Any = None
    stalled: bool = False  # the test stopped this connection's traffic

    @property
    def is_open(self) -> bool:
        return self.closed_at is None

    @property
    def worker_public_key(self) -> Optional[bytes]:
        try:
            raw = base64.b64decode(self.headers.get("X-Worker-Public-Key", ""), validate=True)
        except (binascii.Error, ValueError):
            return None
        return raw if len(raw) == 32 else None


class ManagerSim:
    """Manager simulator; see the module text for use.

    Settings (plain attributes, may be changed while running; they apply to the
    next connection or request):
      key_header    "fixed" (the current manager key), "none", "per_connection"
                    (a fresh key for every connection, which becomes the
                    current key), or any str sent verbatim as the header.
      challenge     "auto" (challenge when the upgrade has no Authorization),
                    "always" or "never".
      bad_nonce     send a nonce that is not Base64.
      challenge_nonce  the nonce bytes to send; None draws 32 random bytes.
      close_on_bad_response  close with 1008 when a signed_response fails.
      worker_key    when set, an upgrade with a different Authorization is
                    refused with 401.
      reject_status when set, every upgrade is refused with this HTTP status.
      close_on_connect  when set, close every connection with this code at once.
      proof_mode    "valid", "wrong_nonce", "wrong_order", "wrong_key", "404".
      files_dir     GET /v1/models/download/<name> serves files_dir/<name>.
    url_host names the host in ws_url/http_url (and in the TLS certificate);
    by default "localhost" with TLS, else the bound address.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        tls: bool = False,
        manager_key: Optional[nacl.signing.SigningKey] = None,
        key_header: str = "fixed",
        challenge: str = "auto",
        worker_key: Optional[str] = None,
        proof_mode: str = "valid",
        files_dir: Optional[str] = None,
        workdir: Optional[str] = None,
        url_host: Optional[str] = None,
    ):
        self.host = host
        self.port = port
        self.tls = tls
        self.manager_key = manager_key or nacl.signing.SigningKey.generate()
        self.key_header = key_header
        self.challenge = challenge
        self.bad_nonce = False
        self.challenge_nonce: Optional[bytes] = None
        self.close_on_bad_response = True
        self.worker_key = worker_key
        self.reject_status: Optional[int] = None
        self.close_on_connect: Optional[int] = None
        self.proof_mode = proof_mode
        self.files_dir = files_dir
        self.ca_path: Optional[str] = None
        self.url_host = url_host

        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="managersim-")
        self._cv = threading.Condition()
        self._connections: List[SimConnection] = []
        self._next_conn_id = 1
        self._messages: List[Received] = []
        self._requests: List[HttpRequest] = []
        self._responses = {}
        self._downloads = {}
        self._auto_replies = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None

    # ----- lifecycle -------------------------------------------------------

    def start(self) -> "ManagerSim":
        ssl_ctx = None
        if self.tls:
            import ssl

            hosts = ["localhost", "127.0.0.1"] + [h for h in (self.host, self.url_host) if h]
            ca = make_test_ca(os.path.join(self.workdir, "tls"), hosts=tuple(dict.fromkeys(hosts)))
            self.ca_path = ca.ca_path
            ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ssl_ctx.load_cert_chain(ca.cert_path, ca.key_path)
        self._loop = asyncio.new_event_loop()
        started = threading.Event()
        failure = []

        def run():
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self._serve(ssl_ctx))
            except Exception as exc:  # reported to start()
                failure.append(exc)
                started.set()
                return
            started.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="manager-sim", daemon=True)
        self._thread.start()
        started.wait(30)
        if failure:
            raise failure[0]
        return self

    async def _serve(self, ssl_ctx):
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=ssl_ctx)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self) -> None:
        if self._loop is None:
            return
        try:
            self._call(self._shutdown(), timeout=15)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(15)
            self._loop.close()
            self._loop = None
            if self._own_workdir:
                shutil.rmtree(self.workdir, ignore_errors=True)

    async def _shutdown(self):
        for c in list(self._connections):
            if c.is_open and c._request is not None and c._request.transport is not None:
                c._request.transport.abort()
        await self._runner.cleanup()

    def __enter__(self) -> "ManagerSim":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _call(self, coro, timeout: float = 10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ----- addresses and keys ----------------------------------------------

    @property
    def ws_url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://{self._url_host()}:{self.port}{WS_PATH}"

    @property
    def http_url(self) -> str:
        return f"{'https' if self.tls else 'http'}://{self._url_host()}:{self.port}"

    def _url_host(self) -> str:
        # The test certificate names "localhost" (and the bound address);
        # plain runs use the bound address.
        if self.url_host:
            return self.url_host
        return "localhost" if self.tls and self.host in ("127.0.0.1", "localhost") else self.host

    @property
    def public_key(self) -> bytes:
        return bytes(self.manager_key.verify_key)

    @property
    def public_key_b64(self) -> str:
        return base64.b64encode(self.public_key).decode()

    def rotate_key(self) -> nacl.signing.SigningKey:
        """Replace the manager key (pushes, proofs and the header use the new one)."""
        self.manager_key = nacl.signing.SigningKey.generate()
        return self.manager_key

    # ----- recorded state --------------------------------------------------

    @property
    def connections(self) -> List[SimConnection]:
        with self._cv:
            return list(self._connections)

    def connection(self, index: int = -1) -> SimConnection:
        with self._cv:
            if not self._connections:
                raise LookupError("no worker has connected")
            return self._connections[index]

    def messages(self, type: Optional[str] = None, since: int = 0) -> List[Received]:
        with self._cv:
            return [m for m in self._messages[since:] if type is None or m.type == type]

    def mark(self) -> int:
        """Index for wait_for_message(since=...) that skips everything so far."""
        with self._cv:
            return len(self._messages)

    @property
    def requests(self) -> List[HttpRequest]:
        with self._cv:
            return list(self._requests)

    def _wait(self, what: str, timeout: float, probe: Callable[[], Any]):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = probe()
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"manager sim: timed out after {timeout}s waiting for {what}")
                self._cv.wait(left)

    def wait_for_connections(self, n: int, timeout: float = 10) -> List[SimConnection]:
        """Wait until at least n connections were opened in total."""
        return self._wait(
            f"{n} connection(s)", timeout, lambda: list(self._connections) if len(self._connections) >= n else None
        )

    def wait_for_connection(self, timeout: float = 10) -> SimConnection:
        """Wait for an open connection and return the newest one."""

        def probe():
            open_conns = [c for c in self._connections if c.is_open]
            return open_conns[-1] if open_conns else None

        return self._wait("an open connection", timeout, probe)

    def wait_for_disconnect(self, conn: SimConnection, timeout: float = 10) -> SimConnection:
        return self._wait(f"connection {conn.id} to close", timeout, lambda: conn if not conn.is_open else None)

    def wait_for_message(
        self,
        type: Optional[str],
        timeout: float = 10,
        since: int = 0,
        conn: Optional[SimConnection] = None,
        predicate: Optional[Callable[[Received], bool]] = None,
    ) -> Received:
        """First message of the type (any type with None) at index >= since,
        from conn when given, for which predicate holds."""

        def probe():
            for m in self._messages[since:]:
                if type is not None and m.type != type:
                    continue
                if conn is not None and m.conn_id != conn.id:
                    continue
                if predicate is None or predicate(m):
                    return m
            return None

        return self._wait(f"message {type!r}", timeout, probe)

    def wait_for_request(self, path: str, method: Optional[str] = None, timeout: float = 10, since: int = 0):
        """First HTTP request (index >= since) for path, whose answer is complete."""

        def probe():
            for r in self._requests[since:]:
                if r.path == path and (method is None or r.method == method) and r.status:
                    return r
            return None

        return self._wait(f"request {method or ''} {path}", timeout, probe)

    def wait_until(self, condition: Callable[[], Any], timeout: float = 10, what: str = "condition"):
        """Wait until condition() is truthy; it is re-checked after every event."""
        return self._wait(what, timeout, condition)

    def _notify(self):
        with self._cv:
            self._cv.notify_all()

    # ----- configuration of answers ----------------------------------------

    def set_response(self, method: str, path: str, status: int = 200, body: Union[bytes, str] = b"",
                     headers: Optional[dict] = None, content_type: Optional[str] = None,
                     handler: Optional[sim_http.Handler] = None) -> None:
        """Answer method+path (query ignored) with a fixed response or with
        handler(HttpRequest) -> Response | (status, body[, headers])."""
        if isinstance(body, str):
            body = body.encode()
        value = handler or Response(status, body, dict(headers or {}), content_type)
        with self._cv:
            self._responses[(method.upper(), path)] = value

    def set_download(self, path: str, data: Optional[bytes] = None, file: Optional[str] = None,
                     ignore_range: bool = False, cut_after: Optional[int] = None, endless: bool = False,
                     rate: int = 0) -> None:
        """Serve GET path from bytes or a file, honouring byte ranges; endless
        sends zeros with no announced length until the client gives up; rate
        paces the body in bytes per second."""
        if (data is None) == (file is None) and not endless:
            raise ValueError("give exactly one of data and file")
        with self._cv:
            self._downloads[path] = Download(data=data, path=file, ignore_range=ignore_range, cut_after=cut_after,
                                             endless=endless, rate=rate)

    def set_model(self, name: str, data: Optional[bytes] = None, file: Optional[str] = None, **kw) -> None:
        self.set_download("/v1/models/download/" + name, data=data, file=file, **kw)

    def set_backend_download(self, data: Optional[bytes] = None, file: Optional[str] = None, **kw) -> None:
        self.set_download("/v1/backend/download", data=data, file=file, **kw)

    def set_binary_download(self, data: Optional[bytes] = None, file: Optional[str] = None, **kw) -> None:
        self.set_download("/download/linux/amd64", data=data, file=file, **kw)

    def set_auto_reply(self, type: str, reply: Optional[Callable[["ManagerSim", SimConnection, Received], Any]]):
        """Answer every received message of type with reply(sim, conn, msg),
        called on the simulator's loop; it returns what send() accepts, a list
        of those, or None. A None reply removes the rule."""
        with self._cv:
            if reply is None:
                self._auto_replies.pop(type, None)
            else:
                self._auto_replies[type] = reply

    # ----- sending ---------------------------------------------------------

    def send(self, msg: Outgoing, conn: Optional[SimConnection] = None) -> None:
        """Send a dict (as JSON text), a str (verbatim text) or bytes (a binary
        frame) to conn, by default the newest connection."""
        c = conn or self.connection()
        self._call(self._send(c, msg))

    def send_push(self, msg: dict, conn: Optional[SimConnection] = None,
                  key: Optional[nacl.signing.SigningKey] = None) -> dict:
        """Sign msg over its canonical text with key (default the manager key),
        send it and return the signed copy."""
        signed = self.sign(msg, key)
        self.send(signed, conn)
        return signed

    def sign(self, msg: dict, key: Optional[nacl.signing.SigningKey] = None) -> dict:
        return canonical.sign_push(msg, key or self.manager_key)

    def send_heartbeat(self, conn: Optional[SimConnection] = None) -> None:
        self.send({"type": "heartbeat"}, conn)

    def send_challenge(self, conn: Optional[SimConnection] = None, nonce: Optional[Union[bytes, str]] = None) -> str:
        """Send a challenge now (bytes are Base64-encoded, a str goes verbatim);
        returns the nonce text."""
        c = conn or self.connection()
        return self._call(self._challenge(c, nonce))

    def close(self, code: int = 1000, reason: str = "", conn: Optional[SimConnection] = None) -> None:
        """Close conn (default the newest) with a close frame."""
        c = conn or self.connection()
        self._call(self._close(c, code, reason), timeout=15)

    def send_raw(self, data: bytes, conn: Optional[SimConnection] = None) -> None:
        """Write bytes straight onto conn's socket (default the newest): frames
        no well-behaved manager would send."""
        c = conn or self.connection()

        async def write():
            c._request.transport.write(data)

        self._call(write())

    def stall(self, conn: Optional[SimConnection] = None) -> None:
        """Stop reading from conn and sending to it without closing: a link
        that has gone silent."""
        c = conn or self.connection()

        async def pause():
            c._request.transport.pause_reading()
            c.stalled = True

        self._call(pause())

    def drop(self, conn: Optional[SimConnection] = None) -> None:
        """Cut conn's TCP connection without a close frame."""
        c = conn or self.connection()
        self._call(self._drop(c))

    async def _send(self, c: SimConnection, msg: Outgoing):
        if c._ws is None or not c.is_open:
            raise ConnectionError(f"connection {c.id} is closed")
        if isinstance(msg, (bytes, bytearray)):
            await c._ws.send_bytes(bytes(msg))
        elif isinstance(msg, str):
            await c._ws.send_str(msg)
        else:
            await c._ws.send_str(json.dumps(msg))

    async def _challenge(self, c: SimConnection, nonce=None) -> str:
        if nonce is None:
            if self.bad_nonce:
                nonce = BAD_NONCE
            else:
                nonce = self.challenge_nonce if self.challenge_nonce is not None else os.urandom(32)
        text = base64.b64encode(nonce).decode() if isinstance(nonce, (bytes, bytearray)) else nonce
        c.challenge_nonce = text
        c.challenge_ok = None
        await self._send(c, {"type": "challenge", "nonce": text})
        return text

    async def _close(self, c: SimConnection, code: int, reason: str):
        if c._ws is None or not c.is_open:
            return
        if c.closed_by is None:
            c.closed_by, c.close_code = "manager", code
        c._closing = asyncio.ensure_future(c._ws.close(code=code, message=reason.encode()))
        await c._closing

    async def _drop(self, c: SimConnection):
        if c.closed_by is None:
            c.closed_by = "drop"
        if c._request is not None and c._request.transport is not None:
            c._request.transport.abort()

    # ----- request handling ------------------------------------------------

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        if request.path == WS_PATH and request.headers.get("Upgrade", "").lower() == "websocket":
            return await self._ws_handler(request)
        body = await request.read()
        rec = sim_http.new_record(request, body)
        with self._cv:
            self._requests.append(rec)
            custom = self._responses.get((request.method, request.path))
            download = self._downloads.get(request.path) if request.method == "GET" else None
        try:
            return await self._http_answer(request, rec, custom, download)
        finally:
            if not rec.status:
                rec.status = -1  # answer aborted
            self._notify()

    async def _http_answer(self, request, rec, custom, download):
        if custom is not None:
            value = custom(rec) if callable(custom) else custom
            return sim_http.build_response(sim_http.to_response(value), rec)
        if request.path == sim_http.PROOF_PATH and request.method == "GET":
            resp = sim_http.proof_response(
                self.proof_mode, request.query.get("nonce", ""), self.manager_key, nacl.signing.SigningKey.generate()
            )
            rec.status = resp.status
            return resp
        if download is None and request.method == "GET":
            download = self._file_download(request.path)
        if download is not None:
            return await sim_http.serve_download(request, download, rec)
        default = sim_http.DEFAULT_RESPONSES.get((request.method, request.path))
        if default is not None:
            status, body, ctype = default
            return sim_http.build_response(Response(status, body, {}, ctype), rec)
        return sim_http.build_response(Response(404, b"not found", {}, "text/plain"), rec)

    def _file_download(self, path: str) -> Optional[Download]:
        prefix = "/v1/models/download/"
        if not self.files_dir or not path.startswith(prefix):
            return None
        name = path[len(prefix) :]
        if not name or "/" in name or name in (".", ".."):
            return None
        full = os.path.join(self.files_dir, name)
        return Download(path=full) if os.path.isfile(full) else None

    def _header_key(self) -> Optional[str]:
        mode = self.key_header
        if mode == "none" or mode is None:
            return None
        if mode == "per_connection":
            self.rotate_key()
            return self.public_key_b64
        if mode == "fixed":
            return self.public_key_b64
        return mode

    async def _ws_handler(self, request: web.Request) -> web.StreamResponse:
        auth = request.headers.get("Authorization")
        if self.reject_status is not None:
            return web.Response(status=self.reject_status, text="refused")
        if self.worker_key is not None and auth is not None and auth != "Bearer " + self.worker_key:
            return web.Response(status=401, text="bad worker key")

        key_text = self._header_key()
        ws = web.WebSocketResponse(timeout=2.0, max_msg_size=0, compress=False, autoping=True)
        if key_text is not None:
            ws.headers[KEY_HEADER] = key_text
        with self._cv:
            conn_id, self._next_conn_id = self._next_conn_id, self._next_conn_id + 1
            conn = SimConnection(
                id=conn_id,
                path=request.path,
                query=request.raw_path.partition("?")[2],
                headers=CIMultiDict(request.headers),
                opened_at=time.monotonic(),
                mode="key" if auth else "challenge",
                presented_key_b64=key_text,
                _ws=ws,
                _request=request,
            )
        await ws.prepare(request)
        with self._cv:
            self._connections.append(conn)
            self._cv.notify_all()
        try:
            if self.close_on_connect is not None:
                await self._close(conn, self.close_on_connect, "")
            else:
                if self.challenge == "always" or (self.challenge == "auto" and conn.mode == "challenge"):
                    await self._challenge(conn)
                await self._read_loop(conn, ws)
        except (ConnectionError, RuntimeError):
            pass
        finally:
            if conn._closing is not None:
                try:
                    await asyncio.wait_for(asyncio.shield(conn._closing), 5)
                except Exception:
                    pass
            with self._cv:
                if conn.closed_by is None:
                    conn.closed_by = "worker"
                    conn.close_code = ws.close_code
                conn.closed_at = time.monotonic()
                self._cv.notify_all()
        return ws

    async def _read_loop(self, conn: SimConnection, ws: web.WebSocketResponse):
        while True:
            msg = await ws.receive()
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                rec = self._record(conn, msg.data, msg.type == WSMsgType.BINARY)
                if rec.type == "signed_response":
                    await self._check_signed_response(conn, rec)
                await self._auto_reply(conn, rec)
                continue
            if msg.type == WSMsgType.CLOSE and conn.closed_by is None:
                conn.closed_by, conn.close_code = "worker", msg.data
            return

    def _record(self, conn: SimConnection, raw, binary: bool) -> Received:
        text = raw.decode("utf-8", "replace") if binary else raw
        try:
            data = json.loads(text)
        except ValueError:
            data = None
        mtype = data.get("type") if isinstance(data, dict) else None
        rec = Received(conn.id, mtype, data, raw, binary, time.monotonic())
        with self._cv:
            conn.messages.append(rec)
            self._messages.append(rec)
            self._cv.notify_all()
        return rec

    async def _check_signed_response(self, conn: SimConnection, rec: Received):
        error = self._verify_signed_response(conn, rec.data)
        with self._cv:
            conn.challenge_ok = error is None
            conn.challenge_error = error
            self._cv.notify_all()
        if error is not None and self.close_on_bad_response:
            await self._close(conn, POLICY_VIOLATION, "challenge failed")

    @staticmethod
    def _verify_signed_response(conn: SimConnection, data: dict) -> Optional[str]:
        if conn.challenge_nonce is None:
            return "no challenge was sent"
        if data.get("nonce") != conn.challenge_nonce:
            return "nonce differs from the challenge"
        pub = conn.worker_public_key
        if pub is None:
            return "upgrade carried no valid X-Worker-Public-Key"
        try:
            nonce = base64.b64decode(conn.challenge_nonce, validate=True)
            sig = base64.b64decode(data.get("signature") or "", validate=True)
        except (binascii.Error, ValueError):
            return "nonce or signature is not Base64"
        if len(sig) != 64:
            return "signature is not 64 bytes"
        try:
            nacl.signing.VerifyKey(pub).verify(nonce, sig)
        except nacl.exceptions.BadSignatureError:
            return "signature does not verify"
        return None

    async def _auto_reply(self, conn: SimConnection, rec: Received):
        with self._cv:
            reply_fn = self._auto_replies.get(rec.type)
        if reply_fn is None:
            return
        try:
            out = reply_fn(self, conn, rec)
        except Exception:  # a broken test callback must not kill the connection silently
            traceback.print_exc()
            return
        for item in out if isinstance(out, list) else [out]:
            if item is not None and conn.is_open:
                await self._send(conn, item)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Manager simulator for manual runs of the worker.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--tls", action="store_true", help="serve wss/https with a generated test CA")
    ap.add_argument("--worker-key", help="refuse upgrades whose Authorization carries another key")
    ap.add_argument("--files-dir", help="serve /v1/models/download/<name> from this directory")
    ap.add_argument("--key-header", default="fixed", help='"fixed", "none", "per_connection" or a literal')
    args = ap.parse_args(argv)

    sim = ManagerSim(host=args.host, port=args.port, tls=args.tls, worker_key=args.worker_key,
                     files_dir=args.files_dir, key_header=args.key_header)
    sim.start()
    print(f"manager sim: {sim.ws_url}  http: {sim.http_url}", flush=True)
    print(f"manager public key: {sim.public_key_b64}", flush=True)
    if sim.ca_path:
        print(f"TLS_CA_CERT={sim.ca_path}", flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.2)
            msgs = sim.messages(since=seen)
            seen += len(msgs)
            for m in msgs:
                text = m.raw if isinstance(m.raw, str) else m.raw.decode("utf-8", "replace")
                print(f"[conn {m.conn_id}] {text.rstrip()}", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
