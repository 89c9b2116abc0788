"""End-to-end harness: runs the real program under a private X server and a
private session bus, against a fake workspace server on loopback.

Pieces:
  Desktop      - Xvfb (-displayfd) + dbus-daemon + temporary HOME/XDG dirs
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

class Desktop:
    """A private X display, session bus and home directory."""

    def __init__(self, width=1280, height=1024):
        self.tmp = tempfile.mkdtemp(prefix="orvia-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.runtime_dir = os.path.join(self.tmp, "run")
        for d in (self.home, self.runtime_dir):
            os.makedirs(d, mode=0o700)
        self.procs = []
        self.display = self._start_xvfb(width, height)
        self.bus_address = self._start_bus()
        self.env = dict(os.environ)
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(var, None)
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        self.env.pop("WAYLAND_DISPLAY", None)

    def _start_xvfb(self, width, height):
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
        return ":" + number

    def _start_bus(self):
        proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ------------------------------------------------------- windows (X11) --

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

    def wait_window(self, name_regex, timeout=20, pid=None):
        return wait_until(lambda: (self.find_windows(name_regex, pid=pid) or [None])[0],
                          timeout, message=f"window {name_regex!r}")

    def window_title(self, wid):
        return self.run(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")

    def window_size(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        width = int(out.split("Width:")[1].split()[0])
        height = int(out.split("Height:")[1].split()[0])
        return width, height

    def window_pid(self, wid):
        out = self.run(["xdotool", "getwindowpid", str(wid)]).stdout.strip()
        return int(out) if out else None

    def is_viewable(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        return "Map State: IsViewable" in out

    def request_close(self, wid):
        """Sends WM_DELETE_WINDOW as a window manager does for its close button."""
        code = (
            "import sys\n"
            "from Xlib import display, X, protocol\n"
            "d = display.Display()\n"
            "w = d.create_resource_object('window', int(sys.argv[1]))\n"
            "p = d.intern_atom('WM_PROTOCOLS'); dw = d.intern_atom('WM_DELETE_WINDOW')\n"
            "ev = protocol.event.ClientMessage(window=w, client_type=p, data=(32, [dw, X.CurrentTime, 0, 0, 0]))\n"
            "w.send_event(ev, event_mask=X.NoEventMask)\n"
            "d.sync(); d.close()\n")
        result = self.run([SYSTEM_PYTHON, "-c", code, str(wid)])
        assert result.returncode == 0, result.stderr

    def screenshot(self, name, wid=None):
        path = os.path.join(artifacts_dir(), name)
        target = str(wid) if wid is not None else "root"
        self.run(["/usr/bin/import", "-window", target, path])
        return path


# ------------------------------------------------------------- workspace --

class Workspace:
    """The fake workspace: pages, the pending-approvals API and /report."""

    def __init__(self, port=E2E_PORT):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"
        self.pages = {"/business": "<!doctype html><title>Workspace</title><p>workspace</p>"}
        self.headers = {}  # path -> extra response headers
        self.approvals = (200, {"documents": []})
        self.approvals_version = 0
        self.served = []  # approvals_version of each pending-approvals answer sent
        self.reports = queue.Queue()
        self.requests = []  # (method, path, headers)
        self.started = time.monotonic()
        self.log = []  # (seconds since start, path) of every GET, for failure reports
        self.lock = threading.Lock()
        workspace = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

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
                if path == "/api/orgs/pending-approvals":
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
