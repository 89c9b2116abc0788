"""The demo workspace with the real program: it shows the workspace, a user
signs in with the keyboard, and within two minutes a desktop notification
announces a document that newly awaits approval."""
import importlib.machinery
import os
import sys
import threading
import types

import harness
from harness import App, Desktop, NotificationDaemon, wait_until

# The server is a script, not a package: load it under a name of its own.
_loader = importlib.machinery.SourceFileLoader("demo_server", os.path.join(harness.SOURCE_DIR, "demo/server.py"))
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


def test_demo_workspace_signs_in_and_announces_new_approvals():
    requests = Requests()
    server = demo.serve(port=harness.E2E_PORT, workspace=demo.Workspace(demo.Approvals(interval=60),
                                                                        on_request=requests))
    desktop = Desktop()
    try:
        notifications = NotificationDaemon(desktop)
        app = App(desktop)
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

        calls = notifications.wait_notify(count=1, timeout=150)
        shot = desktop.screenshot("demo-workspace.png", window)
        summary, body = str(calls[0][3]), str(calls[0][4])
        assert summary == "Orvia Business Workspace"
        assert demo.ARRIVING[0][0] in body and demo.ORG in body, body
        assert os.path.getsize(shot) > 0
        app.stop()
    finally:
        desktop.close()
        server.shutdown()
        server.server_close()
