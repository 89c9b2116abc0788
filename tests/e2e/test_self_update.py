"""Self-update in the real program: at start it asks an HTTPS release feed,
asks the user "Install and restart now?", and on Yes downloads, verifies,
installs and comes back as the new version. Run as a user would: the old copy
laid out as an AppImage file (unprivileged), answered with the keyboard or the
window manager. A copy installed by dpkg: test_self_update_deb.py."""
import os
import re
import stat
import time

import pytest

from a11y import a11y_desktop, a11y_tree, find, find_all
from app_process import MAIN_TITLE
from common import wait_until
from sni_watcher import Watcher
from update_feed import (NEW, OLD, OTHER_KEY, QUESTION, TEST_KEY, Feed, LocalCA, command_line,
                         copy_program, digest, leftover_druvo_dirs, processes_running, read_bytes, sign,
                         stop_pid, tar_gz, wait_new_process)

DIALOG_TITLE = "^Update available$"
ARGS = ["--an-argument", "two words"]
# Time given to something that must NOT happen (a dialog, a download) after
# everything it would follow has happened.
SETTLE = 2.0


@pytest.fixture
def ca(desktop):
    """A test CA that the programs started on the desktop trust (through
    SSL_CERT_FILE); they keep their temporary files in a folder of the
    test's own (TMPDIR)."""
    authority = LocalCA(os.path.join(desktop.tmp, "ca"))
    tmpdir = os.path.join(desktop.tmp, "tmp")
    os.makedirs(tmpdir)
    desktop.env.update({"SSL_CERT_FILE": authority.ca_cert, "SSL_CERT_DIR": os.path.join(desktop.tmp, "ca"),
                        "TMPDIR": tmpdir})
    return authority


@pytest.fixture
def feed(ca):
    """The release feed, with a certificate of the test CA."""
    f = Feed(ca)
    yield f
    f.close()


def leftovers(desktop, *more):
    """The updater's temporary folders left in the test's TMPDIR, the cache or `more`."""
    return leftover_druvo_dirs(desktop.env["TMPDIR"], desktop.env["XDG_CACHE_HOME"], *more)


def wait_dialog(desktop, timeout=30):
    return desktop.wait_window(DIALOG_TITLE, timeout)


def dialog_texts(desktop, pid):
    """The update dialog as the accessibility tree shows it: its role and
    states, its icon's name (the kind), its label texts and button names."""
    def is_update_dialog(n):
        return n["role"] == "alert" and find(n, lambda c: c["role"] == "label" and c["name"] == "Update available")

    def get():
        tree = a11y_tree(desktop, pid)
        node = tree and find(tree, is_update_dialog)
        if not node:
            return None
        # The dialog's body holds the buttons; a title bar the toolkit draws
        # itself (on Wayland) is a sibling of it, with the title as a label.
        body = next((c for c in node["children"] if find(c, lambda n: n["role"] == "push button")), node)
        return {"role": node["role"], "states": node["states"],
                "icons": [n["name"] for n in find_all(node, lambda n: n["role"] == "icon")],
                "labels": [n["name"] for n in find_all(body, lambda n: n["role"] == "label") if n["name"]],
                "buttons": [n["name"] for n in find_all(node, lambda n: n["role"] == "push button")]}
    return wait_until(get, 20, interval=0.3, message="the update dialog in the accessibility tree")


# The update window's first line at each step after Yes.
UPDATE_HEADING = re.compile(r"^(Downloading .*…|Verifying…|Installing…|Restarting…|The update could not be installed\.)$")
UPDATE_FAILED = "The update could not be installed."


def update_window_state(desktop, pid):
    """The update window as the accessibility tree shows it, or None: its
    heading, its detail line, the bar's value (None while hidden) and its
    buttons. Only what is on screen counts."""
    tree = a11y_tree(desktop, pid)
    for window in (tree or {}).get("children", []):
        def showing(role):
            return [n for n in find_all(window, lambda n: n["role"] == role and "showing" in n["states"])]
        labels = [n["name"] for n in showing("label") if n["name"]]
        if not labels or not UPDATE_HEADING.match(labels[0]):
            continue
        bars = showing("progress bar")
        return {"heading": labels[0], "detail": labels[1] if len(labels) > 1 else None,
                "value": bars[0].get("value") if bars else None,
                "buttons": [n["name"] for n in showing("push button")]}
    return None


