"""The bridge judges a call by the address the view shows. While a page of
another origin is being replaced by a workspace page, its document still
runs: none of its calls may borrow the workspace's grants."""
from harness import App, NotificationDaemon, REPORT_JS, session

# From the moment it starts leaving, calls the workspace's command and a local
# page's service command every few milliseconds. A leaving document's fetches
# are cancelled, so the tally goes to this origin's storage, read back later.
LEAVING_PAGE = """<!doctype html><html><head><title>elsewhere</title><script>
const tally = {kind: 'tally', admitted: 0, refused: 0, texts: []};
function note(ok, text) {
  if (ok) tally.admitted += 1; else tally.refused += 1;
  if (!tally.texts.includes(text)) tally.texts.push(text);
  localStorage.setItem('tally', JSON.stringify(tally));
}
function call(command, args) {
  window.__DESKTOP__.core.invoke(command, args).then(
    function (v) { note(true, String(v)); }, function (e) { note(false, String(e)); });
}
window.addEventListener('load', function () {
  localStorage.removeItem('tally');
  location.href = '@TARGET@';
  setInterval(function () {
    call('notify_pending_approvals', {count: 1, filename: 'borrowed.pdf', orgName: 'Elsewhere'});
    call('plugin:dialog|message', {message: 'borrowed', title: 'Elsewhere'});
  }, 5);
});
</script></head><body>leaving</body></html>"""

# The workspace page, slow to arrive; it sends the window back to read the tally.
ARRIVED = ("<!doctype html><title>arrived</title><script>" + REPORT_JS +
           "report({kind: 'arrived'}).then(function () { location.href = '@READBACK@'; });</script>")
READBACK = ("<!doctype html><title>readback</title><script>" + REPORT_JS +
            "report(JSON.parse(localStorage.getItem('tally') || '{\"kind\": \"tally\", \"refused\": 0}'));</script>")


def test_a_leaving_page_never_gets_the_next_pages_grants():
    with session() as (desktop, workspace):
        notifications = NotificationDaemon(desktop)
        other = f"http://localhost:{workspace.port}"
        workspace.set_page("/business", f"<!doctype html><script>location.href = '{other}/elsewhere';</script>")
        workspace.set_page("/elsewhere", LEAVING_PAGE.replace("@TARGET@", workspace.origin + "/slow"))
        workspace.set_page("/slow", ARRIVED.replace("@READBACK@", other + "/readback"))
        workspace.set_page("/readback", READBACK)
        workspace.delay("/slow", 3)
        app = App(desktop)
        app.main_window()

        workspace.report(timeout=30, match=lambda r: r.get("kind") == "arrived")
        tally = workspace.report(timeout=30, match=lambda r: r.get("kind") == "tally")
        # Calls went on for the seconds the workspace page took to arrive...
        assert tally["refused"] > 20, tally
        # ...and every one of them was refused as the leaving page's own.
        assert tally["admitted"] == 0, tally
        assert sorted(tally["texts"]) == ["Command notify_pending_approvals not allowed by ACL",
                                          "Command plugin:dialog|message not allowed by ACL"], tally
        assert notifications.notify_calls() == []
        assert app.proc.poll() is None
