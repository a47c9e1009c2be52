"""The command-line control against a running worker: status, pause (the
engine stops; a second pause is no error), resume (the engine starts again),
logs -f seeing a line written after it started, and the worker not running."""

import json
import os
import subprocess
import sys
import threading
from datetime import datetime, timedelta, timezone

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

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
