"""Consent auto-approval and the settings sync after the first connection."""

import json
import os
import stat

from manager_sim import ManagerSim
from worker_proc import WorkerProcess

WORKER_KEY = "svc-test-worker-key"


def test_auto_approve_writes_consent_and_settings_reach_the_manager(tmp_path):
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(
            tmp_path,
            args=["--manager-url", sim.ws_url, "--auto-approve", "--nickname", "rig-1"],
            env={"CLUSTER_WORKER_KEY": WORKER_KEY},
        ).start()
        try:
            line = w.wait_for_log("cluster client starting")
            assert "consent_accepted=true" in line
            consent_path = os.path.join(w.data_dir, "consent.json")
            consent = json.load(open(consent_path))
            assert stat.S_IMODE(os.stat(consent_path).st_mode) == 0o600
            assert any(v is True for v in consent.values()), consent

            sim.wait_for_connection(timeout=30)
            req = sim.wait_for_request("/v1/consent", method="POST", timeout=30)
            assert req.headers["Authorization"] == "Bearer " + WORKER_KEY
            body = json.loads(req.body)
            assert body, "consent sync carries a body"
            sim.wait_for_request("/v1/worker-config", method="POST", timeout=30)
        finally:
            assert w.stop() == 0
        assert os.path.exists(os.path.join(w.data_dir, "client.clean"))

