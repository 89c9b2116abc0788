"""A workday of the program, compressed: polls with new pending documents,
calls from the page, reloads, popups, web processes killed, and the desktop's
notification server and tray host going away and coming back. Shared by the
endurance test (a short day) and bench/soak (a long one).

Everything is counted, not timed. The day's clock is the poll: the plan says
what happens at which poll, and the driver waits for the fake workspace to
have answered that many polls before doing it. The page asks the workspace
for its tasks (calls, a popup, a reload) and reports when each is done.

Announcing a document exactly once has conditions the driver keeps, because
the poller is built that way: the first poll after every page load is silent,
and a notification sent while no server is on the bus is lost. So a new
document is released only while the page has had its silent first poll and a
notification server is there, and nothing that reloads the page or stops the
server happens while a released document is still unannounced.
"""
import collections
import json
import os
import signal
import threading
import time

from app_process import descendants, web_processes
from common import wait_until
from notifications import NotificationDaemon
import sni_watcher

DOCUMENT_EVERY = 10  # polls between new pending documents
ORG = "Acme"


def document_body(n):
    return f'"doc-{n}.pdf" is awaiting your approval in {ORG}'


# The page: asks /workday/task for work and reports to /workday/done. Without
# the bridge (the bare window) it polls the approvals API itself, as the
# injected poller would, so both programs see the same requests.
PAGE = """<!doctype html><html><head><title>Workspace</title><meta charset="utf-8">
<style>table { border-collapse: collapse; font: 13px sans-serif } td { border: 1px solid #ccc; padding: 2px 6px }</style>
</head><body><h1>Invoices</h1><table id="t"></table><script>
'use strict';
const PAGE = Math.random().toString(36).slice(2);
const POLL_MS = @POLL_MS@;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rows = [];
for (let i = 0; i < 200; i++) {
  rows.push('<tr><td>INV-' + (10000 + i) + '</td><td>Supplier ' + (i % 17) + '</td><td>' +
            (i * 37.5).toFixed(2) + ' EUR</td><td>' + (i % 3 ? 'approved' : 'pending') + '</td></tr>');
}
document.getElementById('t').innerHTML = rows.join('');
if (!window.__DESKTOP__) {
  setInterval(function () {
    fetch('/api/orgs/pending-approvals', {credentials: 'same-origin'}).then((r) => r.json()).catch(() => {});
  }, POLL_MS);
}
async function post(path, obj) {
  for (let i = 0; i < 5; i++) {
    try { await fetch(path, {method: 'POST', body: JSON.stringify(obj)}); return; } catch (e) { await sleep(200); }
  }
}
// Calls the program answers with an error, so none of them notifies: half are
// refused for their name, half are admitted and lack an argument.
async function calls(n) {
  if (!window.__DESKTOP__) return {answered: 0, resolved: 0, skipped: n};
  let answered = 0, resolved = 0;
  for (let i = 0; i < n; i++) {
    try {
      if (i % 2) await window.__DESKTOP__.core.invoke('notify_pending_approvals', {count: 1});
      else await window.__DESKTOP__.core.invoke('workday_no_such_command', {n: i});
      resolved++;
    } catch (e) {
      answered++;
    }
  }
  return {answered: answered, resolved: resolved};
}
async function popup(id) {
  const w = window.open('/workday/popup?id=' + id, '_blank', 'width=420,height=320');
  if (!w) return {opened: false};
  let loaded = false;
  for (let i = 0; i < 200 && !loaded; i++) {
    await sleep(50);
    try { loaded = w.location.pathname === '/workday/popup' && w.document.readyState === 'complete'; } catch (e) {}
  }
  w.close();
  return {opened: true, loaded: loaded};
}
(async function () {
  await post('/workday/hello', {page: PAGE});
  for (;;) {
    let task;
    try { task = await (await fetch('/workday/task?page=' + PAGE)).json(); } catch (e) { await sleep(300); continue; }
    if (task.kind === 'wait') continue;
    if (task.kind === 'reload') {
      await post('/workday/done', {id: task.id, page: PAGE});
      location.reload();
      return;
    }
    const result = task.kind === 'calls' ? await calls(task.n) : await popup(task.id);
    result.id = task.id;
    result.page = PAGE;
    await post('/workday/done', result);
  }
})();
</script></body></html>"""

