"""The main window, its web view and the shell's start and end, in the real
program on a private desktop and session bus."""
import os
import subprocess
import time

from a11y import a11y_desktop, choose_item
from app_process import App, web_processes
from common import program, wait_until
from fake_workspace import REPORT_JS

# A page that reports, from its very first script, what the injected scripts
# left behind.
PROBE_PAGE = """<!doctype html><html><head><title>probe</title><script>
""" + REPORT_JS + """
// Whether the page's alert, confirm and Notification are the browser's own.
function own(name) {
  return typeof window[name] !== 'function' ? 'absent'
      : Function.prototype.toString.call(window[name]).indexOf('[native code]') >= 0 ? 'native' : 'replaced';
}
report({where: location.href,
        bridge: typeof window.__DESKTOP__,
        overrides: [own('alert'), own('confirm'), own('Notification')],
        poller: window.__orviaPendingApprovalsPoller === true,
        ready: document.readyState,
        frame: window === window.top ? 'top' : 'sub',
        opener: !!window.opener});
</script></head><body>probe</body></html>"""


def test_window_opens_on_business_with_title_and_size(desktop, workspace, app):
    workspace.set_page("/business", PROBE_PAGE)
    app.start()
    wid = app.main_window()
    assert desktop.window_title(wid) == "Orvia Business Workspace"
    assert desktop.window_size(wid) == (1280, 800)
    r = workspace.report()
    assert r["where"] == workspace.origin + "/business"
    desktop.screenshot("main-window.png")
    # The website data directory is created under the identifier.
    data_dir = os.path.join(desktop.env["XDG_DATA_HOME"], "network.orvia.e2e.desktop")
    assert os.path.isdir(data_dir)


def test_page_scripts_run_first_in_main_frame_never_in_iframes(desktop, workspace, app):
    other_origin = f"http://localhost:{workspace.port}"
    workspace.set_page("/business", PROBE_PAGE.replace(
        "<body>probe</body>",
        "<body><iframe src='/frame'></iframe><iframe src='" + other_origin + "/frame'></iframe></body>"))
    workspace.set_page("/frame", PROBE_PAGE)
    workspace.set_page("/elsewhere", PROBE_PAGE)
    app.start()
    app.main_window()
    reports = [workspace.report() for _ in range(3)]
    top = [r for r in reports if r["frame"] == "top"]
    subs = [r for r in reports if r["frame"] == "sub"]
    assert len(top) == 1 and len(subs) == 2
    # In the main frame our scripts ran before the page's first script.
    assert top[0]["bridge"] == "object" and top[0]["poller"] is True
    assert top[0]["ready"] == "loading"
    assert top[0]["overrides"] == ["replaced", "replaced", "replaced"]
    # Never in an iframe, same-origin or not.
    assert all(s["bridge"] == "undefined" and s["poller"] is False for s in subs)
    assert all(s["overrides"][:2] == ["native", "native"] and s["overrides"][2] != "replaced"
               for s in subs), subs


def test_navigation_to_other_origin_and_reload_keep_page_scripts(desktop, workspace, app):
    other_origin = f"http://localhost:{workspace.port}"
    workspace.set_page("/business", PROBE_PAGE.replace(
        "</script></head>",
        "setTimeout(function(){ location.href = '" + other_origin + "/elsewhere'; }, 300);"
        "</script></head>"))
    workspace.set_page("/elsewhere", PROBE_PAGE.replace(
        "</script></head>",
        "if (!sessionStorage.reloaded) { sessionStorage.reloaded = '1';"
        " setTimeout(function(){ location.reload(); }, 300); }</script></head>"))
    app.start()
    app.main_window()
    first = workspace.report()
    assert first["where"] == workspace.origin + "/business" and first["bridge"] == "object"
    moved = workspace.report()
    assert moved["where"] == other_origin + "/elsewhere"
    assert moved["bridge"] == "object" and moved["poller"] is True and moved["ready"] == "loading"
    reloaded = workspace.report()
    assert reloaded["where"] == other_origin + "/elsewhere"
    assert reloaded["bridge"] == "object" and reloaded["poller"] is True


def test_window_open_gives_plain_related_window_without_page_scripts(desktop, workspace, app):
    workspace.set_page("/business", """<!doctype html><title>main</title><script>
""" + REPORT_JS + """
window.addEventListener('load', function () {
  window.fromOpener = 'hello';
  const w = window.open('/popup', '_blank', 'width=420,height=310');
  report({opened: w !== null});
});
</script>""", headers={"Set-Cookie": "login=alice; Path=/; Max-Age=3600"})
    workspace.set_page("/popup", """<!doctype html><title>Preview of the report</title><script>
""" + REPORT_JS + """
report({popup: true, bridge: typeof window.__DESKTOP__,
        poller: window.__orviaPendingApprovalsPoller === true,
        alert: String(window.alert).indexOf('[native code]') >= 0,
        confirm: String(window.confirm).indexOf('[native code]') >= 0,
        notification: typeof Notification !== 'function' || String(Notification).indexOf('[native code]') >= 0,
        cookie: document.cookie,
        opener: window.opener ? window.opener.fromOpener : null});
</script>""")
    app.start()
    main = app.main_window()
    assert workspace.report(match=lambda r: "opened" in r)["opened"] is True
    popup = workspace.report(match=lambda r: r.get("popup"))
    assert popup["bridge"] == "undefined" and popup["poller"] is False
    assert popup["alert"] and popup["confirm"] and popup["notification"], popup
    assert popup["cookie"] == "login=alice"
    assert popup["opener"] == "hello"
    # Titled by its page, with the app's icon.
    pwid = desktop.wait_window("^Preview of the report$", pid=app.pid)
    if desktop.kind == "x11":
        icon = lambda wid: desktop.run(["xprop", "-id", str(wid), "_NET_WM_ICON"]).stdout.split("=", 1)[-1]
        assert len(icon(main)) > 1000 and icon(pwid) == icon(main)
    # The popup never polls: only the main page asked for approvals.
    time.sleep(1)
    assert all("popup" not in h.get("Referer", "") for _, _, h in workspace.approval_requests())
    # Closing it leaves the main window and the process alone.
    desktop.request_close(pwid)
    wait_until(lambda: not desktop.find_windows("^Preview of the report$", pid=app.pid),
               message="popup closed")
    assert app.proc.poll() is None
    assert desktop.is_viewable(main)


