"""End-to-end harness: runs the real program on a private desktop (an X server
or a Wayland compositor) and a private session bus, against a fake workspace
server on loopback.

Pieces:
  Desktop      - Xvfb (-displayfd), or headless sway when ORVIA_E2E_DESKTOP is
                 "wayland"; dbus-daemon; temporary HOME/XDG dirs
  Workspace    - HTTP server on 127.0.0.1:ORVIA_E2E_PORT serving /business,
                 /api/orgs/pending-approvals (answers a test can change) and
                 /report (page scripts POST JSON results there)
  App          - the program (a test build variant pointing at Workspace)
  helpers      - find a window, its title and size, close it as a window
                 manager would, take a screenshot
"""
import contextlib
import http.server
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("ORVIA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("ORVIA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
E2E_PORT = int(os.environ.get("ORVIA_E2E_PORT", "47831"))
SYSTEM_PYTHON = "/usr/bin/python3"


def program(name="orvia-desktop-e2e"):
    return os.path.join(BUILD_DIR, "test-programs", name)


def artifacts_dir():
    d = os.path.join(BUILD_DIR, "test-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def wait_until(predicate, timeout=15.0, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {message}")
        time.sleep(interval)


# --------------------------------------------------------------- desktop --

_SANDBOX_RUNS = None


def sandbox_runs():
    """Whether bubblewrap can make the namespaces WebKit's sandbox asks for
    here. Where it cannot (a container without user namespaces), the program
    loads no web content unless told to run it unconfined: the tests then
    tell it so, and those about the sandbox itself are skipped."""
    global _SANDBOX_RUNS
    if _SANDBOX_RUNS is None:
        _SANDBOX_RUNS = os.access("/usr/bin/bwrap", os.X_OK) and subprocess.run(
            ["/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
             "--unshare-net", "--", "true"], capture_output=True).returncode == 0
    return _SANDBOX_RUNS


def desktop_kind():
    """The desktop the tests run on: "x11" (Xvfb, the default) or "wayland"
    (headless sway), from ORVIA_E2E_DESKTOP."""
    kind = os.environ.get("ORVIA_E2E_DESKTOP", "x11")
    if kind not in ("x11", "wayland"):
        raise RuntimeError(f"ORVIA_E2E_DESKTOP must be x11 or wayland, not {kind!r}")
    return kind


def x11_only(reason):
    """Marks a test that proves something only an X11 desktop can show."""
    import pytest
    return pytest.mark.skipif(desktop_kind() != "x11", reason=reason)


def Desktop(*args, **kwargs):
    """A private desktop of the kind the run asks for (see desktop_kind)."""
    cls = WaylandDesktop if desktop_kind() == "wayland" else X11Desktop
    return cls(*args, **kwargs)


class _DesktopBase:
    """What every desktop has: a temporary home, a private session bus and the
    processes started in it. Window ids are plain integers on both kinds."""

    kind = None
    # Whether a minimise request shows in the window's state (sway has no
    # minimised state and ignores the request).
    shows_minimised = False
    # Whether a hidden window can still be found (an X server keeps unmapped
    # windows; a Wayland compositor forgets a surface that is not shown).
    knows_hidden_windows = False
    # Whether the desktop tells which window a dialog belongs to.
    knows_window_parents = False

    def __init__(self, width, height):
        self.tmp = tempfile.mkdtemp(prefix="orvia-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.runtime_dir = os.path.join(self.tmp, "run")
        for d in (self.home, self.runtime_dir):
            os.makedirs(d, mode=0o700)
        self.procs = []
        self.cleanups = []
        self.width, self.height = width, height
        try:
            display_env = self._start_display(width, height)
            self.bus_address = self._start_bus()
        except BaseException:
            self.close()
            raise
        self.env = dict(os.environ)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                    "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"):
            self.env.pop(var, None)
        self.env.update({
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "NO_AT_BRIDGE": "1",
        })
        if not sandbox_runs():
            self.env["ORVIA_DISABLE_WEB_SANDBOX"] = "1"
        self.env.update(display_env)
        try:
            self._start_session_services()
        except BaseException:
            self.close()
            raise

    def _start_session_services(self):
        """Services of the desktop session the program relies on, beyond the bus."""

    def _start_bus(self):
        # Services the bus starts (the accessibility bus launcher) put their
        # sockets under these directories: keep them private to this desktop,
        # or parallel runs share one socket path and remove it under each other.
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir,
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.procs.append(proc)
        address = proc.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        return address

    def spawn(self, argv, **kwargs):
        """Starts a helper process (a mock server, a window manager) in this desktop."""
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def run(self, argv, **kwargs):
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("timeout", 30)
        return subprocess.run(argv, **kwargs)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The window calls both kinds answer (see X11Desktop and WaylandDesktop):
    #   find_windows(name_regex=None, pid=None)  shown windows, by title regex and/or pid
    #   find_any_windows(name_regex)             also hidden ones, where the desktop knows them
    #   window_title/size/pid(wid), is_viewable(wid), window_origin(wid)
    #   request_close(wid)                       as the close button of the window's frame
    #   screenshot(name, wid=None)               PNG in the test artifacts
    #   key(*combos), type_text(text), click(x, y, button=1), move_pointer(x, y)
    #   focus(wid)                               gives the window the keyboard focus
    #   press(wid, *combos)                      focus, then keys
    #   window_parent(wid)                       the window a dialog belongs to, where
    #                                            knows_window_parents
    #   minimised(wid)                           None where the desktop cannot tell
    #   start_window_manager(), steal_focus()

    def wait_window(self, name_regex, timeout=20, pid=None):
        return wait_until(lambda: (self.find_windows(name_regex, pid=pid) or [None])[0],
                          timeout, message=f"window {name_regex!r}")

    def press(self, wid, *combos):
        """Gives `wid` the keyboard focus and presses the keys there."""
        self.focus(wid)
        self.key(*combos)

    def click_in_window(self, wid, x, y, button=1):
        ox, oy = self.window_origin(wid)
        self.click(ox + x, oy + y, button)

    def steal_focus(self):
        """Shows a window of another client and gives it the keyboard focus, as
        a user clicking into another application would; returns its process."""
        proc = self.spawn([SYSTEM_PYTHON, "-c", self.FOCUS_THIEF])
        wait_until(lambda: self.find_windows("^focus thief$"), 15, message="the focus thief")
        return proc


class X11Desktop(_DesktopBase):
    """A private X display (Xvfb), session bus and home directory."""

    kind = "x11"
    shows_minimised = True
    knows_hidden_windows = True
    knows_window_parents = True

    def __init__(self, width=1280, height=1024):
        super().__init__(width, height)

    def _start_display(self, width, height):
        r, w = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(proc)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return {"DISPLAY": self.display, "GDK_BACKEND": "x11"}

    def find_windows(self, name_regex=None, pid=None):
        argv = ["xdotool", "search", "--all", "--onlyvisible"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        if name_regex is not None:
            argv += ["--name", name_regex]
        elif pid is None:
            argv += ["--name", "."]
        out = self.run(argv).stdout.split()
        return [int(w) for w in out]

    def find_any_windows(self, name_regex):
        """Windows matching the title, mapped or not."""
        out = self.run(["xdotool", "search", "--name", name_regex]).stdout.split()
        return [int(w) for w in out]

    def window_title(self, wid):
        return self.run(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")

    def window_size(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        width = int(out.split("Width:")[1].split()[0])
        height = int(out.split("Height:")[1].split()[0])
        return width, height

    def window_origin(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        return (int(out.split("Absolute upper-left X:")[1].split()[0]),
                int(out.split("Absolute upper-left Y:")[1].split()[0]))

    def window_pid(self, wid):
        out = self.run(["xdotool", "getwindowpid", str(wid)]).stdout.strip()
        return int(out) if out else None

    def is_viewable(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        return "Map State: IsViewable" in out

    def minimised(self, wid):
        """True when the window manager has the window iconic (ICCCM WM_STATE),
        False when normal, None when the window is withdrawn or unmanaged."""
        out = self.run(["xprop", "-id", str(wid), "WM_STATE"]).stdout
        if "window state:" not in out:
            return None
        state = out.split("window state:")[1].split()[0]
        return {"Normal": False, "Iconic": True}.get(state)

    # Waits for the X server to take the request before the connection closes:
    # with a bare flush, about one close in twenty never reached the program.
    CLOSE_REQUEST = (
        "import sys\n"
        "from Xlib import display, X, protocol\n"
        "d = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1]))\n"
        "p = d.intern_atom('WM_PROTOCOLS'); dw = d.intern_atom('WM_DELETE_WINDOW')\n"
        "ev = protocol.event.ClientMessage(window=w, client_type=p, data=(32, [dw, X.CurrentTime, 0, 0, 0]))\n"
        "w.send_event(ev, event_mask=X.NoEventMask)\n"
        "d.sync(); d.close()\n")

    def request_close(self, wid):
        """Sends WM_DELETE_WINDOW as a window manager does for its close button."""
        result = self.run([SYSTEM_PYTHON, "-c", self.CLOSE_REQUEST, str(wid)])
        assert result.returncode == 0, result.stderr

    def screenshot(self, name, wid=None):
        path = os.path.join(artifacts_dir(), name)
        target = str(wid) if wid is not None else "root"
        self.run(["/usr/bin/import", "-window", target, path])
        return path

    def key(self, *combos):
        r = self.run(["xdotool", "key", *combos])
        assert r.returncode == 0, r.stderr

    def type_text(self, text):
        r = self.run(["xdotool", "type", text])
        assert r.returncode == 0, r.stderr

    def click(self, x, y, button=1):
        r = self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)])
        assert r.returncode == 0, r.stderr

    def move_pointer(self, x, y):
        r = self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        assert r.returncode == 0, r.stderr

    def focus(self, wid):
        """Gives the window the keyboard focus."""
        r = self.run(["xdotool", "windowfocus", "--sync", str(wid)])
        assert r.returncode == 0, r.stderr

    def window_parent(self, wid):
        """The window a dialog belongs to (WM_TRANSIENT_FOR), or None."""
        out = self.run(["xprop", "-id", str(wid), "WM_TRANSIENT_FOR"]).stdout
        return int(out.split("#")[1].strip(), 16) if "#" in out else None

    def start_window_manager(self):
        """Xvfb has no window manager of its own: openbox minimises and frames."""
        self.spawn(["openbox", "--sm-disable"])
        wait_until(lambda: self.run(["wmctrl", "-m"]).returncode == 0, 15, message="openbox")

    # A window of its own, given the input focus.
    FOCUS_THIEF = """
import time
from Xlib import display, X, Xatom
d = display.Display()
s = d.screen()
w = s.root.create_window(1100, 0, 100, 100, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                         background_pixel=s.white_pixel, event_mask=X.ExposureMask)
w.set_wm_name('focus thief')
w.map(); d.sync()
time.sleep(0.3)
w.set_input_focus(X.RevertToParent, X.CurrentTime); d.sync()
time.sleep(600)
"""


class WaylandDesktop(_DesktopBase):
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


# ------------------------------------------------------------- workspace --

class Workspace:
    """The fake workspace: pages, the pending-approvals API and /report."""

    def __init__(self, port=E2E_PORT):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"
        self.pages = {"/business": "<!doctype html><title>Workspace</title><p>workspace</p>"}
        self.headers = {}  # path -> extra response headers
        self.delays = {}  # path -> seconds the answer is held back
        self.redirects = {}  # path -> the Location of a 302 answer
        self.approvals = (200, {"documents": []})
        self.approvals_version = 0
        self.served = []  # approvals_version of each pending-approvals answer sent
        self.reports = queue.Queue()
        # path -> handler(method, data) returning (status, body, content type): answers a test
        # computes itself, such as a queue of tasks the page asks for. `data` is the path with
        # its query for a GET, the body text for a POST.
        self.routes = {}
        self.requests = []  # (method, path, headers)
        self.started = time.monotonic()
        self.log = []  # (seconds since start, path) of every GET, for failure reports
        self.lock = threading.Lock()
        workspace = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Idle connections are closed after a few seconds, as Apache and
            # Node.js do by default. Kept open for ever, they are left to the
            # web engine's pool, which drops a connection after 60 s idle:
            # the poll interval. A poll that the pool sends on a connection
            # just as it drops it got no answer and no error (libsoup 3.2 of
            # Debian 12, about one run in five under load), and the test
            # waiting for that poll failed by chance.
            timeout = 5

            def log_message(self, *args):
                pass

            def _send(self, status, body, content_type="text/html; charset=utf-8", extra=None):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?")[0]
                with workspace.lock:
                    workspace.requests.append(("GET", self.path, dict(self.headers)))
                    workspace.log.append((round(time.monotonic() - workspace.started, 2), self.path))
                    approvals = workspace.approvals
                    if path == "/api/orgs/pending-approvals":
                        workspace.served.append(workspace.approvals_version)
                    page = workspace.pages.get(path)
                    extra = workspace.headers.get(path)
                    delay = workspace.delays.get(path, 0)
                    redirect = workspace.redirects.get(path)
                    route = workspace.routes.get(path)
                if route is not None:
                    self._send(*route("GET", self.path))
                    return
                if delay:
                    time.sleep(delay)
                if redirect is not None:
                    self._send(302, "", "text/plain", extra={"Location": redirect})
                elif path == "/api/orgs/pending-approvals":
                    status, body = approvals
                    text = body if isinstance(body, str) else json.dumps(body)
                    self._send(status, text, "application/json")
                elif page is not None:
                    self._send(200, page, extra=extra)
                else:
                    self._send(404, "not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                with workspace.lock:
                    workspace.requests.append(("POST", self.path, dict(self.headers)))
                    route = workspace.routes.get(self.path.split("?")[0])
                if route is not None:
                    self._send(*route("POST", body))
                    return
                if self.path.startswith("/report"):
                    try:
                        workspace.reports.put(json.loads(body))
                    except ValueError:
                        workspace.reports.put({"raw": body})
                    self._send(204, b"", "text/plain")
                else:
                    self._send(404, "not found", "text/plain")

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # a page torn down mid-request resets its connection

        self.server = Server(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def set_page(self, path, html, headers=None):
        with self.lock:
            self.pages[path] = html
            if headers:
                self.headers[path] = headers

    def delay(self, path, seconds):
        """Holds back the answers to `path` (a page that is slow to arrive)."""
        with self.lock:
            self.delays[path] = seconds

    def redirect(self, path, location):
        """Answers `path` with 302 and Location `location` (after its delay)."""
        with self.lock:
            self.redirects[path] = location

    def set_approvals(self, status, body):
        """Changes the pending-approvals answer; returns its version number."""
        with self.lock:
            self.approvals = (status, body)
            self.approvals_version += 1
            return self.approvals_version

    def wait_served(self, version, timeout=75):
        """Waits until a poll has received the answer of `version`."""
        def served():
            with self.lock:
                return version in self.served
        wait_until(served, timeout, message=f"a poll answered with version {version}; requests: {self.log}")

    def approval_requests(self):
        with self.lock:
            return [r for r in self.requests if r[1].startswith("/api/orgs/pending-approvals")]

    def report(self, timeout=20, match=None):
        """The next report (optionally the next one for which match(r) is true)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for a report from the page")
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if match is None or match(r):
                return r

    def drain_reports(self):
        out = []
        while True:
            try:
                out.append(self.reports.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# A page-side helper script: report(obj) posts JSON to /report on the page's origin.
REPORT_JS = """
function report(obj) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
}
"""


# ------------------------------------------------------------------- app --

def descendants(pid):
    """Pids of every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def web_processes(pid):
    """Pids of the WebKit web processes of the program `pid`. Sandboxed, they
    are not its children but run below bubblewrap, whose own command line
    names the web process too: only the processes themselves count."""
    found = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "WebKitWebProces":  # the name, cut to 15 characters
                    found.append(p)
        except OSError:
            pass
    return found


class App:
    def __init__(self, desktop, name="orvia-desktop-e2e", args=(), env=None):
        self.desktop = desktop
        self.log_path = os.path.join(desktop.tmp, f"app-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        e = dict(desktop.env)
        e.update(env or {})
        self.proc = subprocess.Popen([program(name), *args], env=e, stdout=self.log, stderr=subprocess.STDOUT)
        desktop.procs.append(self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def main_window(self, timeout=20):
        return self.desktop.wait_window("^Orvia Business Workspace$", timeout, pid=self.pid)

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@contextlib.contextmanager
def session(**workspace_kwargs):
    """A desktop and a workspace for one test; both torn down afterwards."""
    desktop = Desktop()
    workspace = Workspace(**workspace_kwargs)
    try:
        yield desktop, workspace
    finally:
        workspace.close()
        desktop.close()


# ------------------------------------------------------ notification mock --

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
