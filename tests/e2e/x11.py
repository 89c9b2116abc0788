"""The X11 desktop: a private X display (Xvfb), driven with xdotool, read
with xwininfo and xprop; openbox when a test wants a window manager."""
import os
import subprocess

from common import SYSTEM_PYTHON, artifacts_dir, wait_until
from desktops import DesktopBase


class X11Desktop(DesktopBase):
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
