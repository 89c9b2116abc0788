"""The tray item, its menu and closing the main window to the tray, in the real
program on a private desktop and session bus with a StatusNotifierWatcher
that records what registers with it."""
import os
import struct
import time

import pytest

from app_process import App
from common import program, wait_until
from fake_workspace import REPORT_JS
import sni_watcher
from sni_watcher import Watcher, item_properties, menu_click, menu_layout, session_bus

# A page that reports its load (with a token only this document has) and then
# ticks, so a test sees whether the same document keeps running.
STATE_PAGE = """<!doctype html><html><head><title>state</title><script>
""" + REPORT_JS + """
const token = Math.random().toString(36).slice(2);
let n = 0;
report({kind: 'load', token: token, where: location.href,
        poller: window.__orviaPendingApprovalsPoller === true, ready: document.readyState});
setInterval(function () {
  n += 1;
  report({kind: 'tick', token: token, n: n, visibility: document.visibilityState,
          focus: document.hasFocus()});
}, 250);
</script></head><body>state</body></html>"""


class Page:
    """What the state page has reported so far."""

    def __init__(self, workspace):
        self.workspace = workspace
        self.seen = []

    def _pull(self):
        self.seen.extend(self.workspace.drain_reports())

    def loads(self):
        self._pull()
        return [r for r in self.seen if r.get("kind") == "load"]

    def wait_load(self, count=1, timeout=20):
        return wait_until(lambda: len(self.loads()) >= count and self.loads()[count - 1],
                          timeout, message=f"page load #{count}")

    def wait_tick(self, match, message, timeout=20):
        start = len(self.seen)

        def find():
            self._pull()
            for r in self.seen[start:]:
                if r.get("kind") == "tick" and match(r):
                    return r
            return None
        return wait_until(find, timeout, message=message)


def icon_file(desktop, pid):
    return os.path.join(desktop.runtime_dir, "tray-icon", f"tray-icon-{pid}-1-0.png")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def start(desktop, workspace, app, host=True):
    """The program on the state page, its item registered with a new watcher."""
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop, host=host)
    app.start()
    wid = app.main_window()
    try:
        sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1")
    except AssertionError as e:
        raise AssertionError(f"{e}\napp exit status: {app.proc.poll()}\napp output:\n{app.output()}") from None
    bus = session_bus(desktop)
    menu = item_properties(bus, sender, path)["Menu"]
    return watcher, wid, (bus, sender, path, menu)


# ------------------------------------------------------------------ item --

def test_item_registers_with_id_status_icon_file_and_menu(desktop, workspace, app):
    watcher, wid, (bus, sender, path, menu) = start(desktop, workspace, app)
    props = item_properties(bus, sender, path)
    assert props["Id"] == f"tray-icon tray app {app.pid}-1"
    assert props["Status"] == "Active"
    assert props["IconName"] == icon_file(desktop, app.pid)
    assert os.path.isabs(props["IconName"])
    # The icon is the 32x32 window icon, as a PNG in a private folder.
    assert png_size(props["IconName"]) == (32, 32)
    assert os.stat(os.path.dirname(props["IconName"])).st_mode & 0o777 == 0o700
    # The menu: "Show Orvia" then "Quit", both enabled, no shortcut.
    items = menu_layout(bus, sender, menu)
    assert [p.get("label") for _, p in items] == ["Show Orvia", "Quit"]
    for _, p in items:
        assert p.get("enabled", True) is True
        assert p.get("visible", True) is True
        assert "shortcut" not in p
    # The watcher saw exactly one item from this process.
    regs = [e for e in watcher.events() if e["event"] == "item-registered"]
    assert len(regs) == 1 and regs[0]["service"] == path


def test_an_item_whose_registration_went_astray_registers_again(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop, lose_first=True)
    app.start()
    app.main_window()
    sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1", timeout=30)
    bus = session_bus(desktop)
    props = item_properties(bus, sender, path)
    assert props["Status"] == "Active"
    assert props["IconName"] == icon_file(desktop, app.pid)
    assert [p.get("label") for _, p in menu_layout(bus, sender, props["Menu"])] == ["Show Orvia", "Quit"]
    # Once listed, the item is left alone: no further registrations. The new
    # item announced itself active, for a host that kept the old one.
    time.sleep(6)
    mine = [e["event"] + ":" + e.get("status", "") for e in watcher.events() if e.get("sender") == sender]
    assert mine == ["item-lost:", "item-registered:", "new-status:Active"]
    assert "CRITICAL" not in app.output(), app.output()
    # The menu of the new item still works.
    menu_click(bus, sender, props["Menu"], "Quit")
    assert app.wait_exit(15) == 0