POPUP = """<!doctype html><html><head><title>Preview</title><meta charset="utf-8"></head>
<body><h2>Document preview</h2><p>A page a workspace opens in a window of its own.</p>
<canvas id="c" width="360" height="200"></canvas><script>
const c = document.getElementById('c').getContext('2d');
for (let i = 0; i < 40; i++) { c.fillStyle = 'hsl(' + i * 9 + ',60%,60%)'; c.fillRect(i * 9, 200 - i * 5, 8, i * 5); }
</script></body></html>"""


class Tasks:
    """The page's side of the day: tasks handed out on request, their
    results, and each page load's hello (with the poll count at that moment)."""

    def __init__(self, workspace):
        self.workspace = workspace
        self.cond = threading.Condition()
        self.pending = collections.deque()
        self.results = {}
        self.hellos = []  # (page id, approvals requests served before the hello)
        self.next_id = 1
        workspace.routes["/workday/task"] = self._task
        workspace.routes["/workday/done"] = self._done
        workspace.routes["/workday/hello"] = self._hello

    def _task(self, method, data):
        with self.cond:
            if not self.pending:
                self.cond.wait(1.0)
            task = self.pending.popleft() if self.pending else {"kind": "wait"}
        return 200, json.dumps(task), "application/json"

    def _done(self, method, body):
        result = json.loads(body)
        with self.cond:
            self.results[result["id"]] = result
            self.cond.notify_all()
        return 204, b"", "text/plain"

    def _hello(self, method, body):
        page = json.loads(body)["page"]
        with self.workspace.lock:
            polls = len(self.workspace.served)
        with self.cond:
            self.hellos.append((page, polls))
            self.cond.notify_all()
        return 204, b"", "text/plain"

    def run(self, kind, timeout, **fields):
        """Hands a task to the page and waits for its result (None if none came)."""
        with self.cond:
            task_id = self.next_id
            self.next_id += 1
            self.pending.append(dict(fields, kind=kind, id=task_id))
            self.cond.notify_all()
            self.cond.wait_for(lambda: task_id in self.results, timeout)
            return self.results.pop(task_id, None)

    def hello_count(self):
        with self.cond:
            return len(self.hellos)

    def wait_hello(self, count, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.hellos) >= count, timeout)

    def last_hello_polls(self):
        with self.cond:
            return self.hellos[-1][1] if self.hellos else None


# ------------------------------------------------------------ the plan --

