"""The owner's rules through the running worker: a helper process with a
chosen name, a fake power_supply tree and fake GPU temperatures each pause
the worker as the owner's pause does (the engines stop, units get the paused
answer), and once the rule ends and its hold-down has passed each engine
comes back exactly once. The owner's pause and the rules combine: neither
undoes the other."""

import json
import os
import shutil
import stat
import subprocess
import time

import pytest

from dashboard_http import dashboard_request
from polling import poll
from test_engines import PRIMARY, SECONDARY, alive, running_rig

HELPER = "mrv-rule-game"

FAKE_NVIDIA_SMI = """#!/bin/sh
case "$*" in
  *utilization.gpu*) echo 0 ;;
  *temperature.gpu*) cat "{temp}" ;;
  *memory.total*) echo 8192 ;;
  *memory.free*) echo 8192 ;;
  *) exit 1 ;;
esac
"""


class Machine:
    """The fake machine under the worker: power supplies and GPU temperature."""

    def __init__(self, tmp_path):
        self.supplies = tmp_path / "sys" / "class" / "power_supply"
        for name, files in (("AC", {"type": "Mains", "online": "1"}),
                            ("BAT0", {"type": "Battery", "status": "Charging"})):
            (self.supplies / name).mkdir(parents=True)
            for key, value in files.items():
                (self.supplies / name / key).write_text(value + "\n")
        self.temp = tmp_path / "gpu-temp"
        self.temp.write_text("50\n")
        self.bin = tmp_path / "fakebin"
        self.bin.mkdir()
        tool = self.bin / "nvidia-smi"
        tool.write_text(FAKE_NVIDIA_SMI.format(temp=self.temp))
        tool.chmod(tool.stat().st_mode | stat.S_IEXEC)

    def env(self):
        return {"MORVALIN_RULES_INTERVAL": "200ms", "MORVALIN_SYSFS_ROOT": str(self.supplies.parent.parent),
                "PATH": "%s:%s" % (self.bin, os.environ.get("PATH", "/usr/bin:/bin"))}

    def unplug(self, unplugged):
        (self.supplies / "AC" / "online").write_text("0\n" if unplugged else "1\n")
        (self.supplies / "BAT0" / "status").write_text("Discharging\n" if unplugged else "Charging\n")

    def celsius(self, value):
        self.temp.write_text("%d\n" % value)


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


@pytest.fixture
def rules_rig(tmp_path, fake_engine_bin, engine_files, machine):
    with running_rig(tmp_path, engine_files, machine.env()) as r:
        yield r


def api(rig, method, path, body=None, headers=None):
    code, _, text = dashboard_request(rig.dashboard, method, path,
                                      body=None if body is None else json.dumps(body), headers=headers)
    return code, text


def put_rules(rig, body):
    code, text = api(rig, "PUT", "/api/rules", body)
    assert code == 200, text
    return json.loads(text)


def unit_answer(rig, uid):
    rig.sim.send({"type": "work_unit", "id": uid, "model": "m1", "target_role": PRIMARY, "stream": False,
                  "params": {"max_tokens": 8}, "messages": [{"role": "user", "content": "hi"}]})
    return rig.sim.wait_for_message(None, timeout=30, predicate=lambda m: m.type in ("result", "error")
                                    and m.data.get("id") == uid)


def engine_counts(rig):
    return len(rig.starts_of(PRIMARY)), len(rig.starts_of(SECONDARY))


def wait_paused_by(rig, kind, pids):
    """The rule of this kind holds: engines gone, status paused with its
    reason, and a unit gets the paused answer."""
    status = poll(lambda: (lambda s: s["paused"] and any(r["kind"] == kind for r in s["pause_reasons"]) and s)(
        rig.dashboard_status()), "the %s rule to pause the worker" % kind)
    for pid in pids:
        poll(lambda: not alive(pid), "the engine to end while the %s rule holds" % kind)
    assert status["worker_status"] == "paused"
    assert status["status_reason"]["text"].startswith("Paused by your rules: ")
    answer = unit_answer(rig, "during-" + kind)
    assert (answer.type, answer.data["error"], answer.data["code"]) == ("error", "worker paused by user", "rejected")
    return status


def wait_resumed_once(rig, before):
    """Each engine comes back exactly once, and stays so over a few checks."""
    poll(lambda: not rig.dashboard_status()["paused"], "the worker to resume")
    want = (before[0] + 1, before[1] + 1)
    poll(lambda: engine_counts(rig) == want, "each engine once again")
    time.sleep(3)
    assert engine_counts(rig) == want
    assert rig.dashboard_status()["pause_reasons"] == []


