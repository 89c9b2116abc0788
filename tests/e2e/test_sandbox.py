"""Web content runs confined: every web process of the program has a mount
namespace of its own without the user's home, and the program still does
all it did (the poller's notification, the login cookie, file uploads).
Where the sandbox cannot run, nothing from the web is loaded and the user is
told why and how to choose otherwise."""
import json
import os
import subprocess
import time

import pytest

from app_process import web_processes
from common import program, wait_until
from desktops import sandbox_runs
from fake_workspace import REPORT_JS
from notifications import NotificationDaemon

# What bubblewrap says where the kernel gives no user namespaces.
NO_USERNS = ("bwrap: No permissions to creating new namespace, likely because the kernel does not allow "
             "non-privileged user namespaces.")


needs_sandbox = pytest.mark.skipif(not sandbox_runs(), reason="bubblewrap cannot make namespaces here")


def mount_namespaces_of_our_own():
    """Whether a test may give the program a private mount namespace (root)."""
    return os.geteuid() == 0 and subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


def mount_namespace(pid):
    return os.readlink(f"/proc/{pid}/ns/mnt")


def secrets_in(home):
    """A document and a private key in the user's home, as a web process must never see them."""
    paths = [os.path.join(home, "Documents", "contracts", "q3-contract.pdf"), os.path.join(home, ".ssh", "id_ed25519")]
    for path in paths:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("secret\n")
    return paths


IDENTIFIER = "network.orvia.e2e.desktop"


def files_in_reach(pid, home):
    """Every file of the home directory that web process `pid` can see."""
    root = f"/proc/{pid}/root"
    return [os.path.join(d, f)[len(root):] for d, _, files in os.walk(root + home) for f in files]


def assert_confined(app, home, secrets):
    webs = wait_until(lambda: web_processes(app.pid), 20, message="a web process of the program")
    ours = mount_namespace(app.pid)
    for path in secrets:
        assert os.path.exists(f"/proc/{app.pid}/root{path}"), path  # the check can see them at all
    for pid in webs:
        assert mount_namespace(pid) != ours, f"web process {pid} shares the program's mount namespace"
        for path in secrets:
            assert not os.path.exists(f"/proc/{pid}/root{path}"), f"{path} is in reach of web process {pid}"
        # Of the home directory, only the program's own site data that WebKit hands its web processes.
        own = (os.path.join(home, ".local/share", IDENTIFIER) + "/", os.path.join(home, ".cache", IDENTIFIER) + "/")
        others = [f for f in files_in_reach(pid, home) if not f.startswith(own)]
        assert others == [], f"web process {pid} can see {others}"
    return webs


PAGE = ("<!doctype html><title>ws</title><script>" + REPORT_JS +
        "addEventListener('load', function () { report({kind: 'loaded', bridge: typeof window.__DESKTOP__}); });"
        "</script>")


@needs_sandbox
@pytest.mark.x11_only("waits for the poller's one-minute interval; the whole suite runs confined under Wayland as well")
def test_web_processes_are_confined_and_the_poller_and_login_still_work(desktop, workspace, app):
    secrets = secrets_in(desktop.home)
    daemon = NotificationDaemon(desktop, capabilities="body")
    workspace.set_page("/business", PAGE,
                       headers={"Set-Cookie": "session=s3cret; Path=/; Max-Age=86400; HttpOnly"})
    seen = workspace.set_approvals(200, {"documents": [{"id": 1, "filename": "A.pdf", "orgName": "Acme"}]})
    app.start()
    app.main_window()
    assert workspace.report(timeout=30, match=lambda r: r.get("kind") == "loaded")["bridge"] == "object"
    webs = assert_confined(app, desktop.home, secrets)
    workspace.wait_served(seen, timeout=30)

    # The next poll, a minute on, finds a new document: the notification
    # comes from the confined page.
    fresh = workspace.set_approvals(200, {"documents": [{"id": 1, "filename": "A.pdf", "orgName": "Acme"},
                                                        {"id": 2, "filename": "B.pdf", "orgName": "Acme"}]})
    workspace.wait_served(fresh)
    note = daemon.wait_notify(1)
    assert "B.pdf" in note[0][4]
    assert set(web_processes(app.pid)) == set(webs)  # the same confined processes throughout

    app.stop()
    workspace.set_page("/business", PAGE)
    with workspace.lock:
        workspace.requests.clear()
    app.start()
    app.main_window()
    workspace.report(timeout=30, match=lambda r: r.get("kind") == "loaded")
    assert_confined(app, desktop.home, secrets)
    gets = [h for m, p, h in workspace.requests if m == "GET" and p == "/business"]
    assert gets and "session=s3cret" in gets[0].get("Cookie", "")