def wait_update_window(desktop, pid, predicate=lambda state: True, timeout=60, message="the update window"):
    def get():
        state = update_window_state(desktop, pid)
        return state if state and predicate(state) else None
    return wait_until(get, timeout, interval=0.2, message=message)


def update_window_id(desktop, pid, main):
    """The update window's id: titled with the product name, like the main window."""
    return wait_until(lambda: next((w for w in desktop.find_windows(MAIN_TITLE, pid=pid) if w != main), None),
                      30, message="the update window on the desktop")


# What the toolkit's accessibility bridge prints when the test's reader asks
# it for its cache of objects (GetItems) soon after the update question was
# answered. Sending an event that names an object not yet in its cache, the
# bridge takes a lease on it (spi_object_lease_if_needed) that keeps it alive
# for some seconds; the
# question's destroyed button and its two text labels therefore stay in the
# bridge's cache without their widgets. GTK 3's button and label accessibles
# answer atk_object_ref_state_set with NULL once their widget is gone, and the
# bridge's cache walk passes that NULL to atk_state_set_contains_state and
# g_object_unref unchecked. Nothing in the program holds those objects: only
# never destroying the dialog would avoid it. A desktop without assistive
# technology never asks; nothing else of the program's output is dropped.
A11Y_BRIDGE_NOISE = re.compile(r"^\(.*\): (Atk-CRITICAL \*\*: .*: atk_state_set_contains_state: assertion "
                               r"'ATK_IS_STATE_SET \(set\)' failed|GLib-GObject-CRITICAL \*\*: .*: g_object_unref: "
                               r"assertion 'G_IS_OBJECT \(object\)' failed)$")


def output_without_a11y_noise(app):
    out, err = app.streams()
    return out, "\n".join(line for line in err.splitlines() if line and not A11Y_BRIDGE_NOISE.match(line))


def megabytes(n):
    return f"{n / 1e6:.1f}"


def appimage_layout(desktop, name=OLD, mode=0o700):
    """The old copy as $APPIMAGE: a file in a folder of its own with the web extension beside it."""
    image = os.path.join(desktop.tmp, "Applications", "Orvia.AppImage")
    copy_program(name, image, bundle="appimage", mode=mode)
    return image


def offer_new_appimage(desktop, feed, entry_mode=0o755):
    """The feed offers 0.2.0 as a .tar.gz holding Orvia.AppImage; returns the new image's bytes."""
    staged = copy_program(NEW, os.path.join(desktop.tmp, "staging", "Orvia.AppImage"), bundle="appimage")
    new_bytes = read_bytes(staged)
    archive = os.path.join(desktop.tmp, "staging", "orvia-0.2.0.tar.gz")
    with open(archive, "wb") as f:
        f.write(tar_gz([("Orvia-0.2.0/Orvia.AppImage", new_bytes, entry_mode)]))
    feed.add_file("orvia-0.2.0.tar.gz", read_bytes(archive))
    feed.offer("0.2.0", feed.url("orvia-0.2.0.tar.gz"), sign(archive, version="0.2.0"),
                       key="linux-x86_64-appimage")
    return new_bytes


# ------------------------------------------------------------ AppImage --

