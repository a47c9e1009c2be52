"""Work units through the real binary: the manager simulator sends units, the
stand-in engine listens on the engine URL, and the answers are checked for
their texts and signatures."""

import contextlib
import json
import os
import sys
import time

import nacl.exceptions
import nacl.signing
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-worker"
PAUSE = "#" * 14 + "PAUSE" + "#" * 14
PANIC = "#" * 14 + "PANIC" + "#" * 14
ERROR = "#" * 14 + "ERROR" + "#" * 14
REJECT = "#" * 14 + "REJECT" + "#" * 14


class Rig:
    def __init__(self, sim, worker, engine):
        self.sim, self.worker, self.engine = sim, worker, engine
        self.conn = sim.wait_for_connection(timeout=30)
        worker.wait_for_log("worker processing loop started", timeout=30)
        self.key = nacl.signing.VerifyKey(self.conn.worker_public_key)
        self.n = 0

    def unit(self, content, stream=False, role="", **extra):
        self.n += 1
        uid = "unit-%d" % self.n
        msg = {"type": "work_unit", "id": uid, "model": "m1", "target_role": role, "stream": stream,
               "params": {"temperature": 0.2, "max_tokens": 16}, "messages": [{"role": "user", "content": content}]}
        msg.update(extra)
        self.sim.send(msg)
        return uid

    def answer(self, uid, types=("result", "error", "stream_end"), timeout=30):
        return self.sim.wait_for_message(None, timeout=timeout,
                                         predicate=lambda m: m.type in types and m.data.get("id") == uid)

    def status_after(self, received, want, timeout=15):
        idx = self.sim.messages().index(received)
        return self.sim.wait_for_message("worker_state", since=idx, timeout=timeout,
                                         predicate=lambda m: m.data["status"] == want)

    def verifies(self, text, sig_hex):
        try:
            self.key.verify(text.encode(), bytes.fromhex(sig_hex))
            return True
        except nacl.exceptions.BadSignatureError:
            return False


@contextlib.contextmanager
def running_rig(tmp_path, fake_engine, **env):
    engine = fake_engine()
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env=dict({
            "CLUSTER_WORKER_KEY": WORKER_KEY,
            "WORKER_LLM_URL": engine.url,
            "CLUSTER_CLIENT_AUTO_APPROVE": "true",
            "LOG_LEVEL": "debug",
        }, **env)).start()
        try:
            yield Rig(sim, w, engine)
        finally:
            w.stop()


@pytest.fixture
def rig(tmp_path, fake_engine, engine_files):
    with running_rig(tmp_path, fake_engine) as r:
        yield r


@pytest.fixture
def lean_rig(tmp_path, fake_engine, engine_files):
    # A sanitizer build keeps freed memory aside for a while (256 MB by
    # default), which a memory figure would count; here it keeps none.
    with running_rig(tmp_path, fake_engine, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:quarantine_size_mb=0") as r:
        yield r


def test_chat_result_signed_over_engine_body(rig):
    uid = rig.unit("hello there")
    res = rig.answer(uid)
    assert res.type == "result", res.data
    assert res.data["output"]["choices"][0]["message"]["content"] == "fake reply: hello there"
    rig.status_after(res, "available")
    req = rig.engine.files.requests("/v1/chat/completions")[-1]
    assert json.loads(req["body"])["messages"][0]["content"] == "hello there"

    # A body with white space: signed byte for byte, sent compacted.
    body = '{ "choices": [ {"message": {"content": "a  b"}} ],\n "n": 1.50 }'
    rig.engine.files.set_control(chat_body=body)
    uid = rig.unit("x")
    res = rig.answer(uid)
    d = res.data
    assert rig.verifies("%s:%s:%d" % (uid, body, d["processing_time_ms"]), d["signature"])
    raw = res.raw if isinstance(res.raw, str) else res.raw.decode()
    assert '"output":{"choices":[{"message":{"content":"a  b"}}],"n":1.50}' in raw
    assert len(d["fingerprint"]) == 64


def test_stream_relays_chunks_and_ends_signed(rig):
    rig.engine.files.set_control(reply_text="abcdefghijkl", stream_chunk_size=3)
    uid = rig.unit("x", stream=True)
    end = rig.answer(uid, types=("stream_end", "error"))
    assert end.type == "stream_end", end.data
    chunks = [m.data["data"] for m in rig.sim.messages("stream_chunk") if m.data["id"] == uid]
    text = "".join(json.loads(c)["choices"][0]["delta"].get("content", "") or "" for c in chunks)
    assert text == "abcdefghijkl"
    assert rig.verifies("%s:%d" % (uid, end.data["processing_time_ms"]), end.data["signature"])
    rig.status_after(end, "available")


@pytest.mark.parametrize("cut", ["engine killed", "connection cut without [DONE]"])
def test_a_stream_cut_off_mid_answer_ends_in_an_error_not_a_signed_end(rig, cut):
    if cut == "engine killed":
        rig.engine.files.set_control(reply_text="abcdefghijkl" * 50, stream_chunk_size=3, stream_delay_ms=20)
    else:
        rig.engine.files.set_control(reply_text="abcdefghijkl", stream_chunk_size=3, stream_omit_done=True)
    uid = rig.unit("x", stream=True)
    rig.sim.wait_for_message("stream_chunk", timeout=30, predicate=lambda m: m.data["id"] == uid)
    if cut == "engine killed":
        rig.engine.proc.kill()
    end = rig.answer(uid, types=("stream_end", "error"))
    assert end.type == "error", end.data
    assert end.data["error"].startswith("stream cut off before its end"), end.data
    assert "code" not in end.data or not end.data["code"], end.data
    assert not rig.sim.messages("stream_end")
    rig.worker.wait_for_log("streaming read error")


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) // 1024 for l in f if l.startswith("VmRSS:"))


