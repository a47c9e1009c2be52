"""The stand-in engine: command line, endpoints, controls and record."""

import http.client
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from fake_engine import FakeEngine, free_port, install_fake_engine

CHAT = {"model": "m", "messages": [{"role": "system", "content": "be brief"},
                                   {"role": "user", "content": "hello there"}], "temperature": 0}


def run_engine(files, args, timeout=20):
    """Runs the engine to its end (for command lines that must not start)."""
    p = subprocess.run([FakeEngine(files, args=[]).argv[0]] + args, env=files.env(),
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


# ---- command line ----------------------------------------------------------

@pytest.mark.parametrize("args, expect", [
    (["--bogus"], "invalid argument: --bogus"),
    (["-m", "MODEL"], "invalid argument: -m"),
    (["positional"], "invalid argument: positional"),
    (["--port"], "expected value for argument: --port"),
    (["--port", "abc"], "invalid value for --port: abc"),
    (["--port", "70000"], "invalid value for --port: 70000"),
    (["--ctx-size", "4k"], "invalid value for --ctx-size: 4k"),
    (["--metrics=1"], "flag --metrics takes no value"),
    (["--host", "127.0.0.1"], "no model given: --model is required"),
])
def test_bad_command_line_is_refused(fake_engine_bin, engine_files, args, expect):
    model = os.path.join(os.path.dirname(engine_files.control_path), "m.gguf")
    open(model, "w").close()
    args = [a.replace("MODEL", model) for a in args]
    if "--model is required" not in expect:
        args = ["--model", model] + args
    rc, _, err = run_engine(engine_files, args)
    assert rc == 1
    assert "error: " + expect in err
    assert "usage: fake-llama-server" in err


def test_missing_model_or_sidecar_file_stops_the_start(fake_engine_bin, engine_files, tmp_path):
    model = tmp_path / "m.gguf"
    model.write_bytes(b"x")
    rc, _, err = run_engine(engine_files, ["--model", str(tmp_path / "absent.gguf")])
    assert rc == 1 and "absent.gguf" in err
    rc, _, err = run_engine(engine_files, ["--model", str(model), "--mmproj", str(tmp_path / "mmproj-x.gguf")])
    assert rc == 1 and "mmproj-x.gguf" in err


def test_whole_engine_command_line_is_accepted_and_recorded(fake_engine, engine_files, tmp_path):
    model = tmp_path / "models" / "audio.gguf"
    model.parent.mkdir()
    model.write_bytes(b"GGUF")
    (model.parent / "mmproj-a.gguf").write_bytes(b"p")
    (model.parent / "vocoder.bin").write_bytes(b"v")
    template = tmp_path / "template.jinja"
    template.write_text("{{ bos_token }}")
    engine_files.set_control(extra_flags=["--vocoder"])
    port = free_port()
    args = ["--host", "127.0.0.1", "--port", str(port), "--model", str(model), "--ctx-size", "0",
            "--parallel", "0", "--n-gpu-layers", "99", "--flash-attn", "--batch-size", "1024",
            "--ubatch-size", "1024", "--embeddings", "--vocoder", str(model.parent / "vocoder.bin"),
            "--mmproj", str(model.parent / "mmproj-a.gguf"), "--jinja", "--chat-template-file",
            str(template), "--metrics"]
    # Installed as the engine executable, it is seen as that file in /proc.
    backend = tmp_path / "backend"
    binary = install_fake_engine(str(backend))
    eng = fake_engine(port=port, args=args, binary=binary, env=dict(os.environ, LD_LIBRARY_PATH=str(backend) + ":"))
    assert eng.get("/health")[0] == 200
    start, = engine_files.starts()
    assert start["argv"] == eng.argv and start["ld_library_path"] == str(backend) + ":"
    assert start["pid"] == eng.proc.pid and start["port"] == port
    assert start["exe"] == binary == os.readlink("/proc/%d/exe" % eng.proc.pid)
    # --parallel 0 leaves the engine's default of one slot.
    assert len(eng.get_json("/slots")[1]) == 1


def test_exit_status_and_start_lines(fake_engine_bin, engine_files, tmp_path):
    model = tmp_path / "m.gguf"
    model.write_bytes(b"x")
    engine_files.set_control(exit_status=7, stdout_lines=["out one", "out two"])
    env = engine_files.env()
    env["FAKE_LLAMA_STDERR_LINES"] = "err one\nerr two"
    p = subprocess.run([fake_engine_bin, "--model", str(model), "--port", str(free_port())], env=env,
                       capture_output=True, text=True, timeout=20)
    assert p.returncode == 7
    assert p.stdout.splitlines() == ["out one", "out two"]
    assert p.stderr.splitlines() == ["err one", "err two"]
    assert len(engine_files.starts()) == 1


def test_help_lists_every_control(fake_engine_bin, engine_files):
    env = dict(engine_files.env(), FAKE_LLAMA_HELP="1")
    p = subprocess.run([fake_engine_bin], env=env, capture_output=True, text=True, timeout=20)
    assert p.returncode == 0
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "fake-llama-server",
                               "README.md")).read()
    for key in ["load_delay_ms", "chat_body", "stream_chunks", "embedding_shape", "slots_busy",
                "ignore_sigterm", "crash_after", "exit_status", "stderr_lines", "record", "extra_flags"]:
        assert key in p.stdout and "`%s`" % key in readme


