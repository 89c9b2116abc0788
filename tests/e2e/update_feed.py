"""Self-update test fixtures: a test CA, an HTTPS release feed on loopback,
minisign signatures made with the committed test key, and the old (0.1.1) and
new (0.2.0) copies of the program laid out as an AppImage file or as a
Debian package.

The program variants orvia-desktop-update-old/-new ask
https://127.0.0.1:FEED_PORT/releases/<bundle>/latest.json and trust the key
tests/fixtures/minisign/test.pub; the feed's certificate is issued by a CA made
for each test session and handed to the program through SSL_CERT_FILE, so
certificate checks stay on.
"""
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import socket
import ssl
import subprocess
import tarfile
import threading
import time

from common import BUILD_DIR, SOURCE_DIR, program, wait_until

FEED_PORT = int(os.environ.get("ORVIA_E2E_FEED_PORT", str(int(os.environ.get("ORVIA_E2E_PORT", "47831")) + 1)))
TEST_KEY = os.path.join(SOURCE_DIR, "tests/fixtures/minisign/test.key")
OTHER_KEY = os.path.join(SOURCE_DIR, "tests/fixtures/minisign/other.key")
OLD = "orvia-desktop-update-old"
NEW = "orvia-desktop-update-new"
QUESTION = "Orvia Business Workspace {} is available. Install and restart now?"


def _run(argv, **kwargs):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)
    assert r.returncode == 0, f"{argv}: {r.stderr}"
    return r


# ------------------------------------------------------------- test CA --

