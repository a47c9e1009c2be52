"""The tray icon of the real binary, seen by a small tray host on a private
session bus: registration, tooltip and menu, pause and resume, Quit and
Restart from the menu; and a worker without any session bus."""

import os
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from manager_sim import ManagerSim  # noqa: E402
from tray_host import PrivateBus, TrayHost  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-e2e-tray"
UNAVAILABLE = "system tray unavailable — running without a tray icon"


@pytest.fixture
def desktop(tmp_path):
    bus = PrivateBus(tmp_path)
    host = TrayHost(bus.address)
    try:
        yield bus, host
    finally:
        host.stop()
        bus.stop()


@pytest.fixture
def sim():
    with ManagerSim(worker_key=WORKER_KEY) as s:
        yield s


def start_worker(tmp_path, sim, bus=None):
    env = {"CLUSTER_WORKER_KEY": WORKER_KEY, "CLUSTER_CLIENT_AUTO_APPROVE": "true"}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    return WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env=env).start()


def visible_labels(item):
    return [m["label"] for m in item["menu"] if m["visible"] and m["type"] != "separator"]


def read_until(host, service, pred, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        item = host.read(service)
        if pred(item) or time.monotonic() > deadline:
            return item
        time.sleep(0.1)


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_item_shows_status_and_quit_from_the_menu_ends_the_worker(tmp_path, desktop, sim):
    bus, host = desktop
    w = start_worker(tmp_path, sim, bus)
    try:
        reg = host.wait_registered(w.proc.pid)
        w.wait_for_log("system tray ready")
        service = reg["service"]
        item = read_until(host, service, lambda i: i["tooltip"].startswith("Morvalin Worker — "))
        assert item["tooltip"].startswith("Morvalin Worker — "), item
        assert item["id"] == "morvalin-client" and item["title"] == "Morvalin Worker"
        assert item["icon"] == [32, 32, 32 * 32 * 4]
        # The simulator runs on this machine, so its admin page is offered.
        assert visible_labels(item) == ["Open Dashboard", "Open Backend", "Pause", "Restart", "Quit"]
        assert [m["type"] for m in item["menu"]].count("separator") == 2

        # Pause hides itself; Resume brings it back; the worker hears both.
        host.click(service, "Pause")
        w.wait_for_log("worker paused by user")
        item = read_until(host, service, lambda i: "Resume" in visible_labels(i))
        assert visible_labels(item) == ["Open Dashboard", "Open Backend", "Resume", "Restart", "Quit"]
        host.click(service, "Resume")
        w.wait_for_log("worker resumed by user")
        read_until(host, service, lambda i: "Pause" in visible_labels(i))

        host.click(service, "Quit")
        assert w.wait(30) == 0
    finally:
        w.kill()
    out = w.output()
    assert "system tray exiting" in out
    assert "cluster client stopped" in out
    assert UNAVAILABLE not in out
    assert os.path.exists(os.path.join(w.data_dir, "client.clean"))


def test_restart_from_the_menu_starts_a_new_worker(tmp_path, desktop, sim):
    bus, host = desktop
    w = start_worker(tmp_path, sim, bus)
    new_pid = None
    try:
        reg = host.wait_registered(w.proc.pid)
        w.wait_for_log("system tray ready")
        sim.wait_for_connections(1, timeout=30)
        host.click(reg["service"], "Restart")
        assert w.wait(30) == 0
        assert "cluster client stopped" in w.output()
        assert "restart: failed to relaunch" not in w.output()

        # The new process puts up its own item and connects to the manager.
        new = [r for r in host.registered if r["service"] != reg["service"]]
        if not new:
            deadline = time.monotonic() + 30
            while not new and time.monotonic() < deadline:
                time.sleep(0.1)
                new = [r for r in host.registered if r["service"] != reg["service"]]
        assert new, "the relaunched worker did not register"
        new_pid = int(new[0]["service"].rsplit("-", 2)[1])
        assert new_pid != w.proc.pid and pid_alive(new_pid)
        sim.wait_for_connections(2, timeout=30)
    finally:
        w.kill()
        if new_pid and pid_alive(new_pid):
            os.kill(new_pid, signal.SIGTERM)
            deadline = time.monotonic() + 30
            while pid_alive(new_pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if pid_alive(new_pid):
                os.kill(new_pid, signal.SIGKILL)


def test_without_a_session_bus_the_worker_runs_and_ends_on_sigterm(tmp_path, sim):
    w = start_worker(tmp_path, sim)
    try:
        w.wait_for_log("cluster client starting")
        sim.wait_for_connections(1, timeout=30)
        w.wait_for_log(UNAVAILABLE)
        assert w.stop(signal.SIGTERM) == 0
    finally:
        w.kill()
    out = w.output()
    assert out.count(UNAVAILABLE) == 1
    assert "system tray ready" not in out
    assert "cluster client stopped" in out