def test_popups_open_at_the_size_the_page_asked_for(desktop, workspace, app):
    # (features given to window.open, inner size expected)
    cases = {"/sized": ("width=420,height=310", (420, 310)),
             "/unsized": ("", (800, 600)),
             "/width-only": ("width=500", (500, 600))}
    opens = "".join(f"window.open('{path}', '_blank', '{features}');"
                    for path, (features, _) in cases.items())
    workspace.set_page("/business", "<!doctype html><title>main</title><script>"
                       "window.addEventListener('load', function () {" + opens + "});</script>")
    # Pages without a title: their windows keep the address as title.
    for path in cases:
        workspace.set_page(path, "<!doctype html><p>popup</p>")
    app.start()
    app.main_window()
    for path, (_, size) in cases.items():
        url = workspace.origin + path
        pwid = desktop.wait_window("^" + url.replace(".", "\\.") + "$", pid=app.pid)
        wait_until(lambda: desktop.window_size(pwid) == size, 10,
                   message=f"{path} at {size}, not {desktop.window_size(pwid)}")


def test_login_cookie_survives_restart(desktop, workspace, app):
    workspace.set_page("/business", PROBE_PAGE,
                       headers={"Set-Cookie": "session=s3cret; Path=/; Max-Age=86400; HttpOnly"})
    app.start()
    app.main_window()
    workspace.report()
    time.sleep(1.5)  # let the cookie store write
    app.stop()
    workspace.set_page("/business", PROBE_PAGE)
    workspace.requests.clear()
    app.start()
    app.main_window()
    workspace.report()
    gets = [h for m, p, h in workspace.requests if m == "GET" and p == "/business"]
    assert gets and "session=s3cret" in gets[0].get("Cookie", "")


def test_two_starts_are_two_processes_with_their_own_windows(desktop, workspace, app):
    a = app.start()
    b = App(desktop).start()
    wa = a.main_window()
    wb = b.main_window()
    assert wa != wb
    assert a.proc.poll() is None and b.proc.poll() is None
    assert desktop.window_pid(wa) == a.pid and desktop.window_pid(wb) == b.pid


def test_no_display_fails_at_once():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    r = subprocess.run([program()], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert "Failed to initialize gtk backend!" in r.stderr


def test_exit_from_worker_thread_ends_with_code(desktop):
    proc = desktop.spawn([program("shell_probe"), "exit", "7"])
    assert proc.wait(20) == 7


def test_page_scripts_return_after_the_web_process_crashes(desktop, workspace, app):
    workspace.set_page("/business", PROBE_PAGE)
    app.start()
    app.main_window()
    assert workspace.report()["bridge"] == "object"
    victims = wait_until(lambda: web_processes(app.pid), message="a web process")
    for p in victims:
        os.kill(p, 9)
    again = workspace.report(timeout=30)
    assert again["where"] == workspace.origin + "/business"
    assert again["bridge"] == "object" and again["poller"] is True
    assert app.proc.poll() is None


def test_a_page_that_keeps_crashing_is_brought_back_a_few_times_then_left(desktop, workspace, app):
    workspace.set_page("/business", PROBE_PAGE)
    a11y_desktop(desktop)
    app.start()
    wid = app.main_window()
    assert workspace.report()["bridge"] == "object"

    def crash():
        victims = wait_until(lambda: web_processes(app.pid), message="a web process")
        for p in victims:
            os.kill(p, 9)
        wait_until(lambda: not set(victims) & set(web_processes(app.pid)), message="the web process gone")

    # Brought back three times within the minute...
    for _ in range(3):
        crash()
        assert workspace.report(timeout=30)["where"] == workspace.origin + "/business"
    # ...and then left down, with the window and the program still there.
    crash()
    time.sleep(3)
    assert workspace.drain_reports() == [], "the page was reloaded after the third crash"
    assert app.proc.poll() is None and desktop.is_viewable(wid)
    # View > Reload brings it back, by a GET of the page's address.
    gets = len([r for r in workspace.requests if r[0] == "GET" and r[1] == "/business"])
    choose_item(desktop, app.pid, wid, "View", "Reload")
    again = workspace.report(timeout=30)
    assert again["where"] == workspace.origin + "/business" and again["bridge"] == "object"
    assert len([r for r in workspace.requests if r[0] == "GET" and r[1] == "/business"]) == gets + 1
    assert not [r for r in workspace.requests if r[0] == "POST" and r[1] == "/business"]


def test_fatal_start_up_errors_and_their_statuses(desktop):
    r = desktop.run([program("shell_probe"), "bad-config"])
    assert r.returncode == 101
    assert "the probe's configuration is broken" in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1
    r = desktop.run([program("shell_probe"), "setup-error"])
    assert r.returncode == -6  # SIGABRT: abnormal termination
    assert ("Failed to setup app: error encountered during setup hook: the probe's setup failed"
            in r.stderr)
