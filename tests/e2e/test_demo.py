"""The demo workspace with the real program: it shows the workspace, a user
signs in with the keyboard, deleting a draft asks a native question, within
two minutes a desktop notification announces a document that newly awaits
approval, and the sign-in outlives a restart of app and server."""
import importlib.machinery
import json
import os
import shutil
import sys
import tempfile
import threading
import types

from a11y import a11y_desktop, click_box
from common import E2E_PORT, SOURCE_DIR, SYSTEM_PYTHON, wait_until
from notifications import NotificationDaemon

PRODUCT = "Orvia Business Workspace"

# The on-screen box of the first push button named argv[2] in the process
# argv[1], searched through the whole accessibility tree (web content too).
FIND_BUTTON = r"""
import json, sys
import pyatspi

def search(acc, depth=0):
    if acc is None or depth > 40:
        return None
    if acc.getRoleName() == "push button" and acc.name == sys.argv[2]:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [e.x, e.y, e.width, e.height]
    for i in range(acc.childCount):
        try:
            found = search(acc.getChildAtIndex(i), depth + 1)
        except Exception:
            found = None
        if found:
            return found
    return None

desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        print(json.dumps(search(app)))
        break
"""


def button_box(desktop, pid, name):
    r = desktop.run([SYSTEM_PYTHON, "-c", FIND_BUTTON, str(pid), name])
    box = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
    return box if box and box[2] > 0 and box[3] > 0 else None

# The server is a script, not a package: load it under a name of its own.
_loader = importlib.machinery.SourceFileLoader("demo_server", os.path.join(SOURCE_DIR, "demo/server.py"))
demo = types.ModuleType(_loader.name)
demo.__file__ = _loader.path
sys.modules[_loader.name] = demo
_loader.exec_module(demo)


class Requests:
    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def __call__(self, method, path, user):
        with self.lock:
            self.seen.append((method, path, user))

    def count(self, method, path, user="any"):
        with self.lock:
            return sum(1 for m, p, u in self.seen if m == method and p == path and (user == "any" or u == user))


def test_demo_workspace_signs_in_and_announces_new_approvals(desktop, app):
    requests = Requests()
    data_dir = tempfile.mkdtemp(prefix="orvia-demo-data-")

    def start_server():
        return demo.serve(port=E2E_PORT, workspace=demo.Workspace(demo.Approvals(interval=60),
                                                                  on_request=requests, data_dir=data_dir))
    server = start_server()
    a11y_desktop(desktop)
    try:
        notifications = NotificationDaemon(desktop)
        app.start()
        window = app.main_window(timeout=30)
        wait_until(lambda: requests.count("GET", "/business", user=None), 30, message="the sign-in page")

        # The sign-in button has the focus: Return signs in as the form's demo user.
        desktop.run(["xdotool", "mousemove", "--window", str(window), "640", "400"])
        wait_until(lambda: desktop.run(["xdotool", "key", "Return"]) and
                   requests.count("POST", "/business/sign-in"), 30, interval=1.0, message="the sign-in")
        wait_until(lambda: requests.count("GET", "/business", user="Alex Morgan"), 30,
                   message="the workspace page for the signed-in user")
        # Poller and page both ask the API once the workspace page is up.
        wait_until(lambda: requests.count("GET", "/api/orgs/pending-approvals", user="Alex Morgan") >= 2, 30,
                   message="the workspace page's approval requests")

        # Deleting the draft asks natively: a window of the product's name
        # beside the main one, which Escape answers with No.
        box = wait_until(lambda: button_box(desktop, app.pid, "Delete"), 30, interval=0.5,
                         message="the draft's Delete button")
        click_box(desktop, window, box)
        dialogs = lambda: [w for w in desktop.find_windows("^" + PRODUCT + "$", pid=app.pid) if w != window]
        (question,) = wait_until(dialogs, 30, message="the native question")
        desktop.screenshot("demo-confirm.png", question)
        desktop.press(question, "Escape")
        wait_until(lambda: not dialogs(), 15, message="the question answered")

        calls = notifications.wait_notify(count=1, timeout=150)
        shot = desktop.screenshot("demo-workspace.png", window)
        summary, body = str(calls[0][3]), str(calls[0][4])
        assert summary == "Orvia Business Workspace"
        assert demo.ARRIVING[0][0] in body and demo.ORG in body, body
        assert os.path.getsize(shot) > 0
        app.stop()

        # App and server again: still signed in, without a new sign-in.
        server.shutdown()
        server.server_close()
        server = start_server()
        signed_in = requests.count("GET", "/business", user="Alex Morgan")
        app.start()
        app.main_window(timeout=30)
        wait_until(lambda: requests.count("GET", "/business", user="Alex Morgan") > signed_in, 30,
                   message="the workspace page for the still signed-in user")
        assert requests.count("POST", "/business/sign-in") == 1
        app.stop()
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(data_dir, ignore_errors=True)
