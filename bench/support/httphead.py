"""The head of an HTTP request read off a socket, for the bench's own small
servers."""


def read_head(conn):
    """(request line, {lower-case header name: value}, the bytes read past the
    head), or None when the peer closes before the head is whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(4096)
        if not got:
            return None
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, rest