def test_port_in_use_fails_the_start(fake_engine, engine_files):
    first = fake_engine()
    second = fake_engine(port=first.port, start=False)
    second.start(wait=False)
    assert second.wait() == 1
    assert "couldn't bind" in second.stderr()


# ---- health and loading ------------------------------------------------------

def test_health_is_503_while_loading_then_200(fake_engine, engine_files):
    engine_files.set_control(load_delay_ms=600000)
    eng = fake_engine()
    status, body = eng.get_json("/health")
    assert status == 503 and body["error"]["message"] == "Loading model"
    assert eng.post("/v1/chat/completions", CHAT)[0] == 503
    engine_files.set_control(load_delay_ms=0)
    assert eng.get_json("/health") == (200, {"status": "ok"})
    engine_files.set_control(health_status=500)
    assert eng.get("/health")[0] == 500


# ---- chat ----------------------------------------------------------------------

def test_chat_completion(fake_engine, engine_files):
    eng = fake_engine()
    status, headers, raw = eng.post("/v1/chat/completions", CHAT)
    assert status == 200 and headers["content-type"] == "application/json"
    body = json.loads(raw)
    assert body["object"] == "chat.completion" and body["model"] == "m"
    assert body["choices"][0]["message"] == {"role": "assistant", "content": "fake reply: hello there"}
    assert body["choices"][0]["finish_reason"] == "stop"
    assert body["usage"] == {"prompt_tokens": 4, "completion_tokens": 4, "total_tokens": 8}

    engine_files.set_control(reply_text="fixed words")
    assert eng.post_json("/v1/chat/completions", CHAT)[1]["choices"][0]["message"]["content"] == "fixed words"
    engine_files.write_control({"chat_status": 500, "chat_body": "oops"})
    assert eng.post("/v1/chat/completions", CHAT)[::2] == (500, b"oops")
    engine_files.write_control({"chat_body": {"choices": []}})
    assert eng.post_json("/v1/chat/completions", CHAT) == (200, {"choices": []})


@pytest.mark.parametrize("body", [b"{not json", json.dumps({"model": "m"}).encode(),
                                  json.dumps(dict(CHAT, stream="yes")).encode()])
def test_bad_chat_body_is_400_and_engine_lives_on(fake_engine, body):
    eng = fake_engine()
    assert eng.post("/v1/chat/completions", body)[0] == 400
    assert eng.get("/health")[0] == 200


def test_transcription_request_gets_a_transcript(fake_engine):
    eng = fake_engine()
    audio = {"input_audio": {"data": "UklGRg==", "format": "wav"}, "type": "input_audio"}
    vtt = {"text": "Transcribe the audio verbatim. Output a complete WebVTT document.", "type": "text"}
    req = {"max_tokens": 512, "messages": [{"content": [audio], "role": "user"}], "temperature": 0.1}
    text = eng.post_json("/v1/chat/completions", req)[1]["choices"][0]["message"]["content"]
    assert text == "fake transcript of 8 bytes of wav audio"
    req["messages"][0]["content"].append(vtt)
    text = eng.post_json("/v1/chat/completions", req)[1]["choices"][0]["message"]["content"]
    assert text.startswith("WEBVTT\n\n") and "fake transcript of 8 bytes" in text


