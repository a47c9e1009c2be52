"""Runs the real morvalin-client binary for end-to-end tests.

    w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url])
    w.start()
    w.wait_for_log("cluster client starting")
    w.stop()            # SIGTERM, then waits
    assert w.returncode == 0

Every run gets its own HOME and data directory under tmp_path. Console lines
are collected as they arrive; log_entries() reads the JSON lines of client.log.
"""

import json
import os
import signal
import subprocess
import threading
import time

DEFAULT_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-test", "morvalin-client")


def worker_binary():
    return os.environ.get("MORVALIN_BIN", DEFAULT_BIN)


class WorkerProcess:
    def __init__(self, tmp_path, args=None, env=None, data_dir=None, use_data_dir_option=True, cpus=None):
        self.home = os.path.join(str(tmp_path), "home")
        self.data_dir = data_dir or os.path.join(str(tmp_path), "data")
        os.makedirs(self.home, exist_ok=True)
        self.args = list(args or [])
        if use_data_dir_option:
            self.args = ["--data-dir", self.data_dir] + self.args
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TZ": "UTC",
            # Sanitizer builds: report leaks of the worker without failing its exit status.
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
        }
        self.env.update(env or {})
        self.cpus = cpus  # the CPU affinity set to start the worker with
        self.proc = None
        self.lines = []
        self._cond = threading.Condition()
        self._reader = None

    def start(self):
        # Engines get a clean environment and see only their own files: the
        # stand-in engine's control and record files (and the sanitizers'
        # options) are passed on, the way an owner would.
        if "FAKE_LLAMA_CONTROL" in self.env:
            names = sorted(k for k in self.env if k.startswith("FAKE_LLAMA_")) + ["ASAN_OPTIONS"]
            self.env.setdefault("WORKER_ENGINE_ENV", ",".join(names))
            self.env.setdefault("WORKER_ENGINE_SHARED_DIR", os.path.dirname(self.env["FAKE_LLAMA_CONTROL"]))
        self.proc = subprocess.Popen(
            [worker_binary()] + self.args,
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            preexec_fn=(lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for_log(self, text, timeout=30, count=1):
        """Waits until `count` console lines contain text; returns the last one."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [l for l in self.lines if text in l]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("log %r not seen; output:\n%s" % (text, "\n".join(self.lines[-60:])))
                self._cond.wait(min(left, 0.5))

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=30):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("worker did not end; output:\n" + self.output()[-4000:])
        if self._reader:
            self._reader.join(5)
        return self.proc.returncode

    @property
    def returncode(self):
        return self.proc.returncode if self.proc else None

    def log_entries(self, name="client.log"):
        path = os.path.join(self.data_dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def rss_mb(pid):
    """The resident memory of process pid in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def run_worker(tmp_path, args=None, env=None, timeout=60, **kw):
    """Runs the worker to its end and returns (status, output)."""
    w = WorkerProcess(tmp_path, args=args, env=env, **kw).start()
    status = w.wait(timeout)
    return status, w.output()
