"""The engine command line fitted to the installed engine, through the real
binary: the stand-in engine acts as an engine that refuses --help, as an
older engine (flash attention a switch) or as a current one (flash attention
a value, slot count 0 refused, model alias), each refusing what that engine
refuses. The worker probes it once and starts it with a command line it
takes; a current engine names the model by its alias in its answers."""

import hashlib
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fake_engine import free_port, install_fake_engine  # noqa: E402
from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-engine-probe"
ROLE = "chat"  # runs on the engine URL's own port


def arg_after(argv, flag):
    return argv[argv.index(flag) + 1] if flag in argv else None


@pytest.mark.parametrize("style, log, flash_attn, parallel, alias, threads", [
    ("none", "engine help tells nothing — keeping the usual engine command line", "--metrics", "0", None, None),
    ("bare", "engine command line fitted to the installed engine", "--metrics", "0", None, None),
    ("value", "engine command line fitted to the installed engine", "on", None, "model-x", "1"),
])
def test_command_line_fits_the_engine(tmp_path, fake_engine_bin, engine_files, style, log, flash_attn, parallel,
                                      alias, threads):
    data = tmp_path / "data"
    install_fake_engine(str(data / "backend"))
    (data / "models").mkdir(parents=True)
    (data / "models" / "model-x.gguf").write_bytes(b"GGUF x")
    engine_files.set_control(help_style=style)
    port = free_port()
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        env = engine_files.env({})
        env.update({"CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": "http://127.0.0.1:%d" % port,
                    "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "debug"})
        # One CPU of the machine's: an engine that takes a thread count gets 1.
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env=env, data_dir=str(data),
                          cpus={sorted(os.sched_getaffinity(0))[0]}).start()
        try:
            sim.wait_for_connection(timeout=30)
            w.wait_for_log("worker processing loop started", timeout=30)
            mark = sim.mark()
            params = {"role": ROLE, "filename": "model-x.gguf", "model_file_hash": hashlib.sha256(b"GGUF x").hexdigest(),
                      "download_url": "",
                      "min_vram_mb": 0, "kv_cache_reserve_mb": 0, "context_size": 1024, "parallel_slots": 0,
                      "gpu_layers": 0, "endpoint_type": "chat", "flash_attention": True}
            sim.send_push({"type": "start_engines", "assigned_role": ROLE,
                           "servers": [{"role": ROLE, "model_path": "/manager/side/model-x.gguf", "params": params}]})
            ready = sim.wait_for_message("role_model_ready", since=mark, timeout=60)
            assert ready.data["roles"][0]["status"] == "running"
            assert log in w.wait_for_log(log, timeout=5)

            deadline = time.monotonic() + 30
            while not engine_files.starts():
                assert time.monotonic() < deadline, "no engine start recorded"
                time.sleep(0.05)
            argv = engine_files.starts()[0]["argv"]
            # The switch stands alone (the next argument is the last flag) or takes a value.
            assert arg_after(argv, "--flash-attn") == flash_attn, argv
            assert arg_after(argv, "--parallel") == parallel, argv
            assert arg_after(argv, "--alias") == alias, argv
            assert arg_after(argv, "--threads") == threads, argv
            assert arg_after(argv, "--threads-batch") == threads, argv
            assert len(engine_files.starts()) == 1  # started once: the probe itself is no start

            sim.send({"type": "work_unit", "id": "u1", "model": "asked-name", "target_role": "", "stream": False,
                      "params": {"temperature": 0}, "messages": [{"role": "user", "content": "hi"}]})
            res = sim.wait_for_message("result", timeout=30, predicate=lambda m: m.data["id"] == "u1")
            assert res.data["output"]["model"] == (alias or "asked-name")
        finally:
            w.stop()


def test_stand_in_acts_each_engine_generation(fake_engine_bin, engine_files, tmp_path):
    """What the stand-in's help prints and which command lines it refuses, per help_style."""
    model = tmp_path / "m.gguf"
    model.write_bytes(b"GGUF")
    # Refused command lines end before binding; accepted ones end at a taken port.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    base = ["--model", str(model), "--port", str(taken.getsockname()[1])]
    cases = [
        # style, arguments, exit status, text in the output
        ("none", ["--help"], 1, "invalid argument: --help"),
        ("bare", ["--help"], 0, "-fa,   --flash-attn                     enable Flash Attention"),
        ("value", ["--help"], 0, "-fa,   --flash-attn [on|off|auto]       set Flash Attention use"),
        ("value", ["--help"], 0, "-a,    --alias STRING"),
        ("value", ["--flash-attn", "--batch-size", "8"], 1, "unknown value for --flash-attn: '--batch-size'"),
        ("value", ["--parallel", "0"], 1, "invalid value for n_parallel"),
        ("bare", ["--flash-attn", "on"], 1, "invalid argument: on"),
        ("bare", ["--alias", "x"], 1, "invalid argument: --alias"),
        ("none", ["--flash-attn", "on", "--alias", "x", "--parallel", "0"], 1, "couldn't bind"),
        ("none", ["--flash-attn", "--parallel", "0"], 1, "couldn't bind"),
        ("value", ["--flash-attn=off", "--alias", "x", "--parallel", "-1"], 1, "couldn't bind"),
    ]
    for style, args, status, text in cases:
        engine_files.set_control(help_style=style)
        p = subprocess.run([fake_engine_bin] + base + args, env=engine_files.env(), capture_output=True, text=True,
                           timeout=20)
        assert (p.returncode, text in p.stdout + p.stderr) == (status, True), (style, args, p.stdout, p.stderr)
    taken.close()
