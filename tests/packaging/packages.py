"""Shared helpers of the package tests: where the packages are, what they
must hold, and how to read a file out of each without installing it."""
import configparser
import os
import shutil
import subprocess

BUILD_DIR = os.environ.get("ORVIA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PACKAGES_DIR = os.environ.get("ORVIA_PACKAGES_DIR", os.path.join(BUILD_DIR, "test-packages"))
VERSION = os.environ.get("ORVIA_PACKAGE_VERSION", "0.1.1")  # as dpkg and rpm write it
APP_VERSION = os.environ.get("ORVIA_VERSION", VERSION)  # as the app carries it
IDENTIFIER = os.environ.get("ORVIA_IDENTIFIER", "network.orvia.desktop")
MARKER_TOOL = os.path.join(BUILD_DIR, "tools/bundle-marker/bundle-marker")

DEB = os.path.join(PACKAGES_DIR, f"orvia-desktop_{VERSION}_amd64.deb")
RPM = os.path.join(PACKAGES_DIR, f"orvia-desktop-{VERSION}.x86_64.rpm")

EXECUTABLE = "/usr/lib/orvia-desktop/orvia-desktop"
WEB_EXTENSION = "/usr/lib/orvia-desktop/web-extensions/liborvia-web-extension.so"
DESKTOP_ENTRY = f"/usr/share/applications/{IDENTIFIER}.desktop"
METAINFO = f"/usr/share/metainfo/{IDENTIFIER}.metainfo.xml"

# Every regular file a package installs, and the one link.
FILES = [
    EXECUTABLE,
    WEB_EXTENSION,
    DESKTOP_ENTRY,
    METAINFO,
    *(f"/usr/share/icons/hicolor/{size}/apps/{name}.png"
      for name in (IDENTIFIER, "orvia-desktop") for size in ("32x32", "128x128", "256x256")),
    *(f"/usr/share/icons/hicolor/scalable/apps/{name}.svg" for name in (IDENTIFIER, "orvia-desktop")),
    "/usr/share/man/man1/orvia-desktop.1.gz",
    "/usr/share/doc/orvia-desktop/copyright",
    "/usr/share/doc/orvia-desktop/changelog.gz",
]
LINK = ("/usr/bin/orvia-desktop", "../lib/orvia-desktop/orvia-desktop")


def have_rpmbuild():
    return shutil.which("rpmbuild") is not None


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run(argv, **kwargs)


def deb_file(path):
    """The bytes of one file of the .deb."""
    tar = run(["dpkg-deb", "--fsys-tarfile", DEB])
    assert tar.returncode == 0, tar.stderr
    out = run(["tar", "-xO", "." + path], input=tar.stdout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def rpm_file(path):
    """The bytes of one file of the .rpm."""
    archive = run(["rpm2cpio", RPM])
    assert archive.returncode == 0, archive.stderr
    out = run(["cpio", "-i", "--quiet", "--to-stdout", "." + path], input=archive.stdout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def desktop_entry(text):
    """The [Desktop Entry] group of a desktop file, keys as written."""
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read_string(text)
    return dict(parser["Desktop Entry"])
