"""HTTP side of the manager simulator: recorded requests, configurable
answers, downloads with byte ranges and the TLS key proof endpoint."""

import asyncio
import base64
import binascii
import os
import time
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

from aiohttp import web
from multidict import CIMultiDict

PROOF_PATH = "/.well-known/manager-pubkey-proof"
PROOF_MODES = ("valid", "wrong_nonce", "wrong_order", "wrong_key", "404")

# Answers of the plain endpoints before a test configures anything.
DEFAULT_RESPONSES = {
    ("POST", "/v1/errors"): (200, b"{}", "application/json"),
    ("POST", "/v1/consent"): (200, b"{}", "application/json"),
    ("POST", "/v1/worker-config"): (200, b"{}", "application/json"),
    ("POST", "/v1/workers/goodbye"): (200, b"{}", "application/json"),
    ("GET", "/v1/roles"): (200, b"[]", "application/json"),
    # No branding unless a test sets a stylesheet.
    ("GET", "/v1/branding/style.css"): (404, b"not found", "text/plain"),
}

CHUNK = 1 << 20


@dataclass
class HttpRequest:
    method: str
    path: str
    query: str  # raw query string, as sent
    headers: CIMultiDict
    body: bytes
    time: float  # time.monotonic() at receipt
    status: int = 0  # status answered (0 while the answer is being written)
    sent: int = 0  # body bytes written by an endless download


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    content_type: Optional[str] = None


@dataclass
class Download:
    """A downloadable body: bytes or a file path.

    ignore_range answers 200 with the whole body even to a Range request;
    cut_after aborts the connection after that many body bytes of each answer
    (the announced length stays the full one), to simulate an interruption;
    endless announces no length and sends zeros until the client goes;
    rate paces the body to that many bytes per second (0: as fast as it goes)."""

    data: Optional[bytes] = None
    path: Optional[str] = None
    ignore_range: bool = False
    cut_after: Optional[int] = None
    endless: bool = False
    content_type: str = "application/octet-stream"
    rate: int = 0

    def size(self) -> int:
        return len(self.data) if self.data is not None else os.path.getsize(self.path)

    def read(self, offset: int, length: int) -> bytes:
        if self.data is not None:
            return self.data[offset : offset + length]
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(length)


Handler = Callable[[HttpRequest], Union[Response, tuple]]


def parse_range(header: str, size: int):
    """(start, end inclusive) of a single "bytes=" range, None when the header
    is not a usable single range, or "unsatisfiable"."""
    if not header.startswith("bytes="):
        return None
    spec = header[len("bytes=") :].strip()
    if "," in spec or "-" not in spec:
        return None
    first, last = spec.split("-", 1)
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1)
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size or start < 0:
        return "unsatisfiable"
    if end < start:
        return None
    return (start, min(end, size - 1))


async def serve_endless(request: web.Request, rec: HttpRequest) -> web.StreamResponse:
    resp = web.StreamResponse(status=200)
    resp.content_type = "application/octet-stream"
    rec.status = 200
    await resp.prepare(request)
    chunk = bytes(CHUNK)
    try:
        while True:
            await resp.write(chunk)
            rec.sent += len(chunk)
    except (ConnectionError, RuntimeError):
        pass
    return resp


async def serve_download(request: web.Request, dl: Download, rec: HttpRequest) -> web.StreamResponse:
    if dl.endless:
        return await serve_endless(request, rec)
    size = dl.size()
    start, end, status = 0, size - 1, 200
    rng = request.headers.get("Range")
    if rng and not dl.ignore_range:
        parsed = parse_range(rng, size)
        if parsed == "unsatisfiable":
            rec.status = 416
            return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
        if parsed is not None:
            start, end = parsed
            status = 206
    length = max(0, end - start + 1)
    resp = web.StreamResponse(status=status)
    resp.content_type = dl.content_type
    resp.content_length = length
    resp.headers["Accept-Ranges"] = "bytes"
    if status == 206:
        resp.headers["Content-Range"] = f"bytes {start}-{end}/{size}"
    rec.status = status
    await resp.prepare(request)
    sent, limit = 0, length if dl.cut_after is None else min(length, dl.cut_after)
    step = CHUNK if dl.rate <= 0 else max(1, min(CHUNK, dl.rate // 20))
    while sent < limit:
        chunk = dl.read(start + sent, min(step, limit - sent))
        if not chunk:
            break
        await resp.write(chunk)
        sent += len(chunk)
        if dl.rate > 0:
            await asyncio.sleep(len(chunk) / dl.rate)
    if dl.cut_after is not None and sent < length:
        # close() (unlike abort()) flushes what was written before the cut, so
        # the client holds exactly cut_after bytes of the body.
        if request.transport is not None:
            request.transport.close()
        return resp
    await resp.write_eof()
    return resp


def proof_response(mode: str, nonce_text: str, key, other_key) -> web.Response:
    """The proof that the manager holds key: its public key, the nonce echoed,
    and a signature over the raw nonce bytes followed by the key bytes."""
    if mode == "404":
        return web.Response(status=404, text="not found")
    try:
        nonce = base64.b64decode(nonce_text, validate=True)
    except (binascii.Error, ValueError):
        return web.Response(status=400, text="bad nonce")
    signer = other_key if mode == "wrong_key" else key
    pub = bytes(signer.verify_key)
    signed = pub + nonce if mode == "wrong_order" else nonce + pub
    echoed = nonce_text
    if mode == "wrong_nonce":
        echoed = base64.b64encode(bytes(b ^ 0xFF for b in nonce) or b"x").decode()
    body = {
        "public_key": base64.b64encode(pub).decode(),
        "nonce": echoed,
        "signature": base64.b64encode(signer.sign(signed).signature).decode(),
    }
    return web.json_response(body)


def to_response(value) -> Response:
    """Accept a Response, (status, body) or (status, body, headers)."""
    if isinstance(value, Response):
        return value
    status, body, *rest = value
    if isinstance(body, str):
        body = body.encode()
    return Response(status=status, body=body, headers=dict(rest[0]) if rest else {})


def build_response(r: Response, rec: HttpRequest) -> web.Response:
    rec.status = r.status
    resp = web.Response(status=r.status, body=r.body, headers=r.headers)
    if r.content_type and "Content-Type" not in r.headers:
        resp.content_type = r.content_type
    return resp


def new_record(request: web.Request, body: bytes) -> HttpRequest:
    return HttpRequest(
        method=request.method,
        path=request.path,
        query=request.raw_path.partition("?")[2],
        headers=CIMultiDict(request.headers),
        body=body,
        time=time.monotonic(),
    )
