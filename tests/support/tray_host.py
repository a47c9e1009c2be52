"""A small desktop tray for the end-to-end tests, on a private session bus.

    bus = PrivateBus(tmp_path)          # a dbus-daemon of its own
    host = TrayHost(bus.address)        # the watcher/host process
    reg = host.wait_registered(pid)     # the worker's item registered
    item = host.read(reg["service"])    # {"id", "tooltip", "icon", "menu"}
    host.click(reg["service"], "Quit")  # a dbusmenu "clicked" event
    host.stop(); bus.stop()

Run as a program (python3 tray_host.py), it is the host itself: it owns
org.kde.StatusNotifierWatcher on the bus named by DBUS_SESSION_BUS_ADDRESS,
reports every item registration as a JSON line on standard output, and
answers JSON commands read from standard input ("read", "click"). The test
side talks to it only through those lines, so the tests need no D-Bus
binding of their own.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PYTHON = "/usr/bin/python3"


class PrivateBus:
    """A session dbus-daemon listening on a socket under tmp_path."""

    def __init__(self, tmp_path):
        d = os.path.join(str(tmp_path), "dbus")
        os.makedirs(d, exist_ok=True)
        self.socket = os.path.join(d, "bus")
        conf = os.path.join(d, "bus.conf")
        with open(conf, "w") as f:
            f.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow receive_sender="*"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n'
                % self.socket
            )
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("dbus-daemon did not start")
            time.sleep(0.02)
        self.address = "unix:path=" + self.socket

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class TrayHost:
    """The host process and the events it reported."""

    def __init__(self, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.proc = subprocess.Popen(
            [PYTHON, os.path.abspath(__file__)],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.events = queue.Queue()
        self.registered = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._expect(lambda e: e["event"] == "ready", 10)

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            if ev["event"] == "registered":
                self.registered.append(ev)
            self.events.put(ev)

    def _expect(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("tray host: expected event not seen; stderr:\n" + self._stderr())
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev["event"] == "error":
                raise AssertionError("tray host: " + ev["error"])
            if pred(ev):
                return ev

    def _stderr(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stderr.read()

    def _command(self, cmd, answer, timeout=10):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self._expect(lambda e: e["event"] == answer, timeout)

    def wait_registered(self, pid, timeout=30):
        """Waits for the item of process pid; returns its registration event."""
        name = "%s-%d-1" % (ITEM, pid)
        deadline = time.monotonic() + timeout
        while True:
            for ev in self.registered:
                if ev["service"] == name:
                    return ev
            if time.monotonic() > deadline:
                raise AssertionError("item %s never registered; seen: %r" % (name, self.registered))
            time.sleep(0.05)

    def read(self, service):
        return self._command({"cmd": "read", "service": service}, "item")

    def click(self, service, label):
        return self._command({"cmd": "click", "service": service, "label": label}, "clicked")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ----- the host process ------------------------------------------------------


def _emit(ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


def host_main():
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = "/StatusNotifierItem"
            if service.startswith("/"):
                path, service = service, sender
            self.items.append(str(service) + str(path))
            _emit({"event": "registered", "service": str(service), "path": str(path), "sender": str(sender)})
            self.StatusNotifierItemRegistered(str(service) + str(path))

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, iface, prop):
            return self.GetAll(iface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, iface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0),
            }

    _name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held for the process's life)
    Watcher()

    def read_item(service):
        item = bus.get_object(service, "/StatusNotifierItem")
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        tip = props.Get(ITEM, "ToolTip")
        pix = props.Get(ITEM, "IconPixmap")
        menu = bus.get_object(service, props.Get(ITEM, "Menu"))
        _rev, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        entries = []
        for child in layout[2]:
            p = child[1]
            entries.append({
                "id": int(child[0]),
                "label": str(p.get("label", "")),
                "type": str(p.get("type", "standard")),
                "visible": bool(p.get("visible", True)),
            })
        return {
            "id": str(props.Get(ITEM, "Id")),
            "title": str(props.Get(ITEM, "Title")),
            "tooltip": str(tip[2]),
            "icon": [int(pix[0][0]), int(pix[0][1]), len(pix[0][2])] if pix else [],
            "menu": entries,
        }

    def on_command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        cmd = json.loads(line)
        try:
            info = read_item(cmd["service"])
            if cmd["cmd"] == "read":
                _emit(dict(info, event="item"))
            elif cmd["cmd"] == "click":
                ids = [m["id"] for m in info["menu"] if m["label"] == cmd["label"] and m["visible"]]
                if not ids:
                    raise ValueError("no visible menu item %r" % cmd["label"])
                menu = bus.get_object(cmd["service"], "/MenuBar")
                # Quit and Restart end the item's process: expect no reply.
                menu.Event(dbus.Int32(ids[0]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface=MENU, ignore_reply=True)
                _emit({"event": "clicked", "label": cmd["label"]})
        except Exception as e:  # reported to the test, which fails on it
            _emit({"event": "error", "error": "%s: %s" % (type(e).__name__, e)})
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    signal.signal(signal.SIGTERM, lambda *a: loop.quit())
    _emit({"event": "ready"})
    loop.run()


if __name__ == "__main__":
    host_main()
