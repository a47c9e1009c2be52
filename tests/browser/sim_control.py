#!/usr/bin/python3
"""The manager simulator, driven over standard input for the browser tests.

Starts a ManagerSim on a free loopback port, prints one JSON line
{"ws_url": ..., "http_url": ...} and then answers one JSON command per input
line with one JSON line:

    {"cmd": "roles", "body": [...]}           GET /v1/roles answers this list
    {"cmd": "send", "msg": {...}}             sends msg to the connected worker
    {"cmd": "wait_connection"}                waits for a worker connection
    {"cmd": "requests", "path": "/v1/..."}    bodies of the requests on a path

Every answer is {"ok": true, ...} or {"ok": false, "error": text}. The
simulator stops when standard input closes.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from manager_sim import ManagerSim  # noqa: E402


def handle(sim, cmd):
    kind = cmd.get("cmd")
    if kind == "roles":
        sim.set_response("GET", "/v1/roles", body=json.dumps(cmd["body"]), content_type="application/json")
        return {}
    if kind == "send":
        sim.send(cmd["msg"])
        return {}
    if kind == "wait_connection":
        conn = sim.wait_for_connection(timeout=cmd.get("timeout", 20))
        return {"conn_id": conn.id}
    if kind == "requests":
        bodies = [r.body.decode("utf-8", "replace") for r in sim.requests if r.path == cmd["path"]]
        return {"bodies": bodies}
    raise ValueError("unknown command %r" % kind)


def main():
    with ManagerSim(worker_key=os.environ.get("SIM_WORKER_KEY") or None) as sim:
        print(json.dumps({"ws_url": sim.ws_url, "http_url": sim.http_url}), flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer = {"ok": True, **handle(sim, json.loads(line))}
            except Exception as exc:  # reported to the test, which fails on it
                answer = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
            print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
