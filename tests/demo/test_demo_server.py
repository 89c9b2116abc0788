"""The demo workspace server: sign-in with a session cookie, the workspace
page with its parts, and a pending-approvals list that grows by one
document per interval without losing the earlier ones."""
import hashlib
import http.client
import importlib.machinery
import json
import os
import subprocess
import sys
import types
import urllib.parse

import pytest

SOURCE_DIR = os.environ.get("ORVIA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
# The server is a script, not a package: load it under a name of its own.
_loader = importlib.machinery.SourceFileLoader("demo_server", os.path.join(SOURCE_DIR, "demo/server.py"))
demo = types.ModuleType(_loader.name)
demo.__file__ = _loader.path
sys.modules[_loader.name] = demo
_loader.exec_module(demo)


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def server(clock):
    workspace = demo.Workspace(demo.Approvals(clock=clock, interval=60))
    srv = demo.serve(port=0, workspace=workspace)
    yield srv
    srv.shutdown()
    srv.server_close()


def request(server, method, path, body=None, cookie=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
    headers = dict(headers or {})
    if cookie:
        headers["Cookie"] = cookie
    if body is not None:
        headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read().decode("utf-8")
    conn.close()
    return response, data


def sign_in(server, name="Alex Morgan"):
    response, _ = request(server, "POST", "/business/sign-in", body=f"name={name}&password=demo")
    assert response.status == 303 and response.getheader("Location") == "/business"
    cookie = response.getheader("Set-Cookie")
    assert cookie.startswith(demo.SESSION_COOKIE + "=")
    return cookie


def approvals(server):
    response, data = request(server, "GET", "/api/orgs/pending-approvals")
    assert response.status == 200
    assert response.getheader("Content-Type") == "application/json"
    return json.loads(data)["documents"]


def test_signed_out_visitor_gets_the_sign_in_form(server):
    response, page = request(server, "GET", "/business")
    assert response.status == 200
    assert 'action="/business/sign-in"' in page and 'id="documents"' not in page


def test_sign_in_sets_a_private_session_cookie_and_shows_the_workspace(server):
    cookie = sign_in(server, "Alex Morgan")
    attributes = [a.strip() for a in cookie.split(";")]
    assert {"HttpOnly", "SameSite=Lax", "Path=/"} <= set(attributes)
    session = attributes[0]
    response, page = request(server, "GET", "/business", cookie=session)
    assert response.status == 200
    for part in ('id="documents"', 'data-preview=', 'id="drop"', "window.open", 'id="approvals"',
                 '<strong id="user">Alex Morgan</strong>',
                 # Uploads through a file picker; deleting the draft asks first.
                 '<input id="upload" type="file" multiple>', "data-delete", "confirm("):
        assert part in page, part
    # Files dropped from outside reach the app, not the page: the page promises none.
    assert "Drop files" not in page
    # A made-up session is no session.
    _, page = request(server, "GET", "/business", cookie=demo.SESSION_COOKIE + "=forged")
    assert 'action="/business/sign-in"' in page


def test_sign_out_ends_the_session(server):
    session = sign_in(server).split(";")[0]
    response, _ = request(server, "POST", "/business/sign-out", body="", cookie=session)
    assert response.status == 303 and "Max-Age=0" in response.getheader("Set-Cookie")
    _, page = request(server, "GET", "/business", cookie=session)
    assert 'action="/business/sign-in"' in page


def test_names_are_escaped_in_the_page(server):
    session = sign_in(server, "%3Cscript%3Ealert(1)%3C%2Fscript%3E").split(";")[0]
    _, page = request(server, "GET", "/business", cookie=session)
    assert "<script>alert(1)</script>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page


def test_pending_approvals_grow_by_one_per_interval(server, clock):
    first = approvals(server)
    assert len(first) == len(demo.WAITING)
    for doc in first:
        assert set(doc) >= {"id", "filename", "orgName"} and doc["orgName"] == demo.ORG
    clock.now += 59.9
    assert approvals(server) == first
    clock.now += 0.1
    second = approvals(server)
    assert second[:len(first)] == first
    assert len(second) == len(first) + 1
    assert second[-1]["filename"] == demo.ARRIVING[0][0]
    # Long after, ids stay unique though the names come round again.
    clock.now += 60 * 3 * len(demo.ARRIVING)
    ids = [d["id"] for d in approvals(server)]
    assert len(ids) == len(set(ids)) == len(demo.WAITING) + 1 + 3 * len(demo.ARRIVING)


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/", 303),
    ("GET", "/business/documents/lib-1", 200),
    ("GET", "/nothing", 404),
    ("POST", "/nothing", 404),
])
def test_other_paths(server, method, path, status):
    response, _ = request(server, method, path, body="" if method == "POST" else None)
    assert response.status == status