def test_chat_stream(fake_engine, engine_files):
    eng = fake_engine()
    status, headers, datas = eng.stream(CHAT)
    assert status == 200 and headers["content-type"] == "text/event-stream"
    assert datas[-1] == "[DONE]"
    chunks = [json.loads(d) for d in datas[:-1]]
    assert all(c["object"] == "chat.completion.chunk" for c in chunks)
    text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)
    assert text == "fake reply: hello there"
    assert chunks[-1]["choices"][0]["finish_reason"] == "stop"

    engine_files.set_control(stream_chunks=3, stream_chunk_size=5, reply_text="abc")
    _, _, datas = eng.stream(CHAT)
    contents = [json.loads(d)["choices"][0]["delta"].get("content") for d in datas[:-1]]
    assert [c for c in contents if c] == ["abcab", "cabca", "bcabc"]

    engine_files.set_control(stream_omit_done=True)
    _, _, datas = eng.stream(CHAT)
    assert "[DONE]" not in datas and len(datas) == 5


def test_stream_chunks_arrive_one_by_one(fake_engine, engine_files):
    """The chunks are separate writes: the first is readable before the last is sent."""
    engine_files.set_control(stream_chunks=2, stream_delay_ms=300000)
    eng = fake_engine()
    conn = http.client.HTTPConnection("127.0.0.1", eng.port, timeout=30)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(dict(CHAT, stream=True)),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    first = resp.readline()
    assert first.startswith(b"data: ") and b'"role":"assistant"' in first
    conn.close()


# ---- embedding -------------------------------------------------------------------

def vectors_as_worker_reads_them(body):
    """The worker's reading of the four shapes: (vectors, tokens)."""
    if isinstance(body, list) and body and isinstance(body[0], dict):
        if body[0]["embedding"] and isinstance(body[0]["embedding"][0], list):
            return [v for o in body for v in o["embedding"]], sum(o["tokens"] for o in body)
        return [o["embedding"] for o in body], sum(o["tokens"] for o in body)
    if isinstance(body, list):
        return body, 0
    return [body["embedding"]], body["tokens"]


@pytest.mark.parametrize("shape, texts, count, tokens", [
    ("2d", ["one two", "three"], 2, 3),
    ("1d", ["one two", "three"], 2, 3),
    ("lists", ["one two", "three"], 2, 0),
    ("object", "one two three", 1, 3),
    ("2d", "single", 1, 1),
])
def test_embedding_shapes(fake_engine, engine_files, shape, texts, count, tokens):
    engine_files.set_control(embedding_shape=shape, embedding_dim=4)
    eng = fake_engine()
    status, body = eng.post_json("/embedding", {"content": texts})
    assert status == 200
    if shape == "2d":
        assert all(len(o["embedding"]) == 1 and len(o["embedding"][0]) == 4 for o in body)
    if shape == "object":
        assert isinstance(body, dict)
    vectors, toks = vectors_as_worker_reads_them(body)
    assert len(vectors) == count and toks == tokens
    assert all(len(v) == 4 and all(-1 <= x <= 1 for x in v) for v in vectors)
    # The same text gives the same vector, another text another one.
    again = vectors_as_worker_reads_them(eng.post_json("/embedding", {"content": texts})[1])[0]
    assert again == vectors
    if count == 2:
        assert vectors[0] != vectors[1]


def test_embedding_fixed_answers_and_bad_input(fake_engine, engine_files):
    eng = fake_engine()
    engine_files.set_control(embedding_body={"embedding": [], "tokens": 0})
    assert eng.post_json("/embedding", {"content": "x"}) == (200, {"embedding": [], "tokens": 0})
    engine_files.write_control({"embedding_status": 503})
    assert eng.post("/embedding", {"content": "x"})[0] == 503
    engine_files.write_control({})
    assert eng.post("/embedding", {"input": "x"})[0] == 400
    assert eng.post("/embedding", {"content": [1, 2]})[0] == 400


# ---- slots -------------------------------------------------------------------------

def test_slots_follow_parallel_and_busy_control(fake_engine, engine_files):
    eng = fake_engine(parallel=3)
    status, slots = eng.get_json("/slots")
    assert status == 200 and [s["is_processing"] for s in slots] == [False] * 3
    engine_files.set_control(slots_busy=2)
    assert [s["is_processing"] for s in eng.get_json("/slots")[1]] == [True, True, False]
    engine_files.set_control(slots_busy=9)
    assert all(s["is_processing"] for s in eng.get_json("/slots")[1])


