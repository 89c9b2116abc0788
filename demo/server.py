#!/usr/bin/python3
"""A small Orvia Business Workspace to try Orvia Desktop offline.

Serves, on 127.0.0.1 only:
  /business                      the workspace: sign-in, documents, a preview
                                 popup, uploads through a file picker, a drop
                                 area for document rows, a draft to delete
  /business/documents/<id>       a document preview (opened as a popup)
  /business/uploads?name=<file>  takes an uploaded file's bytes (POST)
  /api/orgs/pending-approvals    documents awaiting approval; one more every
                                 minute, so the app's approval notifications show

Sessions are kept in a file in the data directory, so a sign-in survives a
restart of the server. Once listening it prints its ready line (READY_LINE);
scripts/demo waits for that line, so it never mistakes another program on the
port for this server.

Run:  demo/server.py [--port 47790] [--interval SECONDS] [--data-dir DIR] [--verbose]
scripts/demo starts it together with a build of the app pointed at it.
"""
import argparse
import datetime
import hashlib
import html
import http.cookies
import http.server
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse

DEFAULT_PORT = 47790
SESSION_COOKIE = "orvia_demo_session"
MAX_FORM_BYTES = 4096
MAX_UPLOAD_BYTES = 64 * 1024 * 1024
READY_LINE = "demo: workspace at http://127.0.0.1:{port}/business (pid {pid})"


