"""The GNOME Shell desktop: GNOME Shell itself, headless on Wayland, as a
person's session runs it, with Debian's AppIndicator extension as the tray.

The shell runs as an unprivileged user (nobody, when the tests run as root)
on the desktop's session bus, with a private system bus on which a stand-in
logind (python3-dbusmock) answers what the shell asks at start. A test-only
extension switches on the shell's unsafe mode, so the tests read the shell's
own state (windows, panel icons, banners) and drive a pointer through
org.gnome.Shell.Eval, as a person would with a mouse."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from common import SYSTEM_PYTHON, artifacts_dir, wait_until
from desktops import DesktopBase
from wayland import WaylandDesktop, hand_socket_to_this_user

APPINDICATOR_EXTENSION = "ubuntu-appindicators@ubuntu.com"
UNSAFE_MODE_EXTENSION = "orvia-test-unsafe-mode@orvia.test"

# A bus both the shell's user and the tests' user may use.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {service_dirs}
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

SETTINGS = f"""[org/gnome/shell]
enabled-extensions=['{APPINDICATOR_EXTENSION}', '{UNSAFE_MODE_EXTENSION}']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'
"""

EXTENSION_METADATA = {
    "uuid": UNSAFE_MODE_EXTENSION,
    "name": "Unsafe mode for tests",
    "description": "Lets the end-to-end tests use org.gnome.Shell.Eval.",
    "shell-version": ["43"],
}
EXTENSION_JS = """function init() {
    return {
        enable() { global.context.unsafe_mode = true; },
        disable() { global.context.unsafe_mode = false; },
    };
}
"""

# How long the shell gets to come up; it takes a few seconds.
START_TIMEOUT = 60


class GnomeShellDesktop(DesktopBase):
    """GNOME Shell (headless, Wayland) with its own user, runtime directory and
    system bus, on this desktop's session bus. The program runs with
    GDK_BACKEND=wayland; windows are the shell's, by their mutter ids."""

    kind = "gnome-shell"
    shows_minimised = True

    def __init__(self, width=1280, height=800):
        super().__init__(width, height)

    # ------------------------------------------------------------ start --

    def _start_display(self, width, height):
        as_nobody = os.geteuid() == 0
        owner = (65534, 65534) if as_nobody else (os.geteuid(), os.getegid())
        # Sockets of both buses, reachable by both users.
        self.bus_dir = tempfile.mkdtemp(prefix="orvia-e2e-bus-")
        os.chmod(self.bus_dir, 0o755)
        self.cleanups.append(lambda: shutil.rmtree(self.bus_dir, ignore_errors=True))
        self.session_address = self._start_private_bus("session", "<standard_session_servicedirs/>")
        self.system_address = self._start_private_bus("system", "")
        self._start_logind()

        # The shell's home and runtime directory, with its settings and the
        # test extension; the shell's sockets go here too.
        self.shell_dir = tempfile.mkdtemp(prefix="orvia-e2e-gnome-shell-")
        self.cleanups.append(lambda: shutil.rmtree(self.shell_dir, ignore_errors=True))
        settings_dir = os.path.join(self.shell_dir, "config", "glib-2.0", "settings")
        os.makedirs(settings_dir)
        with open(os.path.join(settings_dir, "keyfile"), "w") as f:
            f.write(SETTINGS)
        extension_dir = os.path.join(self.shell_dir, "data", "gnome-shell", "extensions", UNSAFE_MODE_EXTENSION)
        os.makedirs(extension_dir)
        with open(os.path.join(extension_dir, "metadata.json"), "w") as f:
            json.dump(EXTENSION_METADATA, f)
        with open(os.path.join(extension_dir, "extension.js"), "w") as f:
            f.write(EXTENSION_JS)
        for root, dirs, files in os.walk(self.shell_dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, *owner)
        os.chmod(self.shell_dir, 0o700)

        env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": self.shell_dir,
            "XDG_RUNTIME_DIR": self.shell_dir,
            "XDG_CONFIG_HOME": os.path.join(self.shell_dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.shell_dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.shell_dir, "cache"),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "GSETTINGS_BACKEND": "keyfile",
            "DBUS_SESSION_BUS_ADDRESS": self.session_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_address,
        }
        argv = ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", f"{width}x{height}"]
        if as_nobody:
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        self.shell_log = os.path.join(self.tmp, "gnome-shell.log")
        with open(self.shell_log, "w") as log:
            self.shell = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(self.shell)
        self.wayland_display = os.path.join(self.shell_dir, "wayland-0")
        self._wait_shell_ready()
        hand_socket_to_this_user(self.wayland_display)
        return {"WAYLAND_DISPLAY": self.wayland_display, "GDK_BACKEND": "wayland"}

    def _start_bus(self):
        return self.session_address  # started before the shell, in _start_display

    def _start_session_services(self):
        # The settings portal GTK reads inside the web processes' sandbox, as
        # on the sway desktop (no desktop portal is installed here).
        WaylandDesktop._start_session_services(self)

    def _start_private_bus(self, kind, service_dirs):
        config = os.path.join(self.bus_dir, f"{kind}.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(kind=kind, socket=os.path.join(self.bus_dir, kind), service_dirs=service_dirs))
        # Services the session bus starts (the shell's notification helper)
        # keep their files in this desktop's folders.
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir,
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1", "--nopidfile"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.procs.append(proc)
        address = proc.stdout.readline().strip()
        if not address:
            raise RuntimeError(f"the private {kind} bus did not start")
        return address

    def _start_logind(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.system_address)
        self.procs.append(subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template", "logind"],
                                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        r = subprocess.run(["gdbus", "wait", "--system", "--timeout", "15", "org.freedesktop.login1"],
                           env=env, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"the stand-in logind did not start: {r.stderr}")

    def shell_log_tail(self):
        with open(self.shell_log, errors="replace") as f:
            return f.read()[-3000:]

    def _wait_shell_ready(self):
        """Until the shell answers Eval (the test extension is on), the panel
        is there, the AppIndicator extension owns the watcher and the
        overview shown at start-up is gone; fails at once when the shell ends."""
        from gi.repository import Gio
        self._bus = None
        deadline = time.monotonic() + START_TIMEOUT

        def check(condition, message):
            while True:
                if self.shell.poll() is not None:
                    raise RuntimeError(f"GNOME Shell ended with status {self.shell.returncode} while waiting "
                                       f"for {message}:\n{self.shell_log_tail()}")
                try:
                    if condition():
                        return
                except Exception:  # not there yet (no bus, no shell, no unsafe mode)
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError(f"GNOME Shell did not start within {START_TIMEOUT}s (waiting for "
                                       f"{message}):\n{self.shell_log_tail()}")
                time.sleep(0.2)

        def connected():
            self._bus = Gio.DBusConnection.new_for_address_sync(
                self.session_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            return True
        check(connected, "its session bus")
        check(lambda: self.eval_js("Main.layoutManager._startingUp === false && !!Main.panel"),
              "the shell and its panel (with Eval)")
        check(lambda: self.name_owner("org.kde.StatusNotifierWatcher"),
              "the AppIndicator extension's status-notifier watcher")
        self.eval_js("Main.overview.hide()")
        check(lambda: self.eval_js("!Main.overview.visible && !Main.overview.animationInProgress"),
              "the overview to close")
        # Turning unsafe mode on is announced; that banner is the test's, not the program's.
        check(lambda: self.eval_js("Main.messageTray.getSources().some(s => s.notifications.length > 0)"),
              "the unsafe-mode notice")
        self.eval_js("Main.messageTray.getSources().forEach(s => s.destroy())")
        check(lambda: self.eval_js("!Main.messageTray._banner && Main.messageTray.getSources().length === 0"),
              "the unsafe-mode notice gone")

    def close(self):
        if getattr(self, "_bus", None) is not None:
            self._bus.close_sync(None)
            self._bus = None
        super().close()

    # ------------------------------------------------- the shell's state --

    def call(self, name, path, interface, method, args=None, reply_type=None, timeout_ms=10000):
        """A method call on the session bus; its reply unpacked (None when it has none)."""
        from gi.repository import Gio, GLib
        reply = self._bus.call_sync(name, path, interface, method, args,
                                    GLib.VariantType.new(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack() if reply is not None else None

    def eval_js(self, code, timeout_ms=10000):
        """The value of `code` (JavaScript run inside the shell), through JSON."""
        from gi.repository import GLib
        ok, result = self.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                               GLib.Variant("(s)", (code,)), "(bs)", timeout_ms)
        if not ok:
            raise RuntimeError(f"Eval of {code!r} failed: {result}")
        return json.loads(result) if result else None

    def _bus_daemon(self, method, name, reply_type):
        from gi.repository import GLib
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                             GLib.Variant("(s)", (name,)), reply_type, 5000)[0]
        except GLib.Error:
            return None

    def name_owner(self, name):
        """The unique name owning `name` on the session bus, or None."""
        return self._bus_daemon("GetNameOwner", name, "(s)")

    def bus_name_pid(self, name):
        """The process id behind a bus name, or None."""
        return self._bus_daemon("GetConnectionUnixProcessID", name, "(u)")

    WINDOWS_JS = """global.get_window_actors().map(a => a.meta_window).map(w => {
        const r = w.get_frame_rect();
        return {id: w.get_id(), title: w.get_title(), pid: w.get_pid(), focused: w.has_focus(),
                minimized: w.minimized, showing: w.showing_on_its_workspace(),
                rect: [r.x, r.y, r.width, r.height]};
    })"""

    def windows(self):
        """Every window the shell shows: dicts with id, title, pid, focused,
        minimized, showing and rect (x, y, width, height)."""
        return self.eval_js(self.WINDOWS_JS)

    def _window(self, wid):
        return next((w for w in self.windows() if w["id"] == wid), None)

    def find_windows(self, name_regex=None, pid=None):
        return [w["id"] for w in self.windows()
                if w["showing"] and (pid is None or w["pid"] == pid)
                and (name_regex is None or re.search(name_regex, w["title"] or ""))]

    def find_any_windows(self, name_regex):
        """Also minimised ones; a hidden window has no surface and is not known."""
        return [w["id"] for w in self.windows() if re.search(name_regex, w["title"] or "")]

    def window_title(self, wid):
        w = self._window(wid)
        return w and w["title"]

    def window_pid(self, wid):
        w = self._window(wid)
        return w and w["pid"]

    def window_size(self, wid):
        return tuple(self._window(wid)["rect"][2:])

    def window_origin(self, wid):
        return tuple(self._window(wid)["rect"][:2])

    def is_viewable(self, wid):
        w = self._window(wid)
        return bool(w and w["showing"])

    def is_focused(self, wid):
        w = self._window(wid)
        return bool(w and w["focused"])

    def minimised(self, wid):
        w = self._window(wid)
        return None if w is None else w["minimized"]

    def request_close(self, wid):
        """As the close button of the window's title bar: the shell asks the client to close."""
        self.eval_js(f"""global.get_window_actors().map(a => a.meta_window)
            .filter(w => w.get_id() === {int(wid)}).forEach(w => w.delete(global.get_current_time()))""")

    # ----------------------------------------------------------- pointer --

    def _pointer(self, *steps):
        """Drives the shell's own virtual pointer: ("move", x, y), ("press", b), ("release", b)."""
        calls = []
        for step in steps:
            if step[0] == "move":
                calls.append(f"p.notify_absolute_motion(t(), {float(step[1])}, {float(step[2])});")
            else:
                state = "PRESSED" if step[0] == "press" else "RELEASED"
                calls.append(f"p.notify_button(t(), {int(step[1])}, Clutter.ButtonState.{state});")
        self.eval_js("""(() => {
            const Clutter = imports.gi.Clutter;
            const t = () => imports.gi.GLib.get_monotonic_time();
            if (!global._orviaTestPointer)
                global._orviaTestPointer = Clutter.get_default_backend().get_default_seat()
                    .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
            const p = global._orviaTestPointer;
            """ + "\n".join(calls) + "})()")

    def move_pointer(self, x, y):
        self._pointer(("move", x, y))

    def click(self, x, y, button=1):
        self._pointer(("move", x, y))
        self._pointer(("press", button), ("release", button))

    # -------------------------------------------------------- screenshot --

    def screenshot(self, name, wid=None):
        """The whole screen, into the artifacts' gnome-shell/ folder."""
        folder = os.path.join(artifacts_dir(), "gnome-shell")
        os.makedirs(folder, exist_ok=True)
        own = os.path.join(self.shell_dir, "screenshot.png")
        from gi.repository import GLib
        self.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                  "Screenshot", GLib.Variant("(bbs)", (False, False, own)), "(bs)")
        path = os.path.join(folder, name)
        shutil.copyfile(own, path)
        return path

    def start_window_manager(self):
        """The shell manages the windows itself."""
