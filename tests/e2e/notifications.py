"""A notification server on a desktop's session bus (python3-dbusmock's
notification daemon), and the Notify calls it received."""
import json

from common import SYSTEM_PYTHON, wait_until


class NotificationDaemon:
    """python3-dbusmock's notification daemon on the desktop's session bus."""

    def __init__(self, desktop, capabilities=None):
        argv = [SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"]
        if capabilities is not None:
            argv += ["-p", json.dumps({"capabilities": capabilities})]
        self.desktop = desktop
        self.proc = desktop.spawn(argv)
        r = desktop.run(["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.Notifications"])
        assert r.returncode == 0, r.stderr
        from gi.repository import Gio
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def _mock(self, method, args=None, reply=None):
        from gi.repository import Gio, GLib
        return self.bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.DBus.Mock", method, args,
                                  GLib.VariantType.new(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def notify_calls(self):
        """Each Notify call's eight arguments, oldest first."""
        from gi.repository import GLib
        result = self._mock("GetMethodCalls", GLib.Variant("(s)", ("Notify",)), "(a(tav))")
        return [list(args) for _, args in result.unpack()[0]]

    def wait_notify(self, count=1, timeout=20):
        return wait_until(lambda: (c := self.notify_calls()) and len(c) >= count and c,
                          timeout, message=f"{count} Notify call(s)")

    def clear(self):
        self._mock("ClearCalls")
