#!/usr/bin/python3
"""A small Orvia Business Workspace to try Orvia Desktop offline.

Serves, on 127.0.0.1 only:
  /business                      the workspace: sign-in, documents, a preview
                                 popup, a drag-and-drop upload area
  /business/documents/<id>       a document preview (opened as a popup)
  /api/orgs/pending-approvals    documents awaiting approval; one more every
                                 minute, so the app's approval notifications show

Run:  demo/server.py [--port 47790] [--interval SECONDS] [--verbose]
scripts/demo starts it together with a build of the app pointed at it.
"""
import argparse
import datetime
import html
import http.cookies
import http.server
import json
import secrets
import sys
import threading
import time
import urllib.parse

DEFAULT_PORT = 47790
SESSION_COOKIE = "orvia_demo_session"
MAX_FORM_BYTES = 4096

ORG = "Northwind Logistics"

# The documents already waiting when the demo starts, then the ones that
# arrive one per interval (the list wraps around with new ids).
WAITING = [
    ("Q3 Carrier Contract - Baltic Freight.pdf", "Procurement", "Lena Fischer"),
    ("Warehouse Safety Audit 2026.docx", "Operations", "Tomás Ortega"),
]
ARRIVING = [
    ("Fleet Lease Renewal - Route North.pdf", "Finance", "Priya Raman"),
    ("Customs Broker Agreement.pdf", "Legal", "Jonas Berg"),
    ("Budget Reallocation Q4.xlsx", "Finance", "Amara Okafor"),
    ("Cold Chain SOP v3.docx", "Operations", "Tomás Ortega"),
    ("Vendor Onboarding - Kestrel Parts.pdf", "Procurement", "Lena Fischer"),
    ("Hiring Plan - Hamburg Hub.pptx", "People", "Sofia Marin"),
]
LIBRARY = [
    ("Annual Report 2025.pdf", "Finance", "Approved", "Amara Okafor", "2 days ago"),
    ("Route Optimisation Study.pptx", "Operations", "In review", "Jonas Berg", "yesterday"),
    ("Data Processing Agreement.pdf", "Legal", "Approved", "Jonas Berg", "last week"),
    ("Onboarding Checklist.docx", "People", "Draft", "Sofia Marin", "3 hours ago"),
]


