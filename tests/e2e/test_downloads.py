"""Downloads from workspace pages, as a user meets them: every one asks in a
save dialog first, proposes a safe name that is free in the download folder,
never touches a file of the user's unless the user confirmed replacing it,
appears whole or not at all, and ends in a notification naming the file.

One program runs for the whole module; its page takes download tasks from
the test (a main-frame navigation, a hidden iframe, a popup, an <a download>
link) and the test answers the dialog with the keyboard."""
import json
import os
import threading

import pytest

from app_process import App
from common import wait_until
from desktops import open_desktop
from fake_workspace import REPORT_JS, Workspace
from notifications import NotificationDaemon

PRODUCT = "Orvia Business Workspace"
DIALOG = "^Save File$"

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Workspace</title></head>
<body><p>workspace</p><script>""" + REPORT_JS + """
// A navigation that becomes a download stops the page's other loads, this
// fetch among them: the server hands a task out until a later fetch says it
// was done.
let done = 0;
async function next() {
  try {
    const r = await fetch('/dl/task?done=' + done);
    const task = await r.json();
    if (task.id) done = task.id;
    return task;
  } catch (e) {
    await new Promise(res => setTimeout(res, 200));
    return {kind: 'wait'};
  }
}
function hidden_frame(url) {
  const f = document.createElement('iframe');
  f.style.display = 'none';
  f.src = url;
  document.body.appendChild(f);
  return f;
}
(async () => {
  for (;;) {
    const task = await next();
    if (task.kind === 'navigate') {
      location.href = task.url;
    } else if (task.kind === 'iframe') {
      hidden_frame(task.url);
    } else if (task.kind === 'popup') {
      window.open(task.url);
    } else if (task.kind === 'anchor') {
      const a = document.createElement('a');
      a.href = task.url;
      a.download = task.name;
      document.body.appendChild(a);
      a.click();
    } else if (task.kind === 'show') {
      const f = hidden_frame(task.url);
      f.onload = () => report({shown: f.contentDocument.body.textContent});
    }
  }
})();
</script></body></html>"""


class Session:
    """The program, its fake workspace, a notification server and the
    download folder, shared by the module's tests."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.tasks = []  # every task handed to the page, numbered from 1
        self.cond = threading.Condition()
        self.workspace = Workspace()
        self.workspace.set_page("/business", PAGE)
        self.workspace.routes["/dl/task"] = self._task
        self.daemon = NotificationDaemon(desktop)
        self.downloads = os.path.join(desktop.home, "Downloads")
        os.makedirs(self.downloads)
        config = desktop.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.app = App(desktop)
        self.app.start()
        self.main = self.app.main_window()

    def _task(self, method, data):
        done = int(data.split("done=")[1])
        with self.cond:
            self.cond.wait_for(lambda: len(self.tasks) > done, 1.0)
            task = self.tasks[done] if len(self.tasks) > done else {"kind": "wait"}
        return 200, json.dumps(task), "application/json"

    def serve(self, path, body, content_type, disposition=None, stop=None):
        """Serves `body` at `path`. With `stop` (an Event), the answer promises
        the whole body, sends half, waits for `stop` and closes the connection."""
        def answer(handler):
            handler.send_response(200)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(body)))
            handler.send_header("Cache-Control", "no-store")
            if disposition:
                handler.send_header("Content-Disposition", disposition)
            handler.end_headers()
            if stop is None:
                handler.wfile.write(body)
                return
            handler.wfile.write(body[:len(body) // 2])
            handler.wfile.flush()
            stop.wait(30)
            handler.close_connection = True
        self.workspace.raw_routes[path] = answer

    def start(self, kind, path, **fields):
        with self.cond:
            self.tasks.append(dict(fields, kind=kind, url=self.workspace.origin + path,
                                   id=len(self.tasks) + 1))
            self.cond.notify_all()

    def dialog(self):
        return self.desktop.wait_window(DIALOG, pid=self.app.pid)

    def dialog_gone(self):
        wait_until(lambda: not self.desktop.find_windows(DIALOG, pid=self.app.pid),
                   message="the save dialog to close")

    def answer(self, *keys):
        """Waits for the save dialog and presses `keys` in it."""
        wid = self.dialog()
        self.desktop.press(wid, *keys)
        self.dialog_gone()
        return wid

    def files(self, folder=None):
        """Every file of the download folder (hidden ones too) with its bytes."""
        folder = folder or self.downloads
        out = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
        return out

    def wait_files(self, expected):
        wait_until(lambda: self.files() == expected, 20,
                   message=f"the download folder to hold {sorted(expected)}; it holds {sorted(self.files())}")

    def bodies(self, count):
        notes = self.daemon.wait_notify(count)
        for app_name, _, icon, summary, *_ in notes:
            assert (app_name, icon, summary) == ("orvia-desktop-e2e", "orvia-desktop-e2e", PRODUCT)
        return [n[4] for n in notes]

    def reset(self):
        for name in os.listdir(self.downloads):
            os.unlink(os.path.join(self.downloads, name))
        self.daemon.clear()
        self.workspace.raw_routes.clear()

    def close(self):
        self.app.stop()
        self.workspace.close()


@pytest.fixture(scope="module")
def session():
    desktop = open_desktop()
    s = None
    try:
        s = Session(desktop)
        yield s
    finally:
        if s is not None:
            s.close()
        desktop.close()


@pytest.fixture
def dl(session):
    session.reset()
    yield session
    _, err = session.app.streams()
    assert "CRITICAL" not in err and "WARNING" not in err, err


PDF = b"%PDF-1.4 report " + bytes(range(256)) * 64


def test_nothing_is_written_before_the_user_agrees_then_the_file_is_whole(dl):
    dl.serve("/files/report.pdf", PDF, "application/pdf", 'attachment; filename="report.pdf"')
    dl.start("navigate", "/files/report.pdf")
    wid = dl.dialog()
    if dl.desktop.knows_window_parents:
        assert dl.desktop.window_parent(wid) == dl.main
    assert dl.files() == {}
    dl.answer("Return")
    dl.wait_files({"report.pdf": PDF})
    assert dl.bodies(1) == ["report.pdf saved in Downloads"]


@pytest.mark.parametrize("how", ["Escape", "close"])
def test_cancelling_the_dialog_cancels_the_transfer(dl, how):
    dl.serve("/files/report.pdf", PDF, "application/pdf", 'attachment; filename="report.pdf"')
    dl.start("navigate", "/files/report.pdf")
    wid = dl.dialog()
    if how == "close":
        dl.desktop.request_close(wid)
    else:
        dl.desktop.press(wid, "Escape")
    dl.dialog_gone()
    # The next download is the first to say anything, and nothing of the
    # cancelled one was left behind.
    dl.serve("/files/after.txt", b"after", "text/plain", "attachment")
    dl.start("navigate", "/files/after.txt")
    dl.answer("Return")
    dl.wait_files({"after.txt": b"after"})
    assert dl.bodies(1) == ["after.txt saved in Downloads"]


def test_a_second_download_of_the_same_name_gets_a_numbered_name(dl):
    dl.serve("/files/report.pdf", PDF, "application/pdf", 'attachment; filename="report.pdf"')
    dl.start("navigate", "/files/report.pdf")
    dl.answer("Return")
    dl.wait_files({"report.pdf": PDF})
    dl.start("navigate", "/files/report.pdf")
    dl.answer("Return")
    dl.wait_files({"report.pdf": PDF, "report (1).pdf": PDF})
    assert dl.bodies(2) == ["report.pdf saved in Downloads", "report (1).pdf saved in Downloads"]


def test_a_file_of_the_users_keeps_its_bytes(dl):
    with open(os.path.join(dl.downloads, "data.csv"), "wb") as f:
        f.write(b"the user's own data")
    dl.serve("/files/data.csv", b"new,bytes\n", "text/csv", 'attachment; filename="data.csv"')
    dl.start("navigate", "/files/data.csv")
    dl.answer("Return")
    dl.wait_files({"data.csv": b"the user's own data", "data (1).csv": b"new,bytes\n"})
    assert dl.bodies(1) == ["data (1).csv saved in Downloads"]


def test_replacing_takes_the_dialogs_own_confirmation(dl):
    with open(os.path.join(dl.downloads, "data.csv"), "wb") as f:
        f.write(b"the user's own data")
    dl.serve("/files/data.csv", b"new,bytes\n", "text/csv", 'attachment; filename="data.csv"')
    dl.start("navigate", "/files/data.csv")
    wid = dl.dialog()
    shown = set(dl.desktop.find_windows(pid=dl.app.pid))
    dl.desktop.press(wid, "ctrl+a")
    dl.desktop.type_text("data.csv")
    dl.desktop.key("Return")
    # The chooser asks in a window of its own; Replace agrees.
    confirm = wait_until(lambda: [w for w in dl.desktop.find_windows(pid=dl.app.pid) if w not in shown],
                         message="the replace question")[0]
    dl.desktop.press(confirm, "alt+r")
    dl.dialog_gone()
    dl.wait_files({"data.csv": b"new,bytes\n"})
    assert dl.bodies(1) == ["data.csv saved in Downloads"]


def test_a_transfer_that_breaks_leaves_no_file_and_says_why(dl):
    stop = threading.Event()
    dl.serve("/files/broken.pdf", PDF, "application/pdf", 'attachment; filename="broken.pdf"', stop=stop)
    dl.start("navigate", "/files/broken.pdf")
    dl.answer("Return")
    stop.set()
    assert dl.bodies(1) == ["broken.pdf could not be downloaded: the connection was closed"]
    dl.wait_files({})


def test_a_name_that_climbs_out_stays_in_the_download_folder(dl):
    dl.serve("/files/escape", b"escaped", "text/plain", 'attachment; filename="../../escaped.txt"')
    dl.start("navigate", "/files/escape")
    dl.answer("Return")
    dl.wait_files({"escaped.txt": b"escaped"})
    assert dl.bodies(1) == ["escaped.txt saved in Downloads"]
    assert not os.path.exists(os.path.join(dl.desktop.home, "escaped.txt"))
    assert not os.path.exists(os.path.join(dl.desktop.tmp, "escaped.txt"))


# (row name, how the page starts it, what the server answers, the file saved)
STARTS = [
    ("attachment-in-hidden-iframe", "iframe", ("text/html", 'attachment; filename="page.html"'),
     "page.html"),
    ("unshowable-type-in-popup", "popup", ("application/x-orvia-archive", None), "bundle"),
    ("download-link", "anchor", ("text/plain", None), "notes.txt"),
]


@pytest.mark.parametrize("kind,answer,saved", [row[1:] for row in STARTS], ids=[row[0] for row in STARTS])
def test_each_way_a_page_starts_a_download_asks(dl, kind, answer, saved):
    content_type, disposition = answer
    dl.serve("/files/bundle", b"contents", content_type, disposition)
    dl.start(kind, "/files/bundle", name="notes.txt")
    wid = dl.dialog()
    parent = dl.desktop.window_parent(wid) if dl.desktop.knows_window_parents else None
    dl.answer("Return")
    dl.wait_files({saved: b"contents"})
    if parent is not None:
        # The dialog belongs to the window whose page started the download.
        if kind == "popup":
            assert dl.desktop.window_title(parent) == dl.workspace.origin + "/files/bundle"
            dl.desktop.request_close(parent)
        else:
            assert parent == dl.main
    assert dl.bodies(1) == [f"{saved} saved in Downloads"]


def test_a_response_the_view_can_show_is_shown(dl):
    dl.serve("/files/shown.txt", b"plain words", "text/plain")
    dl.start("show", "/files/shown.txt")
    assert dl.workspace.report() == {"shown": "plain words"}
    assert not dl.desktop.find_windows(DIALOG, pid=dl.app.pid)
    assert dl.files() == {}


def test_without_a_notification_server_the_download_is_still_saved(dl):
    # Last of the module: it stops the server for good.
    dl.daemon.proc.terminate()
    dl.daemon.proc.wait(10)
    dl.serve("/files/quiet.txt", b"quiet", "text/plain", "attachment")
    dl.start("navigate", "/files/quiet.txt")
    dl.answer("Return")
    dl.wait_files({"quiet.txt": b"quiet"})
