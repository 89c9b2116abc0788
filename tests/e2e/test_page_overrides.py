"""The page's alert, confirm and Notification in the real program: on the
workspace (every service call refused, confirm asked natively) and on a page
of the shell's own local origin (page_probe), with dialogs answered from the
keyboard and notifications read from a dbusmock notification daemon."""
import json
import os
import subprocess
import threading
import time

from common import program, wait_until
from fake_workspace import REPORT_JS
from notifications import NotificationDaemon

PRODUCT = "Orvia Business Workspace"
ACL = "Command {} not allowed by ACL"


def dialogs(desktop, pid, main):
    """The product-named windows of `pid` other than its main window."""
    return [w for w in desktop.find_windows("^" + PRODUCT + "$", pid=pid) if w != main]


def wait_dialogs(desktop, pid, main, count):
    return wait_until(lambda: len(d := dialogs(desktop, pid, main)) == count and sorted(d),
                      message=f"{count} dialog(s)")


# --------------------------------------------------------------- workspace --

WORKSPACE_PAGE = """<!doctype html><title>Workspace</title><script>
""" + REPORT_JS + """
window.addEventListener('unhandledrejection', function (e) { report({unhandled: String(e.reason)}); });
const before = Notification.permission;
const alerted = alert('x');
const afterAlert = true;
let readonly;
try { Notification.permission = 'granted'; readonly = 'assigned'; } catch (e) { readonly = e.message; }
new Notification('Hi');
Notification.requestPermission().then(
  function (v) { return {resolved: v}; },
  function (e) { return {rejected: String(e)}; }
).then(async function (request) {
  // Control: a command the workspace may call, so the test knows when a
  // notification would have reached the daemon.
  await window.__DESKTOP__.core.invoke('notify_pending_approvals',
                                       {count: 1, filename: 'control.pdf', orgName: 'Acme'});
  report({before: before, after: Notification.permission, alerted: String(alerted), afterAlert: afterAlert,
          readonly: readonly, request: request});
});
</script>"""


def test_workspace_alert_and_notification_are_refused_and_show_nothing(desktop, workspace, app):
    daemon = NotificationDaemon(desktop)
    workspace.set_page("/business", WORKSPACE_PAGE)
    app.start()
    main = app.main_window()
    seen = []

    def reported(match):
        """A report matching, among all those received so far."""
        def find():
            seen.extend(workspace.drain_reports())
            return next((x for x in seen if match(x)), None)
        return wait_until(find, 20, message="a report from the page")

    r = reported(lambda x: "request" in x)
    assert r["alerted"] == "undefined" and r["afterAlert"] is True
    assert r["before"] == "default" and r["after"] == "default"
    assert r["readonly"] == "Readonly property"
    assert r["request"] == {"rejected": ACL.format("plugin:notification|request_permission")}
    # The refusals reach the page only as unhandled rejections.
    for command in ("plugin:dialog|message", "plugin:notification|notify"):
        reported(lambda x: x.get("unhandled") == ACL.format(command))
    # Only the control notification reached the daemon; alert opened no dialog.
    calls = daemon.wait_notify(1)
    assert [c[3] for c in calls] == [PRODUCT], calls
    assert calls[0][4] == '"control.pdf" is awaiting your approval in Acme'
    assert dialogs(desktop, app.pid, main) == []


CONFIRM_PAGE = """<!doctype html><title>Workspace</title><script>
""" + REPORT_JS + """
let ticks = 0;
async function run() {
  // The page's timers run until the first question, and not while it is open.
  await new Promise(function (resolve) {
    const timer = setInterval(function () {
      ticks++;
      report({tick: ticks});
      if (ticks === 2) resolve();
    }, 100);
  });
  const first = confirm('Delete this document?');
  report({step: 'sync-yes', value: first, type: typeof first});
  // The timer ticks again before the next question.
  const seen = ticks;
  await new Promise(function (resolve) {
    const wait = setInterval(function () { if (ticks > seen) { clearInterval(wait); resolve(); } }, 10);
  });
  if (confirm('Second question')) report({step: 'sync-no', value: true});
  else report({step: 'sync-no', value: false});
  const third = await confirm('Third question');
  report({step: 'await-escape', value: third});
  const fourth = await confirm('Fourth question');
  report({step: 'await-yes', value: fourth});
  const fifth = confirm('Fifth question');
  report({step: 'sync-close', value: fifth});
}
run();
</script>"""


