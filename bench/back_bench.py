#!/usr/bin/python3
"""What Back costs with WebKit's back/forward cache and without it.

    bench/back_bench.py [--runs 10] [--port 47964]

Serves bench/startup's synthetic business page (about 1.5 MB of script that
renders an invoice table) on 127.0.0.1, starts a private Xvfb, and in a GTK
window with one WebKitGTK web view, per run: loads the page, opens a second
document (a small PDF, shown by WebKit's own viewer, as a workspace document
would be), then goes back. Runs alternate between the page cache on
(WebKit's default) and off. Per run it prints, in ms from go_back():

  - commit:  the main frame committed the workspace page again;
  - finish:  its load finished;
  - painted: the page painted again (two animation frames after its
             `pageshow`, then a request back to the server);
  - requests made to the server by the Back (the page, which is not
             cacheable; its script is);
  - CPU:     user and system time of this process and its children (the web
             and network processes) from go_back() to the painted frame.

then the medians of each mode. Figures only; nothing is asserted.
"""
import argparse
import http.server
import importlib.machinery
import importlib.util
import os
import socketserver
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_startup_bench():
    loader = importlib.machinery.SourceFileLoader("startup_bench", os.path.join(HERE, "startup"))
    found = importlib.util.spec_from_loader("startup_bench", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


STARTUP = load_startup_bench()

# The workspace page, reporting each time it is shown (a load or a return
# from the cache) once it has painted.
PAGE = STARTUP.PAGE.replace(
    b"</body>",
    b"<script>addEventListener('pageshow', function (event) {"
    b" requestAnimationFrame(function () { requestAnimationFrame(function () {"
    b" fetch('/shown', {method: 'POST', cache: 'no-store', body: String(event.persisted)}); }); }); });"
    b"</script></body>")

PDF = (b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
       b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
       b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n"
       b"trailer\n<< /Root 1 0 R >>\n%%EOF\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), Handler)
        self.script = STARTUP.business_script()
        self.shown = []  # (monotonic time, restored from the cache) of each /shown
        self.gets = 0
        self.lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # The page itself is not kept by the HTTP cache (it is made per user and
    # session); its script is, as a versioned bundle would be.
    def send(self, status, body=b"", kind="text/plain", cache="no-store"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", cache)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with self.server.lock:
            self.server.gets += 1
        if path == "/business":
            self.send(200, PAGE, "text/html; charset=utf-8")
        elif path == "/app.js":
            self.send(200, self.server.script, "text/javascript", cache="max-age=86400")
        elif path == "/Q3.pdf":
            self.send(200, PDF, "application/pdf")
        else:
            self.send(404)

    def do_POST(self):
        now = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/shown":
            with self.server.lock:
                self.server.shown.append((now, body == b"true"))
        self.send(204)


def start_x():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    os.environ["DISPLAY"] = ":" + number
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.environ["GDK_BACKEND"] = "x11"
    return proc


def tree_cpu_ms():
    """This process and every live process below it (the web processes are
    not reaped until the context goes, so /proc has them)."""
    return STARTUP.tree_cpu_ms(os.getpid())


def one_run(Gtk, WebKit2, server, origin, page_cache):
    settings = WebKit2.Settings()
    settings.set_enable_page_cache(page_cache)
    view = WebKit2.WebView(settings=settings)
    window = Gtk.Window()
    window.set_default_size(1280, 800)
    window.add(view)
    window.show_all()
    marks = {}

    def wait(predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise RuntimeError("timed out")
            Gtk.main_iteration_do(False)
            time.sleep(0.001)

    def on_load(_view, event):
        marks.setdefault(event, []).append(time.monotonic())
    view.connect("load-changed", on_load)

    def shown_count():
        with server.lock:
            return len(server.shown)
    before = shown_count()
    view.load_uri(origin + "/business")
    wait(lambda: shown_count() > before)
    view.load_uri(origin + "/Q3.pdf")
    wait(lambda: len(marks.get(WebKit2.LoadEvent.FINISHED, [])) >= 2)
    time.sleep(0.5)  # let the viewer settle
    marks.clear()
    with server.lock:
        gets = server.gets
    before = shown_count()
    cpu = tree_cpu_ms()
    start = time.monotonic()
    view.go_back()
    wait(lambda: shown_count() > before and marks.get(WebKit2.LoadEvent.FINISHED))
    cpu = tree_cpu_ms() - cpu
    with server.lock:
        shown, restored = server.shown[before]
        shown -= start
        requests = server.gets - gets
    result = {
        "commit": (marks[WebKit2.LoadEvent.COMMITTED][0] - start) * 1000,
        "finish": (marks[WebKit2.LoadEvent.FINISHED][0] - start) * 1000,
        "painted": shown * 1000,
        "requests": requests,
        "cpu": cpu,
        "restored": restored,
    }
    window.destroy()
    while Gtk.events_pending():
        Gtk.main_iteration_do(False)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--port", type=int, default=47964)
    args = parser.parse_args()

    xvfb = start_x()
    try:
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import Gtk, WebKit2
        server = Server(args.port)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        origin = f"http://127.0.0.1:{args.port}"
        one_run(Gtk, WebKit2, server, origin, True)  # warm-up
        results = {True: [], False: []}
        columns = ("commit", "finish", "painted", "requests", "cpu")
        print(f"{'page cache':<11}" + "".join(f"{c:>10}" for c in columns))
        for i in range(args.runs * 2):
            mode = (True, False, False, True)[i % 4]  # each mode first as often
            r = one_run(Gtk, WebKit2, server, origin, mode)
            results[mode].append(r)
            print(f"{'on' if mode else 'off':<11}" + "".join(f"{r[c]:>10.0f}" for c in columns) +
                  ("   (restored from the cache)" if r["restored"] else ""), flush=True)
        print("medians")
        for mode in (True, False):
            rows = results[mode]
            print(f"{'on' if mode else 'off':<11}" +
                  "".join(f"{statistics.median(r[c] for r in rows):>10.0f}" for c in columns))
    finally:
        xvfb.terminate()
        xvfb.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
