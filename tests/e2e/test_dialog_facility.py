"""The shell's native message dialogs, driven through the shell probe on a
private desktop: questions asked from worker and blocking-pool threads,
answered with the keyboard and the window manager's close request, as a user
would."""
import json
import os
import queue
import subprocess
import threading

import pytest

from common import program, wait_until

PRODUCT = "Orvia Business Workspace"


class Probe:
    """shell_probe in its dialogs mode: one JSON request a line in, one JSON
    answer a line out."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.proc = subprocess.Popen(
            [program("shell_probe"), "dialogs"],
            env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        desktop.procs.append(self.proc)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0
        self.window = desktop.wait_window("^Probe$", pid=self.proc.pid)

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))

    def send(self, **request):
        self.next_id += 1
        request["id"] = self.next_id
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, request_id, timeout=20):
        try:
            line = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to request {request_id}")
        assert line["id"] == request_id, line
        return line

    def press(self, wid, *keys):
        """Gives `wid` the keyboard focus and types `keys` there."""
        self.desktop.press(wid, *keys)

    def ask(self, heading, press, **options):
        """Opens a dialog titled `heading`, answers it with `press` (a list of
        keys, or "close" for the window manager's close) and returns the
        probe's answer line."""
        request_id = self.send(heading=heading, message="Message of " + heading, **options)
        wid = self.desktop.wait_window("^" + heading + "$", pid=self.proc.pid)
        if press == "close":
            self.desktop.request_close(wid)
        else:
            self.press(wid, *press)
        line = self.answer(request_id)
        wait_until(lambda: not self.desktop.find_windows("^" + heading + "$", pid=self.proc.pid),
                   message=f"dialog {heading!r} to close")
        return line

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0


@pytest.fixture(scope="module")
def probe(shared_desktop):
    """One probe for the whole module, on its own desktop."""
    p = Probe(shared_desktop)
    yield p
    p.stop()


def custom(set_name, *labels):
    return {"set": set_name, "labels": list(labels)}


# (row name, buttons, keys pressed, expected answer). The cancelling button
# comes first and holds the focus; Right moves to the next button.
ANSWERS = [
    ("ok-mnemonic", {"set": "Ok"}, ["alt+o"], "Ok"),
    ("ok-return", {"set": "Ok"}, ["Return"], "Ok"),
    ("okcancel-ok", {"set": "OkCancel"}, ["alt+o"], "Ok"),
    ("okcancel-cancel", {"set": "OkCancel"}, ["alt+c"], "Cancel"),
    ("okcancel-return-is-cancel", {"set": "OkCancel"}, ["Return"], "Cancel"),
    ("yesno-yes", {"set": "YesNo"}, ["alt+y"], "Yes"),
    ("yesno-no", {"set": "YesNo"}, ["alt+n"], "No"),
    ("yesno-return-is-no", {"set": "YesNo"}, ["Return"], "No"),
    ("yesnocancel-yes", {"set": "YesNoCancel"}, ["alt+y"], "Yes"),
    ("yesnocancel-no", {"set": "YesNoCancel"}, ["alt+n"], "No"),
    ("yesnocancel-cancel", {"set": "YesNoCancel"}, ["alt+c"], "Cancel"),
    ("okcustom", custom("OkCustom", "Got it"), ["space"], "Got it"),
    ("okcancelcustom-ok", custom("OkCancelCustom", "Send", "Keep editing"), ["Right", "space"], "Send"),
    ("okcancelcustom-cancel", custom("OkCancelCustom", "Send", "Keep editing"), ["space"], "Keep editing"),
    ("yesnocancelcustom-yes", custom("YesNoCancelCustom", "Save", "Discard", "Back"),
     ["Right", "Right", "space"], "Save"),
    ("yesnocancelcustom-no", custom("YesNoCancelCustom", "Save", "Discard", "Back"), ["Right", "space"],
     "Discard"),
    ("yesnocancelcustom-cancel", custom("YesNoCancelCustom", "Save", "Discard", "Back"), ["space"], "Back"),
    ("custom-underscore-is-literal", custom("OkCustom", "save_as"), ["space"], "save_as"),
]


@pytest.mark.parametrize("name,buttons,keys,expected", ANSWERS, ids=[row[0] for row in ANSWERS])
def test_each_button_answers_its_name(probe, name, buttons, keys, expected):
    line = probe.ask("Answer " + name, keys, buttons=buttons)
    assert line.get("answer") == expected, line


# Escape and the window manager's close give the cancelling answer.
DISMISSALS = [
    ({"set": "Ok"}, "Ok"),
    ({"set": "OkCancel"}, "Cancel"),
    ({"set": "YesNo"}, "No"),
    ({"set": "YesNoCancel"}, "Cancel"),
    (custom("OkCustom", "Fine"), "Fine"),
    (custom("OkCancelCustom", "Go", "Stay"), "Stay"),
    (custom("YesNoCancelCustom", "Save", "Discard", "Back"), "Back"),
]


@pytest.mark.parametrize("how", ["Escape", "close"])
@pytest.mark.parametrize("buttons,expected", DISMISSALS, ids=[row[0]["set"] for row in DISMISSALS])
def test_dismissing_gives_the_cancelling_answer(probe, buttons, expected, how):
    press = "close" if how == "close" else ["Escape"]
    line = probe.ask(f"Dismiss {buttons['set']} {how}", press, buttons=buttons)
    assert line.get("answer") == expected, line


def icon_region(path):
    """Mean red, green and blue (0-255) and the number of distinct colours of
    the box at the dialog's left where the kind's icon is drawn."""
    r = subprocess.run(["/usr/bin/convert", path, "-crop", "56x48+8+8", "+repage", "-format",
                        "%[fx:int(255*mean.r)] %[fx:int(255*mean.g)] %[fx:int(255*mean.b)] %k", "info:"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    red, green, blue, colours = (int(v) for v in r.stdout.split())
    return (red, green, blue), colours


@pytest.mark.x11_only("the icon is read at its place in an undecorated dialog; on Wayland the toolkit draws its own "
          "title bar and shadow around a dialog, which moves it (the toolkit's icons are the same)")
def test_each_kind_shows_its_icon(probe):
    """One screenshot per kind in the test artifacts. Each shows an icon (a
    drawn area, not plain background) and the kinds differ: the warning
    sign is orange, the error sign red, the information sign neither."""
    regions = {}
    for kind, name in (("info", "information"), ("WARNING", "warning"), ("Error", "error")):
        heading = "Kind " + name
        request_id = probe.send(heading=heading, message=f"An {name} dialog", kind=kind)
        wid = probe.desktop.wait_window("^" + heading + "$", pid=probe.proc.pid)
        shot = wait_until(lambda: (path := probe.desktop.screenshot(f"dialog-{name}.png", wid)).endswith(".png")
                          and os.path.exists(path) and os.path.getsize(path) > 0 and path,
                          message="a screenshot")
        regions[name] = icon_region(shot)
        probe.press(wid, "Return")
        assert probe.answer(request_id)["answer"] == "Ok"
    for name, (_, colours) in regions.items():
        assert colours > 50, (name, regions)
    (r, g, b), _ = regions["warning"]
    assert r > b + 30 and g > b + 20, regions
    (r, g, b), _ = regions["error"]
    assert r > g + 30 and r > b + 30, regions
    (r, g, b), _ = regions["information"]
    assert abs(r - b) < 20 and abs(r - g) < 20, regions


def test_without_a_heading_the_product_name_heads_the_dialog(probe):
    request_id = probe.send(message="No heading given")
    wid = probe.desktop.wait_window("^" + PRODUCT + "$", pid=probe.proc.pid)
    assert probe.desktop.window_title(wid) == PRODUCT
    probe.press(wid, "Return")
    assert probe.answer(request_id)["answer"] == "Ok"


def test_texts_are_shown_as_written(probe):
    heading = "<b>50% & %s</b>"
    request_id = probe.send(heading=heading, message="<i>%d</i>")
    wid = probe.desktop.wait_window("^<b>50% & %s</b>$", pid=probe.proc.pid)
    assert probe.desktop.window_title(wid) == heading
    probe.press(wid, "Escape")
    assert probe.answer(request_id)["answer"] == "Ok"


def test_parent_window_holds_the_dialog_and_a_hidden_parent_does_not_hide_it(probe):
    # Visible parent: the dialog belongs to it.
    request_id = probe.send(heading="With parent", message="m", parent="probe", buttons={"set": "YesNo"})
    wid = probe.desktop.wait_window("^With parent$", pid=probe.proc.pid)
    if probe.desktop.knows_window_parents:
        assert probe.desktop.window_parent(wid) == probe.window
    probe.press(wid, "alt+y")
    assert probe.answer(request_id)["answer"] == "Yes"

    # The parent hidden (as the main window is when closed to the tray): the
    # dialog still appears on its own and can be answered.
    request_id = probe.send(op="hide")
    assert probe.answer(request_id)["done"] == "hide"
    wait_until(lambda: not probe.desktop.is_viewable(probe.window), message="the probe window to hide")
    request_id = probe.send(heading="Parent hidden", message="m", parent="probe", buttons={"set": "YesNo"})
    wid = probe.desktop.wait_window("^Parent hidden$", pid=probe.proc.pid)
    assert probe.desktop.is_viewable(wid)
    if probe.desktop.knows_window_parents:
        assert probe.desktop.window_parent(wid) is None
    probe.press(wid, "alt+n")
    assert probe.answer(request_id)["answer"] == "No"
    request_id = probe.send(op="show")
    assert probe.answer(request_id)["done"] == "show"
    if probe.desktop.knows_hidden_windows:
        wait_until(lambda: probe.desktop.is_viewable(probe.window), message="the probe window to show")
    else:
        # A Wayland compositor knows the window shown again as a new one.
        probe.window = probe.desktop.wait_window("^Probe$", pid=probe.proc.pid)


def test_blocking_call_on_the_gui_thread_is_refused_and_the_callback_form_works_there(probe):
    request_id = probe.send(heading="Refused", message="m", **{"from": "gui-blocking"})
    line = probe.answer(request_id)
    assert line.get("error") == ("a blocking message dialog cannot be shown from the GUI thread; "
                                 "use the callback form"), line
    assert not probe.desktop.find_windows("^Refused$", pid=probe.proc.pid)

    line = probe.ask("From the GUI thread", ["alt+y"], buttons={"set": "YesNo"}, **{"from": "gui-callback"})
    assert line.get("answer") == "Yes", line


def test_blocking_pool_threads_wait_for_their_own_answers(probe):
    """Three questions open at once from blocking-pool threads; each gets the
    answer given to its own dialog."""
    ids = {}
    for n in (1, 2, 3):
        ids[n] = probe.send(heading=f"Pool {n}", message="m", buttons={"set": "YesNo"},
                            **{"from": "blocking-pool"})
    for n in (1, 2, 3):
        probe.desktop.wait_window(f"^Pool {n}$", pid=probe.proc.pid)
    # Dialogs without a parent stand alone: each can be answered while the
    # others stay open, in any order.
    answers = {3: ("alt+y", "Yes"), 2: ("alt+n", "No"), 1: ("Escape", "No")}
    got = {}
    for n in (2, 1, 3):
        wid = probe.desktop.wait_window(f"^Pool {n}$", pid=probe.proc.pid)
        probe.press(wid, answers[n][0])
        line = probe.answers.get(timeout=20)
        got[line["id"]] = line["answer"]
        wait_until(lambda: not probe.desktop.find_windows(f"^Pool {n}$", pid=probe.proc.pid),
                   message=f"Pool {n} to close")
    assert got == {ids[n]: answers[n][1] for n in (1, 2, 3)}
