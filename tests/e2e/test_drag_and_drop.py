"""Drag and drop on the main window, driven with the pointer as a user
drags: the page's own drags and text from another program reach the page;
files dragged from another program are the shell's and never reach it."""
import os
import subprocess
import time

import pytest

from common import SYSTEM_PYTHON
from fake_workspace import REPORT_JS

pytestmark = pytest.mark.x11_only("drags are driven with xdotool through the X server's drag protocol")

# A card that can be dragged, a drop zone, and a report of every drop (on the
# zone or anywhere else in the document) and of each load.
PAGE = """<!doctype html><html><head><title>dnd</title><style>
body { margin: 0; }
#card { position: absolute; left: 40px; top: 60px; width: 300px; height: 200px; background: #cde; }
#zone { position: absolute; left: 640px; top: 60px; width: 500px; height: 500px; background: #edc; }
</style><script>
""" + REPORT_JS + """
const token = Math.random().toString(36).slice(2);
report({kind: 'load', token: token});
document.addEventListener('dragover', function (e) { e.preventDefault(); });
document.addEventListener('drop', function (e) {
  e.preventDefault();
  report({kind: 'drop', token: token, target: e.target.id,
          text: e.dataTransfer.getData('text/plain'), files: e.dataTransfer.files.length});
});
document.addEventListener('DOMContentLoaded', function () {
  document.getElementById('card').addEventListener('dragstart', function (e) {
    e.dataTransfer.setData('text/plain', 'card 42');
  });
});
</script></head><body><div id="card" draggable="true">card</div><div id="zone">drop here</div></body></html>"""

# Page coordinates of the two elements' middles, below the menu bar.
CARD = (190, 160)
ZONE = (890, 310)
MENU_BAR = 40  # generous: every point above sits well inside its element


def drag(desktop, start, end, steps=12):
    """Press, move in small steps (drag protocols want motion), release."""
    desktop.move_pointer(*start)
    assert desktop.run(["xdotool", "mousedown", "1"]).returncode == 0
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        desktop.move_pointer(x, y)
        time.sleep(0.05)
    time.sleep(0.3)
    assert desktop.run(["xdotool", "mouseup", "1"]).returncode == 0


def on_page(desktop, wid, point):
    ox, oy = desktop.window_origin(wid)
    return ox + point[0], oy + MENU_BAR + point[1]


class DragSource:
    """The small GTK program below the main window."""

    def __init__(self, desktop, kind, payload):
        self.proc = desktop.spawn([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "drag_source.py"),
                                   kind, "100", "880", payload], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.wid = desktop.wait_window("^drag source$", pid=self.proc.pid)
        ox, oy = desktop.window_origin(self.wid)
        self.point = (ox + 120, oy + 50)

    def taken(self):
        return self.proc.stdout.readline().strip() == "taken"


def start(workspace, app):
    workspace.set_page("/business", PAGE)
    app.start()
    wid = app.main_window()
    load = workspace.report(match=lambda r: r.get("kind") == "load")
    return wid, load


# (row name, where the drag starts, the text it carries): the page's own card,
# or text offered by another program.
TEXT_DRAGS = [
    ("page-card", "card", "card 42"),
    ("other-program", "program", "dragged words"),
]


@pytest.mark.parametrize("origin,text", [row[1:] for row in TEXT_DRAGS], ids=[row[0] for row in TEXT_DRAGS])
def test_dragged_text_reaches_the_pages_drop_zone(desktop, workspace, app, origin, text):
    wid, load = start(workspace, app)
    if origin == "card":
        begin = on_page(desktop, wid, CARD)
    else:
        begin = DragSource(desktop, "text", text).point
    drag(desktop, begin, on_page(desktop, wid, ZONE))
    drop = workspace.report(match=lambda r: r.get("kind") == "drop")
    assert drop == {"kind": "drop", "token": load["token"], "target": "zone", "text": text, "files": 0}


def test_files_from_another_program_are_taken_by_the_shell_not_the_page(desktop, workspace, app):
    wid, load = start(workspace, app)
    dropped = os.path.join(desktop.tmp, "report.pdf")
    with open(dropped, "w") as f:
        f.write("a file")
    source = DragSource(desktop, "files", "file://" + dropped)
    drag(desktop, source.point, on_page(desktop, wid, ZONE))
    # The shell asked for the file list: the drop was completed, by it.
    assert source.taken()
    time.sleep(1.5)
    others = workspace.drain_reports()
    assert [r for r in others if r.get("kind") == "drop"] == []
    # No navigation to the file either: the same document is shown.
    assert [r for r in others if r.get("kind") == "load"] == []
    assert app.proc.poll() is None
