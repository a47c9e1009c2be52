"""Start-up and shutdown of the real binary: version banner, setup mode,
identity files, fatal configuration errors, signals and the clean-exit marker."""

import json
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from fake_engine import free_port
from worker_proc import WorkerProcess, run_worker, worker_binary

UNUSED_MANAGER = "ws://127.0.0.1:9/ws/worker"


def test_version_banner_only_as_first_argument(tmp_path):
    for word in ("version", "-version", "--version"):
        # Even with an invalid configuration the banner wins.
        out = subprocess.run([worker_binary(), word, "--gpu-resume-delay", "bogus"], capture_output=True, text=True)
        assert out.returncode == 0
        assert re.fullmatch(r"morvalin-client v0\.0\.94 \(commit: [0-9a-z-]+\)\n", out.stdout), out.stdout
    # After an option the word is no version request: without a manager URL
    # the worker goes on into setup mode (on a port of its own: a worker of
    # another test may take the default one between its check and its bind).
    w = WorkerProcess(tmp_path, args=["--dashboard-addr", "127.0.0.1:%d" % free_port(), "--nickname", "x", "version"],
                      env={"PATH": str(tmp_path)}).start()
    w.wait_for_log("no manager URL configured — starting in setup mode")
    assert w.stop() == 0
    assert "morvalin-client v0.0.94" not in w.output()


def test_without_manager_url_starts_in_setup_mode(tmp_path):
    # A display but no browser opener on PATH: setup mode warns and serves on.
    # A port of its own: a worker of another test may hold the default one.
    w = WorkerProcess(tmp_path, args=["--dashboard-addr", "127.0.0.1:%d" % free_port()],
                      env={"PATH": str(tmp_path), "DISPLAY": ":99"}).start()
    w.wait_for_log("no manager URL configured — starting in setup mode")
    w.wait_for_log("dashboard server starting")
    w.wait_for_log("failed to open browser")
    assert os.path.exists(os.path.join(w.data_dir, "identity.enc"))
    assert w.stop() == 0
    out = w.output()
    assert "setup mode exiting" in out
    # Neither a connection, nor engines, nor a tray are made in setup mode.
    for absent in ("cluster client starting", "backend:", "system tray"):
        assert absent not in out
    assert not os.path.exists(os.path.join(w.data_dir, "manager-url"))


@pytest.mark.parametrize("manager", [None, UNUSED_MANAGER], ids=["setup-mode", "with-manager"])
def test_first_start_in_an_empty_home_keeps_its_log(tmp_path, manager):
    # No --data-dir: the default one under an empty HOME, which does not exist yet.
    port = free_port()
    args = ["--dashboard-addr", "127.0.0.1:%d" % port] + (["--manager-url", manager] if manager else [])
    w = WorkerProcess(tmp_path, args=args, env={"PATH": str(tmp_path)}, use_data_dir_option=False)
    w.data_dir = os.path.join(w.home, ".morvalin", "worker")
    assert not os.path.exists(w.data_dir)
    w.start()
    w.wait_for_log("dashboard server starting")
    if manager is None:
        # Two plain lines on the terminal say what to do, with the page's URL.
        w.wait_for_log("is in setup mode: no manager URL is configured.")
        w.wait_for_log("Finish the set-up at http://127.0.0.1:%d/static/index.html" % port)
    assert w.stop() == 0
    assert "failed to open log file" not in w.output()
    assert stat.S_IMODE(os.stat(w.data_dir).st_mode) == 0o700
    # The first run's log holds the whole run, from its first line on.
    messages = [e["message"] for e in w.log_entries()]
    assert messages and messages[0] == "log file opened", messages[:3]
    assert ("setup mode exiting" if manager is None else "cluster client stopped") in messages


@pytest.mark.parametrize(
    "args,status,text",
    [
        (["--gpu-monitor-interval", "5"], 1, 'invalid --gpu-monitor-interval "5": missing unit in duration "5"'),
        (["--no-such-option"], 2, "no-such-option"),
        (["--gpu-contention-threshold", "high"], 2, "gpu-contention-threshold"),
    ],
)
def test_bad_configuration_ends_with_its_status(tmp_path, args, status, text):
    got, output = run_worker(tmp_path, args=["--manager-url", UNUSED_MANAGER] + args)
    assert got == status, output
    assert text in output
    if status == 1:
        assert "configuration error" in output


