"""A fault proxy on loopback between the worker and the manager simulator.

    with FaultProxy(sim.host_port) as proxy:
        worker dials proxy.ws_url(sim.ws_url)
        proxy.latency = 0.3              # seconds added to every chunk, each way
        proxy.rate = 1024                # bytes per second, each way (0: unlimited)
        proxy.reset_on(b'"work_unit"')   # the next manager frame holding these bytes
                                         # is cut in its middle by a TCP reset
        proxy.inject(frame_bytes)        # raw bytes to the worker, between two frames
        proxy.replay(frame)              # a frame seen earlier, sent again
        proxy.frames()                   # every manager frame seen so far

The manager's side of each connection is read frame by frame (WebSocket
frames from a server are not masked), so whatever the proxy adds lands on a
frame boundary, and a reset can land inside one. The worker's side is passed
on as it comes. Settings apply at once, also to open connections.
"""

import asyncio
import socket
import struct
import threading
import time
from typing import List, Optional
from urllib.parse import urlsplit, urlunsplit


class Frame:
    def __init__(self, raw: bytes, opcode: int, payload: bytes, conn: int):
        self.raw, self.opcode, self.payload, self.conn = raw, opcode, payload, conn


def split_frame(buf: bytes):
    """(frame bytes, opcode, payload) of the first whole frame in buf, or None."""
    if len(buf) < 2:
        return None
    length, at = buf[1] & 0x7F, 2
    if length == 126:
        if len(buf) < 4:
            return None
        length, at = struct.unpack(">H", buf[2:4])[0], 4
    elif length == 127:
        if len(buf) < 10:
            return None
        length, at = struct.unpack(">Q", buf[2:10])[0], 10
    mask = None
    if buf[1] & 0x80:
        if len(buf) < at + 4:
            return None
        mask, at = buf[at:at + 4], at + 4
    if len(buf) < at + length:
        return None
    payload = buf[at:at + length]
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return buf[:at + length], buf[0] & 0x0F, payload


