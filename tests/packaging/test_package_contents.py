"""What the .deb and .rpm hold, the quality gates they pass, and the bundle
kind marker each package's executable carries."""
import os
import re
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import pytest

from packages import (APP_VERSION, DEB, DESKTOP_ENTRY, EXECUTABLE, FILES, IDENTIFIER, LINK, MARKER_TOOL, METAINFO, RPM,
                      VERSION, deb_file, desktop_entry, have_rpmbuild, rpm_file, run)

needs_rpm = pytest.mark.skipif(not have_rpmbuild(), reason="rpmbuild is not installed, so no .rpm was built")

MAX_DEB_BYTES = 1024 * 1024

# lintian warnings we accept, each with the reason (see the packaging notes).
KEPT_LINTIAN_WARNINGS = {}

MARKERS = {b"DEB": "deb", b"RPM": "rpm", b"APP": "appimage", b"MSI": "msi", b"NSS": "nsis"}


def markers_in(image):
    """The kinds named by every complete marker stored in an executable image."""
    return [MARKERS.get(m.group(1), m.group(1).decode())
            for m in re.finditer(rb"__DRUVO_BUNDLE_TYPE_VAR_([A-Z]{3})\0", image)]


def deb_listing():
    out = run(["dpkg-deb", "--contents", DEB], text=True)
    assert out.returncode == 0, out.stderr
    entries = {}
    for line in out.stdout.splitlines():
        fields = line.split(None, 5)
        name = fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name.lstrip(".").rstrip("/") or "/"] = (fields[0], target)
    return entries


def deb_field(name):
    out = run(["dpkg-deb", "--field", DEB, name], text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def rpm_query(*args):
    out = run(["rpm", "-qp", *args, RPM], text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_deb_holds_the_program_its_extension_and_desktop_files():
    entries = deb_listing()
    for path in FILES:
        assert path in entries, f"{path} missing from {sorted(entries)}"
        assert entries[path][0].startswith("-"), f"{path} is not a regular file"
    mode, target = entries[LINK[0]]
    assert mode.startswith("l") and target == LINK[1]
    assert entries[EXECUTABLE][0] == "-rwxr-xr-x"
    # Nothing of ours outside these places (directories aside).
    ours = {p for p, (m, _) in entries.items() if not m.startswith("d")}
    assert ours == set(FILES) | {LINK[0]}


@needs_rpm
def test_rpm_holds_the_same_files_and_no_system_directory():
    listed = set(rpm_query("--list"))
    assert set(FILES) | {LINK[0]} <= listed
    # Only our own directories are claimed; the shared ones belong to the system.
    assert listed - set(FILES) - {LINK[0]} == {"/usr/lib/orvia-desktop", "/usr/lib/orvia-desktop/web-extensions",
                                              "/usr/share/doc/orvia-desktop"}


def test_deb_dependencies():
    depends = [d.strip() for d in deb_field("Depends").split(",")]
    names = {re.split(r"[ (]", d)[0] for d in depends}
    # From the libraries the executable and the extension link (shlibdeps).
    assert {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsodium23", "libc6"} <= names, depends
    # What the web processes' sandbox runs.
    assert {"bubblewrap", "xdg-dbus-proxy"} <= names, depends
    assert deb_field("Recommends") == "libayatana-appindicator3-1 | libappindicator3-1"
    assert "zenity | kdialog" in [s.strip() for s in deb_field("Suggests").split(",")]
    assert deb_field("Package") == "orvia-desktop"
    assert deb_field("Version") == VERSION
    assert deb_field("Architecture") == "amd64"


@needs_rpm
def test_rpm_dependencies():
    requires = rpm_query("--requires")
    assert "libwebkit2gtk-4.1.so.0()(64bit)" in requires
    assert "libgtk-3.so.0()(64bit)" in requires
    assert {"bubblewrap", "xdg-dbus-proxy"} <= set(requires), requires
    assert rpm_query("--recommends") == ["(libayatana-appindicator-gtk3 or libappindicator-gtk3)"]
    assert "(zenity or kdialog)" in rpm_query("--suggests")
    assert rpm_query("--queryformat", "%{NAME} %{VERSION} %{ARCH}") == [f"orvia-desktop {VERSION} x86_64"]


@pytest.mark.parametrize("kind", ["deb", pytest.param("rpm", marks=needs_rpm)])
def test_each_package_executable_names_its_own_kind(kind, tmp_path):
    image = deb_file(EXECUTABLE) if kind == "deb" else rpm_file(EXECUTABLE)
    assert markers_in(image) == [kind]
    # The packaging tool reads the same marker back.
    copy = tmp_path / "orvia-desktop"
    copy.write_bytes(image)
    shown = run([MARKER_TOOL, str(copy)], text=True)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == kind + "\n"


def test_packaged_executable_is_stripped():
    with tempfile.NamedTemporaryFile() as f:
        f.write(deb_file(EXECUTABLE))
        f.flush()
        sections = run(["readelf", "-S", "-W", f.name], text=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections


def test_deb_stays_within_one_megabyte():
    size = os.path.getsize(DEB)
    print(f"{os.path.basename(DEB)}: {size} bytes")
    assert size <= MAX_DEB_BYTES


def test_desktop_entry_validates_and_names_the_window_class(tmp_path):
    path = tmp_path / f"{IDENTIFIER}.desktop"
    path.write_bytes(deb_file(DESKTOP_ENTRY))
    result = run(["desktop-file-validate", str(path)], text=True)
    assert result.returncode == 0 and result.stdout == "", result.stdout + result.stderr
    entry = desktop_entry(path.read_text())
    assert entry["Exec"] == "orvia-desktop"
    assert entry["Icon"] == IDENTIFIER
    # The main window's WM_CLASS comes from the executable's name.
    assert entry["StartupWMClass"] == os.path.basename(EXECUTABLE)
    assert entry["Name"] == "Orvia Business Workspace"


@pytest.mark.parametrize("size,ext", [("32x32", "png"), ("128x128", "png"), ("256x256", "png"),
                                      ("scalable", "svg")])
def test_the_icon_is_found_under_the_executables_name_too(size, ext):
    # Notifications name the executable as their icon, the menu the identifier.
    by_identifier = deb_file(f"/usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.{ext}")
    by_executable = deb_file(f"/usr/share/icons/hicolor/{size}/apps/{os.path.basename(EXECUTABLE)}.{ext}")
    assert by_executable == by_identifier and len(by_identifier) > 0


def test_metainfo_validates_and_describes_this_release(tmp_path):
    path = tmp_path / f"{IDENTIFIER}.metainfo.xml"
    path.write_bytes(deb_file(METAINFO))
    result = run(["appstreamcli", "validate", "--no-net", str(path)], text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    root = ET.parse(path).getroot()
    assert root.findtext("id") == IDENTIFIER
    assert root.find("launchable[@type='desktop-id']").text == f"{IDENTIFIER}.desktop"
    assert root.find("description/p") is not None
    assert root.find("screenshots/screenshot/image").text.startswith("https://")
    assert [r.get("version") for r in root.findall("releases/release")] == [APP_VERSION]
    assert root.find("content_rating").get("type") == "oars-1.1"


def test_lintian_finds_no_error_and_only_kept_warnings():
    result = run(["lintian", "--no-tag-display-limit", DEB], text=True, timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    errors = [t for t in tags if t.startswith("E: ")]
    assert errors == [], result.stdout
    warnings = {t.split()[2] for t in tags if t.startswith("W: ")}
    assert warnings <= set(KEPT_LINTIAN_WARNINGS), result.stdout
