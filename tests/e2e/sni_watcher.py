"""A small StatusNotifierWatcher for the tray tests, and client helpers.

Run as a program (with /usr/bin/python3, which has gi) on a session bus:

    sni_watcher.py LOG [--host] [--lose-first | --lose-all]

It owns org.kde.StatusNotifierWatcher, accepts item and host registrations,
and appends one JSON object per line to LOG:

    {"event": "ready"}
    {"event": "item-registered", "sender": ":1.7", "service": "/org/ayatana/..."}
    {"event": "new-status", "sender": ":1.7", "path": "...", "status": "Passive"}
    {"event": "item-unregistered", "sender": ":1.7", "service": "..."}

With --host it reports a registered status-notifier host from the start, as a
desktop with a panel tray does; without it the watcher is there but no host.
With --lose-first the first item registration is answered but forgotten (it
is logged as "item-lost" and never listed), as when an item's registration
goes astray; with --lose-all every one is, as a host that never lists the item.
An item is unregistered when its sender leaves the bus.

Imported, it offers the test side: starting the watcher on a test desktop,
reading its log, reading an item's properties and driving its dbusmenu.
"""
import json
import os
import sys
import time

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


# ----------------------------------------------------------------- watcher --

def serve(log_path, with_host, lose_first=False, lose_all=False):
    from gi.repository import Gio, GLib

    log = open(log_path, "a", buffering=1)

    def record(**event):
        log.write(json.dumps(event) + "\n")

    items = {}  # "sender/path" -> (sender, service)
    hosts = set(["builtin-host"]) if with_host else set()
    name_watches = {}
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    state = {"conn": None, "lose": lose_first or lose_all}

    def emit(signal, params=None):
        state["conn"].emit_signal(None, WATCHER_PATH, WATCHER_NAME, signal, params)

    def sender_gone(conn, name):
        for key, (sender, service) in list(items.items()):
            if sender == name:
                del items[key]
                record(event="item-unregistered", sender=sender, service=service)
                emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))
        watch = name_watches.pop(name, None)
        if watch is not None:
            Gio.bus_unwatch_name(watch)

    def on_item_signal(conn, sender, path, interface, member, params):
        if member == "NewStatus":
            record(event="new-status", sender=sender, path=path, status=params.unpack()[0])

    def method_call(conn, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if state["lose"]:
                state["lose"] = lose_all
                record(event="item-lost", sender=sender, service=service)
                invocation.return_value(None)
                return
            key = f"{sender}{service}" if service.startswith("/") else service
            items[key] = (sender, service)
            record(event="item-registered", sender=sender, service=service)
            if sender not in name_watches:
                conn.signal_subscribe(sender, ITEM_INTERFACE, None, None, None, Gio.DBusSignalFlags.NONE,
                                      on_item_signal)
                name_watches[sender] = Gio.bus_watch_name_on_connection(
                    conn, sender, Gio.BusNameWatcherFlags.NONE, None,
                    lambda c, n: sender_gone(c, n))
            invocation.return_value(None)
            emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
        elif method == "RegisterStatusNotifierHost":
            hosts.add(sender)
            record(event="host-registered", sender=sender)
            invocation.return_value(None)
            emit("StatusNotifierHostRegistered")
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def get_property(conn, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", bool(hosts))
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_bus(conn, name):
        state["conn"] = conn
        conn.register_object(WATCHER_PATH, node.interfaces[0], method_call, get_property, None)

    def on_name(conn, name):
        record(event="ready")

    def on_lost(conn, name):
        record(event="name-lost")
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop = GLib.MainLoop()
    loop.run()


# ------------------------------------------------------------- test side --

class Watcher:
    """The watcher started on a test desktop."""

    def __init__(self, desktop, host=True, lose_first=False, lose_all=False):
        self.desktop = desktop
        self.log_path = os.path.join(desktop.tmp, f"sni-{time.monotonic_ns()}.log")
        open(self.log_path, "w").close()
        argv = ["/usr/bin/python3", os.path.abspath(__file__), self.log_path]
        if host:
            argv.append("--host")
        if lose_first:
            argv.append("--lose-first")
        if lose_all:
            argv.append("--lose-all")
        self.proc = desktop.spawn(argv, stderr=None)
        self.wait_event(lambda e: e["event"] == "ready", "watcher ready")

    def events(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_event(self, match, message, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events():
                if match(e):
                    return e
            if self.proc.poll() is not None:
                raise AssertionError(f"the watcher ended while waiting for {message}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {message}; events: {self.events()}")
            time.sleep(0.05)

    def registration(self, item_id, timeout=20):
        """Waits until an item whose Id is `item_id` is registered; returns (sender, path)."""
        bus = session_bus(self.desktop)
        seen = set()

        def find():
            for e in self.events():
                if e["event"] != "item-registered" or (e["sender"], e["service"]) in seen:
                    continue
                try:
                    props = item_properties(bus, e["sender"], e["service"])
                except Exception:  # an item of a process that has gone
                    seen.add((e["sender"], e["service"]))
                    continue
                if props.get("Id") == item_id:
                    return e["sender"], e["service"]
            return None

        deadline = time.monotonic() + timeout
        while True:
            found = find()
            if found:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"no item {item_id!r} registered; events: {self.events()}")
            time.sleep(0.1)


def session_bus(desktop):
    from gi.repository import Gio
    cached = getattr(desktop, "_sni_bus", None)
    if cached is not None:
        return cached
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(desktop.bus_address, flags, None, None)
    desktop._sni_bus = bus
    return bus


def _call(bus, name, path, interface, method, params, reply_type):
    from gi.repository import GLib, Gio
    result = bus.call_sync(name, path, interface, method, params,
                           GLib.VariantType(reply_type) if reply_type else None,
                           Gio.DBusCallFlags.NONE, 5000, None)
    return result.unpack() if result is not None else None


def item_properties(bus, sender, path):
    from gi.repository import GLib
    (props,) = _call(bus, sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
    return props


def menu_layout(bus, sender, menu_path):
    """The item's menu as [(id, properties)] of the root's children."""
    from gi.repository import GLib
    revision, (root_id, root_props, children) = _call(
        bus, sender, menu_path, MENU_INTERFACE, "GetLayout",
        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return [(child[0], child[1]) for child in children]


def menu_item_id(bus, sender, menu_path, label):
    for item_id, props in menu_layout(bus, sender, menu_path):
        if props.get("label") == label:
            return item_id
    raise AssertionError(f"no menu item labelled {label!r} in {menu_layout(bus, sender, menu_path)}")


def menu_click(bus, sender, menu_path, label):
    """Clicks the item labelled `label` as a status-notifier host does."""
    from gi.repository import GLib
    item_id = menu_item_id(bus, sender, menu_path, label)
    _call(bus, sender, menu_path, MENU_INTERFACE, "Event",
          GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), int(time.time()) & 0xffffffff)),
          None)


if __name__ == "__main__":
    serve(sys.argv[1], "--host" in sys.argv[2:], "--lose-first" in sys.argv[2:], "--lose-all" in sys.argv[2:])