def test_workspace_confirm_asks_natively_and_blocks_the_page_until_answered(desktop, workspace, app):
    workspace.set_page("/business", CONFIRM_PAGE)
    app.start()
    main = app.main_window()
    is_step = lambda r: "step" in r

    # First question: the page's timer ticked before it and stays silent
    # while it is open.
    (wid,) = wait_dialogs(desktop, app.pid, main, 1)
    if desktop.knows_window_parents:
        assert desktop.window_parent(wid) == main
    desktop.screenshot("confirm-dialog.png", wid)
    ticks = [r["tick"] for r in workspace.drain_reports() if "tick" in r]
    assert ticks[-1] >= 2
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        assert not [r for r in workspace.drain_reports() if "tick" in r], "page script ran during the question"
        time.sleep(0.1)
    desktop.press(wid, "alt+y")
    r = workspace.report(match=is_step)
    assert r == {"step": "sync-yes", "value": True, "type": "boolean"}
    # The timer runs again once the page is free.
    workspace.report(match=lambda x: "tick" in x)

    for step, answer, expected in (("sync-no", ["alt+n"], False), ("await-escape", ["Escape"], False),
                                   ("await-yes", ["alt+y"], True), ("sync-close", "close", False)):
        (wid,) = wait_dialogs(desktop, app.pid, main, 1)
        if answer == "close":
            desktop.request_close(wid)
        else:
            desktop.press(wid, *answer)
        r = workspace.report(match=is_step)
        assert r == {"step": step, "value": expected}, r
        wait_until(lambda: wid not in dialogs(desktop, app.pid, main), message="the question to close")


HIDDEN_PAGE = """<!doctype html><title>Workspace</title><script>
""" + REPORT_JS + """
// Asks once the window has been closed to the tray.
const timer = setInterval(function () {
  if (document.visibilityState !== 'hidden') return;
  clearInterval(timer);
  report({step: 'hidden', value: confirm('Asked while hidden')});
}, 50);
report({loaded: true});
</script>"""


def test_question_from_a_page_hidden_in_the_tray_still_appears_and_is_answerable(desktop, workspace, app):
    from sni_watcher import Watcher
    watcher = Watcher(desktop)
    workspace.set_page("/business", HIDDEN_PAGE)
    app.start()
    main = app.main_window()
    workspace.report(match=lambda r: r.get("loaded"))
    watcher.wait_event(lambda e: e["event"] == "item-registered", "the tray item")
    desktop.request_close(main)
    wait_until(lambda: not desktop.is_viewable(main), message="the window to hide")
    (wid,) = wait_dialogs(desktop, app.pid, main, 1)
    assert desktop.is_viewable(wid)
    desktop.press(wid, "alt+y")
    assert workspace.report(match=lambda r: "step" in r) == {"step": "hidden", "value": True}


# ------------------------------------------------------------ local page --

