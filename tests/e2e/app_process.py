"""The program under test as a process on a desktop, and the processes it
starts: its WebKit web processes."""
import os
import signal
import subprocess
import time

from common import program

MAIN_TITLE = "^Orvia Business Workspace$"


def descendants(pid):
    """Pids of every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def web_processes(pid):
    """Pids of the WebKit web processes of the program `pid`. Sandboxed, they
    are not its children but run below bubblewrap, whose own command line
    names the web process too: only the processes themselves count."""
    found = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "WebKitWebProces":  # the name, cut to 15 characters
                    found.append(p)
        except OSError:
            pass
    return found


class App:
    """The program on a desktop, started with start(): a test build variant
    by name, or any program file by its path. Its standard output and error
    go to files of their own."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.proc = None

    def start(self, name="orvia-desktop-e2e", args=(), env=None, argv=None):
        """Starts it, or starts it again once the last start has ended.
        `env` adds to the desktop's environment (a value None takes a
        variable away); `argv`, when given, is the whole command line in
        place of the program and `args`."""
        if self.proc is not None and self.proc.poll() is None:
            raise RuntimeError("the program is still running")
        e = dict(self.desktop.env)
        for key, value in (env or {}).items():
            if value is None:
                e.pop(key, None)
            else:
                e[key] = value
        if argv is None:
            argv = [name if os.path.isabs(name) else program(name), *args]
        stamp = time.monotonic_ns()
        self.out_path = os.path.join(self.desktop.tmp, f"app-{stamp}.out")
        self.err_path = os.path.join(self.desktop.tmp, f"app-{stamp}.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = self.desktop.spawn(argv, env=e, stdout=out, stderr=err)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def streams(self):
        """What it has written so far: (standard output, standard error)."""
        with open(self.out_path) as out, open(self.err_path) as err:
            return out.read(), err.read()

    def output(self):
        """Its standard output and standard error, one after the other."""
        return "".join(self.streams())

    def main_window(self, timeout=30):
        return self.desktop.wait_window(MAIN_TITLE, timeout, pid=self.pid)

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