def test_appimage_yes_installs_the_new_image_and_restarts_into_it(desktop, workspace, app, feed):
    a11y_desktop(desktop)
    image = appimage_layout(desktop)
    old_bytes = read_bytes(image)
    new_bytes = offer_new_appimage(desktop, feed)
    watcher = Watcher(desktop)
    old = app.start(image, ARGS, env={"APPIMAGE": image})
    main = old.main_window()
    watcher.registration(f"tray-icon tray app {old.pid}-1")

    dialog = wait_dialog(desktop)
    shown = dialog_texts(desktop, old.pid)
    assert shown["labels"] == ["Update available", QUESTION.format("0.2.0")]
    assert sorted(shown["buttons"]) == ["No", "Yes"]
    assert shown["icons"] == ["Information"] and "modal" in shown["states"]
    # Closed to the tray before answering: the question stays.
    desktop.request_close(main)
    wait_until(lambda: not desktop.is_viewable(main), message="the main window hidden")
    assert desktop.is_viewable(dialog)
    assert feed.file_requests() == []

    desktop.press(dialog, "alt+y")
    assert old.proc.wait(120) == 0
    new_pid = wait_new_process(image, old.pid)
    try:
        assert command_line(new_pid) == [image, *ARGS]
        assert digest(read_bytes(f"/proc/{new_pid}/exe")) == digest(new_bytes)
        desktop.wait_window(MAIN_TITLE, 30, pid=new_pid)
        wait_until(lambda: len([r for r in workspace.requests if r[1] == "/business"]) >= 2,
                   message="the new version showing the workspace")
        # The new version asks the feed as 0.2.0, which is not newer: no question.
        wait_until(lambda: any("current=0.2.0" in p for p in feed.feed_requests()),
                   message="the new version asking the feed")
        time.sleep(SETTLE)
        assert desktop.find_any_windows(DIALOG_TITLE) == []
    finally:
        stop_pid(new_pid)

    assert read_bytes(image) == new_bytes != old_bytes
    # The old file's mode (0700), not the archive entry's (0755).
    assert stat.S_IMODE(os.stat(image).st_mode) == 0o700
    assert feed.file_requests() == ["/files/orvia-0.2.0.tar.gz"]
    assert leftovers(desktop, os.path.dirname(image)) == []


def offer_slow_appimage(desktop, feed, seconds, hold=0.0):
    """As offer_new_appimage, the archive sent over about `seconds`; returns
    the new image's bytes and the archive's size."""
    new_bytes = offer_new_appimage(desktop, feed)
    archive = feed.files["orvia-0.2.0.tar.gz"]
    feed.add_file("orvia-0.2.0.tar.gz", archive, seconds=seconds, hold=hold)
    return new_bytes, len(archive)


def test_update_window_shows_the_download_reach_its_total_then_the_new_version_starts(
        desktop, workspace, app, feed):
    a11y_desktop(desktop)
    image = appimage_layout(desktop)
    # The whole body arrives over about 8 s; the server then keeps the
    # connection for 4 s more, so the full bar stays on screen a while.
    new_bytes, size = offer_slow_appimage(desktop, feed, seconds=8, hold=4)
    watcher = Watcher(desktop)
    old = app.start(image, env={"APPIMAGE": image})
    main = old.main_window()
    watcher.registration(f"tray-icon tray app {old.pid}-1")
    dialog = wait_dialog(desktop)
    # Hidden in the tray: the update window shows all the same.
    desktop.request_close(main)
    wait_until(lambda: not desktop.is_viewable(main), message="the main window hidden")
    desktop.press(dialog, "alt+y")

    heading = "Downloading Orvia Business Workspace 0.2.0…"
    first = wait_update_window(desktop, old.pid, lambda w: w["value"] and w["value"] > 0,
                               message="the download under way")
    window = update_window_id(desktop, old.pid, main)
    desktop.screenshot("update-window-downloading.png")
    assert desktop.is_viewable(window) and not desktop.is_viewable(main)
    assert first["heading"] == heading and first["buttons"] == ["Cancel"]
    assert re.fullmatch(rf"\d+\.\d of {megabytes(size)} MB", first["detail"]), first["detail"]

    # The bar moves while bytes arrive and ends full, at the file's size.
    seen = [first["value"]]

    def complete():
        state = update_window_state(desktop, old.pid)
        if state and state["heading"] == heading and state["value"] is not None:
            seen.append(state["value"])
        return state if state and state["value"] == 1.0 else None
    full = wait_until(complete, 60, interval=0.2, message="the bar full")
    desktop.screenshot("update-window-complete.png")
    assert full["detail"] == f"{megabytes(size)} of {megabytes(size)} MB"
    assert any(0 < v < 1 for v in seen) and sorted(seen) == seen, seen

    assert old.proc.wait(120) == 0
    new_pid = wait_new_process(image, old.pid)
    try:
        assert digest(read_bytes(f"/proc/{new_pid}/exe")) == digest(new_bytes)
        desktop.wait_window(MAIN_TITLE, 30, pid=new_pid)
    finally:
        stop_pid(new_pid)
    assert feed.finished_transfers() == [("orvia-0.2.0.tar.gz", size, True)]
    assert leftovers(desktop, os.path.dirname(image)) == []


