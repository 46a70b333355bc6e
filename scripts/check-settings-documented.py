#!/usr/bin/env python3
"""Fails when a program reads a setting that the operator pages do not name.

A setting is an environment variable (or a key of a settings file) whose name
starts with KAVRO_, MCP_ or SURREAL_. The check finds the names a source reads:

- C++ and JavaScript: a string literal that is exactly the name ("KAVRO_LOG",
  a constant such as kFilterVariable = "KAVRO_LOG", process.env["..."]), and
  process.env.NAME / env.NAME in JavaScript. The event code of a log call
  (log::info(target, "MCP_SHUTDOWN_SAFE", ...)) and the placeholder of a
  command-line option (->option_text("SURREAL_PORT")) are not settings.
- Shell: $NAME and ${NAME...}.

Which sources count, and which page must name what they read:

- every program, library and script of the product: a page under
  docs/operating/;
- a benchmark (a file under a bench/ folder): docs/operating/, its bench/README.md
  or docs/benchmarks.md;
- the developer's scripts (build, test, the checks, the fuzz runner, .ci/run):
  docs/operating/ or docs/developing.md.

Not read at all: test folders (a path part that starts with "test", or
"fuzz"), the test peers tools/mcp-peer, tools/oauth-peer and tools/schema-peer
(packages only tests run), node_modules, build folders and the state folder of
a local stack. A setting only a test sets or reads is therefore never asked for.

Usage: check-settings-documented.py [repository root]; exit 1 with one line per
undocumented setting, naming the setting and every file:line that reads it.
"""

from __future__ import annotations

import os
import pathlib
import re
import sys

NAME = r"(?:KAVRO|MCP|SURREAL)_[A-Z0-9_]*[A-Z0-9]"
CXX_LITERAL = re.compile(r'"(' + NAME + r')"')
JS_LITERAL = re.compile(r'["\'`](' + NAME + r')["\'`]')
JS_ENV = re.compile(r"\benv\.(" + NAME + r")\b")
SH_READ = re.compile(r"\$\{?(" + NAME + r")\b")
LOG_EVENT = re.compile(r"\blog::\w+\s*\([^;]*?,\s*\"(" + NAME + r")\"")
OPTION_TEXT = re.compile(r"option_text\(\s*\"(" + NAME + r")\"")

SKIP_DIRS = {".git", "node_modules", ".kavro-local", "dist"}
# Build folders of a checkout (build/, build-local/, build-rel/, ...) and the
# fetched package store; a source folder may well be called build or store.
SKIP_TOP = re.compile(r"^build($|-)")
SKIP_PATHS = {"tools/web-app-toolchain/store"}
TEST_PEERS = {("tools", "mcp-peer"), ("tools", "oauth-peer"), ("tools", "schema-peer")}
DEVELOPER_SCRIPTS = {
    "scripts/build.sh",
    "scripts/test.sh",
    "scripts/check-optimised.sh",
    "scripts/check-style.sh",
    "scripts/check-format.sh",
    "scripts/check-names.py",
    "scripts/check-layers.py",
    "scripts/check-absence-markers.py",
    "scripts/check-settings-documented.py",
    "scripts/check-binds.js",
    "scripts/fuzz.sh",
    ".ci/run",
}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".sh", ".mjs", ".js", ".cjs", ".ts"}


def is_skipped(rel: pathlib.PurePosixPath) -> bool:
    parts = rel.parts
    if any(part in SKIP_DIRS for part in parts[:-1]) or (len(parts) > 1 and SKIP_TOP.match(parts[0])):
        return True
    if any(part.startswith("test") or part.startswith("fuzz") for part in parts[:-1]):
        return True
    return len(parts) >= 2 and (parts[0], parts[1]) in TEST_PEERS


