"""Page integration in the real program: the bridge's admission rules and
argument errors, approval notifications on the session bus, and the poller."""
import time

import pytest

from fake_workspace import REPORT_JS
from notifications import NotificationDaemon

INVOKE_PAGE = """<!doctype html><title>calls</title><script>
""" + REPORT_JS + """
async function attempt(name, cmd, args) {
  try {
    const v = await window.__DESKTOP__.core.invoke(cmd, args);
    return {name: name, ok: true, value: v === undefined ? 'undefined' : v};
  } catch (e) {
    return {name: name, ok: false, value: e};
  }
}
(async function () {
  const results = [];
  for (const [name, cmd, args] of CALLS) results.push(await attempt(name, cmd, args));
  report({results: results, where: location.href});
})();
</script>"""


def calls_page(calls):
    import json
    return INVOKE_PAGE.replace("<script>\n", "<script>\nconst CALLS = " + json.dumps(calls) + ";\n", 1)


GOOD = {"count": 1, "filename": "Q3.pdf", "orgName": "Acme"}
ACL = "Command {} not allowed by ACL"
PFX = "invalid args `{}` for command `notify_pending_approvals`: "


def results_by_name(report):
    return {r["name"]: (r["ok"], r["value"]) for r in report["results"]}


def test_workspace_page_admission_and_argument_errors_without_a_notification_server(desktop, workspace, app):
    calls = [
        ["admitted", "notify_pending_approvals", GOOD],
        ["service", "plugin:dialog|message", {"message": "hi"}],
        ["notification_service", "plugin:notification|request_permission", {}],
        ["unknown", "no_such_command", {}],
        ["missing_org", "notify_pending_approvals", {"count": 1, "filename": "Q3.pdf"}],
        ["count_string", "notify_pending_approvals", {"count": "2", "filename": "Q3.pdf", "orgName": "Acme"}],
        ["count_negative", "notify_pending_approvals", {"count": -1, "filename": "Q3.pdf", "orgName": "Acme"}],
        ["both_bad", "notify_pending_approvals", {"count": "x", "filename": 5, "orgName": "Acme"}],
    ]
    workspace.set_page("/business", calls_page(calls))
    app.start()
    started = time.monotonic()
    r = results_by_name(workspace.report())
    # No notification server on this bus: the page still gets null at once.
    assert time.monotonic() - started < 15
    assert r["admitted"] == (True, None)
    assert r["service"] == (False, ACL.format("plugin:dialog|message"))
    assert r["notification_service"] == (False, ACL.format("plugin:notification|request_permission"))
    assert r["unknown"] == (False, ACL.format("no_such_command"))
    assert r["missing_org"] == (False, PFX.format("orgName") +
                                "command notify_pending_approvals missing required key orgName")
    assert r["count_string"] == (False, PFX.format("count") + 'invalid type: string "2", expected u32')
    assert r["count_negative"] == (False, PFX.format("count") + "invalid value: integer `-1`, expected u32")
    assert r["both_bad"] == (False, PFX.format("count") + 'invalid type: string "x", expected u32')
    assert app.proc.poll() is None


def test_same_command_from_another_origin_is_refused(desktop, workspace, app):
    other = f"http://localhost:{workspace.port}"
    workspace.set_page("/business", "<!doctype html><script>location.href = '" + other + "/other';</script>")
    workspace.set_page("/other", calls_page([["from_other", "notify_pending_approvals", GOOD]]))
    app.start()
    r = workspace.report()
    assert r["where"] == other + "/other"
    assert results_by_name(r)["from_other"] == (False, ACL.format("notify_pending_approvals"))
    assert app.proc.poll() is None


# (row name, capabilities the notification server announces, calls, bodies it
# receives): escaped for a server that reads body markup (the mock's default
# capabilities include it), sent unchanged to one that does not.
NOTIFY_BODIES = [
    ("markup", None,
     [["one", "notify_pending_approvals", {"count": 1, "filename": "Q3.pdf", "orgName": "Acme"}],
      ["two", "notify_pending_approvals", {"count": 2, "filename": "R&D <draft>.pdf", "orgName": "Acme"}]],
     ['"Q3.pdf" is awaiting your approval in Acme',
      '2 documents awaiting approval, including "R&amp;D &lt;draft&gt;.pdf" in Acme']),
    ("no-markup", "body actions",
     [["two", "notify_pending_approvals", {"count": 2, "filename": "R&D <draft>.pdf", "orgName": "A&B"}]],
     ['2 documents awaiting approval, including "R&D <draft>.pdf" in A&B']),
]


@pytest.mark.parametrize("capabilities,calls,bodies", [row[1:] for row in NOTIFY_BODIES],
                         ids=[row[0] for row in NOTIFY_BODIES])
