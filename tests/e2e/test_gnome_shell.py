"""The program inside GNOME Shell itself (headless, Wayland) with Debian's
AppIndicator extension, the desktop most of its users run: the window, the
tray icon in the shell's panel (listed by the extension's watcher, still
there long after the program's registration check), the approvals
notification as the shell's banner, and closing to the tray and coming back
through the panel's menu, clicked with a pointer."""
import time

import pytest

from app_process import App, MAIN_TITLE
from common import wait_until
from desktops import desktop_kind
from fake_workspace import REPORT_JS

pytestmark = pytest.mark.skipif(desktop_kind() != "gnome-shell",
                                reason="runs on the GNOME Shell desktop only (ORVIA_E2E_DESKTOP=gnome-shell)")

# The page asks for the approvals notification as the workspace's poller does.
NOTIFY_PAGE = """<!doctype html><title>approvals</title><script>
""" + REPORT_JS + """
window.__DESKTOP__.core.invoke('notify_pending_approvals',
                               {count: 2, filename: 'R&D <plan>.pdf', orgName: 'Acme'})
  .then(v => report({ok: true, value: v === undefined ? 'undefined' : v}),
        e => report({ok: false, value: String(e)}));
</script>"""
PLAIN_PAGE = "<!doctype html><title>workspace</title><body>workspace</body>"
SUMMARY = "Orvia Business Workspace"
BODY = '2 documents awaiting approval, including "R&D <plan>.pdf" in Acme'
# The program checks its registration a few seconds after the watcher is
# seen; the icon must outlive that by far.
ICON_LIFETIME_S = 20


@pytest.fixture(scope="module")
def shell(shared_desktop):
    """One shell for the module: it takes a while to start."""
    return shared_desktop


@pytest.fixture
def app(shell):
    a = App(shell)
    yield a
    a.stop()


def fail_with_output(app, message):
    raise AssertionError(f"{message}\napp exit status: {app.proc.poll()}\napp output:\n{app.output()}")


def registered_items(shell):
    """The watcher's RegisteredStatusNotifierItems: the AppIndicator extension's own list."""
    from gi.repository import GLib
    return shell.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                      "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")),
                      "(v)")[0]


def wait_item_entry(shell, app):
    """The watcher's entry for the program's item: "<bus name>@<path>" in GNOME's form."""
    def entry():
        for e in registered_items(shell):
            if "@" in e and shell.bus_name_pid(e.split("@", 1)[0]) == app.pid:
                return e
        return None
    try:
        return wait_until(entry, 30, interval=0.2, message="the item in the shell's watcher list")
    except AssertionError as e:
        fail_with_output(app, f"{e}; the list: {registered_items(shell)}")


def panel_icon(shell, entry):
    """The extension's button for the item in the top bar, or None."""
    return shell.eval_js(f"""(i => i ? {{
        shown: i.visible && i.mapped && i.container.visible,
        box: [...i.get_transformed_position(), ...i.get_transformed_size()],
        menuOpen: i.menu.isOpen,
        // The menu ignores the pointer until it has finished sliding in.
        takesInput: !i.menu._boxPointer._muteInput,
        items: i.menu._getMenuItems().map(m => ({{
            label: m.label ? m.label.text : null, shown: m.mapped,
            box: [...m.get_transformed_position(), ...m.get_transformed_size()]}})),
    }} : null)(Main.panel.statusArea[{('appindicator-' + entry)!r}])""")


def wait_icon_shown(shell, entry, app):
    try:
        return wait_until(lambda: (i := panel_icon(shell, entry)) and i["shown"] and laid_out(i["box"]) and i,
                          20, interval=0.2, message="the tray icon shown in the panel")
    except AssertionError as e:
        fail_with_output(app, str(e))


def laid_out(box):
    """Whether an actor has its place (an actor not yet laid out gives NaN, null in JSON)."""
    return None not in box and box[2] > 0 and box[3] > 0


def centre(box):
    x, y, w, h = box
    return x + w / 2, y + h / 2


