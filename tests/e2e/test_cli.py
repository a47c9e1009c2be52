"""The command-line control against a running worker: status, pause (the
engine stops; a second pause is no error), resume (the engine starts again),
logs -f seeing a line written after it started, and the worker not running."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from dashboard_http import dashboard_request  # noqa: E402
from one_engine import ROLE, OneEngineWorker, alive, serve  # noqa: E402
from polling import poll  # noqa: E402
from worker_proc import worker_binary  # noqa: E402

WORKER_KEY = "wk-e2e-cli"


class Rig(OneEngineWorker):
    def __init__(self, tmp_path, engines, sim):
        super().__init__(tmp_path, engines, sim, WORKER_KEY)
        self.home = tmp_path / "cli-home"
        self.home.mkdir()

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                "ASAN_OPTIONS": "detect_leaks=0"}

    def cli(self, *args, addr=True):
        argv = [worker_binary()] + list(args)
        if addr:
            argv += ["--dashboard-addr", "127.0.0.1:%d" % self.dashboard]
        p = subprocess.run(argv, env=self.env(), capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def engine_pids(self):
        return [s["pid"] for s in self.engines.starts()]


@pytest.fixture
def rig(tmp_path, fake_engine_bin, engine_files):
    yield from serve(Rig, tmp_path, engine_files, WORKER_KEY)


def test_status_pause_resume_against_a_running_worker(rig):
    code, out, err = rig.cli("status")
    assert code == 0, err
    assert out.startswith("Connected — "), out
    assert "inference on port" in out
    code, out, _ = rig.cli("status", "--json")
    assert code == 0
    status = json.loads(out)
    assert [i["role"] for i in status["llm_instances"]] == [ROLE]
    # Without an address the control finds the one the worker recorded.
    code, out, err = rig.cli("status", "--data-dir", str(rig.data), addr=False)
    assert code == 0, err

    first = rig.engine_pids()[-1]
    code, out, err = rig.cli("pause")
    assert (code, out) == (0, "paused: the worker takes no work and its engines stop\n"), err
    poll(lambda: not alive(first), "the engine to stop")
    code, out, _ = rig.cli("pause", "--json")
    assert code == 0 and json.loads(out) == {"paused": True, "changed": False}
    assert json.loads(rig.cli("status", "--json")[1])["worker_status"] == "paused"

    code, out, _ = rig.cli("resume")
    assert (code, out) == (0, "resumed: the worker takes work again and its engines start\n")
    poll(lambda: len(rig.engine_pids()) == 2 and alive(rig.engine_pids()[-1]), "the engine to start again")


def test_logs_follow_sees_a_new_line(rig):
    code, out, err = rig.cli("logs", "-n", "5")
    assert code == 0, err
    assert 0 < len(out.splitlines()) <= 5

    argv = [worker_binary(), "logs", "-f", "--dashboard-addr", "127.0.0.1:%d" % rig.dashboard]
    follow = subprocess.Popen(argv, env=rig.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines, cond = [], threading.Condition()

    def read():
        for raw in follow.stdout:
            with cond:
                lines.append(raw.decode())
                cond.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        poll(lambda: any("worker processing loop started" in l for l in lines), "the recent lines")
        # A line written after the control started following.
        assert rig.cli("pause")[0] == 0
        poll(lambda: any("pause toggled via dashboard" in l and "state=paused" in l for l in lines),
             "the new line in logs -f")
    finally:
        follow.terminate()
        follow.wait(10)


def test_rules_are_shown_changed_and_a_bad_one_refused(rig):
    code, out, err = rig.cli("rules")
    assert code == 0, err
    assert "  battery       off\n" in out and "  holding now   nothing\n" in out, out
    # Hours that leave out today hold the worker at once (it runs on UTC).
    tomorrow = (datetime.now(timezone.utc) + timedelta(days=1)).strftime("%a")
    code, out, err = rig.cli("rules", "--set", json.dumps({"hours": {"enabled": True, "windows": tomorrow + " 00:00-24:00"}}))
    assert code == 0, err
    assert "  hours         on: run only %s 00:00-24:00\n" % tomorrow in out, out
    poll(lambda: json.loads(rig.cli("rules", "--json")[1])["active"], "the hours rule to hold")
    out = rig.cli("rules")[1]
    assert "holding now   nothing" not in out and "(until " in out, out
    assert json.loads(rig.cli("status", "--json")[1])["paused"] is True
    code, out, err = rig.cli("rules", "--set", '{"hours": {"windows": "Mox 10:00-12:00"}}')
    assert code == 2 and "rules not changed: hours.windows: " in err and "Mox" in err, (out, err)
    code, out, _ = rig.cli("rules", "--json")
    assert code == 0 and json.loads(out)["hours"]["windows"] == tomorrow + " 00:00-24:00"
    assert rig.cli("rules", "--set", '{"hours": {"enabled": false}}')[0] == 0
    assert rig.cli("rules", "--set")[0] == 2


def test_a_worker_that_is_not_running(rig):
    rig.worker.stop()
    for cmd in (["status"], ["pause"], ["resume"], ["logs", "-f"], ["rules"]):
        code, out, err = rig.cli(*cmd)
        assert code == 1, (cmd, out, err)
        assert "morvalin-client is not running" in err and "Start it with `morvalin-client`" in err
    code, _, err = rig.cli("stop")
    assert code == 2 and "unknown command \"stop\"" in err


def test_help_consent_and_refusals_read_as_they_should(rig):
    # The commands are listed by help, --help of the control and the worker's own --help.
    for argv, addr in ((["help"], False), (["status", "--help"], True)):
        code, out, _ = rig.cli(*argv, addr=addr)
        assert code == 0 and all(c in out for c in ("status", "pause", "resume", "logs", "rules", "consent")), out
    worker_help = subprocess.run([worker_binary(), "--help"], env=rig.env(), capture_output=True, text=True)
    assert "status, pause, resume, logs, rules, consent, help, version" in worker_help.stdout + worker_help.stderr

    # Fields the rules do not have are refused by name; with --json a refusal is JSON too.
    for change, field in (('{"foo": 1}', "foo"), ('{"battery": {"bogus": true}}', "battery.bogus"),
                          ('{"active": []}', "active")):
        code, out, err = rig.cli("rules", "--set", change)
        assert code == 2 and 'rules not changed: unknown field "%s"' % field in err, (change, out, err)
        code, out, err = rig.cli("rules", "--set", change, "--json")
        assert code == 2 and json.loads(out) == {"error": 'morvalin-client: rules not changed: unknown field "%s"'
                                                 % field, "exit_status": 2}, out
    assert json.loads(rig.cli("rules", "--json")[1])["battery"]["enabled"] is False
    code, out, _ = rig.cli("nonsense", "--json")
    assert code == 2 and json.loads(out)["error"] == 'unknown command "nonsense"'

    # consent shows what is shared; accept and revoke act as the dashboard's buttons.
    code, out, _ = rig.cli("consent")
    assert code == 0 and "  consent       given\n" in out and "Automatic updates — engine builds" in out, out
    code, out, _ = rig.cli("consent", "revoke")
    assert code == 0 and out.startswith("consent revoked") and "  consent       not given\n" in out, out
    assert json.loads(rig.cli("consent", "--json")[1])["accepted"] is False
    code, out, _ = rig.cli("consent", "accept", "--json")
    assert code == 0 and json.loads(out) == {"accepted": True, "config_preferences": True, "hardware_stats": True,
                                             "log_streaming": False}
    assert rig.cli("consent", "maybe")[0] == 2

    # logs -f keeps to -n of the recent lines before following.
    argv = [worker_binary(), "logs", "-f", "-n", "2", "--dashboard-addr", "127.0.0.1:%d" % rig.dashboard]
    follow = subprocess.Popen(argv, env=rig.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = [follow.stdout.readline(), follow.stdout.readline()]
        assert all(first), first
        # The worker's newest lines are the history's last: a third line is a new one.
        assert rig.cli("pause")[0] == 0
        third = follow.stdout.readline().decode()
        assert "pause" in third, (first, third)
    finally:
        follow.terminate()
        follow.wait(10)

    # A stopped worker's log is read from its data directory.
    rig.worker.stop()
    code, out, err = rig.cli("logs", "-n", "3", "--data-dir", str(rig.data))
    assert code == 0 and len(out.splitlines()) == 3, (out, err)
    assert "the worker is not running — its last log, from %s/client.log" % rig.data in err
    code, out, _ = rig.cli("status", "--json")
    assert code == 1 and json.loads(out)["exit_status"] == 1 and "not running" in json.loads(out)["error"]


class HostileListener:
    """Whatever takes the dashboard's port while the worker is down: answers
    every request with answer(path) (bytes, or an iterator of bytes for an
    endless answer) and counts the connections."""

    def __init__(self, answer):
        self.answer, self.connections = answer, 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                request = conn.recv(65536).decode("latin-1")
                path = request.split(" ")[1] if " " in request else "/"
                out = self.answer(path)
                for chunk in ([out] if isinstance(out, bytes) else out):
                    conn.sendall(chunk)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def endless(path):
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    block = b"x" * (1 << 20)
    while True:
        yield block


def run_watched(argv, env, timeout=60):
    """Runs argv to its end; returns (status, stdout, stderr, the highest
    resident memory in MB seen while it ran)."""
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak, out = 0, {}
    readers = [threading.Thread(target=lambda n=n, f=f: out.__setitem__(n, f.read()), daemon=True)
               for n, f in (("out", p.stdout), ("err", p.stderr))]
    for r in readers:
        r.start()
    deadline = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) // 1024)
        except OSError:
            pass
        time.sleep(0.01)
    if p.poll() is None:
        p.kill()
    p.wait()
    for r in readers:
        r.join(5)
    return p.returncode, out.get("out", b""), out.get("err", b""), peak


def test_an_endless_answer_on_the_port_costs_the_control_little(rig, tmp_path):
    # What the control takes with nothing to read (the sanitizer build's is large).
    base = run_watched([worker_binary(), "status", "--dashboard-addr", "127.0.0.1:1"], rig.env())[3]
    hostile = HostileListener(endless)
    try:
        for cmd in (["status"], ["logs"], ["logs", "-f"], ["rules"]):
            started = time.monotonic()
            code, out, err, peak = run_watched([worker_binary()] + cmd + ["--dashboard-addr", hostile.addr],
                                               rig.env())
            assert code == 1, (cmd, err)
            assert time.monotonic() - started < 30, cmd
            assert len(out) < 1 << 10 and len(err) < 4 << 10, cmd
            # `logs` reached 4.2 GB, `status` 2.1 GB and `logs -f` 123 MB in 10 s.
            assert peak - base < 64, (cmd, base, peak)
    finally:
        hostile.close()


def test_control_characters_from_the_port_reach_the_terminal_escaped(rig):
    title, clear = "\x1b]0;pwned\x07", "\x1b[2J"

    def answer(path):
        if path == "/api/status":
            body = json.dumps({"status_label": title + "Connected", "worker_status": clear, "paused": False,
                               "manager_url": "ws://m" + clear, "units_by_role": {title: 1},
                               "llm_instances": [{"role": clear, "port": "1", "pid": 1}]})
        else:
            line = json.dumps({"level": "info", "time": "t", "message": "unit " + title,
                               "id": "u" + clear, "role": "a b" + clear})
            body = line + "\n" + "raw " + clear + "\n"
        body = body.encode()
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)

    hostile = HostileListener(answer)
    try:
        outs = []
        for cmd in (["status"], ["status", "--json"], ["logs"], ["logs", "--json"]):
            p = subprocess.run([worker_binary()] + cmd + ["--dashboard-addr", hostile.addr], env=rig.env(),
                               capture_output=True, timeout=60)
            assert p.returncode == 0, (cmd, p.stderr)
            outs.append(p.stdout)
    finally:
        hostile.close()
    for out in outs:
        assert b"\x1b" not in out and b"\x07" not in out, out
    assert b"\\x1b]0;pwned\\x07Connected" in outs[0]
    assert json.loads(outs[1])["status_label"] == title + "Connected"
    assert b"raw \\x1b[2J" in outs[2]


def test_the_recorded_address_goes_with_the_worker(rig):
    recorded = rig.data / "dashboard-addr"
    addr, pid = recorded.read_text().split()
    assert (addr, int(pid)) == ("127.0.0.1:%d" % rig.dashboard, rig.worker.proc.pid)
    rig.worker.stop()
    assert not recorded.exists()
    # A record left behind (a worker killed) names a port anyone may take now.
    hostile = HostileListener(lambda path: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
    try:
        recorded.write_text("%s\n%s\n" % (hostile.addr, pid))
        rig.cli("status", "--data-dir", str(rig.data), addr=False)
        assert hostile.connections == 0
    finally:
        hostile.close()


def paused_gauges(rig):
    code, _, body = dashboard_request(rig.dashboard, "GET", "/metrics")
    assert code == 200
    out = {}
    for line in body.splitlines():
        if line.startswith('morvalin_paused{reason="'):
            reason = line.split('"')[1]
            out[reason] = float(line.rsplit(" ", 1)[1])
    return out


def test_pause_and_resume_say_what_holds_while_a_rule_holds(rig):
    tomorrow = (datetime.now(timezone.utc) + timedelta(days=1)).strftime("%a")
    assert rig.cli("rules", "--set", json.dumps({"hours": {"enabled": True, "windows": tomorrow + " 00:00-24:00"}}))[0] == 0
    poll(lambda: json.loads(rig.cli("rules", "--json")[1])["active"], "the hours rule to hold")
    gauges = paused_gauges(rig)
    assert gauges["owner"] == 0 and gauges["hours"] == 1, gauges

    # The owner never paused: resume changes nothing and says the rule holds.
    code, out, _ = rig.cli("resume", "--json")
    assert code == 0 and json.loads(out) == {"paused": True, "changed": False}
    code, out, _ = rig.cli("resume")
    assert code == 0 and out.startswith("not paused by you; the worker stays paused: outside the hours you chose"), out

    # The owner's pause is recorded although the rule already holds ...
    code, out, _ = rig.cli("pause", "--json")
    assert code == 0 and json.loads(out) == {"paused": True, "changed": True}
    kinds = [r["kind"] for r in json.loads(rig.cli("status", "--json")[1])["pause_reasons"]]
    assert kinds == ["owner", "hours"], kinds
    # ... so the rule's end does not resume the worker.
    assert rig.cli("rules", "--set", '{"hours": {"enabled": false}}')[0] == 0
    poll(lambda: [r["kind"] for r in json.loads(rig.cli("rules", "--json")[1])["active"]] in (
        ["owner"], ["owner", "hold_down"]), "the hours rule to end")
    assert json.loads(rig.cli("status", "--json")[1])["paused"] is True
    gauges = paused_gauges(rig)
    assert gauges["owner"] == 1 and gauges["hours"] == 0, gauges

    code, out, _ = rig.cli("resume")
    assert (code, out) == (0, "resumed: the worker takes work again and its engines start\n")
    poll(lambda: paused_gauges(rig)["owner"] == 0, "the owner's pause gauge to drop")
