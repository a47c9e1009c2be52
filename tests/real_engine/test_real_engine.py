"""The worker against the real engine: the engine build archive that
scripts/build-engine.sh packs is installed from a signed push, the tiny model
is downloaded and served, and chat, streamed and embedding units come back
signed with the engine's own answers. /slots and /health drive the busy
figures and readiness; a killed engine is restarted; a pause ends the
engine's process and a resume brings it back; flash attention on and off and
slot counts 0 and 2 start engines that work."""

import json
import os
import re
import signal
import threading
import urllib.error
import urllib.request

import pytest

from engine_rig import cmdline, engine_pids, make_rig, poll, raw_field
from real_engine import file_sha256

PROMPT = "Tell me about the sea."


def engine_call(url, path, body=None, timeout=120):
    """(status, parsed JSON) of a request straight to the engine."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (urllib.error.URLError, ConnectionError):
        return 0, None  # nothing listening (yet)


def direct_chat(rig, content, max_tokens=24):
    status, body = engine_call(rig.url, "/v1/chat/completions", {
        "model": "tiny", "messages": [{"role": "user", "content": content}], "temperature": 0,
        "max_tokens": max_tokens})
    assert status == 200, body
    return body["choices"][0]["message"]["content"]


def arg_after(argv, flag):
    return argv[argv.index(flag) + 1] if flag in argv else None


def test_install_sync_chat_and_stream(chat_rig):
    rig = chat_rig
    backend = rig.data / "backend"
    # The build was installed from the push: launcher, server library and the
    # library symlink chains, and the launcher's hash is the announced one.
    names = set(os.listdir(backend))
    assert {"llama-server", "libllama-server-impl.so"} <= names, names
    links = [n for n in names if os.path.islink(backend / n)]
    assert links and all(os.path.exists(backend / n) for n in links), links
    assert rig.worker.wait_for_log("backend binary updated successfully", timeout=1)
    assert file_sha256(str(backend / "llama-server")) == rig.build.sha256

    # The probe read the engine's help: value form of flash attention, slots
    # left to the engine at 0, the model named by alias.
    line = rig.worker.wait_for_log("engine command line fitted to the installed engine", timeout=1)
    for adaptation in ("--flash-attn takes on|off", "--parallel left out when 0", "--alias"):
        assert adaptation in line, line
    argv = cmdline(rig.pid())
    assert arg_after(argv, "--flash-attn") == "off"
    assert arg_after(argv, "--parallel") == "2"
    assert arg_after(argv, "--alias") == "tiny-chat"

    # A chat unit: the signed result is the engine's body, naming the model
    # by its alias and not by a path of this machine.
    expected = direct_chat(rig, PROMPT)
    uid = rig.unit(PROMPT)
    res = rig.answer(uid)
    assert res.type == "result", res.data
    out = res.data["output"]
    assert out["object"] == "chat.completion"
    assert out["choices"][0]["message"]["content"] == expected
    assert out["model"] == "tiny-chat" and "/" not in json.dumps(out["model"])
    assert out["usage"]["prompt_tokens"] > 0
    body = raw_field(res.raw, "output", "processing_time_ms")
    assert json.loads(body) == out
    assert rig.verifies("%s:%s:%d" % (uid, body, res.data["processing_time_ms"]), res.data["signature"])

    # A streamed unit: the engine's chunks, then the signed end; together
    # they say what the whole answer said.
    uid = rig.unit(PROMPT, stream=True)
    end = rig.answer(uid, types=("stream_end", "error"))
    assert end.type == "stream_end", end.data
    chunks = [json.loads(m.data["data"]) for m in rig.sim.messages("stream_chunk") if m.data["id"] == uid]
    assert len(chunks) > 2
    assert all(c["object"] == "chat.completion.chunk" and c["model"] == "tiny-chat" for c in chunks)
    text = "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c.get("choices"))
    assert text == expected
    assert rig.verifies("%s:%d" % (uid, end.data["processing_time_ms"]), end.data["signature"])


def test_engine_threads_fit_a_two_cpu_affinity_set(tmp_path, engine_build, tiny_chat):
    """Started where it may use two CPUs (as under "taskset -c 0,1"), the
    worker gives the engine two compute threads, and the engine runs with them."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 3:
        pytest.skip("needs a machine with more than two usable CPUs")
    rig = make_rig(tmp_path, engine_build, "chat", tiny_chat, cpus=set(allowed[:2]))
    try:
        argv = cmdline(rig.pid())
        assert arg_after(argv, "--threads") == "2", argv
        assert arg_after(argv, "--threads-batch") == "2", argv
        assert os.sched_getaffinity(rig.pid()) == set(allowed[:2])
        res = rig.answer(rig.unit(PROMPT))
        assert res.type == "result", res.data
        # Every thread count the engine reports is the two it was given.
        log = (rig.data / "backend" / "llama-server-chat.log").read_text(errors="replace")
        counts = re.findall(r"n_threads(?:_batch)? = (\d+)", log)
        assert counts and set(counts) == {"2"}, [l for l in log.splitlines() if "n_threads" in l]
    finally:
        rig.close()