def test_program_rule_pauses_holds_down_flaps_and_yields_to_the_owner(rules_rig, tmp_path):
    rig = rules_rig
    rig.start_both()
    helper_bin = tmp_path / HELPER
    shutil.copy("/bin/sleep", helper_bin)

    saved = put_rules(rig, {"hold_down_s": 3, "programs": {"enabled": True, "names": [HELPER, " "]}})
    assert saved["programs"] == {"enabled": True, "names": [HELPER]}
    assert not rig.dashboard_status()["paused"]

    pids = [s["pid"] for s in rig.engines.starts()]
    before = engine_counts(rig)
    helper = subprocess.Popen([str(helper_bin), "600"])
    try:
        status = wait_paused_by(rig, "programs", pids)
        assert {"kind": "programs", "text": HELPER + " is running"} in status["pause_reasons"]
        # The owner's resume does not override a rule that holds.
        assert api(rig, "DELETE", "/api/pause") == (200, '{"paused":true}')
        # A flap: the program exits and starts again within the hold-down.
        helper.kill()
        helper.wait()
        time.sleep(1)
        assert rig.dashboard_status()["paused"]
        helper = subprocess.Popen([str(helper_bin), "600"])
        poll(lambda: any(r["kind"] == "programs" for r in rig.dashboard_status()["pause_reasons"]), "the flap seen")
    finally:
        helper.kill()
        helper.wait()
    wait_resumed_once(rig, before)
    # Each start and end of the rule is logged once.
    out = rig.worker.output()
    assert out.count("rule holds — pausing the worker") == 2
    assert out.count("rule ended") == 2

    # The owner's pause wins over a rule that ends.
    assert api(rig, "POST", "/api/pause") == (200, '{"paused":true}')
    helper = subprocess.Popen([str(helper_bin), "600"])
    try:
        poll(lambda: len(rig.dashboard_status()["pause_reasons"]) == 2, "the owner and the rule together")
    finally:
        helper.kill()
        helper.wait()
    poll(lambda: [r["kind"] for r in rig.dashboard_status()["pause_reasons"]] == ["owner"], "the rule to end")
    time.sleep(4)  # past the hold-down
    assert rig.dashboard_status()["paused"]
    paused_counts = engine_counts(rig)
    assert api(rig, "DELETE", "/api/pause") == (200, '{"paused":false}')
    wait_resumed_once(rig, paused_counts)


@pytest.mark.parametrize("kind,rule,begin,end", [
    ("battery", {"battery": {"enabled": True}}, lambda m: m.unplug(True), lambda m: m.unplug(False)),
    ("temperature", {"temperature": {"enabled": True, "high_c": 80, "low_c": 70}},
     lambda m: m.celsius(85), lambda m: m.celsius(65)),
])
def test_battery_and_temperature_rules_pause_and_resume_once(rules_rig, machine, kind, rule, begin, end):
    rig = rules_rig
    rig.start_both()
    put_rules(rig, dict(rule, hold_down_s=1))
    pids = [s["pid"] for s in rig.engines.starts()]
    before = engine_counts(rig)
    begin(machine)
    wait_paused_by(rig, kind, pids)
    if kind == "temperature":
        # Hysteresis: below the high mark but not below the low one holds on.
        machine.celsius(75)
        time.sleep(2)
        assert any(r["kind"] == "temperature" for r in rig.dashboard_status()["pause_reasons"])
    end(machine)
    wait_resumed_once(rig, before)


def test_rules_api_names_the_bad_field_and_refuses_other_sites(rules_rig):
    rig = rules_rig
    code, text = api(rig, "PUT", "/api/rules", {"hours": {"enabled": True, "windows": "Mon-Fry 18:00-08:00"}})
    assert code == 400
    assert json.loads(text) == {"error": "hours.windows: window 1 \"Mon-Fry 18:00-08:00\": unknown day \"Fry\"",
                                "field": "hours.windows"}
    code, _ = api(rig, "PUT", "/api/rules", {"battery": {"enabled": True}},
                  headers={"Origin": "http://evil.example", "Content-Type": "application/json"})
    assert code == 403
    code, text = api(rig, "GET", "/api/rules")
    assert code == 200
    got = json.loads(text)
    assert got["battery"] == {"enabled": False} and got["hours"]["enabled"] is False and got["active"] == []
    assert not (rig.data / "rules.json").exists()

    put_rules(rig, {"hours": {"enabled": True, "windows": "Mon-Sun 00:00-24:00"}})
    saved = json.loads((rig.data / "rules.json").read_text())
    assert saved["hours"] == {"enabled": True, "windows": "Mon-Sun 00:00-24:00"}