def plan(polls, calls, reloads, popups, crashes, notification_restarts, tray_restarts, warm_up):
    """{poll index: [actions]}. Documents come every DOCUMENT_EVERY polls; the
    first of every other kind of event falls inside the warm-up (the first
    `warm_up` polls), the rest spread evenly over the day after it. Within a
    ten-poll cycle, events sit between two documents: a server is stopped
    at offset 3 and started at 6, a tray host at 4 and 7; reloads, crashes
    and popups take offsets 2, 5 and 8."""
    actions = collections.defaultdict(list)
    for i in range(DOCUMENT_EVERY, polls + 1, DOCUMENT_EVERY):
        actions[i].append(("document",))
    cycles_warm = max(1, warm_up // DOCUMENT_EVERY)
    cycles_day = polls // DOCUMENT_EVERY

    def spread(count, offset, what, first_cycle=0):
        """The count's cycles: the first inside the warm-up, the others over the day."""
        if count <= 0:
            return []
        cycles = [min(first_cycle, cycles_warm - 1)]
        rest = count - 1
        span = max(1, cycles_day - cycles_warm - 1)
        for k in range(rest):
            cycles.append(cycles_warm + int((k + 0.5) * span / rest))
        for cycle in cycles:
            actions[cycle * DOCUMENT_EVERY + offset].append(what)
        return cycles

    for cycle in spread(notification_restarts, 3, ("notifications-stop",), 1):
        actions[cycle * DOCUMENT_EVERY + 6].append(("notifications-start",))
    for cycle in spread(tray_restarts, 4, ("tray-stop",), 2):
        actions[cycle * DOCUMENT_EVERY + 7].append(("tray-start",))
    # Several reloads or popups may share a cycle on a short day.
    for what, count, offset, first in (("reload", reloads, 2, 0), ("crash", crashes, 5, 2), ("popup", popups, 8, 1)):
        spread(count, offset, (what,), first)
    # Calls go out with every poll after the first, as evenly as they divide.
    per_poll = [calls // polls + (1 if i < calls % polls else 0) for i in range(polls)]
    for i, n in enumerate(per_poll, start=1):
        if n:
            actions[i].append(("calls", n))
    return dict(actions)


# ------------------------------------------------------------- sampling --

def process_tree(pid):
    return [pid, *descendants(pid)]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory_kib(pid):
    """(PSS, PSS of anonymous and shared memory) of one process, in KiB. The
    second leaves out mapped files, whose pages (the web engine's libraries
    above all) are shared with every other program that maps them, so it
    does not move when other programs start or end."""
    pss = own = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key == "Pss":
                    pss = int(rest.split()[0])
                elif key in ("Pss_Anon", "Pss_Shmem"):
                    own += int(rest.split()[0])
    except OSError:
        pass
    return pss, own


def sample(pid):
    """Memory of the process tree in KiB: its PSS, and the PSS of its
    anonymous and shared memory split into the UI process, the web processes
    and the rest; and the UI process's descriptors and threads."""
    tree = process_tree(pid)
    pss = 0
    own = {"ui": 0, "web": 0, "other": 0}
    for p in tree:
        kind = "ui" if p == pid else "web" if comm(p).startswith("WebKitWebProces") else "other"
        total, anon = memory_kib(p)
        pss += total
        own[kind] += anon
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return {"pss_kib": pss, "own_kib": sum(own.values()), "ui_kib": own["ui"], "web_kib": own["web"],
            "other_kib": own["other"], "fds": fds, "threads": threads, "processes": len(tree)}


# ------------------------------------------------------------- the day --

class Workday:
    """Drives one day against a running program (`pid`) on `desktop`, whose
    workspace is `workspace`. With `announces` false (a program without the
    poller and the bridge) documents are released without waiting for them
    to be announced. `on_event(name, poll)` is told of every event done."""

    def __init__(self, desktop, workspace, pid, item_id=None, announces=True, on_event=None,
                 settle_timeout=60):
        self.desktop = desktop
        self.workspace = workspace
        self.pid = pid
        self.item_id = item_id
        self.announces = announces
        self.on_event = on_event or (lambda name, poll: None)
        self.timeout = settle_timeout
        self.tasks = Tasks(workspace)
        self.documents = []
        self.notes_of_stopped_servers = []  # Notify bodies that stopped servers received
        self.daemon = None
        self.watcher = None
        self.last_crash = None
        self.counts = collections.Counter()
        self.problems = []
        workspace.set_page("/workday/popup", POPUP)

    # ------------------------------------------------------------ set-up --

    def page(self, poll_ms):
        return PAGE.replace("@POLL_MS@", str(int(poll_ms)))

    def start_servers(self):
        self.daemon = NotificationDaemon(self.desktop)
        self.watcher = sni_watcher.Watcher(self.desktop)

    # ------------------------------------------------------------ counts --

    def polls(self):
        with self.workspace.lock:
            return len(self.workspace.served)

    def wait_polls(self, n):
        wait_until(lambda: self.polls() >= n, self.timeout + 5 * 60, 0.05, f"poll {n}")

    def announced(self):
        """Every Notify body received so far, by all servers of the day."""
        bodies = list(self.notes_of_stopped_servers)
        if self.daemon is not None:
            bodies += [str(call[4]) for call in self.daemon.notify_calls()]
        return collections.Counter(bodies)

    def unannounced(self):
        seen = self.announced()
        return [n for n in self.documents if seen[document_body(n)] == 0]

    def wait_announced(self):
        """Waits (bounded) until every released document was announced; the
        ones still missing then are counted as lost."""
        if not self.announces or not self.documents:
            return
        try:
            wait_until(lambda: not self.unannounced(), self.timeout, 0.1, "announcements")
        except AssertionError:
            self.problems.append(f"not announced: {self.unannounced()}")

    def page_settled(self):
        """The current page has had its silent first poll: two polls were
        asked for after its hello, so the first one's answer is in."""
        at = self.tasks.last_hello_polls()
        return at is not None and self.polls() - at >= 2

    def wait_new_page(self, hellos_before):
        if not self.tasks.wait_hello(hellos_before + 1, self.timeout):
            self.problems.append("the page did not come back")
            return False
        wait_until(self.page_settled, self.timeout, 0.05, "the new page's first poll")
        return True

    # ----------------------------------------------------------- actions --

    def _document(self):
        if self.announces and (self.daemon is None or not self.page_settled()):
            return False  # not now: it could only be lost
        n = len(self.documents) + 1
        self.documents.append(n)
        docs = [{"id": f"d{k}", "filename": f"doc-{k}.pdf", "orgName": ORG} for k in self.documents[-20:]]
        self.workspace.set_approvals(200, {"documents": docs})
        return True

    def _calls(self, n):
        result = self.tasks.run("calls", self.timeout, n=n)
        if result is None:
            self.problems.append(f"a task of {n} calls got no answer")
            return
        self.counts["calls answered"] += result.get("answered", 0)
        self.counts["calls resolved"] += result.get("resolved", 0)
        self.counts["calls skipped"] += result.get("skipped", 0)

    def _popup(self):
        result = self.tasks.run("popup", self.timeout)
        if result is None or not result.get("opened"):
            self.problems.append(f"a popup did not open: {result}")
        elif result.get("loaded"):
            self.counts["popups"] += 1

    def _reload(self):
        self.wait_announced()
        before = self.tasks.hello_count()
        if self.tasks.run("reload", self.timeout) is None:
            self.problems.append("a reload task got no answer")
            return
        if self.wait_new_page(before):
            self.counts["reloads"] += 1

    def _crash(self):
        self.wait_announced()
        # The program brings a crashed page back a few times a minute at most.
        if self.last_crash is not None:
            time.sleep(max(0.0, 21 - (time.monotonic() - self.last_crash)))
        victims = web_processes(self.pid)
        if not victims:
            self.problems.append("no web process to kill")
            return
        before = self.tasks.hello_count()
        for p in victims:
            os.kill(p, signal.SIGKILL)
        self.last_crash = time.monotonic()
        if self.wait_new_page(before):
            self.counts["web processes killed"] += len(victims)
            self.counts["crashes recovered"] += 1

    def _notifications_stop(self):
        self.wait_announced()
        self.notes_of_stopped_servers += [str(call[4]) for call in self.daemon.notify_calls()]
        self.daemon.proc.terminate()
        self.daemon.proc.wait(10)
        self.daemon = None

    def _notifications_start(self):
        self.daemon = NotificationDaemon(self.desktop)
        self.counts["notification server restarts"] += 1

    def _tray_stop(self):
        self.watcher.proc.terminate()
        self.watcher.proc.wait(10)
        self.watcher = None

    def _tray_start(self):
        self.watcher = sni_watcher.Watcher(self.desktop)
        if self.item_id is None:
            return
        try:
            self.watcher.registration(self.item_id, timeout=self.timeout)
            self.counts["tray items back"] += 1
        except AssertionError as e:
            self.problems.append(f"the tray item did not come back: {e}")

    def run(self, actions, polls, on_poll=None, pauses=None):
        """Runs the plan `actions` ({poll: [action]}) up to poll `polls`;
        `on_poll(i)` is called once poll i has been answered. A document that
        cannot be released at its poll is released at the next one that can.
        `pauses` ({poll: seconds}) holds the day after a poll: the page goes
        on polling but nothing else happens, and the plan resumes after it."""
        owed = 0
        skipped = 0  # polls answered during pauses
        for i in range(1, polls + 1):
            self.wait_polls(i + skipped)
            for action in actions.get(i, []):
                name = action[0]
                if name == "document":
                    owed += 1
                    continue
                getattr(self, "_" + name.replace("-", "_"))(*action[1:])
                if name != "calls":
                    self.on_event(name, i)
            if owed and self._document():
                owed -= 1
                self.on_event("document", i)
            if on_poll:
                on_poll(i)
            if pauses and i in pauses:
                before = self.polls()
                self.on_event("pause", i)
                time.sleep(pauses[i])
                self.on_event("resume", i)
                skipped += self.polls() - before
        if owed:
            self.problems.append(f"{owed} document(s) never released")
        self.wait_announced()

    def report(self):
        """The day's counts: documents, announcements and their repeats."""
        seen = self.announced()
        expected = {document_body(n) for n in self.documents}
        if not self.announces:
            return {"documents": len(self.documents), "announced": "n/a (no poller)", **self.counts,
                    "problems": list(self.problems)}
        return {
            "documents": len(self.documents),
            "announced once": sum(1 for b in expected if seen[b] == 1),
            "lost": sorted(b for b in expected if seen[b] == 0),
            "repeated": sorted(b for b in expected if seen[b] > 1),
            "unexpected": sorted(b for b in seen if b not in expected),
            **self.counts,
            "problems": list(self.problems),
        }