def test_slots_count_held_requests(fake_engine, engine_files):
    engine_files.set_control(hold_requests=True)
    eng = fake_engine(parallel=3)
    answers = []

    def post():
        status, body = eng.post_json("/v1/chat/completions", CHAT)
        answers.append((status, body["choices"][0]["message"]["content"]))

    threads = [threading.Thread(target=post) for _ in range(2)]
    for t in threads:
        t.start()
    busy = 0
    for _ in range(1000):
        busy = sum(s["is_processing"] for s in eng.get_json("/slots")[1])
        if busy == 2:
            break
        time.sleep(0.01)
    assert busy == 2 and answers == []
    engine_files.set_control(hold_requests=None, reply_text="released")
    for t in threads:
        t.join(30)
    assert answers == [(200, "released")] * 2
    # A slot is counted until its request has ended on the engine's side,
    # which may be just after the client has read the answer.
    for _ in range(1000):
        busy = sum(s["is_processing"] for s in eng.get_json("/slots")[1])
        if busy == 0:
            break
        time.sleep(0.01)
    assert busy == 0


# ---- record ------------------------------------------------------------------------

def test_request_record(fake_engine, engine_files):
    eng = fake_engine()
    eng.post("/v1/chat/completions", CHAT, headers={"X-Test": "yes"})
    eng.get("/slots?x=1")
    eng.get("/nowhere")
    reqs = engine_files.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [
        ("POST", "/v1/chat/completions"), ("GET", "/slots"), ("GET", "/nowhere")]
    chat = reqs[0]
    assert json.loads(chat["body"]) == CHAT
    assert chat["headers"]["content-type"] == "application/json" and chat["headers"]["x-test"] == "yes"
    assert reqs[1]["query"] == "x=1"
    assert [r["n"] for r in reqs] == [1, 2, 3]
    assert reqs[0]["time_ns"] <= reqs[1]["time_ns"] <= reqs[2]["time_ns"]
    assert engine_files.starts()[0]["time_ns"] <= reqs[0]["time_ns"]
    assert all(r["pid"] == eng.proc.pid and r["port"] == eng.port for r in reqs)


def test_controls_per_model_and_port(fake_engine, engine_files, tmp_path):
    (tmp_path / "emb.gguf").write_bytes(b"x")
    a = fake_engine()
    b = fake_engine(model=str(tmp_path / "emb.gguf"))
    c = fake_engine()
    engine_files.write_control({"reply_text": "top",
                                "by_model": {"emb.gguf": {"reply_text": "model"}},
                                "by_port": {str(c.port): {"reply_text": "port"}}})
    replies = [e.post_json("/v1/chat/completions", CHAT)[1]["choices"][0]["message"]["content"] for e in (a, b, c)]
    assert replies == ["top", "model", "port"]


# ---- crashes and signals ---------------------------------------------------------------

@pytest.mark.parametrize("control, rc", [({"crash_after": 2}, -signal.SIGKILL),
                                         ({"crash_after": 2, "crash_status": 3}, 3)])
def test_crash_after_n_posts(fake_engine, engine_files, control, rc):
    engine_files.write_control(control)
    eng = fake_engine()
    assert eng.get("/health")[0] == 200  # GETs are not counted
    assert eng.post("/v1/chat/completions", CHAT)[0] == 200
    assert eng.post("/embedding", {"content": "x"})[0] == 200
    with pytest.raises((ConnectionError, OSError)):
        eng.post("/v1/chat/completions", CHAT)
    assert eng.wait() == rc
    assert "crashing on POST request 3" in eng.stderr()
    assert engine_files.records("crash")[0]["n"] == 3


def test_sigterm_ends_the_engine(fake_engine, engine_files):
    eng = fake_engine()
    eng.signal(signal.SIGTERM)
    assert eng.wait() == 0
    assert engine_files.records("signal")[0]["ignored"] is False


def test_ignored_sigterm(fake_engine, engine_files):
    eng = fake_engine()
    engine_files.set_control(ignore_sigterm=True)
    eng.signal(signal.SIGTERM)
    for _ in range(500):
        if engine_files.records("signal"):
            break
        time.sleep(0.01)
    assert engine_files.records("signal")[0]["ignored"] is True
    assert eng.get("/health")[0] == 200
    assert eng.proc.poll() is None
    eng.signal(signal.SIGKILL)
    assert eng.wait() == -signal.SIGKILL