def test_a_stream_to_a_manager_that_stops_reading_is_held_back_then_dialled_again(lean_rig):
    rig = lean_rig
    # The engine offers about 100 MB of chunks; the manager stops reading after
    # the first. The worker queues a few MB, holds the engine back, gives the
    # write up at its time limit and dials again; nothing piles up meanwhile.
    rig.engine.files.set_control(reply_text="y" * 1000, stream_chunks=100000, stream_chunk_size=1000)
    base = rss_mb(rig.worker.proc.pid)
    uid = rig.unit("long", stream=True)
    rig.sim.wait_for_message("stream_chunk", timeout=30, predicate=lambda m: m.data["id"] == uid)
    rig.sim.stall(rig.conn)
    peak, deadline = base, time.monotonic() + 90
    while "write timed out — dropping the connection" not in rig.worker.output():
        assert time.monotonic() < deadline, "the stuck write was never given up"
        peak = max(peak, rss_mb(rig.worker.proc.pid))
        time.sleep(0.2)
    assert peak < base + 60, "the worker buffered the stream: %d MB -> %d MB" % (base, peak)
    rig.sim.wait_for_connections(2, timeout=60)
    got = [m for m in rig.sim.messages("stream_chunk") if m.data["id"] == uid]
    assert 0 < len(got) < 100000
    # The engine is free again and the new link serves units.
    rig.conn = rig.sim.connection()
    rig.engine.files.set_control(reply_text="after", stream_chunks=0, stream_chunk_size=4)
    assert rig.answer(rig.unit("after"), timeout=60).type == "result"


def test_engine_error_and_test_payloads(rig):
    rig.engine.files.set_control(chat_status=500)
    uid = rig.unit("x")
    err = rig.answer(uid)
    assert err.type == "error"
    assert err.data["error"].startswith("llama-server returned 500: ")
    assert not err.data.get("code")
    rig.sim.wait_for_request("/v1/errors", method="POST", timeout=15)
    rig.engine.files.set_control(chat_status=None)

    cases = [
        (ERROR, "intentional error triggered by test payload", ""),
        (REJECT, "intentional rejection triggered by test payload", "rejected"),
        (PANIC, "panic in worker: intentional panic triggered by test payload", ""),
    ]
    for content, text, code in cases:
        uid = rig.unit("a " + content)
        a = rig.answer(uid)
        assert a.type == "error" and a.data["error"] == text and (a.data.get("code") or "") == code, a.data
    rig.sim.wait_for_message("status", predicate=lambda m: m.data.get("state") == "available", timeout=15)
    # The loop goes on after the fault.
    assert rig.answer(rig.unit("after")).type == "result"