def choose_from_panel_menu(shell, entry, label):
    """Clicks the item's icon in the panel, then `label` in the menu that opens.
    On a loaded machine the shell may still be settling the panel when the
    first click lands, and the menu stays shut: a person clicks again, and so
    does this, a few times at most."""
    def item():
        icon = panel_icon(shell, entry)
        found = [m for m in icon["items"] if m["label"] == label] if icon["menuOpen"] and icon["takesInput"] else []
        return found and found[0]["shown"] and laid_out(found[0]["box"]) and found[0]

    for attempt in range(3):
        if not panel_icon(shell, entry)["menuOpen"]:
            shell.click(*centre(panel_icon(shell, entry)["box"]))
        try:
            shown = wait_until(item, 10, interval=0.1, message=f"{label!r} in the open menu")
            break
        except AssertionError:
            if attempt == 2:
                raise
    shell.click(*centre(shown["box"]))


def shell_notifications(shell):
    return shell.eval_js("""Main.messageTray.getSources().flatMap(s => s.notifications.map(n => (
        {source: s.title, title: n.title, body: n.bannerBodyText})))""")


def shown_banner(shell):
    return shell.eval_js("""(b => b && Main.messageTray.visible ? {title: b.titleLabel.text, body: b.bodyLabel.text}
                                                              : null)(Main.messageTray._banner)""")


def test_window_tray_icon_that_stays_and_approvals_banner(shell, workspace, app):
    workspace.set_page("/business", NOTIFY_PAGE)
    app.start()
    wid = app.main_window()
    assert shell.window_title(wid) == "Orvia Business Workspace"
    entry = wait_item_entry(shell, app)
    wait_icon_shown(shell, entry, app)
    seen = time.monotonic()
    shell.screenshot("tray-icon-in-the-panel.png")

    # The notification goes through the shell's notification server...
    assert workspace.report() == {"ok": True, "value": None}
    assert shell.name_owner("org.freedesktop.Notifications") == shell.name_owner("org.gnome.Shell.Notifications")
    note = wait_until(lambda: [n for n in shell_notifications(shell) if n["title"] == SUMMARY], 20,
                      interval=0.2, message="the notification in the shell's message tray")
    assert [n["body"] for n in note] == [BODY.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")]
    # ...and shows as its banner, markup read as text.
    banner = wait_until(lambda: shown_banner(shell), 20, interval=0.1, message="the banner")
    assert banner == {"title": SUMMARY, "body": BODY}
    shell.screenshot("approvals-banner.png")

    # The icon stays in the panel, listed all along under the same entry,
    # well past the program's own registration check.
    while time.monotonic() - seen < ICON_LIFETIME_S:
        icon = panel_icon(shell, entry)
        assert icon and icon["shown"], f"the tray icon left the panel after {time.monotonic() - seen:.1f}s"
        assert entry in registered_items(shell)
        time.sleep(0.5)
    assert app.proc.poll() is None
    assert "CRITICAL" not in app.output(), app.output()
    assert "does not list the tray icon" not in app.output()


def test_close_to_the_panel_then_show_and_quit_from_its_menu(shell, workspace, app):
    workspace.set_page("/business", PLAIN_PAGE)
    app.start()
    wid = app.main_window()
    entry = wait_item_entry(shell, app)
    wait_icon_shown(shell, entry, app)

    # Close as the title bar's button does: the window goes, the program stays.
    shell.request_close(wid)
    wait_until(lambda: not shell.find_windows(MAIN_TITLE, pid=app.pid), 10, message="the window hidden")
    assert shell.find_any_windows(MAIN_TITLE) == []
    assert app.proc.poll() is None

    # "Show Orvia" from the panel's menu brings it back, focused.
    choose_from_panel_menu(shell, entry, "Show Orvia")
    wid = app.main_window(15)
    wait_until(lambda: shell.is_focused(wid), 10, message="the window focused")
    shell.screenshot("shown-from-the-panel-menu.png")

    choose_from_panel_menu(shell, entry, "Quit")
    assert app.wait_exit(15) == 0
    wait_until(lambda: entry not in registered_items(shell), 10, message="the item gone from the watcher")
    assert "CRITICAL" not in app.output(), app.output()
