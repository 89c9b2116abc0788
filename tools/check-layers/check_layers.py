#!/usr/bin/env python3
"""Checks that each folder under src/ includes only the layers below it.

Every library target sees all of src/ on its include path, so nothing but
this check stops an updater file from including a shell header. The rule
is the one in docs/ARCHITECTURE.md:

    base <- config <- updater
                   <- shell <- bridge <- services <- app <- main.cpp

and only shell/ includes the toolkit (GTK, GDK, WebKit). The web extension
(shell/web_extension/), loaded into WebKit's web processes, links none of
our libraries: what it includes of ours, directly or through another
header, must be header-only (no source file beside it). Prints each
offending line and exits 1; prints a one-line summary and exits 0 otherwise.
"""
import pathlib
import re
import sys

# What each folder may include, besides itself.
ALLOWED = {
    "base": set(),
    "config": {"base"},
    "updater": {"base", "config"},
    "shell": {"base", "config"},
    "bridge": {"base", "config", "shell"},
    "services": {"base", "config", "shell", "bridge", "updater"},
    "app": {"base", "config", "shell", "bridge", "updater", "services"},
    "": {"app"},  # src/main.cpp
}
TOOLKIT = re.compile(r'#\s*include\s*<(gtk|gdk|webkit2|webkit|libayatana-appindicator|jsc)/')
LOCAL = re.compile(r'#\s*include\s*"([a-z_]+)/')


def folder_of(path: pathlib.Path, src: pathlib.Path) -> str:
    rel = path.relative_to(src).parts
    return rel[0] if len(rel) > 1 else ""


WEB_EXTENSION = ("shell", "web_extension")


def compiled_includes(header: pathlib.Path, src: pathlib.Path, seen: set) -> list[str]:
    """Headers of ours reached from `header` that come with a source file."""
    found = []
    for line in header.read_text(encoding="utf-8").splitlines():
        include = re.match(r'#\s*include\s*"([^"]+)"', line.strip())
        if not include or include.group(1) in seen:
            continue
        seen.add(include.group(1))
        target = src / include.group(1)
        if not target.exists():
            continue
        if target.with_suffix(".cpp").exists():
            found.append(include.group(1))
        found += compiled_includes(target, src, seen)
    return found


def check(src: pathlib.Path) -> list[str]:
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".in"))
    for path in files:
        layer = folder_of(path, src)
        allowed = ALLOWED.get(layer)
        if allowed is None:
            problems.append(f"{path}: folder '{layer}' has no place in the layer rule")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{path.relative_to(src.parent)}:{number}"
            local = LOCAL.match(line.strip())
            if local and local.group(1) != layer and local.group(1) not in allowed:
                problems.append(f"{where}: {layer or 'main'} may not include {local.group(1)}/: {line.strip()}")
            if TOOLKIT.match(line.strip()) and layer != "shell":
                problems.append(f"{where}: only shell/ includes the toolkit: {line.strip()}")
        if path.relative_to(src).parts[:2] == WEB_EXTENSION:
            for header in compiled_includes(path, src, set()):
                problems.append(f"{path.relative_to(src.parent)}: the web extension links none of "
                                f"our libraries, but {header} comes with a source file")
    return problems


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"layers: {sum(1 for _ in src.rglob('*.?pp'))} files keep to the layer rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