def test_embedding_unit_carries_engine_vectors_and_tokens(tmp_path, engine_build, tiny_embed):
    rig = make_rig(tmp_path, engine_build, "embedding", tiny_embed, endpoint="embedding", ctx=2048, parallel=1)
    try:
        texts = ["hello world", "a second, somewhat longer text"]
        status, direct = engine_call(rig.url, "/v1/embeddings", {"input": texts, "encoding_format": "float"})
        assert status == 200, direct
        rig.sim.send({"type": "embedding_request", "id": "emb-1", "input": texts})
        res = rig.sim.wait_for_message("embedding_result", timeout=120, predicate=lambda m: m.data["id"] == "emb-1")
        assert not res.data.get("error"), res.data
        assert res.data["embeddings"] == [d["embedding"] for d in direct["data"]]
        assert len(res.data["embeddings"][0]) == 64
        assert res.data["prompt_tokens"] == direct["usage"]["prompt_tokens"] > 0
        vectors = raw_field(res.raw, "embeddings", "prompt_tokens")
        assert rig.verifies("emb-1:%s:%d" % (vectors, res.data["prompt_tokens"]), res.data["signature"])
    finally:
        rig.close()


def test_slots_drive_busy_and_health_readiness(chat_rig):
    rig = chat_rig
    server, = rig.worker_state()["servers"]
    assert (server["slots_total"], server.get("slots_busy", 0)) == (2, 0)  # zero figures are left out

    # A long generation straight at the engine keeps one slot busy; the
    # worker's report shows it, and shows it free again afterwards.
    def busy_seen():
        done = threading.Event()

        def generate():
            engine_call(rig.url, "/completion", {"prompt": "x", "n_predict": 3500, "ignore_eos": True})
            done.set()

        threading.Thread(target=generate, daemon=True).start()
        while not done.is_set():
            if rig.worker_state()["servers"][0].get("slots_busy") == 1:
                done.wait(180)
                return True
        return False

    assert any(busy_seen() for _ in range(3)), "no busy slot seen during three long generations"
    poll(lambda: "slots_busy" not in rig.worker_state()["servers"][0], "the slot free again", every=0.2)

    # Readiness: the sync waited for /health before reporting available.
    log = rig.worker.output()
    assert log.index("sync: waiting for llama-server to finish loading model") < log.index("sync: llama-server ready")


def test_flash_attention_and_slot_counts_start_working_engines(chat_rig, tiny_chat):
    rig = chat_rig
    cases = [
        # flash attention, slots asked, the engine's form, slots the engine runs
        (True, 0, "on", None, 4),
        (False, 2, "off", "2", 2),
    ]
    for flash, parallel, fa_arg, parallel_arg, slots in cases:
        pid = rig.restart_engine(tiny_chat, flash=flash, parallel=parallel)
        argv = cmdline(pid)
        assert (arg_after(argv, "--flash-attn"), arg_after(argv, "--parallel")) == (fa_arg, parallel_arg), argv
        poll(lambda: engine_call(rig.url, "/health")[0] == 200, "the engine healthy")
        uid = rig.unit(PROMPT)
        res = rig.answer(uid)
        assert res.type == "result", (flash, parallel, res.data)
        assert rig.worker_state()["servers"][0]["slots_total"] == slots, (flash, parallel)


def test_killed_engine_is_restarted(chat_rig):
    rig = chat_rig
    old = rig.pid()
    before = rig.worker.output().count("llama-server exited unexpectedly — restarting")
    reports = len(rig.sim.requests)
    os.kill(old, signal.SIGKILL)
    rig.worker.wait_for_log("llama-server exited unexpectedly — restarting", timeout=30, count=before + 1)
    poll(lambda: engine_call(rig.url, "/health")[0] == 200, "the restarted engine healthy")
    new = [p for p in rig.pids() if p != old]
    assert new and arg_after(cmdline(new[0]), "--alias") == "tiny-chat", new
    report = rig.sim.wait_for_request("/v1/errors", method="POST", timeout=30, since=reports)
    assert "llama-server [chat] crashed (exit -1)" in report.body.decode(errors="replace")
    res = rig.answer(rig.unit(PROMPT))
    assert res.type == "result", res.data


def test_pause_ends_engine_and_resume_brings_it_back(chat_rig):
    rig = chat_rig
    old = rig.pid()
    ready = rig.worker.output().count("sync: llama-server ready")
    assert rig.dashboard("POST", "/api/pause")[0] == 200
    # Paused, the engine's memory is released: its process is gone.
    poll(lambda: not engine_pids(rig.exe), "the engine process to end while paused", timeout=30)
    assert rig.worker_state()["status"] == "paused"
    rejected = rig.answer(rig.unit(PROMPT))
    assert rejected.type == "error" and rejected.data["error"] == "worker paused by user"

    assert rig.dashboard("DELETE", "/api/pause")[0] == 200
    new = rig.pid()
    assert new != old
    rig.worker.wait_for_log("sync: llama-server ready", timeout=60, count=ready + 1)
    # The resume ends with the worker saying it is available again; a unit
    # sent before that is turned away as the resume's.
    poll(lambda: rig.worker_state()["status"] == "available", "the worker to report available after the resume",
         timeout=30, every=0.2)
    res = rig.answer(rig.unit(PROMPT))
    assert res.type == "result", res.data