def test_pause_payload_toggles_and_gates(rig):
    uid = rig.unit(PAUSE)
    r = rig.answer(uid)
    assert r.type == "result"
    out = '{"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pause toggled: paused","role":"assistant"}}]}'
    assert json.loads(out) == r.data["output"]
    assert rig.verifies(uid + ":" + out + ":0", r.data["signature"])
    rejected = rig.answer(rig.unit("ordinary"))
    assert rejected.data == {"type": "error", "id": rejected.data["id"], "error": "worker paused by user",
                             "code": "rejected"}
    mark = rig.sim.mark()
    r2 = rig.answer(rig.unit(PAUSE))
    assert r2.data["output"]["choices"][0]["message"]["content"] == "pause toggled: available"
    # The new status goes out before the result.
    rig.sim.wait_for_message("worker_state", since=mark, timeout=15, predicate=lambda m: m.data["status"] == "available")
    assert rig.answer(rig.unit("ordinary")).type == "result"


def test_role_routing_and_reports(rig):
    a = rig.answer(rig.unit("x", role="vision"))
    assert a.data["error"] == 'no running instance for role "vision"'
    assert a.data["code"] == "rejected"

    mark = rig.sim.mark()
    rig.sim.send({"type": "request_worker_state"})
    ws = rig.sim.wait_for_message("worker_state", since=mark, timeout=15)
    assert isinstance(ws.data["servers"], list)
    # The manager's heartbeat is answered with the same full state.
    mark = rig.sim.mark()
    rig.sim.send_heartbeat()
    beat = rig.sim.wait_for_message(None, since=mark, timeout=15,
                                    predicate=lambda m: m.type in ("heartbeat", "worker_state"))
    assert beat.type == "worker_state"
    assert beat.data["servers"] == [] and beat.data["status"] == "available"
    assert beat.data["binary_version"] == "v0.0.94"
    rig.sim.send({"type": "request_engine_report"})
    rep = rig.sim.wait_for_message("engine_report", since=mark, timeout=15)
    assert rep.data["engines"] == []


def test_embedding_signed_text(rig):
    rig.sim.send({"type": "embedding_request", "id": "emb-1", "input": ["one two", "three"], "model": "e"})
    res = rig.sim.wait_for_message("embedding_result", timeout=30, predicate=lambda m: m.data["id"] == "emb-1")
    d = res.data
    assert len(d["embeddings"]) == 2 and d["prompt_tokens"] == 3
    raw = res.raw if isinstance(res.raw, str) else res.raw.decode()
    vectors = raw.split('"embeddings":', 1)[1].split(',"prompt_tokens"', 1)[0]
    assert rig.verifies("emb-1:%s:3" % vectors, d["signature"])


def test_log_streaming_start_dump_stop(rig):
    def entries(since, text):
        return [m for m in rig.sim.messages("log_entry", since=since) if text in m.data["fields"]]

    # A dump before any start waits in its queue until the next start.
    mark = rig.sim.mark()
    rig.sim.send({"type": "log_streaming_dump"})
    rig.answer(rig.unit("before start"))
    assert rig.sim.messages("log_entry", since=mark) == []

    rig.sim.send({"type": "log_streaming_start"})
    rig.sim.wait_for_message("log_entry", since=mark, timeout=15,
                             predicate=lambda m: m.data["message"] == "cluster client starting")
    first = entries(mark, "cluster client starting")[0].data
    line = json.loads(first["fields"])
    assert first["level"] == line["level"] == "info"
    assert first["ts"] > 1_700_000_000_000

    # New lines follow while streaming.
    live = rig.unit(REJECT)
    rig.answer(live)
    rig.sim.wait_for_message("log_entry", since=mark, timeout=15,
                             predicate=lambda m: live in m.data["fields"])

    rig.sim.send({"type": "log_streaming_stop"})
    # The stop has no answer to wait for; the task takes it within moments.
    time.sleep(1.0)
    quiet = rig.unit(REJECT)
    rig.answer(quiet)
    after = rig.sim.mark()
    rig.answer(rig.unit("one more"))
    rig.worker.wait_for_log("work unit completed", timeout=15, count=2)
    assert entries(0, quiet) == []
    assert rig.sim.messages("log_entry", since=after) == []
