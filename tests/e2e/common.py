"""What every part of the end-to-end tests shares: where the build and the
sources are, the fake workspace's port, the Python that has gi, the test
programs, the artifacts folder, and waiting for a condition."""
import os
import time

BUILD_DIR = os.environ.get("ORVIA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("ORVIA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
E2E_PORT = int(os.environ.get("ORVIA_E2E_PORT", "47831"))
SYSTEM_PYTHON = "/usr/bin/python3"


def program(name="orvia-desktop-e2e"):
    """A program of the build's test-programs folder: a variant of the app, or a probe."""
    return os.path.join(BUILD_DIR, "test-programs", name)


def artifacts_dir():
    d = os.path.join(BUILD_DIR, "test-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def wait_until(predicate, timeout=15.0, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {message}")
        time.sleep(interval)
