"""The Wayland desktop: a headless sway compositor, driven with the test
program virtual_input, read through sway's tree; a desktop portal for the
settings GTK reads in the web processes' sandbox."""
import json
import os
import re
import shutil
import subprocess
import tempfile

from common import BUILD_DIR, SYSTEM_PYTHON, artifacts_dir, wait_until
from desktops import DesktopBase



def hand_socket_to_this_user(path):
    """The compositor runs as another user (sway and GNOME Shell refuse or
    warn as root), while on a real desktop it is the user's own: the program
    binds a display socket into the web sandbox only when this user owns it,
    so the test gives the socket to this user, as a session would have it."""
    if os.geteuid() == 0 and os.stat(path).st_uid != 0:
        os.chown(path, 0, 0)
        # The compositor's own helpers, running as its user, still connect.
        os.chmod(path, 0o777)


class WaylandDesktop(DesktopBase):
    """A headless sway compositor with its own runtime directory, plus a
    private session bus and home directory. The program runs with
    GDK_BACKEND=wayland; windows are sway's views, found through its tree."""

    kind = "wayland"
    shows_minimised = False

    # Floating windows keep the size the program asks for, as on a stacking
    # desktop; no frame of sway's own, so sizes are the program's.
    CONFIG = """output HEADLESS-1 resolution {width}x{height} position 0 0
xwayland disable
default_border none
default_floating_border none
focus_on_window_activation focus
for_window [app_id=".*"] floating enable
"""

    def __init__(self, width=1920, height=1200):
        super().__init__(width, height)

    def _start_session_services(self):
        # GTK inside the web processes' sandbox reads its settings from the
        # desktop portal under Wayland (and warns on standard error when the
        # session has none); a desktop session has one, so this one does too.
        self.spawn([SYSTEM_PYTHON, "-m", "dbusmock", "org.freedesktop.portal.Desktop",
                    "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"])
        mock = ["gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop",
                "-o", "/org/freedesktop/portal/desktop", "-m"]
        for argv in (["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.portal.Desktop"],
                     mock + ["org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.portal.Settings", "ReadAll",
                             "as", "a{sa{sv}}", "ret = dbus.Dictionary({}, signature='sa{sv}')"],
                     mock + ["org.freedesktop.DBus.Mock.AddProperty", "org.freedesktop.portal.Settings", "version",
                             "<uint32 1>"]):
            r = self.run(argv)
            assert r.returncode == 0, r.stderr

    def _start_display(self, width, height):
        # sway refuses to run as root: under root it runs as nobody, in a
        # directory of its own that nobody owns (it is the compositor's
        # XDG_RUNTIME_DIR, where its sockets go).
        self.compositor_dir = tempfile.mkdtemp(prefix="orvia-e2e-sway-")
        self.cleanups.append(lambda: shutil.rmtree(self.compositor_dir, ignore_errors=True))
        as_nobody = os.geteuid() == 0
        if as_nobody:
            os.chown(self.compositor_dir, 65534, 65534)
        config = os.path.join(self.compositor_dir, "config")
        with open(config, "w") as f:
            f.write(self.CONFIG.format(width=width, height=height))
        os.chmod(config, 0o644)
        self.swaysock = os.path.join(self.compositor_dir, "sway.sock")
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.compositor_dir,
            "XDG_RUNTIME_DIR": self.compositor_dir,
            "SWAYSOCK": self.swaysock,
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
        }
        argv = ["sway", "-c", config]
        if as_nobody:
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        self.sway_log = os.path.join(self.tmp, "sway.log")
        with open(self.sway_log, "w") as log:
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        self.sway = proc

        def ready():
            if proc.poll() is not None:
                raise RuntimeError(f"sway ended with {proc.returncode}: {self._sway_log_tail()}")
            sockets = [n for n in os.listdir(self.compositor_dir)
                       if n.startswith("wayland-") and not n.endswith(".lock")]
            return (sockets and self._swaymsg("-t", "get_version").returncode == 0
                    and os.path.join(self.compositor_dir, sorted(sockets)[0]))
        self.wayland_display = wait_until(ready, 20, message="sway to start")
        hand_socket_to_this_user(self.wayland_display)
        display_env = {"WAYLAND_DISPLAY": self.wayland_display, "GDK_BACKEND": "wayland"}
        self._start_input(display_env)
        return display_env

    def _sway_log_tail(self):
        with open(self.sway_log) as f:
            return f.read()[-2000:]

    def _swaymsg(self, *args):
        return subprocess.run(["swaymsg", *args], env={"SWAYSOCK": self.swaysock, "PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True, timeout=30)

    def swaymsg(self, *args):
        r = self._swaymsg(*args)
        assert r.returncode == 0, f"swaymsg {args}: {r.stdout} {r.stderr}"
        return r.stdout

    def _start_input(self, display_env):
        # One keyboard and pointer for the whole session, made before any
        # program starts, so none misses the first keys.
        env = dict(os.environ, XDG_RUNTIME_DIR=self.compositor_dir, **display_env)
        self.input = subprocess.Popen([os.path.join(BUILD_DIR, "test-programs", "virtual_input")], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.procs.append(self.input)
        line = self.input.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"virtual_input did not start: {line!r}")

    def _input(self, command):
        self.input.stdin.write(command + "\n")
        self.input.stdin.flush()
        answer = self.input.stdout.readline().strip()
        assert answer == "ok", f"virtual_input {command!r}: {answer!r}"

    def close(self):
        if getattr(self, "input", None) is not None and self.input.poll() is None:
            self.input.stdin.close()
        super().close()

    # ---------------------------------------------------- windows (sway) --

    def views(self):
        """Every window sway shows: dicts with id, name, pid, app_id, visible,
        focused and rect (x, y, width, height on the output)."""
        out = []

        def walk(node):
            if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
                out.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.swaymsg("-t", "get_tree", "--raw")))
        return out

    def _view(self, wid):
        return next((v for v in self.views() if v["id"] == wid), None)

    def find_windows(self, name_regex=None, pid=None):
        return [v["id"] for v in self.views()
                if v.get("visible") and (pid is None or v["pid"] == pid)
                and (name_regex is None or re.search(name_regex, v.get("name") or ""))]

    def find_any_windows(self, name_regex):
        """The compositor knows only windows that are shown: a hidden window's
        surface is unmapped and leaves the tree."""
        return [v["id"] for v in self.views() if re.search(name_regex, v.get("name") or "")]

    def window_title(self, wid):
        view = self._view(wid)
        return view and view.get("name")

    def window_size(self, wid):
        rect = self._view(wid)["rect"]
        return rect["width"], rect["height"]

    def window_origin(self, wid):
        rect = self._view(wid)["rect"]
        return rect["x"], rect["y"]

    def window_pid(self, wid):
        view = self._view(wid)
        return view and view["pid"]

    def is_viewable(self, wid):
        view = self._view(wid)
        return bool(view and view.get("visible"))

    def is_focused(self, wid):
        view = self._view(wid)
        return bool(view and view.get("focused"))

    def minimised(self, wid):
        return None

    def request_close(self, wid):
        """Asks the window to close, as the compositor does for a user's close."""
        self.swaymsg(f"[con_id={wid}]", "kill")

    def screenshot(self, name, wid=None):
        """Into the artifacts' wayland/ folder, beside the X11 pictures of the same name."""
        folder = os.path.join(artifacts_dir(), "wayland")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        argv = ["grim"]
        if wid is not None:
            r = self._view(wid)["rect"]
            argv += ["-g", f"{r['x']},{r['y']} {r['width']}x{r['height']}"]
        env = dict(os.environ, WAYLAND_DISPLAY=self.wayland_display, XDG_RUNTIME_DIR=self.compositor_dir)
        result = self.run([*argv, path], env=env)
        assert result.returncode == 0, result.stderr
        return path

    def key(self, *combos):
        self._input("key " + " ".join(combos))

    def type_text(self, text):
        self._input("type " + text)

    def click(self, x, y, button=1):
        self._input(f"click {int(x)} {int(y)} {button}")

    def move_pointer(self, x, y):
        self._input(f"move {int(x)} {int(y)}")

    def focus(self, wid):
        self.swaymsg(f"[con_id={wid}]", "focus")
        wait_until(lambda: self.is_focused(wid), 10, message=f"window {wid} focused")

    def window_parent(self, wid):
        raise NotImplementedError("sway does not tell which window a dialog belongs to")

    def start_window_manager(self):
        """The compositor manages the windows itself."""

    # A window of its own; sway focuses a new window.
    FOCUS_THIEF = """
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
w = Gtk.Window(title='focus thief')
w.set_default_size(100, 100)
w.connect('destroy', Gtk.main_quit)
w.show_all()
Gtk.main()
"""
