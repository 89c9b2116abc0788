"""A private desktop for one test: a temporary home, a private session bus,
and a display of the kind the run asks for (ORVIA_E2E_DESKTOP): an X server
(x11.py), a Wayland compositor (wayland.py) or GNOME Shell (gnome_shell.py).
The window calls every kind answers are listed in DesktopBase."""
import os
import shutil
import subprocess
import tempfile

from common import SYSTEM_PYTHON, wait_until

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
    """The desktop the tests run on: "x11" (Xvfb, the default), "wayland"
    (headless sway) or "gnome-shell" (GNOME Shell, headless on Wayland), from
    ORVIA_E2E_DESKTOP."""
    kind = os.environ.get("ORVIA_E2E_DESKTOP", "x11")
    if kind not in ("x11", "wayland", "gnome-shell"):
        raise RuntimeError(f"ORVIA_E2E_DESKTOP must be x11, wayland or gnome-shell, not {kind!r}")
    return kind


def open_desktop(**kwargs):
    """A private desktop of the kind the run asks for (see desktop_kind)."""
    if desktop_kind() == "wayland":
        from wayland import WaylandDesktop as kind
    elif desktop_kind() == "gnome-shell":
        from gnome_shell import GnomeShellDesktop as kind
    else:
        from x11 import X11Desktop as kind
    return kind(**kwargs)


class DesktopBase:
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
