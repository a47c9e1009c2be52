"""Helpers for the stand-in engine (tools/fake-llama-server).

EngineFiles holds a control file and a record file in a folder and gives the
environment that makes an engine use them; it serves both for an engine a test
starts itself (FakeEngine) and for engines the worker starts from its backend
folder (install the binary there with install_fake_engine and pass
files.env() in the worker's environment, which the engines inherit).

    files = EngineFiles(tmp_path)
    with FakeEngine(files, parallel=2) as eng:
        files.set_control(load_delay_ms=600000)
        assert eng.get("/health")[0] == 503
        files.set_control(load_delay_ms=0)
        assert eng.get("/health")[0] == 200
        eng.requests("/health")   # what it was sent
"""

import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import time

DEFAULT_BUILD_DIR = "/work/main/build-test"


def fake_engine_binary():
    """Path of the built stand-in engine (MORVALIN_BUILD_DIR or the default)."""
    build = os.environ.get("MORVALIN_BUILD_DIR") or DEFAULT_BUILD_DIR
    return os.path.join(build, "tools", "fake-llama-server", "fake-llama-server")


def install_fake_engine(backend_dir, name="llama-server"):
    """Copies the stand-in engine into backend_dir as the engine executable."""
    os.makedirs(backend_dir, exist_ok=True)
    dest = os.path.join(backend_dir, name)
    shutil.copyfile(fake_engine_binary(), dest)
    os.chmod(dest, 0o755)
    return dest


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_block(n):
    """The first of n free loopback ports in a row. They are drawn below the
    kernel's range for outgoing connections, so no connection of a test
    running beside this one can take one of them before the worker listens."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    rng = random.Random()
    for _ in range(1000):
        base = rng.randrange(max(1024, low - 12000), low - n)
        socks = []
        try:
            for port in range(base, base + n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no %d free ports in a row" % n)


class EngineFiles:
    """A control file (rewritten atomically) and a JSON-lines record file."""

    def __init__(self, folder):
        folder = str(folder)
        os.makedirs(folder, exist_ok=True)
        self.control_path = os.path.join(folder, "fake-engine-control.json")
        self.record_path = os.path.join(folder, "fake-engine-record.jsonl")
        self.control = {}

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["FAKE_LLAMA_CONTROL"] = self.control_path
        env["FAKE_LLAMA_RECORD"] = self.record_path
        return env

    def write_control(self, control):
        """Replaces the whole control object."""
        self.control = dict(control)
        tmp = self.control_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.control, f)
        os.replace(tmp, self.control_path)

    def set_control(self, **values):
        """Changes some controls; a value of None removes the key."""
        control = dict(self.control)
        for k, v in values.items():
            if v is None:
                control.pop(k, None)
            else:
                control[k] = v
        self.write_control(control)

    def records(self, event=None, pid=None):
        if not os.path.exists(self.record_path):
            return []
        out = []
        with open(self.record_path) as f:
            for line in f:
                if not line.strip():
                    continue
                r = json.loads(line)
                if event is not None and r.get("event") != event:
                    continue
                if pid is not None and r.get("pid") != pid:
                    continue
                out.append(r)
        return out

    def requests(self, path=None, pid=None):
        return [r for r in self.records("request", pid) if path is None or r["path"] == path]

    def starts(self):
        return self.records("start")


class FakeEngine:
    """One stand-in engine process started by the test itself."""

    def __init__(self, files, port=None, model=None, parallel=1, args=None, extra_args=(), env=None, binary=None):
        self.files = files
        self.port = port or free_port()
        folder = os.path.dirname(files.control_path)
        if model is None:
            model = os.path.join(folder, "model.gguf")
            if not os.path.exists(model):
                with open(model, "wb") as f:
                    f.write(b"GGUF fake")
        self.model = model
        if args is None:
            args = ["--host", "127.0.0.1", "--port", str(self.port), "--model", model,
                    "--ctx-size", "4096", "--parallel", str(parallel), "--n-gpu-layers", "0", "--metrics"]
        self.argv = [binary or fake_engine_binary()] + list(args) + list(extra_args)
        self.env = files.env(env)
        self.stdout_path = os.path.join(folder, "fake-engine-%d.out" % self.port)
        self.stderr_path = os.path.join(folder, "fake-engine-%d.err" % self.port)
        self.proc = None

    # ---- process ---------------------------------------------------------
    def start(self, wait=True, timeout=20):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL)
        if wait:
            self.wait_listening(timeout)
        return self

    def wait_listening(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("fake engine exited with %d: %s" % (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        raise TimeoutError("fake engine not listening on port %d" % self.port)

    def wait(self, timeout=20):
        return self.proc.wait(timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- requests --------------------------------------------------------
    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, headers=None, timeout=30):
        """Returns (status, headers dict with lower-case names, body bytes).
        A body cut off by the engine comes back as far as it arrived."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            hdrs = dict(headers or {})
            data = None
            if body is not None:
                data = body if isinstance(body, (bytes, str)) else json.dumps(body)
                if isinstance(data, str):
                    data = data.encode()
                hdrs.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            try:
                data = resp.read()
            except http.client.IncompleteRead as e:
                data = e.partial
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def get_json(self, path):
        status, _, body = self.get(path)
        return status, json.loads(body)

    def post_json(self, path, body):
        status, _, data = self.post(path, body)
        return status, json.loads(data)

    def stream(self, body, path="/v1/chat/completions"):
        """Posts a streamed chat; returns (status, headers, list of data payloads)."""
        body = dict(body, stream=True)
        status, headers, raw = self.post(path, body)
        datas = [line[len("data: "):] for line in raw.decode().split("\n") if line.startswith("data: ")]
        return status, headers, datas
