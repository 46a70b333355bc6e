#!/usr/bin/env python3
"""The library layers and the check that no include runs back up.

Every product source folder belongs to one layer (LAYERS, lowest first); each
folder listed is an include root. An include of a file in a higher layer fails
the check, and so does a cycle between the folders of one layer (the first
folder below a root). A product source file below no root (a new library or
program not named here) fails it too, so no folder goes unchecked. Tests,
benchmarks and fuzz targets are not checked.

  scripts/check-layers.py            prints the layers and the findings
  scripts/check-layers.py --quiet    prints the findings only
  scripts/check-layers.py DIR        checks the tree at DIR
Exits 1 on a finding.
"""

import os
import re
import sys

# Lowest first; a layer may include its own and lower layers only.
LAYERS = [
    ("surql", "the SurrealQL lexer and the Unicode primitives", ["schema-guard/lexer"]),
    ("base", "building blocks: async, text, codecs, crypto, log, files, child processes, "
             "URLs, JSON, HTTP, WebSocket, errors, settings, the MCP protocol", ["services/lib/base"]),
    ("schema_guard", "the fail-closed checks of SurrealQL schema sources", ["schema-guard/src"]),
    ("store", "the database client, live queries, the kernel schema", ["services/lib/store"]),
    ("workspace", "sealing, sign-in and sessions, registry, repository, modules, packs, "
                  "web apps, schema apply, hosted git", ["services/lib/workspace"]),
    ("content", "AI calls, the conversion tools, enrichment, document reads", ["services/lib/content"]),
    ("deployment", "releases, manifests, placement records", ["deployment/src"]),
    ("release", "child placement and the module tree refresh", ["services/lib/release"]),
    ("programs", "the service, the watcher, the placement program, the command line, the "
                 "schema-sync tool", ["services/mcp/src", "dedidiv/src", "local-stack/src", "cli/src",
                                      "tools/deruvudira/src", "tools/deruvudira"]),
]

# Source folders that are no layer: each includes nothing of the libraries.
OUTSIDE_LAYERS = {
    "cmake/pch": "the precompiled headers every unit shares",
    "cmake/sanitizers": "the sanitizer runtimes' options of the sanitizer builds' programs",
}
NOT_PRODUCT = {"node_modules", "test", "tests", "test_db", "db_test", "bench", "fuzz", ".git"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = (".cpp", ".hpp")


def folder_of(root, path):
    """The folder of `path` below `root`: its first component, or its first
    two where the first holds only folders (a family such as ai/)."""
    parts = os.path.relpath(path, root).split("/")
    if len(parts) > 2 and is_family(os.path.join(root, parts[0])):
        return parts[0] + "/" + parts[1]
    return parts[0]


_families = {}


def is_family(folder):
    if folder not in _families:
        _families[folder] = not any(name.endswith(SOURCE) for name in os.listdir(folder))
    return _families[folder]


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "test", "tests"))
        for name in sorted(files):
            if name.endswith(SOURCE):
                yield os.path.join(folder, name)


def unknown_sources(roots):
    """Product source files below no root: their folder would go unchecked."""
    known = [r for r, _ in roots] + list(OUTSIDE_LAYERS)
    out = []
    for folder, dirs, files in os.walk("."):
        folder = os.path.normpath(folder)
        dirs[:] = sorted(d for d in dirs if d not in NOT_PRODUCT
                         and not (folder == "." and d.startswith("build")))
        if folder == "." or any(folder == k or folder.startswith(k + "/") for k in known):
            if folder != ".":
                dirs[:] = []
            continue
        if any(name.endswith(SOURCE) for name in files):
            out.append(folder)
            dirs[:] = []
    return out


def main():
    args = sys.argv[1:]
    quiet = "--quiet" in args
    top = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    dirs = [a for a in args if not a.startswith("--")]
    if dirs:
        top = dirs[0]
    os.chdir(top)
    rank = {}
    roots = []  # (root, layer index)
    for index, (_, _, dirs) in enumerate(LAYERS):
        for root in dirs:
            roots.append((root, index))
    # A deeper root wins for a file below both (tools/deruvudira/src).
    roots.sort(key=lambda r: -len(r[0]))

    def owner(path):
        for root, index in roots:
            if path.startswith(root + "/"):
                return root, index
        return None, None

    findings = [f"{folder}: a source folder in no layer (name it in scripts/check-layers.py)"
                for folder in unknown_sources(roots)]
    edges = {}  # layer index -> {folder: {folder: first include}}
    files = {}
    for root, index in roots:
        for path in sources(root):
            if owner(path)[0] == root:
                files[path] = (root, index)
    for path, (root, index) in files.items():
        here = os.path.dirname(path)
        folder = folder_of(root, path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                target = None
                candidate = os.path.normpath(os.path.join(here, name))
                if os.path.isfile(candidate):
                    target = candidate
                else:
                    # The including file's own layer first, then the others, lowest first.
                    ordered = sorted(roots, key=lambda r: (r[1] != index, r[1]))
                    for other, _ in ordered:
                        if os.path.isfile(os.path.join(other, name)):
                            target = os.path.join(other, name)
                            break
                if target is None:
                    continue
                t_root, t_index = owner(target)
                if t_root is None:
                    continue
                if t_index > index:
                    findings.append(f"{path}:{number}: {LAYERS[index][0]} includes {name} "
                                    f"of the higher layer {LAYERS[t_index][0]}")
                elif t_index == index and t_root == root:
                    t_folder = folder_of(t_root, target)
                    if t_folder != folder and "." not in folder and "." not in t_folder:
                        edges.setdefault((index, root), {}).setdefault(folder, {}).setdefault(
                            t_folder, f"{path}:{number}")

    for (index, root), graph in sorted(edges.items()):
        for cycle in strongly_connected(graph):
            where = "; ".join(graph[a][b] + f" ({a} -> {b})"
                              for a in sorted(cycle) for b in sorted(graph.get(a, {})) if b in cycle)
            findings.append(f"{root}: folders in a cycle: {' '.join(sorted(cycle))}\n    {where}")

    if not quiet:
        print("Library layers, lowest first (a layer includes its own and lower ones only):")
        for index, (name, what, dirs) in enumerate(LAYERS):
            print(f"  {index + 1}. {name}: {what}")
            for root in dirs:
                folders = sorted({folder_of(r, p) for p, (r, _) in files.items()
                                  if r == root and "/" in os.path.relpath(p, r)})
                print(f"       {root}: {' '.join(folders)}")
    for text in findings:
        print(f"error: {text}")
    if findings:
        print(f"{len(findings)} include(s) run back up or close a new folder cycle", file=sys.stderr)
        return 1
    return 0


def strongly_connected(graph):
    """The folder cycles of `graph` (sets of two or more folders)."""
    index = {}
    low = {}
    stack = []
    on = set()
    out = []
    counter = [0]
    nodes = set(graph) | {b for a in graph for b in graph[a]}

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = set()
            while True:
                w = stack.pop()
                on.discard(w)
                comp.add(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(comp)

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


if __name__ == "__main__":
    sys.exit(main())
