"""Installing the .deb for real (root only; CI runs as root): the files land
where the desktop finds them, the installed program starts with its web
extension and the window class its desktop entry names, and removing the
package leaves nothing of it behind."""
import glob
import os
import shutil
import subprocess
import sys

import pytest

from packages import (DEB, DESKTOP_ENTRY, EXECUTABLE, FILES, IDENTIFIER, LINK, MARKER_TOOL, WEB_EXTENSION,
                      desktop_entry, run)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../e2e"))
from app_process import web_processes  # noqa: E402
from common import wait_until  # noqa: E402
from desktops import open_desktop  # noqa: E402

PACKAGE = "orvia-desktop"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")


def installed():
    out = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], text=True)
    return out.returncode == 0 and out.stdout.endswith(" installed")


def known_to_dpkg():
    return run(["dpkg-query", "-W", PACKAGE]).returncode == 0


@pytest.fixture
def installed_deb():
    if known_to_dpkg():
        pytest.skip(f"{PACKAGE} is already known to dpkg on this machine; not ours to remove")
    try:
        result = run(["dpkg", "-i", DEB], text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        yield
    finally:
        # Whatever happened above, the machine is left without the package.
        if known_to_dpkg():
            run(["dpkg", "--purge", PACKAGE])


def maps_of(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_install_run_and_remove(installed_deb):
    assert installed()

    # Every file is in place, and the link in PATH leads to the program.
    for path in FILES:
        assert os.path.isfile(path), path
    assert os.readlink(LINK[0]) == LINK[1]
    assert os.path.realpath(LINK[0]) == EXECUTABLE
    shown = run([MARKER_TOOL, EXECUTABLE], text=True)
    assert shown.stdout == "deb\n", shown.stderr

    # The application menu's view of it: the entry validates and its Exec
    # and Icon resolve on this system.
    check = run(["desktop-file-validate", DESKTOP_ENTRY], text=True)
    assert check.returncode == 0 and check.stdout == "", check.stdout
    entry = desktop_entry(open(DESKTOP_ENTRY).read())
    exec_path = shutil.which(entry["Exec"].split()[0], path="/usr/local/bin:/usr/bin:/bin")
    assert exec_path and os.path.realpath(exec_path) == EXECUTABLE
    icons = glob.glob(f"/usr/share/icons/hicolor/*/apps/{entry['Icon']}.png")
    assert len(icons) == 3, icons
    # ... and the notifications' icon, the executable's name.
    icons = glob.glob(f"/usr/share/icons/hicolor/*/apps/{os.path.basename(EXECUTABLE)}.png")
    assert len(icons) == 3, icons

    # Started the way the menu starts it: by name, through PATH.
    desktop = open_desktop()
    try:
        env = dict(desktop.env, PATH="/usr/local/bin:/usr/bin:/bin")
        log = open(os.path.join(desktop.tmp, "app.log"), "w")
        app = desktop.spawn([entry["Exec"]], env=env, stdout=log, stderr=subprocess.STDOUT)
        window = desktop.wait_window("^Orvia Business Workspace$", timeout=30, pid=app.pid)
        wm_class = desktop.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout
        assert f'"{entry["StartupWMClass"]}"' in wm_class, wm_class
        # WebKit loaded our extension from the installed private folder.
        wait_until(
            lambda: any(WEB_EXTENSION in maps_of(p) for p in web_processes(app.pid)),
            timeout=30, message="the web process to load the installed web extension")
        assert os.path.isdir(os.path.join(desktop.home, ".local/share", IDENTIFIER))
        app.terminate()
        app.wait(10)
    finally:
        desktop.close()

    listed = run(["dpkg-query", "-L", PACKAGE], text=True).stdout.splitlines()
    result = run(["dpkg", "-r", PACKAGE], text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not installed()
    left = [p for p in listed if os.path.lexists(p) and not os.path.isdir(p)]
    assert left == []
    assert not os.path.exists("/usr/lib/orvia-desktop")
    assert not os.path.exists("/usr/share/doc/orvia-desktop")
    # Nothing for a purge to find either: the package has no configuration files.
    assert not known_to_dpkg()
