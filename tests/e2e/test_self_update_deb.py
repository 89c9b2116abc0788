"""Self-update of a copy installed from a Debian package by the real dpkg
(as root): Yes installs the new package through the rights prompt and the
program comes back as the installed new version. A module of its own so that
only it waits its turn for dpkg; the other self-update tests run beside
anything."""
import os
import subprocess

import pytest

from app_process import MAIN_TITLE
from a11y import a11y_desktop
from common import program
from update_feed import NEW, OLD, build_deb, command_line, digest, read_bytes, sign, stop_pid, wait_new_process
# The self-update module's fixtures and window helpers.
from test_self_update import ARGS, ca, feed, leftovers, wait_dialog, wait_update_window  # noqa: F401

PACKAGE = "orvia-desktop-e2e-update"
PREFIX = "/opt/orvia-desktop-e2e-update"


def dpkg_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", package], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


@pytest.mark.skipif(os.geteuid() != 0, reason="installs a package with the real dpkg: root only")
def test_debian_package_yes_installs_with_dpkg_and_restarts_into_the_installed_file(desktop, workspace, app, feed):
    a11y_desktop(desktop)
    work = os.path.join(desktop.tmp, "debs")
    os.makedirs(work)
    old_deb = build_deb(work, PACKAGE, "0.1.1", PREFIX, OLD)
    new_deb = build_deb(work, PACKAGE, "0.2.0", PREFIX, NEW)
    feed.add_file("orvia_0.2.0_amd64.deb", read_bytes(new_deb))
    feed.offer("0.2.0", feed.url("orvia_0.2.0_amd64.deb"), sign(new_deb), key="linux-x86_64-deb")
    # No polkit agent runs here: the stand-in pkexec runs what it is
    # given, after a few seconds, as a user typing a password would. The
    # test builds look for it in their own program directory (a pkexec on
    # PATH is never used).
    stand_ins = os.path.join(os.environ["ORVIA_BUILD_DIR"], "test-programs", "e2e-system-programs")
    os.makedirs(stand_ins, exist_ok=True)
    log = os.path.join(desktop.tmp, "pkexec.log")
    with open(os.path.join(stand_ins, "pkexec"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >> '{log}'\nsleep 4\nexec \"$@\"\n")
    os.chmod(os.path.join(stand_ins, "pkexec"), 0o755)
    decoy = os.path.join(desktop.tmp, "path-bin")
    os.makedirs(decoy)
    with open(os.path.join(decoy, "pkexec"), "w") as f:
        f.write(f"#!/bin/sh\ntouch '{decoy}/ran'\nexit 1\n")
    os.chmod(os.path.join(decoy, "pkexec"), 0o755)
    installed = os.path.join(PREFIX, "orvia-desktop")
    subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)
    try:
        r = subprocess.run(["dpkg", "-i", old_deb], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert dpkg_version(PACKAGE) == "install ok installed 0.1.1"
        old = app.start(installed, ARGS, env={"PATH": decoy + ":" + os.environ["PATH"]})
        old.main_window()
        desktop.press(wait_dialog(desktop), "alt+y")
        # While the rights prompt is open there is nothing left to cancel.
        installing = wait_update_window(desktop, old.pid, lambda w: w["heading"] == "Installing…",
                                        message="the window while installing")
        desktop.screenshot("update-window-installing.png")
        assert installing["buttons"] == [] and installing["detail"] is None
        assert old.proc.wait(180) == 0
        assert dpkg_version(PACKAGE) == "install ok installed 0.2.0"
        # Root ran the fixed script that copies the package, checks the copy
        # against the verified digest and installs the copy.
        with open(log) as f:
            ran = f.read()
        assert ran.startswith("/bin/sh -c ")
        assert f" orvia-install-verified {digest(read_bytes(new_deb))} /usr/bin/dpkg -i " in ran
        assert not os.path.exists(os.path.join(decoy, "ran"))
        new_pid = wait_new_process(installed, old.pid)
        try:
            assert command_line(new_pid) == [installed, *ARGS]
            assert digest(read_bytes(f"/proc/{new_pid}/exe")) == digest(read_bytes(program(NEW)))
            desktop.wait_window(MAIN_TITLE, 30, pid=new_pid)
        finally:
            stop_pid(new_pid)
        assert leftovers(desktop, PREFIX) == []
    finally:
        subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)
        os.remove(os.path.join(stand_ins, "pkexec"))
    assert dpkg_version(PACKAGE) in (None, "") or "not-installed" in dpkg_version(PACKAGE)
    assert not os.path.exists(installed)
