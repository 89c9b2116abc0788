"""The demo workspace server: sign-in with a session cookie, the workspace
page with its parts, and a pending-approvals list that grows by one
document per interval without losing the earlier ones."""
import http.client
import importlib.machinery
import json
import os
import sys
import types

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


def request(server, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
    headers = {}
    if cookie:
        headers["Cookie"] = cookie
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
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
                 '<strong id="user">Alex Morgan</strong>'):
        assert part in page, part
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
