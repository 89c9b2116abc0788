"""Back and forward: Alt+Left and Alt+Right, and the mouse's back and forward
buttons, in the main window and in popups; and a workspace page shown again
from the back/forward cache, which calls the program with the rights it had
before it was left, and only those."""
import json
import os
import subprocess
import threading

from common import program, wait_until
from fake_workspace import REPORT_JS
from notifications import NotificationDaemon

GOOD = {"count": 1, "filename": "Q3.pdf", "orgName": "Acme"}


def pdf_file():
    """A one-page PDF with a line of text, as a workspace would send one."""
    text = b"BT /F1 24 Tf 72 720 Td (Q3 report) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


# A workspace page. Shown by a load, it reports and then (once per tab) goes
# on to NEXT; shown again from the back/forward cache, it calls the program
# (the call the approvals poller makes) and reports the answer. Its token
# tells one document from another.
WORKSPACE_PAGE = """<!doctype html><title>workspace</title><script>""" + REPORT_JS + """
const token = Math.random().toString(36).slice(2);
addEventListener('pageshow', function (event) {
  if (!event.persisted) {
    report({kind: 'loaded', token: token}).then(function () {
      if (sessionStorage.getItem('left')) return;
      sessionStorage.setItem('left', '1');
      setTimeout(function () { location.href = '@NEXT@'; }, @WAIT_MS@);
    });
    return;
  }
  window.__DESKTOP__.core.invoke('notify_pending_approvals', @ARGS@).then(
    function (v) { report({kind: 'restored', token: token, ok: true, value: v}); },
    function (e) { report({kind: 'restored', token: token, ok: false, value: String(e)}); });
});
</script><p>workspace</p>"""


def workspace_page(next_url, wait_ms=200, args=GOOD):
    return (WORKSPACE_PAGE.replace("@NEXT@", next_url).replace("@WAIT_MS@", str(wait_ms))
            .replace("@ARGS@", json.dumps(args)))


def assert_quiet(app):
    """No GLib warning or critical from the program or its web processes
    (the restore watch and the page scripts warn there when they fail)."""
    out = app.output()
    assert "CRITICAL" not in out and "WARNING" not in out, out


def page_gets(workspace, path):
    return [p for m, p, _ in workspace.requests if m == "GET" and p == path]


def test_alt_left_from_a_document_back_to_the_workspace_which_may_call_again(desktop, workspace, app):
    daemon = NotificationDaemon(desktop)
    workspace.set_page("/business", workspace_page("/files/Q3.pdf"))
    workspace.set_page("/files/Q3.pdf", pdf_file(), headers={"Content-Type": "application/pdf"})
    app.start()
    wid = app.main_window()
    loaded = workspace.report(match=lambda r: r["kind"] == "loaded")
    wait_until(lambda: page_gets(workspace, "/files/Q3.pdf"), message="the document asked for")

    # Until the document has replaced the workspace there is nowhere to go
    # back to, and once back there is nothing before it: pressing again
    # until the workspace answers is safe.
    def back():
        desktop.press(wid, "alt+Left")
        try:
            return workspace.report(timeout=1, match=lambda r: r["kind"] == "restored")
        except AssertionError:
            return None
    restored = wait_until(back, 30, interval=0, message="the workspace shown again")
    # The same document, not a new load of the workspace...
    assert restored["token"] == loaded["token"]
    assert len(page_gets(workspace, "/business")) == 1
    # ...and its call was admitted and reached the desktop.
    assert (restored["ok"], restored["value"]) == (True, None), restored
    notes = daemon.wait_notify(1)
    assert [n[4] for n in notes] == ['"Q3.pdf" is awaiting your approval in Acme']
    assert app.proc.poll() is None
    assert_quiet(app)


# Goes back at once, as a single-page application's "close" does.
GOES_BACK = "<!doctype html><title>detail</title><script>history.back();</script><p>detail</p>"


def test_a_page_going_back_itself_keeps_notifying(desktop, workspace, app):
    """The road of an approval notification after history.back(): the poller
    of the restored page goes on with what it had seen, and its call is
    admitted."""
    daemon = NotificationDaemon(desktop, capabilities="body")
    doc = lambda i, name: {"id": i, "filename": name, "orgName": "Acme"}
    seen = workspace.set_approvals(200, {"documents": [doc(1, "A.pdf")]})
    # Left after a few polls of the test build's short interval, so the
    # poller has seen the first answer.
    workspace.set_page("/business", workspace_page("/business/detail", wait_ms=1500))
    workspace.set_page("/business/detail", GOES_BACK)
    app.start(name="orvia-desktop-e2e-fastpoll")
    app.main_window()
    loaded = workspace.report(match=lambda r: r["kind"] == "loaded")
    workspace.wait_served(seen, timeout=20)
    restored = workspace.report(timeout=30, match=lambda r: r["kind"] == "restored")
    assert restored["token"] == loaded["token"]
    assert (restored["ok"], restored["value"]) == (True, None), restored
    daemon.wait_notify(1)
    # A new document now awaits approval: the restored page's poller, which
    # still knows A.pdf, announces only the new one.
    daemon.clear()
    fresh = workspace.set_approvals(200, {"documents": [doc(1, "A.pdf"), doc(2, "B.pdf")]})
    workspace.wait_served(fresh, timeout=20)
    notes = daemon.wait_notify(1)
    assert [n[4] for n in notes] == ['"B.pdf" is awaiting your approval in Acme']
    assert len(page_gets(workspace, "/business")) == 1
    assert len(page_gets(workspace, "/business/detail")) == 1
    assert app.proc.poll() is None
    assert_quiet(app)