def test_an_item_the_host_never_lists_is_made_again_three_times_then_reported_once(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop, lose_all=True)
    app.start()
    app.main_window()
    lost = lambda: [e for e in watcher.events() if e["event"] == "item-lost"]
    # The first item and three fresh ones, a check apart; then one line says so.
    wait_until(lambda: len(lost()) == 4, 40, message="four registrations")
    wait_until(lambda: "does not list the tray icon" in app.output(), 15, message="the report")
    # Two more checks' time: the budget is spent, nothing more is tried or said.
    time.sleep(9)
    assert len(lost()) == 4
    assert app.output().count("does not list the tray icon") == 1
    assert "CRITICAL" not in app.output(), app.output()
    # The last item is still there and answers, should a host list it later.
    assert app.proc.poll() is None
    sender, path = lost()[-1]["sender"], lost()[-1]["service"]
    props = item_properties(session_bus(desktop), sender, path)
    assert props["Status"] == "Active"
    assert [p.get("label") for _, p in menu_layout(session_bus(desktop), sender, props["Menu"])] == [
        "Show Orvia", "Quit"]


def test_an_item_the_indicator_library_dropped_is_made_again(desktop, workspace, app):
    # With the library's bus connection late, it hears of the watcher first
    # and drops the registration (it logs a GLib-GIO-CRITICAL); the item must
    # still come, from a fresh start on the same object path.
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop)
    asan = os.environ.get("ASAN_OPTIONS", "")
    app.start(env={"LD_PRELOAD": program("liblate_session_bus.so"),
                            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
    app.main_window()
    sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1", timeout=30)
    assert "g_dbus_proxy_new" in app.output(), "the registration was not dropped: nothing was tested"
    assert "Unable to register" not in app.output()
    bus = session_bus(desktop)
    props = item_properties(bus, sender, path)
    assert props["Status"] == "Active"
    assert [p.get("label") for _, p in menu_layout(bus, sender, props["Menu"])] == ["Show Orvia", "Quit"]
    menu_click(bus, sender, props["Menu"], "Quit")
    assert app.wait_exit(15) == 0
    watcher.wait_event(lambda e: e["event"] == "item-unregistered" and e["sender"] == sender,
                       "item unregistered")
    # The new item announced itself active, and went passive as the program quit.
    assert [e["event"] + ":" + e.get("status", "") for e in watcher.events() if e.get("sender") == sender] == [
        "item-registered:", "new-status:Active", "new-status:Passive", "item-unregistered:"]
    # The library's own complaint as it dropped the registration is all (a
    # busy machine may make it drop the new item's too): no reference of a
    # replaced item is dropped twice.
    criticals = [line for line in app.output().splitlines() if "CRITICAL" in line]
    assert criticals and all("g_dbus_proxy_new" in line for line in criticals), criticals


@pytest.mark.x11_only("a Wayland session always has XDG_RUNTIME_DIR: the toolkit does not reach the "
                      "compositor without it")
def test_icon_goes_to_the_temporary_directory_without_a_runtime_directory(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop)
    tmp = os.path.join(desktop.tmp, "tmp")
    os.makedirs(tmp, mode=0o700)
    env = dict(desktop.env, TMPDIR=tmp)
    del env["XDG_RUNTIME_DIR"]
    desktop.env = env
    app.start()
    app.main_window()
    sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1")
    expected = os.path.join(tmp, "tray-icon", f"tray-icon-{app.pid}-1-0.png")
    assert item_properties(session_bus(desktop), sender, path)["IconName"] == expected
    assert png_size(expected) == (32, 32)


def test_quit_ends_with_status_0_removes_the_item_and_deletes_the_icon_file(desktop, workspace, app):
    watcher, wid, (bus, sender, path, menu) = start(desktop, workspace, app)
    # Also while the window is hidden: quit is never turned into hiding.
    desktop.request_close(wid)
    wait_until(lambda: not desktop.is_viewable(wid), 10, message="window hidden")
    assert os.path.exists(icon_file(desktop, app.pid))
    menu_click(bus, sender, menu, "Quit")
    assert app.wait_exit(15) == 0
    assert not os.path.exists(icon_file(desktop, app.pid))
    # The item went passive before the process left the bus.
    events = watcher.wait_event(lambda e: e["event"] == "item-unregistered" and e["sender"] == sender,
                                "item unregistered")
    assert events
    mine = [e["event"] + ":" + e.get("status", "") for e in watcher.events() if e.get("sender") == sender]
    assert mine == ["item-registered:", "new-status:Passive", "item-unregistered:"]


def test_second_copy_has_its_own_item_and_icon_file(desktop, workspace, app):
    watcher, wid, (bus, sender1, path1, menu1) = start(desktop, workspace, app)
    first = app
    second = App(desktop).start()
    second.main_window()
    sender2, path2 = watcher.registration(f"tray-icon tray app {second.pid}-1")
    assert sender2 != sender1 and path2 != path1
    assert item_properties(bus, sender2, path2)["IconName"] == icon_file(desktop, second.pid)
    assert os.path.exists(icon_file(desktop, first.pid))
    assert os.path.exists(icon_file(desktop, second.pid))
    # Quitting one leaves the other's item and file alone.
    menu_click(bus, sender2, item_properties(bus, sender2, path2)["Menu"], "Quit")
    assert second.wait_exit(15) == 0
    assert not os.path.exists(icon_file(desktop, second.pid))
    assert os.path.exists(icon_file(desktop, first.pid))
    assert first.proc.poll() is None
    assert item_properties(bus, sender1, path1)["Status"] == "Active"


# ---------------------------------------------------------- close to tray --

def test_close_hides_the_window_and_show_brings_back_the_same_page(desktop, workspace, app):
    watcher, wid, (bus, sender, path, menu) = start(desktop, workspace, app)
    page = Page(workspace)
    load = page.wait_load()
    token = load["token"]
    assert load["poller"] is True
    page.wait_tick(lambda r: r["token"] == token and r["visibility"] == "visible", "visible tick")

    desktop.request_close(wid)
    wait_until(lambda: not desktop.is_viewable(wid), 10, message="window hidden")
    # Not destroyed, just hidden; the process, the item and the page go on.
    # (A Wayland compositor forgets a hidden window: there the same page
    # coming back below shows it.)
    if desktop.knows_hidden_windows:
        assert wid in desktop.find_any_windows("^Orvia Business Workspace$")
    hidden = page.wait_tick(lambda r: r["token"] == token and r["visibility"] == "hidden",
                            "tick of the hidden page")
    page.wait_tick(lambda r: r["token"] == token and r["n"] > hidden["n"], "the hidden page ticking on")
    assert app.proc.poll() is None
    assert item_properties(bus, sender, path)["Status"] == "Active"
    assert os.path.exists(icon_file(desktop, app.pid))

    menu_click(bus, sender, menu, "Show Orvia")
    wid = app.main_window(10)
    back = page.wait_tick(lambda r: r["token"] == token and r["visibility"] == "visible"
                          and r["focus"] is True, "the same page, visible and focused")
    assert back["n"] > hidden["n"]
    # No reload: one document load in all, one poll of the approvals API.
    assert len(page.loads()) == 1
    assert len(workspace.approval_requests()) == 1


@pytest.mark.x11_only("a Wayland compositor moves the focus only for an activation token from the user's own "
          "input; the tray menu's click arrives over D-Bus with none, and sway refuses the token the "
          "program asks for itself (its log: serial 0 was never given to client)")
def test_show_on_a_visible_window_keeps_it_and_asks_for_focus(desktop, workspace, app):
    watcher, wid, (bus, sender, path, menu) = start(desktop, workspace, app)
    page = Page(workspace)
    token = page.wait_load()["token"]
    # Another client takes the keyboard focus.
    other = desktop.steal_focus()
    page.wait_tick(lambda r: r["token"] == token and r["focus"] is False, "page lost focus")
    menu_click(bus, sender, menu, "Show Orvia")
    page.wait_tick(lambda r: r["token"] == token and r["focus"] is True, "page focused again")
    assert desktop.is_viewable(wid)
    # Show is not a reload (the menu-bar handler ignores it).
    time.sleep(1)
    assert len(page.loads()) == 1
    other.terminate()


def close_minimises(desktop, app, page, wid):
    """Closes the window while no host shows the item: it is minimised (on a
    compositor without that state, such as sway, it stays listed and shown),
    never hidden or destroyed."""
    desktop.request_close(wid)
    if desktop.shows_minimised:
        wait_until(lambda: desktop.minimised(wid) is True, 10, message="window iconic")
    else:
        # Two more ticks of the page: the request has long been handled.
        last = page.wait_tick(lambda r: True, "a tick after the close request")
        page.wait_tick(lambda r: r["n"] >= last["n"] + 2, "two more ticks")
        assert desktop.find_windows("^Orvia Business Workspace$", pid=app.pid) == [wid]
    assert app.proc.poll() is None


def test_close_minimises_instead_when_no_host_shows_the_item(desktop, workspace, app):
    """Without a status-notifier host a hidden window could not be brought back,
    so a close request minimises it; once a host registers, close hides."""
    desktop.start_window_manager()
    watcher, wid, (bus, sender, path, menu) = start(desktop, workspace, app, host=False)
    page = Page(workspace)
    token = page.wait_load()["token"]
    if desktop.shows_minimised:
        wait_until(lambda: desktop.minimised(wid) is False, 10, message="window managed")

    close_minimises(desktop, app, page, wid)
    menu_click(bus, sender, menu, "Show Orvia")
    wait_until(lambda: desktop.minimised(wid) is not True and desktop.is_viewable(wid), 10,
               message="window back from the task bar state")

    # A panel with a tray comes up: from now on close hides.
    from gi.repository import Gio, GLib
    bus.call_sync(sni_watcher.WATCHER_NAME, sni_watcher.WATCHER_PATH, sni_watcher.WATCHER_NAME,
                  "RegisterStatusNotifierHost", GLib.Variant("(s)", ("org.test.Panel",)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)
    time.sleep(1)  # the program follows the host asynchronously
    desktop.request_close(wid)
    wait_until(lambda: not desktop.is_viewable(wid), 10, message="window hidden")
    time.sleep(0.5)
    assert desktop.minimised(wid) is not True
    assert app.proc.poll() is None

    # The panel goes away with its watcher: close minimises again.
    menu_click(bus, sender, menu, "Show Orvia")
    wid = app.main_window(10)
    watcher.proc.terminate()
    watcher.proc.wait(5)
    time.sleep(1)
    close_minimises(desktop, app, page, wid)
    assert len(page.loads()) == 1 and page.loads()[0]["token"] == token
    assert "CRITICAL" not in app.output()


def test_close_minimises_when_there_is_no_watcher_at_all(desktop, workspace, app):
    desktop.start_window_manager()
    workspace.set_page("/business", STATE_PAGE)
    app.start()
    wid = app.main_window()
    page = Page(workspace)
    page.wait_load()
    if desktop.shows_minimised:
        wait_until(lambda: desktop.minimised(wid) is False, 10, message="window managed")
    close_minimises(desktop, app, page, wid)
    # The icon file is written all the same, for a watcher that may come.
    assert os.path.exists(icon_file(desktop, app.pid))
    # Nothing for an old-style tray is made where there is none (Wayland).
    assert "CRITICAL" not in app.output()
    # A watcher that comes later gets the item.
    watcher = Watcher(desktop)
    sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1")
    assert item_properties(session_bus(desktop), sender, path)["Status"] == "Active"


# ------------------------------------------------------ no AppIndicator --

def test_start_up_stops_when_no_appindicator_library_loads(desktop, workspace):
    """The installed library is made unloadable in a private mount namespace
    (the other candidate names are missing or lead to it), so every attempt
    fails as on a desktop without the library."""
    library = os.path.realpath("/usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1")
    assert os.path.exists(library)
    if os.geteuid() != 0:
        pytest.skip("hiding a system library needs a private mount namespace (root)")
    watcher = Watcher(desktop)
    script = 'mount --bind /dev/null "$1" && shift && exec "$@"'
    r = desktop.run(["unshare", "-m", "sh", "-c", script, "sh", library, program()], timeout=60)
    assert r.returncode != 0
    prefix = ("Failed to setup app: error encountered during setup hook: "
              "Failed to load ayatana-appindicator3 or appindicator3 dynamic library\n")
    assert prefix in r.stderr, r.stderr
    lines = r.stderr.split(prefix, 1)[1].split("\n")[:4]
    # One loader error per candidate, in the order tried.
    assert "libayatana-appindicator3.so.1" in lines[0], lines
    assert "libappindicator3.so.1" in lines[1], lines
    assert lines[2] == "libayatana-appindicator3.so: cannot open shared object file: No such file or directory"
    assert lines[3] == "libappindicator3.so: cannot open shared object file: No such file or directory"
    assert not any(e["event"] == "item-registered" for e in watcher.events())
    assert not os.path.exists(os.path.join(desktop.runtime_dir, "tray-icon"))
