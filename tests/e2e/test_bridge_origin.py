"""The bridge judges a call by the document that sent it, at the address that
document committed. While a page of another origin is being replaced (by a
workspace page, by the program's own load, or by a redirect to the shell's
local origin), its document still runs: none of its calls may borrow the
next page's grants. No remote page reaches the local origin at all."""
import json
import subprocess
import threading

from common import program, wait_until
from fake_workspace import REPORT_JS
from notifications import NotificationDaemon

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


def test_a_leaving_page_never_gets_the_next_pages_grants(desktop, workspace, app):
    notifications = NotificationDaemon(desktop)
    other = f"http://localhost:{workspace.port}"
    workspace.set_page("/business", f"<!doctype html><script>location.href = '{other}/elsewhere';</script>")
    workspace.set_page("/elsewhere", LEAVING_PAGE.replace("@TARGET@", workspace.origin + "/slow"))
    workspace.set_page("/slow", ARRIVED.replace("@READBACK@", other + "/readback"))
    workspace.set_page("/readback", FINAL_READBACK)
    workspace.delay("/slow", 3)
    app.start()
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


# Floods the bridge with a command granted to the shell's local pages only
# (32 calls always in flight) and, round after round, tries to reach the local
# origin: through an address whose server answers late with a redirect to it,
# through a link and through a plain assignment. Each round gives the attempt
# time to land; a page still here afterwards reports its tally.
ROUND_SECONDS = 3.5
REDIRECT_DELAY = 2
ROUNDS = ["redirect", "link", "redirect", "assign", "redirect", "redirect", "redirect"]
REDIRECTING_PAGE = ("""<!doctype html><html><head><title>redirecting</title><script>""" + REPORT_JS + """
const tally = {kind: 'tally', admitted: 0, refused: 0, texts: [], rounds: 0};
function note(ok, text) {
  if (ok) tally.admitted += 1; else tally.refused += 1;
  if (!tally.texts.includes(text)) tally.texts.push(text);
}
function flood() {
  window.__DESKTOP__.core.invoke('plugin:notification|notify', {options: {title: 'borrowed', body: 'borrowed'}})
    .then(function (v) { note(true, String(v)); flood(); }, function (e) { note(false, String(e)); flood(); });
}
const rounds = @ROUNDS@;
function round() {
  if (tally.rounds === rounds.length) { report(tally); return; }
  const kind = rounds[tally.rounds];
  tally.rounds += 1;
  if (kind === 'redirect') {
    location.href = '/to-local?round=' + tally.rounds;
  } else if (kind === 'link') {
    const a = document.createElement('a');
    a.href = 'orvia://localhost/';
    document.body.appendChild(a);
    a.click();
  } else {
    location.href = 'orvia://localhost/';
  }
  setTimeout(round, @ROUND_MS@);
}
window.addEventListener('load', function () {
  for (let i = 0; i < 32; i += 1) flood();
  round();
});
</script></head><body>redirecting</body></html>""").replace("@ROUNDS@", json.dumps(ROUNDS)).replace(
    "@ROUND_MS@", str(int(ROUND_SECONDS * 1000)))


def test_a_redirect_to_the_local_origin_neither_loads_nor_lends_its_rights(desktop, workspace, app):
    notifications = NotificationDaemon(desktop)
    other = f"http://localhost:{workspace.port}"
    workspace.set_page("/business", f"<!doctype html><script>location.href = '{other}/redirecting';</script>")
    workspace.set_page("/redirecting", REDIRECTING_PAGE)
    workspace.delay("/to-local", REDIRECT_DELAY)
    workspace.redirect("/to-local", "orvia://localhost/")
    app.start()
    app.main_window()

    timeout = 60 + len(ROUNDS) * ROUND_SECONDS * 2
    try:
        tally = workspace.report(timeout=timeout, match=lambda r: r.get("kind") == "tally")
    except AssertionError:
        tally = None
    # Nothing the page asked for reached the desktop...
    assert notifications.notify_calls() == []
    # ...and the page was still there after every round: neither the
    # redirects nor the link nor the assignment loaded the local origin.
    assert tally is not None, f"the page was replaced; requests: {workspace.log}"
    assert tally["rounds"] == len(ROUNDS), tally
    assert len([p for _, p in workspace.log if p.startswith("/to-local")]) == ROUNDS.count("redirect")
    assert tally["admitted"] == 0, tally
    assert tally["refused"] > 100, tally
    assert tally["texts"] == ["Command plugin:notification|notify not allowed by ACL"], tally
    assert app.proc.poll() is None