def default_data_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "orvia-demo-workspace")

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
  p.upload { margin-top:20px; }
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
  <p class="hint">Demo workspace: any name and password sign you in. Orvia keeps the session cookie
  and the demo keeps the session, so you stay signed in after a restart.</p>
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

  const uploads = document.getElementById('uploads');

  // Uploads through the file picker: each chosen file's bytes go to the server.
  const picker = document.getElementById('upload');
  picker.addEventListener('change', function () {
    Array.from(picker.files).forEach(async function (f) {
      const item = text('li', 'Uploading ' + f.name + '\u2026');
      uploads.append(item);
      try {
        const r = await fetch('/business/uploads?name=' + encodeURIComponent(f.name),
                              { method: 'POST', body: f, credentials: 'same-origin' });
        if (!r.ok) throw new Error(await r.text());
        const got = await r.json();
        item.textContent = 'Uploaded ' + got.name + ' (' + Math.max(1, Math.round(got.bytes / 1024)) + ' KB)';
      } catch (e) {
        item.textContent = 'Could not upload ' + f.name + ': ' + e.message;
      }
    });
    picker.value = '';
  });

  // Drag a document row onto the drop area to share it. Files dragged in from
  // outside belong to the app, not to the page, so this area takes rows only.
  const drop = document.getElementById('drop');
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
    const name = e.dataTransfer.getData('text/plain');
    if (name) uploads.append(text('li', 'Shared ' + name + ' with Operations'));
  });

  // Deleting a draft asks first (a native question in Orvia Desktop).
  document.querySelectorAll('button[data-delete]').forEach(function (b) {
    b.addEventListener('click', function () {
      const row = b.closest('tr');
      if (confirm('Delete the draft \u201c' + row.dataset.name + '\u201d?')) {
        row.remove();
        uploads.append(text('li', 'Deleted ' + row.dataset.name));
      }
    });
  });
})();
"""


def workspace_page(user):
    rows = "".join(
        f"""<tr draggable="true" data-name="{html.escape(name)}">
  <td>{html.escape(name)}</td><td>{html.escape(dept)}</td>
  <td><span class="pill {status.split()[0]}">{html.escape(status)}</span></td>
  <td>{html.escape(owner)}</td><td>{html.escape(when)}</td>
  <td><button class="link" data-preview="lib-{n}">Preview</button>{
      ' &middot; <button class="link" data-delete>Delete</button>' if status == "Draft" else ""}</td></tr>"""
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
    <p class="upload"><label for="upload">Upload files:</label> <input id="upload" type="file" multiple></p>
    <div id="drop">Drag a document from the list here to share it with Operations</div>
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
    """The demo's state: sessions and approvals. With a data directory the
    sessions are kept in a file there (by token hash, never the token), so
    they outlive the process; without one they live in memory only."""

    def __init__(self, approvals=None, on_request=None, data_dir=None):
        self.approvals = approvals or Approvals()
        self.lock = threading.Lock()
        # Called with (method, path, signed-in user or None) for every request.
        self.on_request = on_request
        self.sessions_file = os.path.join(data_dir, "sessions.json") if data_dir else None
        self.sessions = self._load()

    @staticmethod
    def _key(token):
        return hashlib.sha256(token.encode("utf-8")).hexdigest()

    def _load(self):
        if self.sessions_file is None:
            return {}
        try:
            with open(self.sessions_file, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as e:
            # A damaged file costs a sign-in, nothing more.
            sys.stderr.write(f"demo: ignoring the saved sessions ({e})\n")
            return {}
        if not isinstance(data, dict):
            return {}
        return {k: v for k, v in data.items() if isinstance(k, str) and isinstance(v, str)}

    def _save(self):
        # Called with the lock held; written whole and renamed into place.
        if self.sessions_file is None:
            return
        directory = os.path.dirname(self.sessions_file)
        os.makedirs(directory, mode=0o700, exist_ok=True)
        temporary = self.sessions_file + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.sessions, f)
        os.replace(temporary, self.sessions_file)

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
            return self.sessions.get(self._key(morsel.value))

    def sign_in(self, name):
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.sessions[self._key(token)] = name
            self._save()
        return token

    def sign_out(self, cookie_header):
        try:
            cookies = http.cookies.SimpleCookie(cookie_header or "")
        except http.cookies.CookieError:
            return
        morsel = cookies.get(SESSION_COOKIE)
        if morsel is not None:
            with self.lock:
                if self.sessions.pop(self._key(morsel.value), None) is not None:
                    self._save()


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
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            user = workspace.user_for(self.headers.get("Cookie"))
            self._seen(path, user)
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if path == "/business/uploads":
                self._upload(user, urllib.parse.parse_qs(url.query).get("name", [""])[0], length)
                return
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

        def _upload(self, user, name, length):
            # The demo keeps nothing: it reads the bytes and says what it got.
            if user is None:
                self._send(403, "sign in to upload", "text/plain; charset=utf-8")
                self.close_connection = True
                return
            if length < 0 or length > MAX_UPLOAD_BYTES:
                self._send(413, f"files up to {MAX_UPLOAD_BYTES // (1024 * 1024)} MiB", "text/plain; charset=utf-8")
                self.close_connection = True
                return
            digest = hashlib.sha256()
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    break
                digest.update(chunk)
                left -= len(chunk)
            if left:
                self.close_connection = True
                return
            body = {"name": os.path.basename(name)[:200] or "unnamed", "bytes": length,
                    "sha256": digest.hexdigest()}
            self._send(200, json.dumps(body), "application/json")

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port=DEFAULT_PORT, interval=60.0, verbose=False, workspace=None, data_dir=None):
    """A started server on 127.0.0.1:port (0 picks a free port)."""
    workspace = workspace or Workspace(Approvals(interval=interval), data_dir=data_dir)
    server = Server(("127.0.0.1", port), make_handler(workspace, verbose))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(description="Demo Orvia Business Workspace on 127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--interval", type=float, default=60.0,
                        help="seconds between new pending approvals (default 60)")
    parser.add_argument("--data-dir", default=default_data_dir(),
                        help="where the sessions are kept (default $XDG_DATA_HOME/orvia-demo-workspace)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args(argv)
    if args.interval <= 0:
        parser.error("--interval must be positive")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    try:
        server = serve(args.port, args.interval, args.verbose, data_dir=args.data_dir)
    except OSError as e:
        print(f"demo: cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
        return 1
    print(READY_LINE.format(port=server.server_address[1], pid=os.getpid()), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