# Reports each time it is shown, and goes on to NEXT the first time it loads.
STEP_PAGE = """<!doctype html><title>@NAME@</title><script>""" + REPORT_JS + """
addEventListener('pageshow', function (event) {
  report({kind: 'shown', page: '@NAME@', length: history.length}).then(function () {
    if ('@NEXT@' === '' || sessionStorage.getItem('@NAME@')) return;
    sessionStorage.setItem('@NAME@', '1');
    @GO@;
  });
});
</script><p>@NAME@</p>"""


def step_page(name, next_url="", go="location.href = '@NEXT@'"):
    return STEP_PAGE.replace("@GO@", go).replace("@NAME@", name).replace("@NEXT@", next_url)


def test_mouse_buttons_in_the_main_window_and_alt_arrows_in_a_popup(desktop, workspace, app):
    workspace.set_page("/business", step_page("first", "/second"))
    workspace.set_page("/second", step_page("second", "/third"))
    workspace.set_page("/third", step_page("third", "/popup-a", go="window.open('@NEXT@', '_blank')"))
    workspace.set_page("/popup-a", step_page("popup-a", "/popup-b"))
    workspace.set_page("/popup-b", step_page("popup-b"))
    app.start()
    wid = app.main_window()

    def shown(name):
        return workspace.report(timeout=20, match=lambda r: r["kind"] == "shown" and r["page"] == name)
    for name in ("first", "second", "third", "popup-a", "popup-b"):
        shown(name)
    # Near the main window's corner, away from the popup over its middle.
    x, y = (v - 40 for v in desktop.window_size(wid))
    # One step each way: from the third page back to the second (not past
    # it), then forward to the third again.
    desktop.click_in_window(wid, x, y, 8)
    assert shown("second")["length"] == 3
    desktop.click_in_window(wid, x, y, 9)
    assert shown("third")["length"] == 3

    popup = desktop.wait_window("^popup-b$", pid=app.pid)
    desktop.press(popup, "alt+Left")
    assert shown("popup-a")["length"] == 2
    desktop.press(popup, "alt+Right")
    assert shown("popup-b")["length"] == 2
    assert app.proc.poll() is None
    assert_quiet(app)


# In the program's own local page (page_probe): the first document asks for
# a stream of events, leaves for a second document at the first one, and is
# shown again when the second goes back. Events for it must reach it again
# there, and only there.
EVENTS_SCRIPT = """(function () {
  const core = window.__DESKTOP__.core;
  function report(o) { return core.invoke('report', o); }
  if (location.search === '?second') {
    addEventListener('load', function () { report({kind: 'second'}); history.back(); });
    return;
  }
  let restored = false;
  addEventListener('pageshow', function (event) {
    if (event.persisted) { restored = true; report({kind: 'restored'}); }
  });
  if (sessionStorage.getItem('asked')) { report({kind: 'loaded again'}); return; }
  sessionStorage.setItem('asked', '1');
  core.invoke('plugin:probe|ticks', {count: 100, onEvent: function (tick) {
    report({kind: 'tick', n: tick.n, restored: restored});
    if (tick.n === 1) location.href = '?second';
  }});
})();
"""


def test_events_reach_the_document_they_are_for_after_it_comes_back(desktop):
    path = os.path.join(desktop.tmp, "page-script.js")
    with open(path, "w") as f:
        f.write(EVENTS_SCRIPT)
    probe = desktop.spawn([program("page_probe"), path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    lines = []
    lock = threading.Lock()

    def read():
        for line in probe.stdout:
            with lock:
                lines.append(json.loads(line))
    threading.Thread(target=read, daemon=True).start()

    def seen(match):
        with lock:
            return [r for r in lines if match(r)]
    wait_until(lambda: seen(lambda r: r["kind"] == "restored"), 30, message="the first document shown again")
    # Events flow to it again once it is back...
    wait_until(lambda: seen(lambda r: r["kind"] == "tick" and r["restored"]), 20,
               message="an event for the document shown again")
    with lock:
        ticks = [r["n"] for r in lines if r["kind"] == "tick"]
        kinds = [r["kind"] for r in lines]
    # ...in order, and none was taken for another document.
    assert ticks == sorted(ticks) and len(set(ticks)) == len(ticks), ticks
    assert "loaded again" not in kinds and kinds.count("second") == 1, kinds
    probe.terminate()
    err = probe.communicate(timeout=10)[1]
    assert "CRITICAL" not in err and "WARNING" not in err, err
