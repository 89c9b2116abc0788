"""Fixtures of the end-to-end tests: the real program on a private desktop.

  desktop         a private desktop of the kind the run asks for
                  (ORVIA_E2E_DESKTOP: x11, the default, or wayland) with its
                  own session bus and home directory; closed after the test
  shared_desktop  the same, for all the tests of one module that share a
                  helper program kept running between them
  workspace       the fake workspace server, on the port compiled into the
                  test builds; set its pages before the program starts
  app             the program on `desktop`, not yet running: the test starts
                  it with app.start() once the workspace is ready; stopped
                  after the test

A test that shows something only an X11 desktop can is marked
@pytest.mark.x11_only("why"), and is skipped on other desktops with that
reason (pytest -rs lists them).
"""
import pytest

from app_process import App
from desktops import desktop_kind, open_desktop
from fake_workspace import Workspace


def pytest_configure(config):
    config.addinivalue_line("markers", "x11_only(reason): shows something only an X11 desktop can")


def pytest_collection_modifyitems(config, items):
    if desktop_kind() == "x11":
        return
    for item in items:
        marker = item.get_closest_marker("x11_only")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=marker.args[0]))


@pytest.fixture
def desktop():
    d = open_desktop()
    yield d
    d.close()


@pytest.fixture(scope="module")
def shared_desktop():
    d = open_desktop()
    yield d
    d.close()


@pytest.fixture
def workspace():
    w = Workspace()
    yield w
    w.close()


@pytest.fixture
def app(desktop):
    a = App(desktop)
    yield a
    a.stop()