def text_frame(payload: bytes, opcode: int = 0x1) -> bytes:
    """One unmasked final frame as a server sends it."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 1 << 16:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


class _Link:
    """One proxied connection: the worker's socket and the manager's."""

    def __init__(self, proxy, n, w_reader, w_writer, m_reader, m_writer):
        self.proxy, self.n = proxy, n
        self.w_reader, self.w_writer = w_reader, w_writer
        self.m_reader, self.m_writer = m_reader, m_writer
        self.down: asyncio.Queue = asyncio.Queue()
        self.up: asyncio.Queue = asyncio.Queue()
        self.closed = False
        self.websocket = False  # the manager answered the upgrade

    async def run(self):
        # A side that ends is passed on once what it sent before has been
        # delivered; then both sockets close.
        readers = [asyncio.ensure_future(self._ended(self._read_manager(), self.down)),
                   asyncio.ensure_future(self._ended(self._read_worker(), self.up))]
        writers = [asyncio.ensure_future(self._write(self.down, self.w_writer, True)),
                   asyncio.ensure_future(self._write(self.up, self.m_writer, False))]
        await asyncio.wait(writers, return_when=asyncio.FIRST_COMPLETED)
        self.close()
        for t in readers + writers:
            t.cancel()

    @staticmethod
    async def _ended(reader, queue):
        try:
            await reader
        except (ConnectionError, OSError):
            pass
        queue.put_nowait((time.monotonic(), None))

    async def _read_manager(self):
        # The answer to the upgrade request passes as it is; only a link that
        # became a WebSocket is read as frames (the worker's other requests to
        # the manager's address pass through whole).
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = await self.m_reader.read(65536)
            if not chunk:
                return
            buf += chunk
        head_end = buf.index(b"\r\n\r\n") + 4
        head, buf = buf[:head_end], buf[head_end:]
        self.down.put_nowait((time.monotonic(), head))
        self.websocket = b" 101 " in head.split(b"\r\n", 1)[0]
        if not self.websocket:
            if buf:
                self.down.put_nowait((time.monotonic(), buf))
            while True:
                chunk = await self.m_reader.read(65536)
                if not chunk:
                    return
                self.down.put_nowait((time.monotonic(), chunk))
        while True:
            got = split_frame(buf)
            if got is not None:
                raw, opcode, payload = got
                buf = buf[len(raw):]
                self.proxy._seen(Frame(raw, opcode, payload, self.n))
                self.down.put_nowait((time.monotonic(), raw))
                continue
            chunk = await self.m_reader.read(65536)
            if not chunk:
                return
            buf += chunk

    async def _read_worker(self):
        while True:
            chunk = await self.w_reader.read(65536)
            if not chunk:
                return
            self.up.put_nowait((time.monotonic(), chunk))

    async def _write(self, queue, writer, to_worker):
        while True:
            arrived, data = await queue.get()
            if data is None:
                return
            delay = arrived + self.proxy.latency - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            if to_worker and self.proxy._take_reset(data):
                # Half of the frame, then a reset instead of the rest.
                writer.write(data[:max(1, len(data) // 2)])
                await writer.drain()
                self.reset()
                return
            try:
                while data:
                    rate = self.proxy.rate
                    piece = data if rate <= 0 else data[:max(1, rate // 8)]
                    data = data[len(piece):]
                    writer.write(piece)
                    await writer.drain()
                    if rate > 0:
                        await asyncio.sleep(len(piece) / rate)
            except (ConnectionError, OSError):
                return

    def reset(self):
        sock = self.w_writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        for w in (self.w_writer, self.m_writer):
            w.close()


class FaultProxy:
    def __init__(self, upstream_host: str, upstream_port: int):
        self.upstream = (upstream_host, upstream_port)
        self.latency = 0.0
        self.rate = 0
        self._reset_marker: Optional[bytes] = None
        self._frames: List[Frame] = []
        self._links: List[_Link] = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._server = None
        self.port = 0
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    # ----- lifecycle -------------------------------------------------------

    def __enter__(self) -> "FaultProxy":
        self._thread.start()
        self._server = self._call(asyncio.start_server(self._accept, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc):
        async def shut():
            self._server.close()
            for link in list(self._links):
                link.close()
        self._call(shut())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def ws_url(self, target_url: str) -> str:
        """target_url with its host and port replaced by the proxy's."""
        u = urlsplit(target_url)
        return urlunsplit((u.scheme, "127.0.0.1:%d" % self.port, u.path, u.query, u.fragment))

    async def _accept(self, w_reader, w_writer):
        try:
            m_reader, m_writer = await asyncio.open_connection(*self.upstream)
        except OSError:
            w_writer.close()
            return
        with self._lock:
            link = _Link(self, len(self._links), w_reader, w_writer, m_reader, m_writer)
            self._links.append(link)
        await link.run()

    # ----- faults ----------------------------------------------------------

    def _seen(self, frame: Frame):
        with self._lock:
            self._frames.append(frame)

    def _take_reset(self, raw: bytes) -> bool:
        with self._lock:
            if self._reset_marker is None or self._reset_marker not in raw:
                return False
            self._reset_marker = None
            return True

    def reset_on(self, marker: bytes):
        """Cut the next manager frame that holds marker with a TCP reset."""
        with self._lock:
            self._reset_marker = marker

    def reset_pending(self) -> bool:
        with self._lock:
            return self._reset_marker is not None

    def _live(self) -> _Link:
        with self._lock:
            live = [link for link in self._links if link.websocket and not link.closed]
        assert live, "no open WebSocket connection through the proxy"
        return live[-1]

    def inject(self, data: bytes):
        """Raw bytes to the worker on the open connection, after the frames queued so far."""
        link = self._live()
        self._loop.call_soon_threadsafe(link.down.put_nowait, (time.monotonic(), data))

    def replay(self, frame: Frame):
        self.inject(frame.raw)

    def frames(self, contains: Optional[bytes] = None) -> List[Frame]:
        with self._lock:
            return [f for f in self._frames if contains is None or contains in f.payload]

    def connections(self) -> int:
        with self._lock:
            return len(self._links)