class Approvals:
    """Pending approvals that grow by one document every `interval` seconds
    after `start` (both on the clock given)."""

    def __init__(self, clock=time.monotonic, interval=60.0, wall=None):
        self.clock = clock
        self.interval = interval
        self.start = clock()
        self.wall = wall or (lambda: datetime.datetime.now(datetime.timezone.utc))

    def documents(self):
        arrived = int((self.clock() - self.start) // self.interval)
        docs = []
        for n, (name, dept, who) in enumerate(WAITING):
            docs.append(self._doc(1001 + n, name, dept, who))
        for n in range(arrived):
            name, dept, who = ARRIVING[n % len(ARRIVING)]
            docs.append(self._doc(1001 + len(WAITING) + n, name, dept, who))
        return docs

    def _doc(self, number, filename, department, requested_by):
        return {
            "id": f"doc-{number}",
            "filename": filename,
            "orgName": ORG,
            "department": department,
            "requestedBy": requested_by,
        }


PAGE_STYLE = """
  :root { --ink:#0f172a; --muted:#64748b; --line:#e2e8f0; --brand:#4338ca; --teal:#0ea5a4; }
  * { box-sizing: border-box; }
  body { margin:0; font:14px/1.45 system-ui, sans-serif; color:var(--ink); background:#f8fafc; }
  header { display:flex; align-items:center; gap:12px; padding:10px 20px; color:#fff;
           background:linear-gradient(120deg, var(--brand), var(--teal)); }
  header .logo { width:26px; height:26px; border-radius:50%; border:5px solid #fff; }
  header h1 { font-size:16px; margin:0; font-weight:600; }
  header .org { margin-left:auto; opacity:.9; }
  header form { margin:0; }
  header button { background:rgba(255,255,255,.18); color:#fff; border:0; padding:6px 10px; border-radius:6px; }
  .shell { display:grid; grid-template-columns:200px 1fr 300px; min-height:calc(100vh - 48px); }
  nav { border-right:1px solid var(--line); padding:16px 0; background:#fff; }
  nav a { display:block; padding:7px 20px; color:var(--ink); text-decoration:none; }
  nav a.active { background:#eef2ff; color:var(--brand); font-weight:600; }
  main { padding:20px 24px; }
  aside { border-left:1px solid var(--line); padding:20px; background:#fff; }
  h2 { font-size:18px; margin:0 0 12px; }
  h3 { font-size:14px; margin:0 0 8px; }
  table { width:100%; border-collapse:collapse; background:#fff; border:1px solid var(--line); border-radius:8px; }
  th, td { text-align:left; padding:9px 12px; border-bottom:1px solid var(--line); }
  th { color:var(--muted); font-weight:500; font-size:12px; text-transform:uppercase; letter-spacing:.04em; }
  tr[draggable] { cursor:grab; }
  .pill { padding:2px 8px; border-radius:99px; font-size:12px; background:#f1f5f9; }
  .pill.Approved { background:#dcfce7; } .pill.Pending { background:#fef3c7; } .pill.Draft { background:#e0e7ff; }
  button.link { border:0; background:none; color:var(--brand); cursor:pointer; padding:0; font:inherit; }
  #drop { margin-top:20px; border:2px dashed #cbd5e1; border-radius:10px; padding:28px; text-align:center;
          color:var(--muted); background:#fff; }
  #drop.over { border-color:var(--teal); background:#f0fdfa; color:var(--ink); }
  #uploads li { margin:4px 0; }
  .approval { border:1px solid var(--line); border-radius:8px; padding:10px; margin-bottom:8px; }
  .approval small { color:var(--muted); display:block; }
  .signin { max-width:360px; margin:12vh auto; background:#fff; border:1px solid var(--line);
            border-radius:12px; padding:28px; }
  .signin label { display:block; margin:12px 0 4px; color:var(--muted); }
  .signin input { width:100%; padding:8px 10px; border:1px solid #cbd5e1; border-radius:6px; font:inherit; }
  .signin button { margin-top:18px; width:100%; padding:10px; border:0; border-radius:6px; color:#fff;
                   background:var(--brand); font:inherit; font-weight:600; cursor:pointer; }
  .hint { color:var(--muted); font-size:12px; margin-top:12px; }
"""


def page(title, body, script=""):
    return f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>
<style>{PAGE_STYLE}</style></head>
<body>{body}<script>{script}</script></body></html>"""


def sign_in_page():
    body = f"""
<div class="signin">
  <h2>Sign in to Orvia</h2>
  <p>{html.escape(ORG)} &middot; Business Workspace</p>
  <form method="post" action="/business/sign-in">
    <label for="name">Name</label>
    <input id="name" name="name" value="Alex Morgan" autocomplete="name" maxlength="80">
    <label for="password">Password</label>
    <input id="password" name="password" type="password" value="demo">
    <button id="sign-in" type="submit" autofocus>Sign in</button>
  </form>
  <p class="hint">Demo workspace: any name and password sign you in. The session lives in a cookie,
  so Orvia keeps you signed in after a restart.</p>
</div>"""
    return page("Sign in - Orvia Business Workspace", body)


WORKSPACE_SCRIPT = r"""
(function () {
  'use strict';
  function text(tag, value, cls) {
    const el = document.createElement(tag);
    el.textContent = value;
    if (cls) el.className = cls;
    return el;
  }

  // Pending approvals, as the workspace API reports them.
  async function refresh() {
    try {
      const r = await fetch('/api/orgs/pending-approvals', { credentials: 'same-origin' });
      const data = await r.json();
      const list = document.getElementById('approvals');
      list.replaceChildren();
      data.documents.slice().reverse().forEach(function (doc) {
        const item = document.createElement('div');
        item.className = 'approval';
        item.append(text('strong', doc.filename),
                    text('small', doc.department + ' \u00b7 requested by ' + doc.requestedBy));
        list.append(item);
      });
      document.getElementById('approval-count').textContent = String(data.documents.length);
    } catch (e) { /* the next refresh tries again */ }
  }
  refresh();
  setInterval(refresh, 15000);

  // Preview popups.
  document.querySelectorAll('button[data-preview]').forEach(function (b) {
    b.addEventListener('click', function () {
      window.open('/business/documents/' + b.dataset.preview, 'preview-' + b.dataset.preview,
                  'width=720,height=560');
    });
  });

  // Drag and drop: files from the desktop, or a document row from the list.
  const drop = document.getElementById('drop');
  const uploads = document.getElementById('uploads');
  document.querySelectorAll('tr[draggable]').forEach(function (row) {
    row.addEventListener('dragstart', function (e) {
      e.dataTransfer.setData('text/plain', row.dataset.name);
    });
  });
  ['dragenter', 'dragover'].forEach(function (type) {
    drop.addEventListener(type, function (e) { e.preventDefault(); drop.classList.add('over'); });
  });
  drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
  drop.addEventListener('drop', function (e) {
    e.preventDefault();
    drop.classList.remove('over');
    const files = Array.from(e.dataTransfer.files || []);
    if (files.length > 0) {
      files.forEach(function (f) {
        uploads.append(text('li', 'Uploaded ' + f.name + ' (' + Math.max(1, Math.round(f.size / 1024)) + ' KB)'));
      });
    } else {
      const name = e.dataTransfer.getData('text/plain');
      if (name) uploads.append(text('li', 'Shared ' + name + ' with Operations'));
    }
  });
})();
"""


def workspace_page(user):
    rows = "".join(
        f"""<tr draggable="true" data-name="{html.escape(name)}">
  <td>{html.escape(name)}</td><td>{html.escape(dept)}</td>
  <td><span class="pill {status.split()[0]}">{html.escape(status)}</span></td>
  <td>{html.escape(owner)}</td><td>{html.escape(when)}</td>
  <td><button class="link" data-preview="lib-{n}">Preview</button></td></tr>"""
        for n, (name, dept, status, owner, when) in enumerate(LIBRARY))
    nav = "".join(
        f'<a href="#" class="{"active" if item == "Documents" else ""}">{item}</a>'
        for item in ("Organisations", "Departments", "Projects", "Documents", "Workflow", "Permissions",
                     "Sharing", "AI Assistant"))
    body = f"""
<header>
  <div class="logo"></div><h1>Orvia Business Workspace</h1>
  <span class="org">{html.escape(ORG)} &middot; signed in as <strong id="user">{html.escape(user)}</strong></span>
  <form method="post" action="/business/sign-out"><button type="submit">Sign out</button></form>
</header>
<div class="shell">
  <nav>{nav}</nav>
  <main>
    <h2>Documents</h2>
    <table id="documents">
      <thead><tr><th>Name</th><th>Department</th><th>Status</th><th>Owner</th><th>Updated</th><th></th></tr></thead>
      <tbody>{rows}</tbody>
    </table>
    <div id="drop">Drop files here to upload them, or drag a document here to share it</div>
    <ul id="uploads"></ul>
  </main>
  <aside>
    <h3>Awaiting your approval (<span id="approval-count">&hellip;</span>)</h3>
    <div id="approvals"></div>
    <p class="hint">New requests arrive about once a minute in this demo; Orvia Desktop announces each
    one with a notification, also while its window is hidden in the tray.</p>
  </aside>
</div>"""
    return page("Orvia Business Workspace", body, WORKSPACE_SCRIPT)


def preview_page(doc_id):
    body = f"""
<div class="signin" style="max-width:560px;margin:40px auto">
  <h2>Preview</h2>
  <p>Document <code>{html.escape(doc_id)}</code> of {html.escape(ORG)}.</p>
  <p>This window shares the sign-in of the main window; closing it leaves Orvia running.</p>
  <button onclick="window.close()">Close</button>
</div>"""
    return page(f"Preview {doc_id} - Orvia", body)


class Workspace:
    """The demo's state: sessions and approvals."""

    def __init__(self, approvals=None, on_request=None):
        self.approvals = approvals or Approvals()
        self.sessions = {}
        self.lock = threading.Lock()
        # Called with (method, path, signed-in user or None) for every request.
        self.on_request = on_request

    def user_for(self, cookie_header):
        if not cookie_header:
            return None
        try:
            cookies = http.cookies.SimpleCookie(cookie_header)
        except http.cookies.CookieError:
            return None
        morsel = cookies.get(SESSION_COOKIE)
        if morsel is None:
            return None
        with self.lock:
            return self.sessions.get(morsel.value)

    def sign_in(self, name):
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.sessions[token] = name
        return token

    def sign_out(self, cookie_header):
        try:
            cookies = http.cookies.SimpleCookie(cookie_header or "")
        except http.cookies.CookieError:
            return
        morsel = cookies.get(SESSION_COOKIE)
        if morsel is not None:
            with self.lock:
                self.sessions.pop(morsel.value, None)


def make_handler(workspace, verbose=False):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "OrviaDemo/1"

        def log_message(self, fmt, *args):
            if verbose:
                sys.stderr.write("demo: " + (fmt % args) + "\n")

        def _send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=()):
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _redirect(self, location, cookie=None):
            headers = [("Location", location)]
            if cookie is not None:
                headers.append(("Set-Cookie", cookie))
            self._send(303, "", headers=headers)

        def _seen(self, path, user):
            if workspace.on_request is not None:
                workspace.on_request(self.command, path, user)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            user = workspace.user_for(self.headers.get("Cookie"))
            self._seen(path, user)
            if path in ("/", "/business/"):
                self._redirect("/business")
            elif path == "/business":
                self._send(200, workspace_page(user) if user else sign_in_page())
            elif path.startswith("/business/documents/"):
                self._send(200, preview_page(urllib.parse.unquote(path.rsplit("/", 1)[1])))
            elif path == "/api/orgs/pending-approvals":
                # The demo answers signed-out visitors too, so the approval
                # notifications appear without a sign-in step.
                body = json.dumps({"documents": workspace.approvals.documents()})
                self._send(200, body, "application/json")
            elif path == "/favicon.ico":
                self._send(204)
            else:
                self._send(404, page("Not found", "<p>Not found</p>"))

        do_HEAD = do_GET

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            self._seen(path, workspace.user_for(self.headers.get("Cookie")))
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_FORM_BYTES:
                self._send(413, "form too large")
                return
            form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
            if path == "/business/sign-in":
                name = (form.get("name", [""])[0].strip() or "Demo user")[:80]
                token = workspace.sign_in(name)
                self._redirect("/business", f"{SESSION_COOKIE}={token}; Path=/; HttpOnly; SameSite=Lax; "
                                            "Max-Age=2592000")
            elif path == "/business/sign-out":
                workspace.sign_out(self.headers.get("Cookie"))
                self._redirect("/business", f"{SESSION_COOKIE}=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0")
            else:
                self._send(404, page("Not found", "<p>Not found</p>"))

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port=DEFAULT_PORT, interval=60.0, verbose=False, workspace=None):
    """A started server on 127.0.0.1:port (0 picks a free port)."""
    workspace = workspace or Workspace(Approvals(interval=interval))
    server = Server(("127.0.0.1", port), make_handler(workspace, verbose))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description="Demo Orvia Business Workspace on 127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--interval", type=float, default=60.0,
                        help="seconds between new pending approvals (default 60)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args(argv)
    if args.interval <= 0:
        parser.error("--interval must be positive")
    try:
        server = serve(args.port, args.interval, args.verbose)
    except OSError as e:
        print(f"demo: cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"demo: workspace at http://127.0.0.1:{server.server_address[1]}/business", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