def test_an_oversized_form_is_refused(server):
    response, _ = request(server, "POST", "/business/sign-in", body="name=" + "x" * (demo.MAX_FORM_BYTES + 1))
    assert response.status == 413


def test_a_session_survives_a_restart_and_a_sign_out_too(tmp_path):
    data = tmp_path / "demo-data"
    first = demo.serve(port=0, data_dir=str(data))
    try:
        session = sign_in(first, "Alex Morgan").split(";")[0]
        other = sign_in(first, "Sam Lee").split(";")[0]
    finally:
        first.shutdown()
        first.server_close()
    # Only hashes of the tokens are kept, in a file only its owner reads.
    saved = (data / "sessions.json").read_text()
    assert session.split("=", 1)[1] not in saved and "Alex Morgan" in saved
    assert (data / "sessions.json").stat().st_mode & 0o077 == 0

    second = demo.serve(port=0, data_dir=str(data))
    try:
        _, page = request(second, "GET", "/business", cookie=session)
        assert '<strong id="user">Alex Morgan</strong>' in page
        request(second, "POST", "/business/sign-out", body="", cookie=other)
    finally:
        second.shutdown()
        second.server_close()

    third = demo.serve(port=0, data_dir=str(data))
    try:
        _, page = request(third, "GET", "/business", cookie=other)
        assert 'action="/business/sign-in"' in page
        _, page = request(third, "GET", "/business", cookie=session)
        assert '<strong id="user">Alex Morgan</strong>' in page
    finally:
        third.shutdown()
        third.server_close()


@pytest.mark.parametrize("content", ["", "[1, 2]", "{not json", '{"abc": 5}'])
def test_a_damaged_sessions_file_costs_only_a_sign_in(tmp_path, content):
    (tmp_path / "sessions.json").write_text(content)
    srv = demo.serve(port=0, data_dir=str(tmp_path))
    try:
        _, page = request(srv, "GET", "/business", cookie=demo.SESSION_COOKIE + "=abc")
        assert 'action="/business/sign-in"' in page
        session = sign_in(srv).split(";")[0]
        _, page = request(srv, "GET", "/business", cookie=session)
        assert 'id="documents"' in page
    finally:
        srv.shutdown()
        srv.server_close()


@pytest.mark.parametrize("name,stored", [
    ("report.pdf", "report.pdf"),
    ("../../etc/passwd", "passwd"),
    ("", "unnamed"),
])
def test_an_upload_answers_what_arrived(server, name, stored):
    session = sign_in(server).split(";")[0]
    body = bytes(range(256)) * 300
    response, data = request(server, "POST", "/business/uploads?name=" + urllib.parse.quote(name), body=body,
                             cookie=session, headers={"Content-Type": "application/octet-stream"})
    assert response.status == 200
    assert json.loads(data) == {"name": stored, "bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}


def test_uploads_need_a_sign_in_and_a_sane_size(server):
    response, _ = request(server, "POST", "/business/uploads?name=a.txt", body=b"abc",
                          headers={"Content-Type": "application/octet-stream"})
    assert response.status == 403
    session = sign_in(server).split(";")[0]
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
    conn.putrequest("POST", "/business/uploads?name=big.bin")
    conn.putheader("Cookie", session)
    conn.putheader("Content-Length", str(demo.MAX_UPLOAD_BYTES + 1))
    conn.endheaders()
    response = conn.getresponse()
    assert response.status == 413
    conn.close()


def test_the_server_prints_its_ready_line_with_its_pid_and_refuses_a_taken_port(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "demo/server.py"), "--port", "0"],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline().strip()
        assert line.endswith(f"(pid {proc.pid})"), line
        port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        taken = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "demo/server.py"), "--port", str(port)],
                               capture_output=True, text=True, env=env, timeout=30)
        assert taken.returncode == 1 and taken.stdout == ""
        assert f"cannot listen on 127.0.0.1:{port}" in taken.stderr
    finally:
        proc.terminate()
        proc.wait(10)
