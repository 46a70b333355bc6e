#!/usr/bin/env python3
"""Names follow the folders.

A header's namespace is kavro:: followed by its folder's path below its
source root, each folder one namespace (`services/lib/content/ai/provider/x.hpp`
is kavro::ai::provider, `services/mcp/src/auth_server/authorize/x.hpp` is
kavro::auth_server::authorize, a `detail/` folder is `...::detail`). A header
may also open a namespace below its own (`kavro::repo::detail` in `repo/`),
and a block that only forward-declares types of another namespace.

A test folder is named for the source folder it tests, as its path below the
source root, alone or followed by `_` and what sets it apart
(`module_refresh/children`, `schema_apply_db`, `file_tools_road`); `support`
holds what the tests share. Its program and ctest entry (`kavro_test` in a
CMakeLists.txt) are the component's prefix, the folder (`/` as `_`) and
`_tests`: `lib_module_refresh_children_tests`, `mcp_query_db_tests`; a
component's `test` folder itself is `<prefix>_tests`, its `test_db` or
`db_test` folder `<prefix>_db_tests`.

  scripts/check-names.py           prints each breach; exits 1 on any
  scripts/check-names.py --count   prints how many headers are out of rule
  scripts/check-names.py DIR       checks the tree at DIR
"""

import os
import re
import sys

# Where a library's or a program's folders start, deepest first where one
# holds another. Headers outside every root are refused: a new place for code
# is named here first.
ROOTS = [
    "services/lib/base",
    "services/lib/store",
    "services/lib/workspace",
    "services/lib/content",
    "services/lib/release",
    "schema-guard/lexer",
    "schema-guard/src",
    "cmake",
]
# Any `<component>/src` is a root too (services/mcp/src, cli/src, ...).
SRC_ROOT = re.compile(r"^((?:[\w.-]+/)*?[\w.-]+/src)/")
NOT_PRODUCT = re.compile(r"(^|/)(test|test_db|db_test|bench|fuzz|node_modules)/")
OPEN = re.compile(r"^namespace (kavro(?:::\w+)*) \{")
CLOSE = re.compile(r"^\}  // namespace (kavro(?:::\w+)*)\s*$")
FORWARD = re.compile(r"^\s*(template <[^>]*>\s*)?(class|struct|enum class|enum|union) \w+( : [\w:]+)?;\s*(//.*)?$")
TEST_ROOT = re.compile(r"^(.*?)/(test|test_db|db_test)/")
SHARED_TEST_FOLDERS = {"support"}
# The prefix of a component's test programs: its folder's name, but for
# the two of services/.
TEST_PREFIXES = {"services/lib": "lib", "services/mcp": "mcp"}
KAVRO_TEST = re.compile(r"kavro_test\(\s*NAME\s+(\S+)\s+DIR\s+\$\{CMAKE_CURRENT_SOURCE_DIR\}/?([^\s)]*)")


def root_of(path):
    for root in ROOTS:
        if path.startswith(root + "/"):
            return root
    m = SRC_ROOT.match(path)
    return m.group(1) if m else None


def expected_namespace(path):
    root = root_of(path)
    if root is None:
        return None
    folder = os.path.dirname(os.path.relpath(path, root))
    return "::".join(["kavro"] + [p for p in folder.split("/") if p])


def header_breach(path, text):
    want = expected_namespace(path)
    if want is None:
        return f"{path}:1: a header outside every source root of scripts/check-names.py"
    lines = text.splitlines()
    opened = []  # (namespace, line number, lines of the block)
    current = None
    for number, line in enumerate(lines, 1):
        m = OPEN.match(line)
        if m and current is None:
            current = (m.group(1), number, [])
            continue
        m = CLOSE.match(line)
        if m and current is not None and m.group(1) == current[0]:
            opened.append(current)
            current = None
            continue
        if current is not None:
            current[2].append(line)
    for ns, number, body in opened:
        if ns == want or ns.startswith(want + "::"):
            continue
        if all(not b.strip() or b.strip().startswith("//") or FORWARD.match(b) for b in body):
            continue
        return f"{path}:{number}: namespace {ns} in a header of {want}"
    return None


