"""scripts/demo before the app starts: it refuses a bad port before building,
and it starts the app only once its own server listens, never on another
program that holds the port."""
import os
import shutil
import socket
import stat
import subprocess
import sys

import pytest

SOURCE_DIR = os.environ.get("ORVIA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def write_program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def tree(tmp_path):
    """A copy of the script and the server, with a cmake that only records its
    calls (and may run a hook) and an app that only records that it ran."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    (root / "demo").mkdir()
    shutil.copy(os.path.join(SOURCE_DIR, "scripts/demo"), root / "scripts/demo")
    shutil.copy(os.path.join(SOURCE_DIR, "demo/server.py"), root / "demo/server.py")
    bin_dir = tmp_path / "bin"
    write_program(bin_dir / "cmake", f"""#!/bin/sh
echo "$*" >> {tmp_path}/cmake-calls
[ -x {tmp_path}/cmake-hook ] && {tmp_path}/cmake-hook
exit 0
""")
    write_program(bin_dir / "python3", f"#!/bin/sh\nexec {sys.executable} \"$@\"\n")
    write_program(root / "build/demo/orvia-desktop-demo", f"#!/bin/sh\necho ran > {tmp_path}/app-ran\n")
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", XDG_DATA_HOME=str(tmp_path / "data"))
    env.pop("ORVIA_DEMO_PORT", None)

    class Tree:
        path = tmp_path

        def run(self, port):
            return subprocess.run([str(root / "scripts/demo")], env=dict(env, ORVIA_DEMO_PORT=str(port)),
                                  capture_output=True, text=True, timeout=120)

        def built(self):
            return (tmp_path / "cmake-calls").exists()

        def app_ran(self):
            return (tmp_path / "app-ran").exists()

    return Tree()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("port", ["abc", "0", "65536", "080", "12 34", "-1", "8080; true"])
def test_a_bad_port_is_refused_before_building(tree, port):
    result = tree.run(port)
    assert result.returncode == 2, result.stderr
    assert "ORVIA_DEMO_PORT must be a port number from 1 to 65535" in result.stderr
    assert not tree.built() and not tree.app_ran()


def test_a_port_in_use_is_refused_before_building(tree):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        result = tree.run(port)
    assert result.returncode == 1
    assert f"port {port} is in use" in result.stderr
    assert not tree.built() and not tree.app_ran()


def test_a_program_that_takes_the_port_during_the_build_is_not_taken_for_the_server(tree):
    port = free_port()
    # The build step starts something else on the demo's port (as a second
    # demo starting at the same time would).
    write_program(tree.path / "cmake-hook", f"""#!/bin/sh
[ -e {tree.path}/listener.pid ] && exit 0
{sys.executable} -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",{port})); s.listen(); time.sleep(60)' >/dev/null 2>&1 &
echo $! > {tree.path}/listener.pid
sleep 1
""")
    try:
        result = tree.run(port)
    finally:
        pid = int((tree.path / "listener.pid").read_text())
        os.kill(pid, 15)
    assert result.returncode == 1, result.stderr
    assert f"port {port} is in use" in result.stderr
    assert not tree.app_ran()


def test_the_app_starts_once_the_demo_server_listens(tree):
    result = tree.run(free_port())
    assert result.returncode == 0, result.stderr
    assert tree.app_ran()
    assert "demo: workspace at http://127.0.0.1:" in result.stdout
