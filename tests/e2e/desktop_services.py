"""Stand-ins for the desktop's own services on the app's session bus, for the e2e tests.

Run as a program (with GLib's Gio for Python, python3-gi) it owns the names asked for and reports
every call it gets as one JSON line on standard output ({"ready": true} first, once the names are
owned):

    desktop_services.py --bus ADDRESS [--watcher] [--notifications answer|never]
                        [--caps body,body-markup]

--watcher       a StatusNotifierWatcher that has a host, as a desktop panel is
--notifications a notification service that answers (with the capabilities --caps) or that
                never answers any call

It also reads requests on standard input, one JSON line each, and does what a desktop panel does
with a registered item: {"id": N, "op": "menu", "item": ITEM} answers the item's menu (its bus
name, its dbusmenu path and the (id, label) of each top-level item); {"id": N, "op": "click",
"name": ..., "menu": ..., "item_id": ...} clicks one. Answers are {"reply": N, "value": ...} or
{"reply": N, "error": ...}.

From a test, `Services(app, *args)` starts it on the app's bus; the test itself needs only the
standard library (the harness's Python may lack Gio: the program runs under one that has it).
"""

import argparse
import importlib.util
import json
import os
import queue
import subprocess
import sys
import threading
import time

if __name__ == "__main__":
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def report(record):
    sys.stdout.write(json.dumps(record, default=str) + "\n")
    sys.stdout.flush()


def serve(options):
    bus = connect(options.bus)
    items = []
    pending = []  # calls left unanswered are kept, so that GDBus does not answer them itself

    def on_watcher_call(conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "RegisterStatusNotifierItem":
            # An item names its object path (on the caller's connection) or its bus name.
            service = args[0]
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            items.append(item)
            invocation.return_value(None)
            conn.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item,)))
            # Told after the answer: a test that reacts to this finds the item registered.
            report({"service": "watcher", "method": method, "item": item})
        else:
            invocation.return_value(None)
            report({"service": "watcher", "method": method, "args": list(args)})

    def on_watcher_property(conn, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    caps = [c for c in options.caps.split(",") if c]
    counter = [0]

    def on_notifications_call(conn, sender, path, interface, method, params, invocation):
        report({"service": "notifications", "method": method, "args": list(params.unpack())})
        if options.notifications == "never":
            pending.append(invocation)
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "e2e", "1", "1.2")))
        elif method == "Notify":
            counter[0] += 1
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        else:
            invocation.return_value(None)

    names = []
    if options.watcher:
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        bus.register_object("/StatusNotifierWatcher", info, on_watcher_call, on_watcher_property,
                            None)
        names.append("org.kde.StatusNotifierWatcher")
    if options.notifications:
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        bus.register_object("/org/freedesktop/Notifications", info, on_notifications_call, None,
                            None)
        names.append("org.freedesktop.Notifications")
    for name in names:
        answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName",
                               GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                               Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        if answer != 1:
            raise SystemExit(f"cannot own {name}: {answer}")
    def call_app(name, path, interface, method, args, reply):
        answer = bus.call_sync(name, path, interface, method, args,
                               GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 10000, None)
        return answer.unpack() if answer is not None else None

    def panel(request):
        if request["op"] == "menu":
            # An item is "bus-name/object/path".
            name, _, path = request["item"].partition("/")
            menu = call_app(name, "/" + path, "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                            "(v)")[0]
            _, layout = call_app(name, menu, "com.canonical.dbusmenu", "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            items = [[child[0], child[1].get("label", "")] for child in layout[2]]
            return {"name": name, "menu": menu, "items": items}
        if request["op"] == "click":
            call_app(request["name"], request["menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (request["item_id"], "clicked", GLib.Variant("i", 0),
                                             0)), None)
            return None
        raise ValueError(f"no such request: {request['op']}")

    def on_request(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        request = json.loads(line)
        try:
            report({"reply": request["id"], "value": panel(request)})
        except Exception as e:  # the test sees what failed
            report({"reply": request["id"], "error": str(e)})
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_request)
    report({"ready": True})
    loop.run()


def gi_python():
    """This Python where it has Gio, else Debian's (python3-gi is a Debian package)."""
    return sys.executable if importlib.util.find_spec("gi") else "/usr/bin/python3"


class Services:
    """The stand-in services, run on the app's session bus until close()."""

    def __init__(self, app, *args):
        self.address = app.session_bus()
        self.proc = subprocess.Popen([gi_python(), os.path.abspath(__file__), "--bus",
                                      self.address, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.requests = 0
        self.records = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda r: r.get("ready"))

    def _read(self):
        for line in self.proc.stdout:
            self.records.put(json.loads(line))

    def wait(self, match, timeout=20):
        """The first record, seen or to come, for which match(record) is true."""
        for record in self.seen:
            if match(record):
                return record
        deadline = time.monotonic() + timeout
        while True:
            try:
                record = self.records.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no such call; seen: {self.seen}") from None
            self.seen.append(record)
            if match(record):
                return record

    def wait_call(self, method, timeout=20):
        return self.wait(lambda r: r.get("method") == method, timeout)

    def request(self, op, **args):
        """What a desktop panel does with an item (see the module's text); the answer's value."""
        self.requests += 1
        self.proc.stdin.write(json.dumps({"id": self.requests, "op": op, **args}) + "\n")
        self.proc.stdin.flush()
        answer = self.wait(lambda r: r.get("reply") == self.requests)
        if "error" in answer:
            raise AssertionError(f"{op}: {answer['error']}")
        return answer["value"]

    def item_menu(self, item):
        """{"name", "menu", "items": [[id, label], ...]} of a registered item's menu."""
        return self.request("menu", item=item)

    def click(self, menu, item_id):
        self.request("click", name=menu["name"], menu=menu["menu"], item_id=item_id)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", required=True)
    parser.add_argument("--watcher", action="store_true")
    parser.add_argument("--notifications", choices=["answer", "never"])
    parser.add_argument("--caps", default="body")
    serve(parser.parse_args())