def test_notify_arguments_on_the_session_bus_and_body_markup(desktop, workspace, app, capabilities, calls,
                                                            bodies):
    daemon = NotificationDaemon(desktop, capabilities=capabilities)
    workspace.set_page("/business", calls_page(calls))
    app.start()
    r = results_by_name(workspace.report())
    assert all(r[name] == (True, None) for name, _, _ in calls), r
    notes = daemon.wait_notify(len(calls))
    for note in notes:
        app_name, replaces_id, icon, summary, body, actions, hints, timeout = note
        assert app_name == "orvia-desktop-e2e"
        assert replaces_id == 0
        assert icon == "orvia-desktop-e2e"
        assert summary == "Orvia Business Workspace"
        assert actions == [] and hints == {} and timeout == -1
    assert sorted(n[4] for n in notes) == sorted(bodies)


def test_bridge_object_is_read_only_and_key_is_not_observable(desktop, workspace, app):
    page = """<!doctype html><title>tamper</title><script>
""" + REPORT_JS + """
const seen = [];
const origStringify = JSON.stringify;
const hex = /[0-9a-f]{32}/;
function record(x) { try { seen.push(String(x)); } catch (e) {} }
JSON.stringify = function (v) { record(origStringify(v)); return origStringify.apply(JSON, arguments); };
Object.prototype.toJSON = function () { record(Object.keys(this)); return this; };
String.prototype.concat = function () { record(this); return ''; };
const d = window.__DESKTOP__;
const out = {};
try { window.__DESKTOP__ = {}; } catch (e) {}
try { delete window.__DESKTOP__; } catch (e) {}
try { Object.defineProperty(window, '__DESKTOP__', {value: 1}); out.redefined = true; } catch (e) { out.redefined = false; }
try { d.core.invoke = function () {}; } catch (e) {}
try { d.core = {}; } catch (e) {}
out.same = window.__DESKTOP__ === d;
out.invokeIntact = typeof d.core.invoke === 'function' && !hex.test(d.core.invoke.toString());
const names = [];
for (const o of [window.__DESKTOP__, d.core]) {
  for (const n of Object.getOwnPropertyNames(o)) { names.push(n); record(o[n]); }
}
out.names = names;
delete Object.prototype.toJSON;
d.core.invoke('notify_pending_approvals', {count: 1, filename: 'a', orgName: 'b'}).then(function (v) {
  JSON.stringify = origStringify;
  out.value = v;
  out.leaked = seen.some(function (s) { return hex.test(s); });
  out.seenCount = seen.length;
  out.seen = seen.filter(function (s) { return hex.test(s); });
  report(out);
}, function (e) { JSON.stringify = origStringify; out.error = String(e); report(out); });
</script>"""
    workspace.set_page("/business", page)
    app.start()
    r = workspace.report()
    assert r.get("error") is None, r
    assert r["same"] is True and r["redefined"] is False and r["invokeIntact"] is True
    assert r["value"] is None
    assert r["leaked"] is False, r["seen"]
    assert sorted(r["names"]) == ["core", "invoke", "transformCallback"]


@pytest.mark.x11_only("two minutes of page logic on its one-minute interval that no desktop changes; that popups "
          "never poll is shown under Wayland too, by the main-window tests")
def test_poller_announces_only_new_documents_once_per_page(desktop, workspace, app):
    """Waits for the real one-minute interval (three polls, about two minutes)."""
    doc = lambda i, name: {"id": i, "filename": name, "orgName": "Acme", "extra": "ignored"}
    daemon = NotificationDaemon(desktop, capabilities="body")
    # The page also opens a window of its own, which must not poll.
    workspace.set_page("/business", "<!doctype html><title>ws</title><script>"
                       "addEventListener('load', function(){ window.open('/popup'); });</script>")
    workspace.set_page("/popup", "<!doctype html><title>popup</title>")
    # First poll fails (not signed in yet): the next success stays silent.
    failing = workspace.set_approvals(401, {"error": "unauthorized"})
    app.start()
    app.main_window()
    workspace.wait_served(failing, timeout=20)
    first_success = workspace.set_approvals(200, {"documents": [doc(1, "A.pdf"),
                                                                doc("1", "A-as-string.pdf")]})
    workspace.wait_served(first_success)
    time.sleep(1)
    assert daemon.notify_calls() == []
    # Next poll: 1 left, three new ones (the string id "1" is not the number 1).
    fresh = workspace.set_approvals(200, {"documents": [doc(7, "B.pdf"), doc("1", "A-as-string.pdf"),
                                                        doc(8, "C.pdf"), doc(9, "D.pdf")]})
    workspace.wait_served(fresh)
    try:
        note = daemon.wait_notify(1)
    except AssertionError:
        raise AssertionError(f"no notification; requests: {workspace.log}; app output: {app.output()}")
    assert len(note) == 1
    assert note[0][4] == '3 documents awaiting approval, including "B.pdf" in Acme'
    # Every poll came from the main page only, one a minute.
    referers = [h.get("Referer", "") for _, _, h in workspace.approval_requests()]
    assert all(ref.endswith("/business") for ref in referers), referers
    assert len(referers) == 3
    assert app.proc.poll() is None