class LocalCA:
    """A CA and a server certificate for 127.0.0.1 and localhost, in `directory`."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.cert = os.path.join(directory, "server.pem")
        self.key = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca_cert, "-days", "2",
              "-subj", "/CN=Orvia test CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        _run(["openssl", "req", *ec, "-keyout", self.key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", ca_key,
              "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", ext])


# ------------------------------------------------------------ signatures --

def sign(path, key=TEST_KEY, version=None):
    """The release signature of `path`: base64 of its minisign signature file.
    With `version`, its trusted comment states that version, as a release's
    must for an AppImage to be installed."""
    sig = path + ".minisig"
    comment = ["-t", f"file:{os.path.basename(path)}\tversion:{version}"] if version else []
    _run(["minisign", "-S", "-s", key, "-m", path, "-x", sig, *comment], input="\n")
    with open(sig, "rb") as f:
        text = f.read()
    os.remove(sig)
    return base64.b64encode(text).decode()


# ------------------------------------------------------------------ feed --

class Feed:
    """The release feed over HTTPS on FEED_PORT.

    `manifest` is served at /releases/<bundle>/latest.json (a dict, or a
    (status, body) pair); files are served under /files/. `cut_files` names
    files whose body is cut off half way; `slow_files` names files sent in
    small pieces over a given time, the connection then held open a while
    after the last byte. Every request is logged, and so is how each file
    transfer ended (`transfers`: name, bytes sent, whether all were sent)."""

    def __init__(self, ca, port=FEED_PORT):
        self.port = port
        self.origin = f"https://127.0.0.1:{port}"
        self.manifest = (204, "")
        self.files = {}
        self.cut_files = set()
        self.slow_files = {}  # name -> (seconds, hold)
        self.transfers = []  # (name, bytes sent, complete)
        self.requests = []  # (path, headers)
        self.lock = threading.Lock()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, data, content_type, length=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data) if length is None else length))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()

            def _send_slowly(self, name, body, seconds, hold):
                """64 KiB pieces spread over `seconds`; after the last one the
                connection stays open `hold` seconds, so a client that reads
                to the close has the whole body and waits."""
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                piece = 64 * 1024
                pause = seconds / max(1, len(body) // piece)
                sent = 0
                try:
                    while sent < len(body):
                        self.wfile.write(body[sent:sent + piece])
                        self.wfile.flush()
                        sent = min(len(body), sent + piece)
                        time.sleep(pause)
                    deadline = time.monotonic() + hold
                    while time.monotonic() < deadline:
                        time.sleep(0.05)
                except OSError:
                    pass  # the client hung up
                with feed.lock:
                    feed.transfers.append((name, sent, sent == len(body)))
                self.close_connection = True

            def do_GET(self):
                path = self.path.split("?")[0]
                with feed.lock:
                    feed.requests.append((self.path, dict(self.headers)))
                    manifest = feed.manifest
                    body = feed.files.get(path[len("/files/"):]) if path.startswith("/files/") else None
                    cut = path[len("/files/"):] in feed.cut_files
                    slow = feed.slow_files.get(path[len("/files/"):])
                if path.startswith("/releases/") and path.endswith("/latest.json"):
                    status, doc = manifest if isinstance(manifest, tuple) else (200, manifest)
                    text = doc if isinstance(doc, str) else json.dumps(doc)
                    self._send(status, text.encode(), "application/json")
                elif body is not None and cut:
                    # Announce the whole file, send half of it, hang up.
                    self._send(200, body[:len(body) // 2], "application/octet-stream", length=len(body))
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                elif body is not None and slow:
                    self._send_slowly(path[len("/files/"):], body, *slow)
                elif body is not None:
                    self._send(200, body, "application/octet-stream")
                else:
                    self._send(404, b"not found", "text/plain")

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.cert, ca.key)
        self.server = Server(("127.0.0.1", port), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"{self.origin}/files/{name}"

    def offer(self, version, url, signature, key="linux-x86_64"):
        with self.lock:
            self.manifest = {"version": version, "pub_date": "2026-12-01T12:00:00Z",
                             "platforms": {key: {"url": url, "signature": signature}}}

    def answer(self, status, body=""):
        with self.lock:
            self.manifest = (status, body)

    def add_file(self, name, data, cut=False, seconds=None, hold=0.0):
        """Serves `data` as /files/<name>; cut off half way with `cut`, or
        over about `seconds` with the connection held `hold` seconds more."""
        with self.lock:
            self.files[name] = data
            if cut:
                self.cut_files.add(name)
            if seconds is not None:
                self.slow_files[name] = (seconds, hold)

    def finished_transfers(self):
        with self.lock:
            return list(self.transfers)

    def paths(self):
        with self.lock:
            return [p for p, _ in self.requests]

    def file_requests(self):
        return [p for p in self.paths() if p.startswith("/files/")]

    def feed_requests(self):
        return [p for p in self.paths() if p.startswith("/releases/")]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StallingFeed:
    """Accepts connections on FEED_PORT and never answers (not even the TLS
    handshake), as a feed that hangs would."""

    def __init__(self, port=FEED_PORT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


# --------------------------------------------------------- program copies --

def bundle_marker_tool():
    return os.path.join(BUILD_DIR, "tools", "bundle-marker", "bundle-marker")


def copy_program(name, dest, bundle=None, mode=0o755):
    """Copies a program variant to `dest` with the web extension beside it;
    rewrites its package-kind marker when `bundle` is given."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(program(name), dest)
    os.chmod(dest, mode)
    ext = os.path.join(os.path.dirname(dest), "web-extensions")
    if not os.path.isdir(ext):
        shutil.copytree(os.path.join(BUILD_DIR, "web-extensions"), ext)
    if bundle:
        _run([bundle_marker_tool(), dest, bundle])
    return dest


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def tar_gz(entries):
    """A .tar.gz of (name, bytes, mode) regular files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def build_deb(workdir, package, version, prefix, binary):
    """A Debian package of `binary` (a program variant with the DEB marker)
    installed as <prefix>/orvia-desktop with its web extension beside it,
    made with dpkg-deb from a staged tree."""
    root = os.path.join(workdir, f"{package}_{version}")
    shutil.rmtree(root, ignore_errors=True)
    target = os.path.join(root, prefix.lstrip("/"), "orvia-desktop")
    copy_program(binary, target)
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {package}\nVersion: {version}\nArchitecture: amd64\n"
                "Maintainer: Orvia Desktop tests <tests@orvia.invalid>\n"
                "Description: Orvia Desktop self-update test package\n")
    out = os.path.join(workdir, f"{package}_{version}_amd64.deb")
    _run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", root, out])
    return out


# ------------------------------------------------------------ processes --

def processes_running(path):
    """Pids of processes whose executable is `path` (as /proc names it)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == path or exe == path + " (deleted)":
            pids.append(int(entry))
    return pids


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def wait_new_process(path, old_pid, timeout=30):
    return wait_until(lambda: next((p for p in processes_running(path) if p != old_pid), None), timeout,
                      message=f"a new process running {path}")


def stop_pid(pid):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        return
    try:
        wait_until(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), 10, message=f"pid {pid} to end")
    except AssertionError:
        os.kill(pid, 9)


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")
    except OSError:
        return True


def leftover_druvo_dirs(*dirs):
    out = []
    for d in dirs:
        if d and os.path.isdir(d):
            out += [os.path.join(d, n) for n in os.listdir(d) if n.startswith("druvo_")]
    return out