@pytest.mark.parametrize("dismissal", ["Cancel", "closing the window"])
def test_cancel_stops_the_download_leaves_nothing_behind_and_the_next_start_asks_again(
        dismissal, desktop, workspace, app, feed):
    a11y_desktop(desktop)
    image = appimage_layout(desktop)
    old_bytes = read_bytes(image)
    _, size = offer_slow_appimage(desktop, feed, seconds=60)
    for start in range(2):
        app.start(image, env={"APPIMAGE": image})
        main = app.main_window()
        desktop.press(wait_dialog(desktop), "alt+y")
        wait_update_window(desktop, app.pid, lambda w: w["value"] and w["value"] > 0,
                           message="the download under way")
        window = update_window_id(desktop, app.pid, main)
        if start == 0:
            if dismissal == "Cancel":
                desktop.press(window, "alt+c")
            else:
                desktop.request_close(window)
            # The transfer ends now, not when the server is done.
            wait_until(lambda: feed.finished_transfers(), 20, message="the transfer ended")
            assert update_window_state(desktop, app.pid) is None
            assert window not in desktop.find_windows(MAIN_TITLE, pid=app.pid)
            desktop.screenshot(f"update-window-cancelled-{dismissal.replace(' ', '-')}.png")
            (name, sent, complete), = feed.finished_transfers()
            assert not complete and sent < size
            time.sleep(SETTLE)
            assert app.proc.poll() is None and desktop.is_viewable(main)
            assert read_bytes(image) == old_bytes
            assert leftovers(desktop, os.path.dirname(image)) == []
            assert output_without_a11y_noise(app) == ("", "")
        app.stop()
    # The second start asked again and began a second download.
    assert len(feed.feed_requests()) == 2 and len(feed.file_requests()) == 2


# ------------------------------------------------------- refusals, no ----

@pytest.mark.parametrize("answer", ["alt+n", "Escape", "window-manager close"])
def test_no_escape_or_close_keeps_running_and_asks_again_next_start(answer, desktop, workspace, app, feed):
    if answer == "alt+n":
        a11y_desktop(desktop)
    feed.add_file("orvia-1.4.0.deb", b"!<arch>\ndebian-binary   never fetched")
    feed.offer("v1.4.0", feed.url("orvia-1.4.0.deb"), "c2lnbmF0dXJl")
    for start in range(2):
        app.start(OLD)
        main = app.main_window()
        dialog = wait_dialog(desktop)
        if start == 0 and answer == "alt+n":
            # The feed's "v" never reaches the user.
            assert dialog_texts(desktop, app.pid)["labels"] == ["Update available", QUESTION.format("1.4.0")]
        if answer == "window-manager close":
            desktop.request_close(dialog)
        else:
            desktop.press(dialog, answer)
        wait_until(lambda: desktop.find_any_windows(DIALOG_TITLE) == [], message="the dialog gone")
        time.sleep(SETTLE)
        assert feed.file_requests() == []
        assert app.proc.poll() is None and desktop.is_viewable(main)
        app.stop()
    assert len(feed.feed_requests()) == 2


# ---------------------------------------------------- nothing to offer --