LOCAL_SCRIPT = r"""
(function () {
  'use strict';
  const report = function (o) { return window.__DESKTOP__.core.invoke('report', o); };
  async function attempt(cmd, args) {
    try { return {ok: await window.__DESKTOP__.core.invoke(cmd, args)}; } catch (e) { return {err: e}; }
  }
  let readonly = 'assigned';
  try { Notification.permission = 'denied'; } catch (e) { readonly = e.message; }
  report({start: Notification.permission, readonly: readonly});
  (async function () {
    while (Notification.permission === 'default') await new Promise(function (r) { setTimeout(r, 20); });
    report({permission: Notification.permission});
  })();

  const opts = {body: 'From the page'};
  const made = new Notification('Hello', opts);
  report({title: opts.title, frozen: Object.isFrozen(opts), made: typeof made});

  window.addEventListener('load', async function () {
    report({errors: {
      optionsType: await attempt('plugin:notification|notify', {options: 'Hello'}),
      missingMessage: await attempt('plugin:dialog|message', {title: 'T'}),
      unknownButtons: await attempt('plugin:dialog|message', {message: 'm', buttons: 'Maybe'}),
      request: await attempt('plugin:notification|request_permission', {}),
      granted: await attempt('plugin:notification|is_permission_granted', {}),
    }});
    // After the question, three alerts in a row, then a notification
    // without a title.
    report({confirmed: confirm('Local question')});
    alert('One');
    report({afterAlerts: 1});
    alert('Two');
    alert({toString: function () { return 'Three'; }});
    report({afterAlerts: 3});
    new Notification(undefined, {body: 'untitled'});
  });
})();
"""


class PageProbe:
    def __init__(self, desktop, script):
        path = os.path.join(desktop.tmp, "page-script.js")
        with open(path, "w") as f:
            f.write(script)
        self.proc = subprocess.Popen(
            [program("page_probe"), path], env=desktop.env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        desktop.procs.append(self.proc)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.main = desktop.wait_window("^Local page$", pid=self.proc.pid)

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))

    def report(self, match, timeout=20):
        """The first report (in the order sent) for which match(r) is true."""
        def find():
            with self.lock:
                return next((r for r in self.lines if match(r)), None)
        return wait_until(find, timeout, message="a report from the local page")


def test_local_page_alerts_notifications_and_permission(desktop):
    daemon = NotificationDaemon(desktop)
    page = PageProbe(desktop, LOCAL_SCRIPT)
    pid = page.proc.pid

    assert page.report(lambda r: "start" in r) == {"start": "default", "readonly": "Readonly property"}
    assert page.report(lambda r: "title" in r) == {"title": "Hello", "frozen": True, "made": "object"}
    errors = page.report(lambda r: "errors" in r)["errors"]
    assert errors == {
        "optionsType": {"err": "invalid args `options` for command `notify`: invalid type: "
                               "string \"Hello\", expected a map"},
        "missingMessage": {"err": "invalid args `message` for command `message`: "
                                  "command message missing required key message"},
        "unknownButtons": {"err": "invalid args `buttons` for command `message`: unknown variant `Maybe`, "
                                  "expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, "
                                  "`OkCancelCustom`, `YesNoCancelCustom`"},
        "request": {"ok": "granted"},
        "granted": {"ok": True},
    }

    # confirm works on a local page as on the workspace.
    (wid,) = wait_dialogs(desktop, pid, page.main, 1)
    desktop.press(wid, "alt+y")
    assert page.report(lambda r: "confirmed" in r) == {"confirmed": True}
    # The initial permission query has answered by now (the question may
    # have held the page before the page saw it).
    assert page.report(lambda r: "permission" in r) == {"permission": "granted"}

    # alert returns at once: the code after it ran while the dialogs are
    # open, and three alerts are three dialogs at the same time.
    page.report(lambda r: r.get("afterAlerts") == 3)
    open_dialogs = wait_dialogs(desktop, pid, page.main, 3)
    for wid in open_dialogs:
        if desktop.knows_window_parents:
            assert desktop.window_parent(wid) == page.main
    # Each one answers; the most recent holds the focus.
    for wid in sorted(open_dialogs, reverse=True):
        desktop.press(wid, "Return")
        wait_until(lambda: wid not in dialogs(desktop, pid, page.main), message="an alert to close")

    calls = daemon.wait_notify(2)
    by_summary = {c[3]: c for c in calls}
    assert set(by_summary) == {"Hello", PRODUCT}, calls
    assert by_summary["Hello"][4] == "From the page"
    assert by_summary[PRODUCT][4] == "untitled"
    assert by_summary["Hello"][0] == "page_probe"
