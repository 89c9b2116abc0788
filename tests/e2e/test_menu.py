"""The menu bar and View > Reload, in the real program on a private desktop
and session bus. The rendered menus are read from the accessibility tree and
driven with the pointer, as a user would."""
import os
import time

from a11y import a11y_desktop, choose_item, menu_bar, open_menu, wait_node
from common import wait_until
from fake_workspace import REPORT_JS
from sni_watcher import Watcher, item_properties, menu_click, session_bus


# A page that reports each load with a token only that document has.
STATE_PAGE = """<!doctype html><html><head><title>state</title><script>
""" + REPORT_JS + """
const token = Math.random().toString(36).slice(2);
report({kind: 'load', token: token, where: location.href, bridge: typeof window.__DESKTOP__,
        poller: window.__orviaPendingApprovalsPoller === true, ready: document.readyState});
</script></head><body><p id='text'>Some workspace text to select.</p></body></html>"""


def test_menu_bar_renders_file_empty_edit_clipboard_items_and_view_reload(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE)
    a11y_desktop(desktop)
    app.start()
    wid = app.main_window()
    workspace.report(match=lambda r: r.get("kind") == "load")
    bar = menu_bar(desktop, app.pid)
    assert [m["name"] for m in bar["children"]] == ["File", "Edit", "View"]
    assert all(m["role"] == "menu" and "sensitive" in m["states"] for m in bar["children"])
    file_menu, edit_menu, view_menu = bar["children"]
    # File: the close-window item is not rendered here; Quit is, without a
    # key binding.
    assert [(c["role"], c["name"], (c.get("keys") or [""])[0]) for c in file_menu["children"]] == [
        ("menu item", "Quit", "")]
    # Edit: a separator line, then the clipboard items with their mnemonic
    # and shortcut hint ("mnemonic;;accelerator").
    rows = [(c["role"], c["name"], (c.get("keys") or [""])[0]) for c in edit_menu["children"]]
    assert rows == [
        ("separator", "", ""),
        ("menu item", "Cut", "t;;<Primary>x"),
        ("menu item", "Copy", "c;;<Primary>c"),
        ("menu item", "Paste", "p;;<Primary>v"),
        ("menu item", "Select All", "a;;<Primary>a"),
    ]
    # View: Reload, enabled, no shortcut.
    assert [(c["role"], c["name"], (c.get("keys") or [""])[0]) for c in view_menu["children"]] == [
        ("menu item", "Reload", "")]
    assert "sensitive" in view_menu["children"][0]["states"]
    # The bar sits at the top of the window, above the web view.
    page = wait_node(desktop, app.pid, lambda n: n["role"] == "document web", 10,
                     "the page in the accessibility tree")
    assert bar["box"][1] + bar["box"][3] <= page["box"][1]

    # One picture of the open Edit menu, kept with the build.
    opened = open_menu(desktop, app.pid, wid, "Edit")
    assert [c["name"] for c in opened["children"]] == ["", "Cut", "Copy", "Paste", "Select All"]
    time.sleep(0.3)
    shot = desktop.screenshot("menu-bar-edit.png")
    assert os.path.getsize(shot) > 0
    desktop.key("Escape")
    assert app.proc.poll() is None and desktop.is_viewable(wid)


def test_view_reload_reloads_the_page_shown_away_from_business(desktop, workspace, app):
    # The workspace moves on to another page of its own.
    workspace.set_page("/business", "<!doctype html><script>location.href = '/elsewhere';</script>")
    workspace.set_page("/elsewhere", STATE_PAGE)
    a11y_desktop(desktop)
    app.start()
    wid = app.main_window()
    first = workspace.report(match=lambda r: r.get("kind") == "load")
    assert first["where"] == workspace.origin + "/elsewhere"
    polls = len(workspace.approval_requests())

    choose_item(desktop, app.pid, wid, "View", "Reload")

    again = workspace.report(match=lambda r: r.get("kind") == "load")
    # The same address, a new document, and our scripts ran again first.
    assert again["where"] == workspace.origin + "/elsewhere"
    assert again["token"] != first["token"]
    assert again["bridge"] == "object" and again["poller"] is True and again["ready"] == "loading"
    wait_until(lambda: len(workspace.approval_requests()) > polls, 10, message="the poller polling again")
    # The tray menu handler saw `reload` too and did nothing.
    assert app.proc.poll() is None and desktop.is_viewable(wid)


def test_file_quit_ends_the_program_without_a_tray_host(desktop, workspace, app):
    """Under a window manager with no status-notifier host closing only
    minimises, so File > Quit is the way out; it ends with status 0."""
    desktop.start_window_manager()
    workspace.set_page("/business", STATE_PAGE)
    a11y_desktop(desktop)
    app.start()
    wid = app.main_window()
    workspace.report(match=lambda r: r.get("kind") == "load")
    choose_item(desktop, app.pid, wid, "File", "Quit")
    assert app.wait_exit(20) == 0


def test_tray_items_do_nothing_in_the_menu_bar_handler(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE)
    watcher = Watcher(desktop)
    app.start()
    app.main_window()
    sender, path = watcher.registration(f"tray-icon tray app {app.pid}-1")
    bus = session_bus(desktop)
    first = workspace.report(match=lambda r: r.get("kind") == "load")
    menu_click(bus, sender, item_properties(bus, sender, path)["Menu"], "Show Orvia")
    time.sleep(1.5)
    loads = [r for r in workspace.drain_reports() if r.get("kind") == "load"]
    assert loads == [], f"show reloaded the page: {loads} after {first}"


def test_shortcuts_reach_the_page_because_the_menus_bind_no_keys(desktop, workspace, app):
    workspace.set_page("/business", STATE_PAGE.replace("</script></head>", """
document.addEventListener('keydown', function (e) {
  setTimeout(function () {
    report({kind: 'key', key: e.key, ctrl: e.ctrlKey, selection: String(window.getSelection())});
  }, 100);
});
</script></head>"""))
    app.start()
    wid = app.main_window()
    workspace.report(match=lambda r: r.get("kind") == "load")
    assert desktop.window_size(wid) == (1280, 800)
    # Click into the page, then press Ctrl+A: the page gets the key and the
    # web view selects the page's text.
    desktop.click_in_window(wid, 640, 500)
    desktop.key("ctrl+a")
    key = workspace.report(match=lambda r: r.get("kind") == "key" and r["key"] == "a")
    assert key["ctrl"] is True
    assert "Some workspace text to select." in key["selection"]