# Each bad value, given as an option and as its environment variable, ends
# the worker at once with status 1 and a message that names the option, the
# value and what is allowed; nothing is started before.
BAD_VALUES = [
    ("dashboard-addr", "CLUSTER_DASHBOARD_ADDR", "999.1.1.1:80", "is not an IP address or localhost"),
    ("dashboard-addr", "CLUSTER_DASHBOARD_ADDR", "127.0.0.1:0", "is not a number from 1 to 65535"),
    ("dashboard-addr", "CLUSTER_DASHBOARD_ADDR", "localhost", "expected host:port"),
    ("gpu-contention-threshold", "GPU_CONTENTION_THRESHOLD", "250", "must be a percentage from 0 to 100"),
    ("gpu-monitor-interval", "GPU_MONITOR_INTERVAL", "0s", "must be a positive duration"),
    ("gpu-resume-delay", "GPU_RESUME_DELAY", "-30s", "must be a positive duration"),
]


@pytest.mark.parametrize("option,variable,value,allowed", BAD_VALUES)
@pytest.mark.parametrize("manager", [UNUSED_MANAGER, ""], ids=["configured", "setup-mode"])
def test_bad_values_are_refused_before_anything_starts(tmp_path, option, variable, value, allowed, manager):
    for source, args, env in [
        ("option", ["--%s=%s" % (option, value)], {}),
        ("variable", [], {variable: value}),
    ]:
        run_dir = tmp_path / source
        run_dir.mkdir()
        status, output = run_worker(run_dir, args=["--manager-url=" + manager] + args, env=env, timeout=30)
        assert status == 1, (source, output)
        assert "configuration error" in output
        assert "invalid --%s %s" % (option, value if option.endswith("threshold") else '"%s"' % value) in output
        assert allowed in output
        assert ("from the environment variable " + variable in output) == (source == "variable"), output
        for started in ("setup mode", "dashboard server starting", "cluster client starting", "in use"):
            assert started not in output, (source, output)
        assert not os.path.exists(os.path.join(str(run_dir), "data", "identity.enc"))


def test_first_start_creates_identity_and_second_loads_it(tmp_path):
    w = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER]).start()
    w.wait_for_log("cluster client starting")
    assert "generating new worker identity" in w.output()
    assert w.stop() == 0
    d = w.data_dir
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    modes = {n: stat.S_IMODE(os.stat(os.path.join(d, n)).st_mode) for n in ("identity.enc", "identity.pub", "fingerprint")}
    assert modes == {"identity.enc": 0o600, "identity.pub": 0o644, "fingerprint": 0o644}
    assert os.path.getsize(os.path.join(d, "identity.enc")) == 92
    assert os.path.exists(os.path.join(d, "client.clean"))
    pub = open(os.path.join(d, "identity.pub")).read()

    w2 = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER]).start()
    w2.wait_for_log("cluster client starting")
    assert "identity loaded" in w2.output()
    assert "generating new worker identity" not in w2.output()
    # The data directory exists now, so this run logs to client.log too.
    assert w2.stop(signal.SIGINT) == 0
    assert open(os.path.join(d, "identity.pub")).read() == pub
    messages = [e["message"] for e in w2.log_entries()]
    assert "cluster client starting" in messages and "cluster client stopped" in messages
    first = w2.log_entries()[0]
    assert list(first.keys())[0] == "level" and list(first.keys())[-3:] == ["time", "caller", "message"]


def test_undecryptable_identity_is_fatal(tmp_path):
    w = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER]).start()
    w.wait_for_log("cluster client starting")
    w.stop()
    enc = os.path.join(w.data_dir, "identity.enc")
    data = bytearray(open(enc, "rb").read())
    data[40] ^= 0xFF
    open(enc, "wb").write(bytes(data))
    status, output = run_worker(tmp_path, args=["--manager-url", UNUSED_MANAGER])
    assert status == 1
    assert "identity error" in output
    assert "decrypt failed (machine ID changed or identity corrupted — delete identity.enc to regenerate)" in output


