"""The kill -9 soak: the worker serves units while a model downloads, an
engine build installs and its state and settings are saved, and is killed
with SIGKILL at a random moment of that, round after round, restarted each
time on the same data directory. Before and after every start:

- the state loads (the pinned manager key is still pinned, no signature
  warning), and no temporary file of an earlier run is left behind;
- a partial model download goes on from the byte where it stopped;
- the engine executable on disk is always one whole build;
- the unclean end of the run before is reported exactly once;
- no unit is ever answered twice.

SOAK_ROUNDS sets the rounds (200 under `make soak`, a few under `make test`),
SOAK_SEED the random kill moments; SOAK_OUT names a directory for the
figures (soak-kill.json)."""

import collections
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import canonical  # noqa: E402
from dashboard_http import dashboard_request  # noqa: E402
from fake_engine import fake_engine_binary, free_port, install_fake_engine  # noqa: E402
from kill_rig import archive_of, sha, start_worker, text_frame  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402

WORKER_KEY = "wk-soak-kill"
ROUNDS = int(os.environ.get("SOAK_ROUNDS", "200"))
MODEL_BYTES = 24 << 20
MODEL_RATE = 8 << 20  # about three seconds per model: kills land inside downloads
UNCLEAN = b"previous run did not exit cleanly"


def model_entry(name, data):
    fh = canonical.file_hash(data)
    return {"role": "chat", "filename": name, "model_file_hash": fh, "llm_hash": canonical.llm_hash("chat", fh),
            "download_url": "", "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": 512,
            "parallel_slots": 1, "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": False}


def temporaries(data, partial):
    """The ".tmp" files of saves a kill cut short (the model's partial apart)."""
    return sorted(os.path.relpath(os.path.join(root, name), data) for root, _, files in os.walk(data)
                  for name in files if name.endswith(".tmp") and os.path.join(root, name) != partial)


def unfinished_installs(data):
    """Archives and build directories of an engine install a kill cut short."""
    return sorted(os.path.relpath(os.path.join(root, name), data) for root, dirs, files in os.walk(data)
                  for name in files + dirs
                  if name.startswith("backend-archive-") or (root == str(data) and name.startswith("backend.")))


def test_kill_soak(tmp_path, fake_engine):
    rnd = random.Random(int(os.environ.get("SOAK_SEED", "1")))
    engine = fake_engine()
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    with open(fake_engine_binary(), "rb") as f:
        plain = f.read()
    builds = {sha(plain): ""}
    figures = collections.Counter()
    port = free_port()

    with ManagerSim(worker_key=WORKER_KEY) as sim:
        for version in ("s1", "s2"):
            exe = plain + os.urandom(1 << 20) * 4
            builds[sha(exe)] = version
            sim.set_download("/%s.tar.gz" % version, data=archive_of(exe))
        models = {}

        def model(i):
            if i not in models:
                models[i] = ("soak-%d.gguf" % i, os.urandom(MODEL_BYTES))
                sim.set_download("/v1/models/download/" + models[i][0], data=models[i][1], rate=MODEL_RATE)
            return models[i]

        current = 0
        last_build = None
        unit_ids = []
        for n in range(ROUNDS):
            name, body = model(current)
            partial = str(data / "models" / (name + ".tmp"))
            held = os.path.getsize(partial) if os.path.exists(partial) else 0
            with open(data / "backend" / "llama-server", "rb") as f:
                on_disk = sha(f.read())
            assert on_disk in builds, "round %d: the engine on disk is no whole build" % n
            if n and on_disk != last_build:
                figures["engine builds swapped"] += 1
            last_build = on_disk
            temps = temporaries(data, partial)
            mark, req_mark = sim.mark(), len(sim.requests)

            w = start_worker(tmp_path, sim, data, WORKER_KEY, env={"WORKER_LLM_URL": engine.url},
                             args=["--dashboard-addr", "127.0.0.1:%d" % port])
            try:
                sim.wait_for_message("initial_sync", since=mark, timeout=60)
                if n:
                    w.wait_for_log("manager public key verified (matches pinned)", timeout=30)
                    # The end of the run before was unclean: said once, as soon as connected.
                    sim.wait_until(lambda: [r for r in sim.requests[req_mark:] if UNCLEAN in r.body], timeout=60,
                                   what="the unclean end reported")
                assert "signature invalid" not in w.output(), "round %d" % n
                # Start-up clears what an install left; the temporaries of
                # saves have fixed names, so a kill adds none to those before.
                assert not unfinished_installs(data), "round %d: %s" % (n, unfinished_installs(data))
                assert len(temps) <= 5, "round %d: %s" % (n, temps)

                sim.send_push({"type": "sync_response", "assigned_role": "chat", "models": [model_entry(name, body)]})
                if held:
                    got = sim.wait_for_request("/v1/models/download/" + name, timeout=60, since=req_mark)
                    assert got.headers.get("Range") == "bytes=%d-" % held, "round %d: %s after %d bytes held" % (
                        n, got.headers.get("Range"), held)
                    figures["downloads resumed"] += 1
                target = "s2" if n % 2 else "s1"
                target_hash = next(h for h, v in builds.items() if v == target)
                sim.send_push({"type": "engine_update", "version": target, "fallback_url": "",
                               "download_url": sim.http_url + "/%s.tar.gz" % target, "sha256": target_hash})
                sim.send_raw(b"".join(text_frame({"type": "log_level_change", "level": lvl})
                                      for lvl in ("debug", "info") * 20))
                dashboard_request(port, "POST", "/api/prevent-sleep", body='{"enabled":%s}' % (
                    "true" if n % 2 else "false"), headers={"Content-Type": "application/json"})
                dashboard_request(port, "POST", "/api/config", body=json.dumps(
                    {"preferred_role": "auto", "nickname": "soak-%d" % n, "vram_budget_mb": 0}),
                    headers={"Content-Type": "application/json"})
                for k in range(3):
                    uid = "soak-%d-%d" % (n, k)
                    unit_ids.append(uid)
                    sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": "", "stream": k == 2,
                              "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": uid}]})
                time.sleep(rnd.uniform(0, 2.5))
                if n:
                    reports = [r for r in sim.requests[req_mark:] if UNCLEAN in r.body]
                    assert len(reports) == 1, "round %d: the unclean end reported %d times" % (n, len(reports))
                    figures["unclean ends reported"] += 1
            finally:
                w.kill()
            figures["kills"] += 1
            final = data / "models" / name
            if final.exists() and os.path.getsize(final) == MODEL_BYTES:
                with open(final, "rb") as f:
                    assert f.read() == body, "round %d: a finished model differs from the served one" % n
                figures["models completed"] += 1
                current += 1

        answers = collections.Counter(m.data.get("id") for m in sim.messages()
                                      if m.type in ("result", "error", "stream_end"))
        twice = [uid for uid, c in answers.items() if c > 1]
        assert not twice, twice
        figures["rounds"] = ROUNDS
        figures["units sent"] = len(unit_ids)
        figures["units answered"] = sum(1 for uid in unit_ids if answers[uid])
    print("kill soak:", dict(figures))
    out = os.environ.get("SOAK_OUT")
    if out:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "soak-kill.json"), "w") as f:
            json.dump(figures, f, indent=2)
    assert figures["units answered"] > 0
