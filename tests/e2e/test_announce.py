"""What the worker tells the manager after each handshake, what it persists,
and the reports that follow the connection."""

import json
import os
import signal
import time

from manager_sim import ManagerSim
from worker_proc import WorkerProcess

WORKER_KEY = "announce-test-key"


def start(tmp_path, sim, *args, env=None):
    e = {"CLUSTER_WORKER_KEY": WORKER_KEY}
    e.update(env or {})
    return WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url] + list(args), env=e).start()


def test_initial_sync_and_persisted_url_and_key(tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start(tmp_path, sim, "--role", "embedding")
        try:
            sync = sim.wait_for_message("initial_sync", timeout=30).data
            assert list(sync.keys())[:2] == ["type", "client_version"]
            assert sync["roles"] == [{"role": "embedding"}]
            assert sync["pinned_role"] == "embedding"
            enabled = sim.wait_for_message("log_streaming_enabled", timeout=10).data
            assert enabled["enabled"] is False
            state = os.path.join(w.data_dir, "worker-state.yaml")
            deadline = time.monotonic() + 15
            text = ""
            while time.monotonic() < deadline:
                text = open(state).read() if os.path.exists(state) else ""
                if "manager_public_key" in text and "manager_url" in text:
                    break
                time.sleep(0.1)
            assert "manager_url: " + sim.ws_url in text
            assert "manager_public_key: " + sim.public_key_b64 in text
            assert os.path.exists(state + ".sig")
        finally:
            assert w.stop() == 0


def test_default_role_is_not_pinned(tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start(tmp_path, sim)
        try:
            sync = sim.wait_for_message("initial_sync", timeout=30).data
            assert sync["roles"] == [{"role": "tester"}]
            assert "pinned_role" not in sync
        finally:
            w.stop()


def test_remote_log_level_is_applied_and_persisted(tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = start(tmp_path, sim)
        try:
            sim.wait_for_message("initial_sync", timeout=30)
            sim.send({"type": "log_level_change", "level": "nonsense"})
            w.wait_for_log("remote log-level change: unknown level — ignoring")
            sim.send({"type": "log_level_change", "level": "DEBUG"})
            line = w.wait_for_log("log level changed remotely by administrator")
            assert "level=debug" in line
        finally:
            w.stop()
        assert "log_level: debug" in open(os.path.join(w.data_dir, "worker-state.yaml")).read()
        # The next start restores it, since LOG_LEVEL is not set.
        w2 = start(tmp_path, sim)
        line = w2.wait_for_log("restored log level from persisted state")
        assert "level=debug" in line
        w2.stop()


def test_unclean_end_is_reported_once_connected(tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        # The first start creates the data directory; the second one logs to
        # client.log and is killed.
        first = start(tmp_path, sim)
        first.wait_for_log("cluster client starting")
        assert first.stop() == 0
        w = start(tmp_path, sim)
        w.wait_for_log("cluster client starting")
        w.stop(signal.SIGKILL)
        w2 = start(tmp_path, sim)
        try:
            w2.wait_for_log("previous run did not exit cleanly — will report to manager on connect")
            req = sim.wait_for_request("/v1/errors", method="POST", timeout=30)
            body = json.loads(req.body)
            assert any(isinstance(v, str) and v.startswith("previous run did not exit cleanly:\n") for v in body.values()), body
        finally:
            assert w2.stop() == 0