def test_tampered_state_file_does_not_stop_start_up(tmp_path):
    w = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER]).start()
    w.wait_for_log("cluster client starting")
    w.stop()
    state = os.path.join(w.data_dir, "worker-state.yaml")
    with open(state, "w") as f:
        f.write("log_level: debug\nmanager_url: ws://elsewhere/ws\n")
    with open(state + ".sig", "w") as f:
        f.write("00" * 64)
    w2 = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER]).start()
    w2.wait_for_log("cluster client starting")
    out = w2.output()
    assert "worker-state.yaml signature invalid — resetting to empty state" in out
    assert "restored log level from persisted state" not in out
    assert w2.stop() == 0


def test_ca_file_without_certificates_is_fatal(tmp_path):
    bad = tmp_path / "ca.pem"
    bad.write_text("no certificates here\n")
    status, output = run_worker(tmp_path, args=["--manager-url", UNUSED_MANAGER, "--tls-ca-cert", str(bad)])
    assert status == 1
    assert "failed to parse TLS CA certificate" in output
    status, output = run_worker(tmp_path, args=["--manager-url", UNUSED_MANAGER, "--tls-ca-cert", str(tmp_path / "none.pem")])
    assert status == 1
    assert "failed to read TLS CA certificate" in output


def test_dev_hash_cache_skips_hashing(tmp_path):
    model = tmp_path / "m.gguf"
    model.write_bytes(b"model bytes")
    cache = tmp_path / "m.gguf.sha256"
    cache.write_text("ab" * 32 + "\n")
    w = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER, "--model-file", str(model), "--dev-hash-cache"]).start()
    w.wait_for_log("model file hash computed")
    out = w.output()
    assert "model file hash loaded from cache (--dev-hash-cache)" in out
    assert "file_hash=abababababababab..." in out
    w.stop()
    # Without the option the cache is ignored and the file is hashed.
    w = WorkerProcess(tmp_path, args=["--manager-url", UNUSED_MANAGER, "--model-file", str(model)]).start()
    line = w.wait_for_log("model file hash computed")
    assert "abababababababab" not in line
    w.stop()


@pytest.mark.parametrize("mode", ["setup", "running"])
def test_a_second_start_on_one_data_directory_points_at_the_first(tmp_path, mode):
    port = free_port()
    args = ["--dashboard-addr", "127.0.0.1:%d" % port] + (["--manager-url", UNUSED_MANAGER] if mode == "running" else [])
    first = WorkerProcess(tmp_path / "a", args=args, data_dir=str(tmp_path / "data"), env={"PATH": str(tmp_path)}).start()
    first.wait_for_log("dashboard server starting")
    log_before = open(os.path.join(first.data_dir, "client.log")).read()
    files_before = sorted(os.listdir(first.data_dir))

    # A desktop with an opener that writes down what it was asked to open.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    opener.write_text("#!/bin/sh\necho \"$1\" >> %s\n" % opened)
    opener.chmod(0o755)
    second = WorkerProcess(tmp_path / "b", args=args, data_dir=first.data_dir,
                           env={"PATH": "%s:/usr/bin:/bin" % bin_dir, "DISPLAY": ":99"}).start()
    assert second.wait(30) == 1
    url = "http://127.0.0.1:%d/" % port
    assert ("morvalin-client is already running (pid %d) — its dashboard is at %s" % (first.proc.pid, url)
            in second.output()), second.output()
    deadline = time.monotonic() + 10
    while not (opened.exists() and opened.read_text()):
        assert time.monotonic() < deadline, "the running worker's dashboard was not opened"
        time.sleep(0.05)
    assert opened.read_text() == url + "\n"

    # The first runs on, its log and files untouched; the shell control still reaches it.
    assert first.proc.poll() is None
    assert open(os.path.join(first.data_dir, "client.log")).read().startswith(log_before)
    assert sorted(os.listdir(first.data_dir)) == files_before
    out = subprocess.run([worker_binary(), "status", "--data-dir", first.data_dir], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}, timeout=30)
    assert "not running" not in out.stdout + out.stderr, out
    assert first.stop() == 0

    # Once the first has ended, the next start is the worker.
    third = WorkerProcess(tmp_path / "c", args=args, data_dir=first.data_dir, env={"PATH": str(tmp_path)}).start()
    third.wait_for_log("dashboard server starting")
    assert third.stop() == 0
