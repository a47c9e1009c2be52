"""One request to a worker's dashboard, retried while the server is not yet listening."""

import http.client
import time


def dashboard_request(port, method, path, body=None, headers=None, wait=20):
    """Returns (status, headers as a dict, body text)."""
    deadline = time.monotonic() + wait
    while True:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode()
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
        finally:
            conn.close()