def is_source(path: pathlib.Path) -> bool:
    if path.suffix in SOURCE_SUFFIXES:
        return True
    if path.suffix:
        return False
    try:
        with path.open("rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return False


def kind_of(path: pathlib.Path) -> str:
    if path.suffix in {".cpp", ".hpp", ".h", ".cc"}:
        return "cxx"
    if path.suffix in {".mjs", ".js", ".cjs", ".ts"}:
        return "js"
    if path.suffix == ".sh":
        return "sh"
    with path.open("rb") as f:
        first = f.readline()
    return "js" if b"node" in first else "sh"


def names_read(path: pathlib.Path) -> list[tuple[str, int]]:
    text = path.read_text(encoding="utf-8", errors="replace")
    kind = kind_of(path)
    found: list[tuple[str, int]] = []
    for number, line in enumerate(text.splitlines(), start=1):
        if kind == "cxx":
            events = set(LOG_EVENT.findall(line)) | set(OPTION_TEXT.findall(line))
            found += [(n, number) for n in CXX_LITERAL.findall(line) if n not in events]
        elif kind == "js":
            found += [(n, number) for n in JS_LITERAL.findall(line) + JS_ENV.findall(line)]
        else:
            found += [(n, number) for n in SH_READ.findall(line)]
    return found


def source_files(root: pathlib.Path) -> list[pathlib.Path]:
    # Pruned while walking: node_modules and build folders hold most files.
    out: list[pathlib.Path] = []
    for folder, dirs, files in os.walk(root):
        rel = pathlib.Path(folder).relative_to(root).as_posix()
        at_top = rel == "."
        dirs[:] = sorted(
            d
            for d in dirs
            if d not in SKIP_DIRS
            and not (at_top and SKIP_TOP.match(d))
            and (d if at_top else f"{rel}/{d}") not in SKIP_PATHS
        )
        out += [pathlib.Path(folder, f) for f in sorted(files)]
    return [p for p in out if p.is_file() and not p.is_symlink()]


def names_in(paths: list[pathlib.Path]) -> set[str]:
    word = re.compile(r"(?<![A-Z0-9_])(" + NAME + r")(?![A-Z0-9_])")
    out: set[str] = set()
    for p in paths:
        out.update(word.findall(p.read_text(encoding="utf-8", errors="replace")))
    return out


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    operating_dir = root / "docs" / "operating"
    operating = names_in(sorted(operating_dir.glob("**/*.md")))
    developing = names_in([p for p in [root / "docs" / "developing.md"] if p.exists()])
    benchmarks = names_in([p for p in [root / "docs" / "benchmarks.md"] if p.exists()])

    missing: dict[str, list[str]] = {}
    for path in source_files(root):
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        if is_skipped(rel) or not is_source(path):
            continue
        allowed = set(operating)
        pages = ["docs/operating/"]
        if str(rel) in DEVELOPER_SCRIPTS:
            allowed |= developing
            pages.append("docs/developing.md")
        if "bench" in rel.parts[:-1]:
            bench_rel = pathlib.PurePosixPath(*rel.parts[: rel.parts.index("bench") + 1])
            allowed |= benchmarks | names_in([p for p in [root / bench_rel / "README.md"] if p.exists()])
            pages += ["docs/benchmarks.md", f"{bench_rel}/README.md"]
        for name, line in names_read(path):
            if name not in allowed:
                entry = missing.setdefault(name, ([], set()))
                entry[0].append(f"{rel}:{line}")
                entry[1].update(pages)

    if not operating_dir.is_dir():
        print(f"check-settings-documented: {operating_dir} is missing", file=sys.stderr)
        return 1
    for name in sorted(missing):
        reads, pages = missing[name]
        where = ", ".join(sorted(set(reads)))
        print(f"setting {name} is read by {where} but not named in {' or '.join(sorted(pages))}")
    if missing:
        print(f"check-settings-documented: {len(missing)} undocumented setting(s)", file=sys.stderr)
        return 1
    print(f"check-settings-documented: every setting read is named ({len(operating)} names in docs/operating)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
