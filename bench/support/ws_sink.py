"""A manager endpoint that takes a worker's messages in as fast as they come.

The manager simulator parses and records every message in Python (tens of
microseconds each), so a stream of thousands of chunks backs up on its socket
and the worker's writes wait for it. This endpoint reads the socket in large
pieces and unmasks only the start of each frame to learn the message's type;
it keeps the type and the time of each message, nothing more.

    with WsSink() as sink:
        start a worker with --manager-url sink.ws_url
        sink.wait_connected()
        sink.send({"type": "work_unit", ...})
        sink.wait_for("stream_end")
"""
import base64
import hashlib
import json
import socket
import struct
import threading
import time

from httphead import read_head

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsSink:
    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._conn = None
        self._cv = threading.Condition()
        self.received = []  # (type or None, time.monotonic())
        self._thread = threading.Thread(target=self._serve, name="ws-sink", daemon=True)

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/ws/worker" % self.port

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._listener.close()
            if self._conn:
                self._conn.close()
        except OSError:
            pass

    def wait_connected(self, timeout=60):
        with self._cv:
            if not self._cv.wait_for(lambda: self._conn is not None, timeout):
                raise TimeoutError("no worker connected to the sink")

    def mark(self):
        with self._cv:
            return len(self.received)

    def wait_for(self, type, since=0, timeout=120):
        """Time of the first message of the type at index >= since."""
        pos = since
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for t, at in self.received[pos:]:
                    if t == type:
                        return at
                pos = len(self.received)
                left = deadline - time.monotonic()
                if left <= 0 or not self._cv.wait(left):
                    raise TimeoutError("the sink got no %r" % type)

    def count(self, type, since=0):
        with self._cv:
            return sum(1 for t, _ in self.received[since:] if t == type)

    def send(self, msg):
        data = json.dumps(msg).encode()
        n = len(data)
        head = bytes([0x81, n]) if n < 126 else bytes([0x81, 126]) + struct.pack(">H", n) if n < 65536 else \
            bytes([0x81, 127]) + struct.pack(">Q", n)
        self._conn.sendall(head + data)

    # ---- the connection --------------------------------------------------
    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        got = read_head(conn)
        if got is None:
            return
        _, headers, rest = got
        key = headers.get("sec-websocket-key", "").encode("latin-1")
        accept = base64.b64encode(hashlib.sha1(key + _GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        with self._cv:
            self._conn = conn
            self._cv.notify_all()
        self._read(conn, bytearray(rest))

    def _read(self, conn, buf):
        pos = 0
        while True:
            # Every whole frame in the buffer.
            batch = []
            while True:
                if len(buf) - pos < 2:
                    break
                b0, b1 = buf[pos], buf[pos + 1]
                n, at = b1 & 0x7F, pos + 2
                if n == 126:
                    if len(buf) - at < 2:
                        break
                    n, at = struct.unpack_from(">H", buf, at)[0], at + 2
                elif n == 127:
                    if len(buf) - at < 8:
                        break
                    n, at = struct.unpack_from(">Q", buf, at)[0], at + 8
                masked = b1 & 0x80
                if len(buf) - at < (4 if masked else 0) + n:
                    break
                mtype = None
                if b0 & 0x0F == 1:
                    if masked:
                        key = bytes(buf[at:at + 4]) * 8
                        start = bytes(a ^ b for a, b in zip(buf[at + 4:at + 4 + min(n, 32)], key))
                    else:
                        start = bytes(buf[at:at + min(n, 32)])
                    if start.startswith(b'{"type":"'):
                        mtype = start[9:].split(b'"', 1)[0].decode(errors="replace")
                    batch.append(mtype)
                pos = at + (4 if masked else 0) + n
            if batch:
                now = time.monotonic()
                with self._cv:
                    self.received.extend((t, now) for t in batch)
                    self._cv.notify_all()
            if pos:
                del buf[:pos]
                pos = 0
            try:
                got = conn.recv(1 << 18)
            except OSError:
                return
            if not got:
                return
            buf += got