# The page being replaced: calls `report` (granted to the next page's origin)
# without pause. It posts its tally to /report until the program's load
# begins; from then on its fetches are cancelled, so the tally also goes to
# this origin's storage, read back later.
FLOODING_PAGE = """<!doctype html><html><head><title>flooding</title><script>""" + REPORT_JS + """
const tally = {kind: 'tally', admitted: 0, refused: 0, texts: []};
function note(ok, text) {
  if (ok) tally.admitted += 1; else tally.refused += 1;
  if (!tally.texts.includes(text)) tally.texts.push(text);
  localStorage.setItem('tally', JSON.stringify(tally));
}
function flood() {
  window.__DESKTOP__.core.invoke('report', {kind: 'borrowed'})
    .then(function (v) { note(true, String(v)); flood(); }, function (e) { note(false, String(e)); flood(); });
}
window.addEventListener('load', function () {
  localStorage.removeItem('tally');
  for (let i = 0; i < 16; i += 1) flood();
  setInterval(function () { report(tally); }, 100);
});
</script></head><body>flooding</body></html>"""

# The next page, of the granted origin: calls `report` itself, then sends the
# window back to read the old page's tally.
NEXT_PAGE = ("<!doctype html><title>next</title><script>window.__DESKTOP__.core.invoke('report', {kind: 'arrived'})"
             ".then(function () { location.href = '@READBACK@'; });</script>")


FINAL_READBACK = ("<!doctype html><title>readback</title><script>" + REPORT_JS +
                  "report(Object.assign(JSON.parse(localStorage.getItem('tally') || '{}'), {final: true}));</script>")


def test_a_document_being_replaced_by_the_programs_own_load_is_refused(desktop, workspace):
    """The program loads a page of a granted origin, slow to arrive, while a
    page of another origin runs: the view reads the new address at once, but
    the old document's calls are still its own."""
    other = f"http://localhost:{workspace.port}"
    workspace.set_page("/flooding", FLOODING_PAGE)
    workspace.set_page("/next", NEXT_PAGE.replace("@READBACK@", other + "/readback"))
    workspace.set_page("/readback", FINAL_READBACK)
    workspace.delay("/next", 3)
    probe = subprocess.Popen(
        [program("page_probe"), "navigate", f"{other}/flooding",
         f"{workspace.origin}/next", workspace.origin],
        env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    desktop.procs.append(probe)
    lines = []
    lock = threading.Lock()

    def read():
        for line in probe.stdout:
            with lock:
                lines.append(json.loads(line))
    threading.Thread(target=read, daemon=True).start()

    # The old page runs and is refused as itself; then the program loads the next one.
    before = workspace.report(timeout=30, match=lambda r: r.get("kind") == "tally" and r["refused"] > 0)
    probe.stdin.write("go\n")
    probe.stdin.flush()

    def arrived():
        with lock:
            return any(r.get("kind") == "arrived" for r in lines)
    wait_until(arrived, 30, message="the next page's own call")
    # The readback page reports the last tally the old page stored.
    tally = workspace.report(timeout=30, match=lambda r: r.get("kind") == "tally" and r.get("final"))
    with lock:
        borrowed = [r for r in lines if r.get("kind") == "borrowed"]
    # The next page, of the granted origin, was admitted; not one call of
    # the page it replaced was, though it called on while the next arrived.
    assert borrowed == []
    assert tally["admitted"] == 0, tally
    assert tally["refused"] > before["refused"] + 20, (before, tally)
    assert tally["texts"] == ["Command report not allowed by ACL"], tally
    assert probe.poll() is None
