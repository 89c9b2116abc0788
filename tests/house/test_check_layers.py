"""The layer check: the real tree keeps to the rule, and a crossing is caught."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check-layers" / "check_layers.py"


def run_check(src: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)


def test_the_source_tree_keeps_to_the_layer_rule():
    result = run_check(ROOT / "src")
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "path, line, complaint",
    [
        ("updater/install.cpp", '#include "shell/log.hpp"', "updater may not include shell/"),
        ("base/url.cpp", '#include "config/shell_config.hpp"', "base may not include config/"),
        ("shell/window.cpp", '#include "bridge/dispatcher.hpp"', "shell may not include bridge/"),
        ("app/run.cpp", "#include <gtk/gtk.h>", "only shell/ includes the toolkit"),
        ("bridge/args.cpp", "#include <webkit2/webkit2.h>", "only shell/ includes the toolkit"),
        ("main.cpp", '#include "shell/shell.hpp"', "main may not include shell/"),
        ("extras/thing.cpp", '#include "base/log.hpp"', "folder 'extras' has no place"),
    ],
)
def test_a_crossing_is_reported_with_its_line(tmp_path, path, line, complaint):
    bad = tmp_path / "src" / path
    bad.parent.mkdir(parents=True)
    bad.write_text(f'#include "{path.split("/")[0]}/other.hpp"\n{line}\n')
    result = run_check(tmp_path / "src")
    assert result.returncode == 1
    assert complaint in result.stdout
    assert f"{path}:2" in result.stdout or "no place" in complaint


def test_the_web_extension_includes_only_header_only_files(tmp_path):
    src = tmp_path / "src"
    for name, text in {
        "shell/glib_ptr.hpp": "#pragma once\n",
        "shell/trace.hpp": '#include "shell/glib_ptr.hpp"\n',
        "shell/log.hpp": "#pragma once\n",
        "shell/log.cpp": '#include "shell/log.hpp"\n',
        "shell/both.hpp": '#include "shell/log.hpp"\n',
    }.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    extension = src / "shell" / "web_extension" / "extension.cpp"
    extension.parent.mkdir(parents=True)
    extension.write_text('#include "shell/trace.hpp"\n')
    assert run_check(src).returncode == 0
    # Through another header too.
    extension.write_text('#include "shell/trace.hpp"\n#include "shell/both.hpp"\n')
    result = run_check(src)
    assert result.returncode == 1
    assert "shell/log.hpp comes with a source file" in result.stdout


@pytest.mark.parametrize(
    "path, line",
    [
        ("shell/gtk/window.cpp", "#include <gtk/gtk.h>"),
        ("services/dialog/dialog_service.cpp", '#include "updater/updater.hpp"'),
        ("app/run.cpp", '#include "services/updater/updater_service.hpp"'),
        ("main.cpp", '#include "app/run.hpp"'),
    ],
)
def test_includes_that_go_down_pass(tmp_path, path, line):
    good = tmp_path / "src" / path
    good.parent.mkdir(parents=True)
    good.write_text(line + "\n")
    assert run_check(tmp_path / "src").returncode == 0
