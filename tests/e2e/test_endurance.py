"""A short workday in the real program: about a hundred polls of the test
build's fast poller, with a new pending document every ten polls, calls from
the page, reloads, popups, killed web processes, and the notification server
and the tray host each stopped and started again twice (workday.py drives
it). Everything here is counted: bench/soak runs the long day and measures."""
import time

from common import wait_until
import workday

POLLS = 100
WARM_UP = 40
DAY = dict(calls=400, reloads=2, popups=3, crashes=2, notification_restarts=2, tray_restarts=2)


def levels(pid, samples=4):
    """Descriptors and threads of the UI process: the highest of a few samples
    half a second apart, so a helper thread that comes and goes counts."""
    taken = []
    for _ in range(samples):
        taken.append(workday.sample(pid))
        time.sleep(0.5)
    return max(s["fds"] for s in taken), max(s["threads"] for s in taken)


def test_a_short_workday_announces_every_document_once_and_leaves_nothing_behind(desktop, workspace, app):
    plan = workday.plan(POLLS, warm_up=WARM_UP, **DAY)
    day = workday.Workday(desktop, workspace, pid=None)
    workspace.set_page("/business", day.page(60000))
    day.start_servers()
    app.start(name="orvia-desktop-e2e-fastpoll")
    day.pid = app.pid
    day.item_id = f"tray-icon tray app {app.pid}-1"
    warm = {}

    def on_poll(i):
        if i == WARM_UP:
            warm["fds"], warm["threads"] = levels(app.pid)

    day.run(plan, POLLS, on_poll)
    report = day.report()

    assert report["problems"] == [], report
    # Every document announced exactly once, the ones after each
    # notification server restart included; nothing else announced.
    assert report["documents"] >= POLLS // workday.DOCUMENT_EVERY - 2, report
    assert report["announced once"] == report["documents"], report
    assert report["lost"] == [] and report["repeated"] == [] and report["unexpected"] == [], report
    assert report["notification server restarts"] == DAY["notification_restarts"], report
    # The tray item registered again with every new host.
    assert report["tray items back"] == DAY["tray_restarts"], report
    # The page came back after every reload and every killed web process,
    # and the calls were all answered (with errors: none of them notifies).
    assert report["reloads"] == DAY["reloads"], report
    assert report["crashes recovered"] == DAY["crashes"], report
    assert report["popups"] == DAY["popups"], report
    assert report["calls answered"] == DAY["calls"] and report["calls resolved"] == 0, report
    assert app.proc.poll() is None

    # Descriptors and threads come back to where they were after the
    # warm-up, in which every kind of event had happened once.
    now = {}

    def back():
        now["fds"], now["threads"] = levels(app.pid, samples=2)
        return now["fds"] <= warm["fds"] and now["threads"] <= warm["threads"]

    try:
        wait_until(back, 60, 0.5, "descriptors and threads back to their warm-up level")
    except AssertionError:
        raise AssertionError(f"after the warm-up {warm}, at the end {now}") from None
    assert app.proc.poll() is None