def source_folders(files):
    """Folders holding product C++ files, as (root, path below the root)."""
    out = set()
    for f in files:
        if NOT_PRODUCT.search(f):
            continue
        root = root_of(f)
        folder = os.path.dirname(os.path.relpath(f, root)) if root else ""
        if folder:
            out.add((root, folder))
    return out


def names_test_folder(folder, names):
    """Whether a test folder names one of the source folders `names`: the
    folder itself, or the longest of them that it starts with, followed by
    `_` and a word that is not a folder inside it."""
    if folder in names:
        return True
    prefixes = [n for n in names if folder.startswith(n + "_")]
    if not prefixes:
        return False
    n = max(prefixes, key=len)
    inner = n + "/" + folder[len(n) + 1:]
    return not any(m == inner or m.startswith(inner + "/") for m in names)


def test_folder_breaches(files):
    known = source_folders(files)
    breaches = []
    seen = set()
    for f in files:
        m = TEST_ROOT.match(f)
        if not m or "node_modules/" in f:
            continue
        component, test_root = m.group(1), m.group(1) + "/" + m.group(2)
        folder = os.path.dirname(os.path.relpath(f, test_root))
        if not folder or (test_root, folder) in seen:
            continue
        seen.add((test_root, folder))
        if folder.split("/")[0] in SHARED_TEST_FOLDERS:
            continue
        names = {path for root, path in known if root.startswith(component + "/")}
        if not names_test_folder(folder, names):
            breaches.append(f"{test_root}/{folder}: a test folder with no source folder of its name")
    return sorted(breaches)


def expected_test_name(test_dir):
    """The program name a test folder's kavro_test gives; None outside every
    test root."""
    m = TEST_ROOT.match(test_dir + "/")
    if not m:
        return None
    component, root = m.group(1), m.group(2)
    folder = os.path.relpath(test_dir, component + "/" + root)
    prefix = TEST_PREFIXES.get(component, os.path.basename(component).replace("-", "_"))
    name = prefix + ("_db" if root != "test" else "")
    if folder != ".":
        name += "_" + folder.replace("/", "_")
    return name + "_tests"


def test_name_breaches(cmake_files):
    breaches = []
    for f in cmake_files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for m in KAVRO_TEST.finditer(text):
            name, sub = m.group(1), m.group(2)
            test_dir = os.path.normpath(os.path.join(os.path.dirname(f), sub))
            want = expected_test_name(test_dir)
            if want is not None and name != want:
                line = text.count("\n", 0, m.start()) + 1
                breaches.append(f"{f}:{line}: {name} tests {test_dir}: name it {want}")
    return breaches


def cmake_files():
    """The CMakeLists.txt files of the checkout, by path from its top."""
    out = []
    for folder, dirs, files in os.walk("."):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "node_modules")
                         and not (folder == "." and d.startswith("build")))
        out += [os.path.normpath(os.path.join(folder, f)) for f in files if f == "CMakeLists.txt"]
    return sorted(out)


def tree_files():
    """The C++ files of the checkout, by path from its top."""
    out = []
    for folder, dirs, files in os.walk("."):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "node_modules")
                         and not (folder == "." and d.startswith("build")))
        out += [os.path.normpath(os.path.join(folder, f)) for f in files if f.endswith((".hpp", ".cpp"))]
    return sorted(out)


def main(argv):
    top = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    dirs = [a for a in argv if not a.startswith("--")]
    if dirs:
        top = dirs[0]
    os.chdir(top)
    files = tree_files()
    headers = [f for f in files if f.endswith(".hpp") and not NOT_PRODUCT.search(f)]
    breaches = []
    for h in headers:
        with open(h, encoding="utf-8", errors="replace") as fh:
            b = header_breach(h, fh.read())
        if b:
            breaches.append(b)
    if "--count" in argv:
        print(f"{len(breaches)} of {len(headers)} headers out of rule")
        return 0
    breaches += test_folder_breaches(files)
    breaches += test_name_breaches(cmake_files())
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