@pytest.mark.parametrize("feed_state", ["not newer", "closed port", "500"])
def test_no_update_to_offer_shows_nothing_and_asks_nothing_more(feed_state, desktop, workspace, app, ca, request):
    # A closed port: no feed is started at all.
    feed = request.getfixturevalue("feed") if feed_state != "closed port" else None
    if feed_state == "not newer":
        feed.add_file("same.deb", b"!<arch>\ndebian-binary")
        feed.offer("0.1.1", feed.url("same.deb"), "c2lnbmF0dXJl")
    elif feed_state == "500":
        feed.answer(500, "{\"error\": \"down\"}")
    app.start(OLD)
    main = app.main_window()
    wait_until(lambda: [r for r in workspace.requests if r[1] == "/business"], message="the workspace page")
    if feed:
        wait_until(lambda: feed.feed_requests(), message="the feed asked")
    time.sleep(SETTLE)
    assert desktop.find_any_windows(DIALOG_TITLE) == []
    if feed:
        assert len(feed.paths()) == 1 and feed.feed_requests() == feed.paths()
    assert app.proc.poll() is None and desktop.is_viewable(main)
    assert app.streams() == ("", "")
    app.stop()


# ------------------------------------------------- refused downloads ----

@pytest.mark.parametrize("refusal", ["bad signature", "404", "connection cut"])
def test_a_refused_download_leaves_the_old_version_running_untouched(refusal, desktop, workspace, app, feed):
    a11y_desktop(desktop)
    image = appimage_layout(desktop)
    old_bytes = read_bytes(image)
    staged = copy_program(NEW, os.path.join(desktop.tmp, "staging", "Orvia.AppImage"), bundle="appimage")
    archive = os.path.join(desktop.tmp, "staging", "orvia-0.2.0.tar.gz")
    with open(archive, "wb") as f:
        f.write(tar_gz([("Orvia.AppImage", read_bytes(staged), 0o755)]))
    signature = sign(archive, key=OTHER_KEY if refusal == "bad signature" else TEST_KEY, version="0.2.0")
    if refusal != "404":
        feed.add_file("orvia-0.2.0.tar.gz", read_bytes(archive), cut=(refusal == "connection cut"))
    # A password in the address never reaches the screen.
    url = feed.url("orvia-0.2.0.tar.gz").replace("https://", "https://orvia:s3cret@")
    feed.offer("0.2.0", url, signature)

    app.start(image, env={"APPIMAGE": image})
    main = app.main_window()
    desktop.press(wait_dialog(desktop), "alt+y")
    wait_until(lambda: feed.file_requests(), message="the download requested")

    # The user is told, with the updater's own text.
    failed = wait_update_window(desktop, app.pid, lambda w: w["heading"] == UPDATE_FAILED,
                                message="the failure shown")
    desktop.screenshot(f"update-window-failed-{refusal.replace(' ', '-')}.png")
    shown_url = f"https://orvia:***@127.0.0.1:{feed.port}/files/orvia-0.2.0.tar.gz"
    expected = {"bad signature": "^the signature was made with key [0-9A-Fa-f]+ but the public key is [0-9A-Fa-f]+$",
                "404": "^`Download request failed with status: 404 Not Found`$",
                "connection cut": "^error reading response body for url \\(" + re.escape(shown_url) + "\\): "}
    assert re.search(expected[refusal], failed["detail"]), failed["detail"]
    assert "s3cret" not in failed["detail"]
    assert failed["buttons"] == ["Close"] and failed["value"] is None
    desktop.press(update_window_id(desktop, app.pid, main), "alt+c")
    wait_until(lambda: update_window_state(desktop, app.pid) is None, message="the update window closed")
    time.sleep(SETTLE)
    assert app.proc.poll() is None and desktop.is_viewable(main)
    assert processes_running(image) == [app.pid]
    assert read_bytes(image) == old_bytes
    assert stat.S_IMODE(os.stat(image).st_mode) == 0o700
    assert leftovers(desktop, os.path.dirname(image)) == []
    assert output_without_a11y_noise(app) == ("", "")
    app.stop()
