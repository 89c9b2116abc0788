"""The fake workspace: an HTTP server on 127.0.0.1 (the port compiled into
the test variants) serving /business and other pages a test sets,
/api/orgs/pending-approvals (an answer a test can change) and /report
(page scripts POST JSON results there)."""
import http.server
import json
import queue
import threading
import time

from common import E2E_PORT, wait_until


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
        # path -> handler(request handler) that writes the whole answer itself: headers a test
        # chooses, or a body that stops halfway.
        self.raw_routes = {}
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
                # A page's own Content-Type (a PDF, say) replaces the default.
                if not any(k.lower() == "content-type" for k in (extra or {})):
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
                    raw = workspace.raw_routes.get(path)
                if raw is not None:
                    raw(self)
                    return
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
