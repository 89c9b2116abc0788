"""Restart starts the program anew, and the new process is the one a user
would expect: the same executable with the same arguments, the replaced file
after a package upgrade, the AppImage file itself when started from one."""
import json
import os
import shutil
import time

import pytest

from common import program, wait_until
from update_feed import read_bytes

ARGS = ["extra arg", "", "--flag"]


def probe():
    return program("shell_probe")


def log_lines(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f.read().splitlines()]


def in_mount(tmp):
    """The program as an AppImage runtime runs it: from "$TMPDIR/.mount_<name>"."""
    exe = os.path.join(tmp, ".mount_ProbeX1", "usr", "bin", "probe")
    os.makedirs(os.path.dirname(exe))
    shutil.copy2(probe(), exe)
    return exe


def stage(tmp, how):
    """Lays out the program to start for `how`; returns (argv0, env, expected executable)."""
    if how == "same_executable":
        return probe(), {}, os.path.realpath(probe())
    if how == "package_upgrade":
        exe = os.path.join(tmp, "lib", "probe")
        os.makedirs(os.path.dirname(exe))
        shutil.copy2(probe(), exe)
        return exe, {}, exe
    if how in ("appimage", "inherited_appimage"):
        image = os.path.join(tmp, "Apps", "Probe.AppImage")
        os.makedirs(os.path.dirname(image))
        # Another file than the one running: the restart must start this one.
        with open(image, "wb") as f:
            f.write(read_bytes(probe()) + b"\0" * 64)
        os.chmod(image, 0o755)
        if how == "inherited_appimage":
            # Started from a shell that an AppImage started: the variable names
            # another program, and the running executable starts again.
            return probe(), {"APPIMAGE": image}, os.path.realpath(probe())
        return in_mount(tmp), {"APPIMAGE": image, "TMPDIR": tmp}, image
    if how == "nothing_to_start":
        # The AppImage file is gone (moved away by the user): nothing starts.
        return in_mount(tmp), {"APPIMAGE": os.path.join(tmp, "gone", "Probe.AppImage"), "TMPDIR": tmp}, None
    raise ValueError(how)


@pytest.mark.parametrize("how", ["same_executable", "package_upgrade", "appimage", "inherited_appimage",
                                 "nothing_to_start"])
def test_restart_from_a_worker_thread_starts_the_expected_program(how, desktop):
    log = os.path.join(desktop.tmp, "restart.log")
    gate = os.path.join(desktop.tmp, "gate")
    argv0, env, expected_exe = stage(desktop.tmp, how)
    first = desktop.spawn([argv0, "restart", log, *ARGS],
                          env={**desktop.env, **env, "ORVIA_PROBE_GATE": gate})
    before = wait_until(lambda: log_lines(log), message="the first copy's line")[0]
    replaced_size = None
    if how == "package_upgrade":
        # As dpkg does: the new file is written beside the old one and
        # renamed over it while the old one still runs.
        new_bytes = read_bytes(argv0) + b"\0" * 128
        with open(argv0 + ".dpkg-new", "wb") as f:
            f.write(new_bytes)
        os.chmod(argv0 + ".dpkg-new", 0o755)
        os.rename(argv0 + ".dpkg-new", argv0)
        replaced_size = len(new_bytes)
    open(gate, "w").close()

    assert first.wait(20) == 0
    if expected_exe is None:
        # Still status 0, and no second copy writes its line.
        time.sleep(2)
        assert len(log_lines(log)) == 1
        return
    lines = wait_until(lambda: (lambda l: l if len(l) >= 2 else None)(log_lines(log)),
                       message="the restarted copy's line")
    after = lines[1]
    assert after["pid"] != before["pid"]
    assert before["args"] == after["args"] == ["restart", log, *ARGS]
    assert after["exe"] == expected_exe
    if replaced_size is not None:
        assert after["size"] == replaced_size
    if how == "appimage":
        assert after["size"] == os.path.getsize(expected_exe) != before["size"]
