#!/usr/bin/env python3
"""Fails when the docs point at what is not there or leave out what is.

- Every relative link of README.md and of the Markdown under docs/ and the
  */bench/README.md files names a file or folder of the checkout.
- Every built-in tool the module template declares (module-template/system/
  tools/<tool>.md) is named on docs/operating/service.md, and every name
  that page lists as a declared tool has its declaration.
- The folder tables of docs/developing.md name every folder of
  services/mcp/src and every layer of services/lib, and nothing else.
- The fuzz target table of docs/developing.md names every target a
  CMakeLists.txt registers (kavro_fuzzer), with the folder of its source,
  and nothing else.
- A code block whose opening fence names a file of the checkout
  (```js file=tools/mcp-peer/example.mjs) holds that file, byte for byte, so
  an example a page shows is the one the tests run.

Usage: check-docs-current.py [repository root]; exit 1 with one line per fault.
"""

from __future__ import annotations

import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
TOOL_LIST_START = "The module template declares these built-in tools:"


def pages(root: pathlib.Path) -> list[pathlib.Path]:
    out = [root / "README.md"] + sorted((root / "docs").glob("**/*.md"))
    out += sorted(p for p in root.glob("*/bench/README.md")) + sorted(root.glob("*/*/bench/README.md"))
    return [p for p in out if p.is_file()]


def broken_links(root: pathlib.Path) -> list[str]:
    faults = []
    for page in pages(root):
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                    continue
                path = (page.parent / target.split("#", 1)[0]).resolve()
                if not path.exists():
                    faults.append(f"{page.relative_to(root)}:{number}: the link {target} names nothing in the checkout")
    return faults


def tool_list_faults(root: pathlib.Path) -> list[str]:
    declared = {p.stem for p in (root / "module-template" / "system" / "tools").glob("*.md")}
    page = root / "docs" / "operating" / "service.md"
    text = page.read_text(encoding="utf-8") if page.is_file() else ""
    if TOOL_LIST_START not in text:
        return [f"docs/operating/service.md: no paragraph starting \"{TOOL_LIST_START}\""]
    paragraph = text.split(TOOL_LIST_START, 1)[1].split("\n\n", 1)[0]
    listed = set(re.findall(r"`([a-z_]+)`", paragraph))
    faults = [f"docs/operating/service.md: the built-in tool {t} is declared but not listed" for t in sorted(declared - listed)]
    faults += [f"docs/operating/service.md: {t} is listed as a built-in tool but has no declaration" for t in sorted(listed - declared)]
    return faults


# The paragraph that heads each folder table of docs/developing.md, and the
# folder whose subfolders it lists (test and bench folders are not concerns).
FOLDER_TABLES = {
    "`services/mcp/src`, one folder per concern": "services/mcp/src",
    "`services/lib` is one library per layer": "services/lib",
    "`tools/surreal/src`, one folder per concern": "tools/surreal/src",
}
NOT_CONCERNS = {"test", "bench", "fuzz", "support"}


def folder_table_faults(root: pathlib.Path) -> list[str]:
    page = root / "docs" / "developing.md"
    text = page.read_text(encoding="utf-8") if page.is_file() else ""
    faults = []
    for heading, folder in FOLDER_TABLES.items():
        if heading not in text:
            faults.append(f"docs/developing.md: no folder table headed \"{heading}\"")
            continue
        rows = []
        for line in text.split(heading, 1)[1].split("\n\n", 2)[1].splitlines():
            if line.startswith("|") and not line.startswith("| ---"):
                rows.append(line.split("|")[1])
        listed = set(re.findall(r"`([a-z_]+)`", "".join(rows[1:])))
        present = {d.name for d in (root / folder).iterdir() if d.is_dir() and d.name not in NOT_CONCERNS}
        faults += [f"docs/developing.md: the folder {folder}/{d} is missing from its table" for d in sorted(present - listed)]
        faults += [f"docs/developing.md: the table lists {folder}/{d}, which does not exist" for d in sorted(listed - present)]
    return faults


FUZZER = re.compile(r"kavro_fuzzer\(\s*NAME\s+(\S+)\s+SOURCE\s+(\S+)")
FUZZ_TABLE_HEAD = "| target | parser | folder |"
# Folders of the checkout that hold no sources of its own.
NOT_SOURCES = {"node_modules", ".git", ".kavro-local"}


def registered_fuzzers(root: pathlib.Path) -> dict[str, str]:
    """Fuzz target name to the folder of its source, from every CMakeLists.txt."""
    out = {}
    for listing in sorted(root.rglob("CMakeLists.txt")):
        parts = listing.relative_to(root).parts[:-1]
        if any(p in NOT_SOURCES or p.startswith("build") for p in parts):
            continue
        here = "/".join(parts)
        for name, source in FUZZER.findall(listing.read_text(encoding="utf-8")):
            path = source.replace("${CMAKE_CURRENT_SOURCE_DIR}", here).lstrip("/")
            out[name] = path.rsplit("/", 1)[0] if "/" in path else ""
    return out


def fuzz_table_faults(root: pathlib.Path) -> list[str]:
    page = root / "docs" / "developing.md"
    text = page.read_text(encoding="utf-8") if page.is_file() else ""
    listed = {}
    if FUZZ_TABLE_HEAD in text:
        for line in text.split(FUZZ_TABLE_HEAD, 1)[1].split("\n\n", 1)[0].splitlines():
            cells = [c.strip().strip("`") for c in line.split("|")[1:-1]]
            if len(cells) == 3 and not cells[0].startswith("---"):
                listed[cells[0]] = cells[2]
    registered = registered_fuzzers(root)
    faults = []
    for name, folder in sorted(registered.items()):
        if name not in listed:
            faults.append(f"docs/developing.md: the fuzz target {name} ({folder}) is missing from its table")
        elif listed[name] != folder:
            faults.append(f"docs/developing.md: the fuzz table puts {name} in {listed[name]}; its source is in {folder}")
    faults += [f"docs/developing.md: the fuzz table lists {n}, which no CMakeLists.txt registers"
               for n in sorted(set(listed) - set(registered))]
    return faults


SHOWN_FILE = re.compile(r"^```[a-z]* file=(\S+)$")


def shown_file_faults(root: pathlib.Path) -> list[str]:
    faults = []
    for page in pages(root):
        lines = page.read_text(encoding="utf-8").split("\n")
        for number, line in enumerate(lines, start=1):
            shown = SHOWN_FILE.match(line)
            if not shown:
                continue
            body = []
            for later in lines[number:]:
                if later.startswith("```"):
                    break
                body.append(later)
            target = root / shown.group(1)
            where = f"{page.relative_to(root)}:{number}"
            if not target.is_file():
                faults.append(f"{where}: the block shows {shown.group(1)}, which is not in the checkout")
            elif target.read_text(encoding="utf-8") != "\n".join(body) + "\n":
                faults.append(f"{where}: the block differs from {shown.group(1)}; copy the file into it")
    return faults


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = (broken_links(root) + tool_list_faults(root) + folder_table_faults(root) + fuzz_table_faults(root) +
              shown_file_faults(root))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("check-docs-current: links resolve, the built-in tools, the folders and the fuzz targets are listed, shown files are current")
    return 0


if __name__ == "__main__":
    sys.exit(main())
