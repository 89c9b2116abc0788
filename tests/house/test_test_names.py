"""Test names stay short: every registered test's full name fits in 60 columns,
so a line of ctest's output (number, name, dots, time) fits in about 100."""
import os
import pathlib
import re
import subprocess

import pytest

LIMIT = 60
# "  Test #12: updater.Rows/CheckLoop.Runs/first_row"
LISTED = re.compile(r"^\s*Test\s+#\d+:\s+(\S+)\s*$")
# gtest_discover_tests lists a binary that has not been built under this name.
NOT_BUILT = re.compile(r"_NOT_BUILT(-[0-9a-f]+)?$")


def listed_names(listing: str) -> list[str]:
    return [m.group(1) for line in listing.splitlines() if (m := LISTED.match(line))]


def complaints(names: list[str], limit: int = LIMIT) -> list[str]:
    """One line per name that cannot be checked or is longer than `limit`."""
    out = []
    for name in names:
        if NOT_BUILT.search(name):
            out.append(f"{name}: its test binary is not built, so its names are unknown")
        elif len(name) > limit:
            out.append(f"{name}: {len(name)} characters, at most {limit}")
    return out


def ctest_listing() -> str:
    build = os.environ.get("ORVIA_BUILD_DIR")
    if not build:
        pytest.fail("ORVIA_BUILD_DIR is not set: run this check through ctest")
    ctest = os.environ.get("ORVIA_CTEST", "ctest")
    result = subprocess.run([ctest, "-N"], cwd=build, capture_output=True, text=True, check=True)
    return result.stdout


def test_every_registered_test_name_is_short():
    names = listed_names(ctest_listing())
    # The listing was read: this check itself is one of the names.
    assert "house.test_names" in names, f"no test names found in {len(names)} entries"
    found = complaints(names)
    if found:
        pytest.fail(f"{len(found)} test names to shorten:\n" + "\n".join(found), pytrace=False)


def test_the_listing_is_read_name_by_name():
    listing = (
        "Test project /tmp/build\n"
        "  Test   #1: base.Url.Parses\n"
        "  Test #120: updater.Rows/CheckLoop.Runs/first_row\n"
        "\n"
        "Total Tests: 2\n"
    )
    assert listed_names(listing) == ["base.Url.Parses", "updater.Rows/CheckLoop.Runs/first_row"]


@pytest.mark.parametrize(
    "name, reported",
    [
        ("a" * LIMIT, False),
        ("a" * (LIMIT + 1), True),
        ("updater.Rows/DownloadStall.GivesUp/" + "x" * 40, True),
        ("updater.Rows/DownloadStall.GivesUp/no_answer", False),
        ("updater_tests_NOT_BUILT", True),
        ("shell_tests_NOT_BUILT-1a2b3c", True),
    ],
)
def test_a_long_or_unknown_name_is_reported(name, reported):
    found = complaints(["base.Url.Parses", name])
    assert [line.split(":")[0] for line in found] == ([name] if reported else [])
