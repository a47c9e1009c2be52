"""A file server for the download benchmark: GET of any path answers the one
file it was started with, whole (200) or from "Range: bytes=N-" on (206),
sent with sendfile so that the kernel, not Python, moves the bytes. A path
that starts with "/cut-N/" answers the same but hangs up after N bytes of
the body (a download cut midway). It prints its port on the first line of
stdout and serves until killed.
  usage: range_server.py FILE"""
import os
import socket
import sys
import threading

from httphead import read_head


def serve(conn, path):
    with conn:
        got = read_head(conn)
        if got is None:
            return
        target = got[0].split(" ")[1] if len(got[0].split(" ")) > 1 else "/"
        cut = None
        if target.startswith("/cut-"):
            cut = int(target[5:].split("/", 1)[0])
        value = got[1].get("range", "")
        start = int(value[6:-1]) if value.startswith("bytes=") and value.endswith("-") else 0
        size = os.path.getsize(path)
        if start >= size and start > 0:
            conn.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if start:
            status = "206 Partial Content"
            extra = "Content-Range: bytes %d-%d/%d\r\n" % (start, size - 1, size)
        else:
            status, extra = "200 OK", ""
        conn.sendall(("HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n%s"
                      "Connection: close\r\n\r\n" % (status, size - start, extra)).encode())
        with open(path, "rb") as f:
            offset, left = start, size - start
            if cut is not None:
                left = min(left, cut)
            while left > 0:
                n = os.sendfile(conn.fileno(), f.fileno(), offset, min(left, 1 << 30))
                if n == 0:
                    break
                offset += n
                left -= n


def main():
    path = sys.argv[1]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=lambda c=conn: _guarded(c, path), daemon=True).start()


def _guarded(conn, path):
    try:
        serve(conn, path)
    except (BrokenPipeError, ConnectionResetError):
        pass


if __name__ == "__main__":
    main()