@needs_sandbox
def test_web_processes_see_no_cache_but_the_apps_own(desktop, workspace, app):
    """Another program's cache, under $XDG_CACHE_HOME and under ~/.cache, is out
    of every web process's reach, as are the user's documents and keys; the
    app's own cache folder is where the web caches are, and the app's own
    process (not sandboxed) still sees the user's cache as it is."""
    secrets = secrets_in(desktop.home)
    cache_home = os.path.join(desktop.home, "elsewhere", "cache")
    others = [os.path.join(cache_home, "thumbnails", "large", "photo.png"),
              os.path.join(desktop.home, ".cache", "pip", "http", "wheel.bin")]
    for path in others:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("another program's\n")
    workspace.set_page("/business", PAGE)
    app.start(env={"XDG_CACHE_HOME": cache_home})
    app.main_window()
    assert workspace.report(timeout=30, match=lambda r: r.get("kind") == "loaded")["bridge"] == "object"
    webs = wait_until(lambda: web_processes(app.pid), 20, message="a web process of the program")
    own_cache = os.path.join(cache_home, IDENTIFIER)
    own = (os.path.join(desktop.home, ".local/share", IDENTIFIER) + "/", own_cache + "/")
    for path in others + secrets:
        assert os.path.exists(f"/proc/{app.pid}/root{path}"), path
    for pid in webs:
        for path in others + secrets:
            assert not os.path.exists(f"/proc/{pid}/root{path}"), f"{path} is in reach of web process {pid}"
        assert os.path.isdir(f"/proc/{pid}/root{own_cache}"), f"web process {pid} lacks the app's cache folder"
        reach = [f for f in files_in_reach(pid, desktop.home) if not f.startswith(own)]
        assert reach == [], f"web process {pid} can see {reach}"
    # The web caches are where the README says.
    assert os.path.isdir(own_cache) and os.listdir(own_cache)


# The page's own file picker: a click opens the chooser; the chosen file is
# read by the page and uploaded as it is.
UPLOAD_PAGE = """<!doctype html><title>upload</title>
<style>body { margin: 0 } input { position: absolute; left: 0; top: 0; width: 400px; height: 200px }</style>
<input type="file" id="pick">
<script>""" + REPORT_JS + """
document.getElementById('pick').addEventListener('change', async function () {
  const file = this.files[0];
  const text = await file.text();
  await fetch('/report', {method: 'POST', body: file});
  report({kind: 'read', name: file.name, text: text});
});
addEventListener('load', function () { report({kind: 'loaded'}); });
</script>"""


@needs_sandbox
def test_a_file_from_the_home_directory_still_uploads_through_the_pages_picker(desktop, workspace, app):
    path = os.path.join(desktop.home, "Documents", "upload-me.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"kind": "uploaded", "content": "from the home directory"}, f)
    workspace.set_page("/business", UPLOAD_PAGE)
    app.start()
    wid = app.main_window()
    workspace.report(timeout=30, match=lambda r: r.get("kind") == "loaded")
    assert_confined(app, desktop.home, [path])

    desktop.click_in_window(wid, 100, 100)
    chooser = desktop.wait_window("^(File Upload|Open File|Select File)", pid=app.pid)
    time.sleep(0.5)
    desktop.key("ctrl+l")
    time.sleep(0.3)
    desktop.type_text(path)
    time.sleep(0.3)
    desktop.key("Return")
    uploaded = workspace.report(timeout=30, match=lambda r: r.get("kind") == "uploaded")
    assert uploaded["content"] == "from the home directory"
    read = workspace.report(timeout=30, match=lambda r: r.get("kind") == "read")
    assert read["name"] == "upload-me.json"
    assert json.loads(read["text"])["content"] == "from the home directory"
    assert chooser not in desktop.find_windows(pid=app.pid)


def start_without_user_namespaces(desktop, app, env=None):
    """The program on a machine whose bubblewrap cannot make namespaces: a
    stand-in that fails as bubblewrap does there, mounted over it in a mount
    namespace of the program's own."""
    stub = os.path.join(desktop.tmp, "bwrap")
    with open(stub, "w") as f:
        f.write(f"#!/bin/sh\necho '{NO_USERNS}' >&2\nexit 1\n")
    os.chmod(stub, 0o755)
    return app.start(argv=["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           'mount --bind "$1" /usr/bin/bwrap && exec "$2"', "sh", stub, program()],
                     env={"ORVIA_DISABLE_WEB_SANDBOX": None, **(env or {})})


@pytest.mark.skipif(not mount_namespaces_of_our_own(), reason="needs root and mount namespaces")
def test_without_user_namespaces_nothing_from_the_web_loads_and_the_user_is_told(desktop, workspace, app):
    workspace.set_page("/business", PAGE)
    proc = start_without_user_namespaces(desktop, app).proc
    app.main_window()
    text = wait_until(lambda: "cannot be confined" in (o := app.output()) and o, 20,
                      message="the refusal on standard error")
    assert NO_USERNS in text, text
    assert "ORVIA_DISABLE_WEB_SANDBOX=1" in text, text
    time.sleep(3)
    # No page was asked for (the updater's own check may be), and no web
    # process runs beside the program.
    assert [p for m, p, _ in workspace.requests if m == "GET" and not p.startswith("/releases/")] == []
    assert all(mount_namespace(p) != mount_namespace(proc.pid) for p in web_processes(proc.pid))
    assert proc.poll() is None


@pytest.mark.skipif(not mount_namespaces_of_our_own(), reason="needs root and mount namespaces")
def test_without_user_namespaces_the_user_may_choose_unconfined_web_content(desktop, workspace, app):
    workspace.set_page("/business", PAGE)
    proc = start_without_user_namespaces(desktop, app, {"ORVIA_DISABLE_WEB_SANDBOX": "1"}).proc
    app.main_window()
    assert workspace.report(timeout=30, match=lambda r: r.get("kind") == "loaded")["bridge"] == "object"
    text = app.output()
    assert "web content runs without the sandbox because ORVIA_DISABLE_WEB_SANDBOX is set" in text, text
    assert "cannot be confined" not in text, text
    # As chosen: the web process shares the program's view of the files.
    webs = wait_until(lambda: web_processes(proc.pid), 20, message="a web process")
    assert all(mount_namespace(p) == mount_namespace(proc.pid) for p in webs)
