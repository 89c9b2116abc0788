#!/usr/bin/python3
"""Does the update check slow start-up down? Time from starting the program to
its main window's first frame (the window mapped on the X server, seen as a
MapNotify event) and to the workspace page being requested, with the release
feed in three states:

  closed port    nothing listens: the check fails at once
  stalling feed  a server accepts the connection and never answers
  answering feed a feed over HTTPS that offers nothing newer

Runs the old self-update test variant (it asks https://127.0.0.1:FEED_PORT)
under a private Xvfb and session bus, the states interleaved so that caches
warm up for all alike. Prints the figures; asserts nothing.

  cmake --build --preset ci --target orvia-desktop-update-old bundle-marker
  ORVIA_BUILD_DIR=build-ci ORVIA_E2E_PORT=<port> /usr/bin/python3 bench/startup_update_bench.py [RUNS=7]
"""
import os
import select
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from Xlib import X, display  # noqa: E402

from common import program  # noqa: E402
from desktops import open_desktop  # noqa: E402
from fake_workspace import Workspace  # noqa: E402
from update_feed import OLD, Feed, StallingFeed, LocalCA  # noqa: E402

TITLE = "Orvia Business Workspace"


def first_frame(desktop, workspace, env, timeout=60):
    """Seconds from start to the main window mapped, and to the page requested."""
    d = display.Display(desktop.display)
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    with workspace.lock:
        seen = len(workspace.requests)
    start = time.monotonic()
    proc = desktop.spawn([program(OLD)], env=env)
    mapped = page = None
    try:
        while mapped is None and time.monotonic() - start < timeout:
            if not d.pending_events():
                select.select([d.fileno()], [], [], 0.05)
            while d.pending_events():
                ev = d.next_event()
                if ev.type != X.MapNotify:
                    continue
                try:
                    name = ev.window.get_wm_name()
                except Exception:  # the window went away again
                    continue
                if name == TITLE:
                    mapped = time.monotonic() - start
        while page is None and time.monotonic() - start < timeout:
            with workspace.lock:
                if any(r[1] == "/business" for r in workspace.requests[seen:]):
                    page = time.monotonic() - start
            time.sleep(0.005)
    finally:
        proc.terminate()
        proc.wait(10)
        d.close()
    return mapped, page


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    desktop = open_desktop()
    workspace = Workspace()
    ca = LocalCA(os.path.join(desktop.tmp, "ca"))
    env = {**desktop.env, "SSL_CERT_FILE": ca.ca_cert}
    states = {
        "closed port": lambda: None,
        "stalling feed": StallingFeed,
        "answering feed": lambda: _not_newer_feed(ca),
    }
    results = {name: [] for name in states}
    try:
        first_frame(desktop, workspace, env)  # warm-up, not counted
        for _ in range(runs):
            for name, make in states.items():
                server = make()
                try:
                    results[name].append(first_frame(desktop, workspace, env))
                finally:
                    if server is not None:
                        server.close()
    finally:
        workspace.close()
        desktop.close()

    print(f"start-up of {OLD}, {runs} runs per feed state (seconds)")
    print(f"{'feed state':<16}{'first frame: median':>21}{'min':>8}{'max':>8}"
          f"{'page requested: median':>25}{'min':>8}{'max':>8}")
    for name, rows in results.items():
        frames = [r[0] for r in rows if r[0] is not None]
        pages = [r[1] for r in rows if r[1] is not None]
        print(f"{name:<16}{_fmt(frames)}{_fmt(pages, 25)}")


def _not_newer_feed(ca):
    feed = Feed(ca)
    feed.offer("0.1.1", feed.url("none.deb"), "c2ln")
    return feed


def _fmt(values, width=21):
    if not values:
        return f"{'-':>{width}}{'-':>8}{'-':>8}"
    return f"{statistics.median(values):>{width}.3f}{min(values):>8.3f}{max(values):>8.3f}"


if __name__ == "__main__":
    main()
