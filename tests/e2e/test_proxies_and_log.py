"""Behind an organisation's proxy, and a log a support desk can ask for.

The release feed and the download take the page's road: the desktop's proxy
settings (GNOME's, kept here in a GSettings keyfile) unless the environment
names a proxy, which then wins. ORVIA_LOG makes the program write its records
to standard error, one line each, with no password in them; without it the
program writes nothing."""
import os
import re
import select
import socket
import threading

import pytest

from common import wait_until
from fake_workspace import REPORT_JS
from update_feed import OLD, Feed, LocalCA

NO_PROXY_ENV = {name: None for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                        "no_proxy", "NO_PROXY")}
# One record: time with its offset, level, target, text.
RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (debug|info|warning|error) [\w.]+: .+$")


class ConnectProxy:
    """An HTTP proxy on loopback that tunnels CONNECT to loopback addresses
    only, and notes the target of every tunnel it opened."""

    def __init__(self):
        self.targets = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.targets)

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, client):
        with client:
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                chunk = client.recv(1024)
                if not chunk:
                    return
                head += chunk
            method, target = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[:2]
            host, _, port = target.rpartition(":")
            if method != "CONNECT" or host not in ("127.0.0.1", "localhost"):
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with self.lock:
                self.targets.append(target)
            with socket.create_connection((host, int(port)), timeout=10) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self._pipe(client, upstream)

    def _pipe(self, a, b):
        while not self.stop.is_set():
            ready, _, _ = select.select([a, b], [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                (b if s is a else a).sendall(data)

    def close(self):
        self.stop.set()
        self.sock.close()


@pytest.fixture
def ca(desktop):
    authority = LocalCA(os.path.join(desktop.tmp, "ca"))
    desktop.env.update({"SSL_CERT_FILE": authority.ca_cert, "SSL_CERT_DIR": os.path.join(desktop.tmp, "ca")})
    return authority


@pytest.fixture
def feed(ca):
    f = Feed(ca)
    yield f
    f.close()


@pytest.fixture
def proxies():
    made = []

    def make():
        made.append(ConnectProxy())
        return made[-1]
    yield make
    for p in made:
        p.close()


def desktop_proxy_settings(desktop, mode, https_port=0):
    """GNOME's proxy settings in the desktop's GSettings keyfile, as the
    Network panel writes them; loopback is not left out (its default
    ignore-hosts would), since the feed lives there."""
    folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "keyfile"), "w") as f:
        f.write(f"[system/proxy]\nmode='{mode}'\nignore-hosts=@as []\n\n"
                f"[system/proxy/https]\nhost='127.0.0.1'\nport={https_port}\n")
    # The desktop that GIO's GNOME proxy resolver serves.
    desktop.env.update({"GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"})


def records(app):
    """Standard error as records; every line must be one."""
    _, err = app.streams()
    lines = err.splitlines()
    assert all(RECORD.match(line) for line in lines), err
    return lines


def wait_record(app, pattern, timeout=30):
    return wait_until(lambda: [line for line in app.streams()[1].splitlines() if re.search(pattern, line)],
                      timeout, interval=0.1, message=f"a record matching {pattern!r}")


def test_feed_and_download_go_through_the_desktops_proxy_and_the_log_shows_no_password(
        desktop, workspace, app, feed, proxies):
    proxy = proxies()
    desktop_proxy_settings(desktop, "manual", proxy.port)
    # The download needs a password, which the feed's address carries.
    url = feed.url("orvia-0.2.0.tar.gz").replace("https://", "https://orvia:s3cret@")
    feed.offer("0.2.0", url, "c2lnbmF0dXJl")
    app.start(OLD, env={**NO_PROXY_ENV, "ORVIA_LOG": "debug"})
    app.main_window()
    desktop.press(desktop.wait_window("^Update available$", 30), "alt+y")
    # Not on the feed: the download fails, and says so in the log.
    wait_record(app, r" error app_lib: update install failed: `Download request failed with status: 404")

    tunnel = f"127.0.0.1:{feed.port}"
    assert proxy.seen() == [tunnel, tunnel]
    assert feed.feed_requests() and feed.file_requests() == ["/files/orvia-0.2.0.tar.gz"]
    lines = records(app)
    assert any(re.search(rf" debug druvo_plugin_updater: the desktop's proxy for https://127\.0\.0\.1:{feed.port}"
                         rf"/releases/.*: {re.escape(proxy.url)}$", line) for line in lines), lines
    assert any(" debug druvo_plugin_updater: update response: " in line and "orvia:***@" in line
               for line in lines), lines
    assert "s3cret" not in "\n".join(lines)


@pytest.mark.parametrize("road", ["desktop says none", "environment proxy"])
def test_the_desktops_none_goes_direct_and_an_environment_proxy_wins(road, desktop, workspace, app, feed, proxies):
    desktop_proxy = proxies()
    env = dict(NO_PROXY_ENV)
    if road == "desktop says none":
        desktop_proxy_settings(desktop, "none", desktop_proxy.port)
    else:
        desktop_proxy_settings(desktop, "manual", desktop_proxy.port)
        environment_proxy = proxies()
        env["https_proxy"] = environment_proxy.url
    app.start(OLD, env=env)
    app.main_window()
    wait_until(lambda: feed.feed_requests(), 30, message="the feed asked")
    assert desktop_proxy.seen() == []
    if road == "environment proxy":
        assert environment_proxy.seen() == [f"127.0.0.1:{feed.port}"]
    assert app.streams() == ("", "")


# A page of the workspace that calls a command it is not granted.
REFUSED_CALL_PAGE = ("<!doctype html><title>Workspace</title><script>" + REPORT_JS + """
window.__DESKTOP__.core.invoke('plugin:updater|check', {}).then(
  function () { report({refused: false}); },
  function (e) { report({refused: String(e)}); });
</script>""")


@pytest.mark.parametrize("level", [None, "info", "Debug", "loud"])
def test_a_failed_check_and_a_refused_call_reach_the_log_only_when_asked(level, desktop, workspace, app, feed):
    feed.answer(500, "{\"error\": \"down\"}")
    workspace.set_page("/business", REFUSED_CALL_PAGE)
    app.start(OLD, env={**NO_PROXY_ENV, "ORVIA_LOG": level})
    assert workspace.report(timeout=30)["refused"] == "Command plugin:updater|check not allowed by ACL"
    if level is None:
        wait_until(lambda: feed.feed_requests(), 30, message="the feed asked")
        assert app.streams() == ("", "")
        return
    failed = wait_record(app, r" error app_lib: update check failed: ")
    lines = records(app)
    # Why it failed, at info and above.
    status = [line for line in lines
              if re.search(rf" info druvo_plugin_updater: update endpoint https://127\.0\.0\.1:{feed.port}"
                           r"/releases/.* answered 500 Internal Server Error$", line)]
    refused = [line for line in lines
               if re.search(r" info app_lib: refused page call `plugin:updater\|check` from window `main` "
                            rf"\(http://127\.0\.0\.1:{workspace.port}\): not granted there$", line)]
    warnings = [line for line in lines if " ORVIA_LOG: " in line]
    debug = [line for line in lines if " debug " in line]
    if level == "loud":
        # One warning about the value, then warnings and errors only.
        assert warnings == [warnings[0]] and '"loud" is not a level' in warnings[0], lines
        assert status == [] and refused == [] and debug == [], lines
    else:
        assert warnings == [] and len(status) == 1 and len(refused) == 1, lines
        assert bool(debug) == (level == "Debug"), lines
    assert failed[0].endswith("update check failed: Could not fetch a valid release JSON from the remote")
