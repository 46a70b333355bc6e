#!/usr/bin/env python3
"""Moves the files of folders from one namespace to another, across the tree.

Usage: scripts/rename-namespace.py FOLDER=OLD>NEW ...

Each move takes the files directly in FOLDER whose namespace blocks open
kavro::OLD (or a namespace inside it, such as OLD::detail) into kavro::NEW.
Then, over every C++ file of the repository:
  - a qualified name of a moved declaration (kavro::OLD::X, OLD::X, or a
    name written relative to the file's own namespace) is rewritten to its
    new namespace;
  - an unqualified use of a moved declaration, in a file whose namespace
    used to find it and no longer does, is qualified with its new namespace
    (unless the file declares that name itself: a member, a local, a
    parameter);
  - a file outside the folders that opened a namespace no header keeps
    (a test, a forward declaration) opens the new namespace most of its
    moved names went to.
The declarations of a namespace are read with universal-ctags. What this
leaves unresolved the compiler reports, and is mended by hand.
"""

import collections
import re
import subprocess
import sys

NS_OPEN = re.compile(r"^(\s*namespace )(kavro(?:::\w+)+)( \{)", re.M)
NS_CLOSE = re.compile(r"^(\}  // namespace )(kavro(?:::\w+)+)[ \t]*$", re.M)
CHAIN = re.compile(r"(?<![\w:.>])((?:::)?kavro::)?((?:\w+::)+\w+)")
# Strings, character literals and comments: an unqualified name inside them is
# text, not a reference.
SKIP = re.compile(
    r'R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|'
    r"'(?:\\.|[^'\\\n])*'|//[^\n]*|/\*.*?\*/|^\s*#[^\n]*",
    re.S | re.M,
)
KEEP_UNQUALIFIED = {"to_json", "from_json", "swap", "hash", "operator"}


def git_files():
    out = subprocess.check_output(
        ["git", "ls-files", "*.hpp", "*.cpp", "*.h", "*.cc", "*.ipp"], text=True
    )
    return [f for f in out.split() if "node_modules/" not in f]


def ctags(paths, kinds):
    if not paths:
        return []
    out = subprocess.check_output(
        ["ctags", "--languages=C++", "--language-force=C++", f"--kinds-C++={kinds}",
         "-f", "-", "--fields=+sK", "--extras=-q"] + paths,
        text=True,
    )
    tags = []
    for line in out.splitlines():
        cols = line.split("\t")
        name, path = cols[0], cols[1]
        kind = next((c for c in cols[3:] if ":" not in c), "")
        scope = next((c.split(":", 1)[1] for c in cols[3:] if c.startswith(
            ("namespace:", "class:", "struct:", "enum:", "union:", "function:"))), "")
        scope_kind = next((c.split(":", 1)[0] for c in cols[3:] if c.startswith(
            ("namespace:", "class:", "struct:", "enum:", "union:", "function:"))), "")
        tags.append((name, path, kind, scope_kind, scope))
    return tags


def parents(ns):
    parts = ns.split("::")
    return ["::".join(parts[:i]) for i in range(len(parts), 1, -1)]


def rel(ns):
    return ns[len("kavro::"):]


def main(argv):
    moves = []
    for arg in argv:
        folder, rest = arg.split("=", 1)
        old, new = rest.split(">", 1)
        moves.append((folder.rstrip("/"), "kavro::" + old, "kavro::" + new))
    files = git_files()
    text = {f: open(f, encoding="utf-8").read() for f in files}

    def move_of(path, ns):
        folder = path.rsplit("/", 1)[0]
        best = None
        for m_folder, old, new in moves:
            if m_folder == folder and (ns == old or ns.startswith(old + "::")):
                if best is None or len(old) > len(best[0]):
                    best = (old, new)
        return None if best is None else best[1] + ns[len(best[0]):]

    moved_files = {
        f for f in files
        if any(move_of(f, m.group(2)) for m in NS_OPEN.finditer(text[f]))
    }

    # Which declarations go where: (old namespace, name) -> new namespaces.
    target = collections.defaultdict(set)
    for name, path, kind, scope_kind, scope in ctags(sorted(moved_files), "cstgefpvnuAx"):
        if scope_kind == "enum" and kind == "enumerator":
            # An unscoped enum's enumerators live in the enclosing namespace.
            scope = scope.rsplit("::", 1)[0]
            scope_kind = "namespace"
        # A namespace inside a moved one moves with its files, not as a name.
        if scope_kind != "namespace" or "__anon" in scope or kind == "namespace":
            continue
        new = move_of(path, scope)
        if new:
            target[(scope, name)].add(new)
    old_spaces = {ns for ns, _ in target}

    # What stays behind: a moved file no longer finds, unqualified, the names
    # its old namespace (or one around it) keeps.
    left = set()
    for ns in old_spaces:
        left.update(p for p in parents(ns))
    stays = {}
    others = sorted(f for f in files if f.endswith(".hpp") and f not in moved_files
                    and "/test/" not in f and any(m.group(2) in left for m in NS_OPEN.finditer(text[f])))
    for name, path, kind, scope_kind, scope in ctags(others, "cstgefpvnuAx"):
        if scope_kind == "enum" and kind == "enumerator":
            scope = scope.rsplit("::", 1)[0]
            scope_kind = "namespace"
        if scope_kind == "namespace" and scope in left and (scope, name) not in target:
            stays[(scope, name)] = scope

    # A namespace is gone when no file keeps declarations in it.
    kept = set()
    for f in files:
        for m in NS_OPEN.finditer(text[f]):
            if f in moved_files and move_of(f, m.group(2)):
                continue
            if f.endswith(".hpp") and "/test/" not in f:
                kept.add(m.group(2))
    for ns in sorted(old_spaces & kept):
        print(f"kept: {ns}", file=sys.stderr)
    ambiguous = {k for k, v in target.items() if len(v) > 1}
    for k in sorted(ambiguous):
        print(f"ambiguous: {k[0]}::{k[1]} -> {sorted(target[k])}", file=sys.stderr)

    def resolve(chain, contexts):
        """New spelling of a qualified chain, or None when it names nothing moved."""
        parts = chain.split("::")
        for base in [None] + contexts:
            for i in range(len(parts) - 1, 0, -1):
                ns = "kavro::" + "::".join(parts[:i]) if base is None else (
                    base + "::" + "::".join(parts[:i]))
                key = (ns, parts[i])
                if key in target and key not in ambiguous:
                    new = next(iter(target[key]))
                    return base is None, rel(new) + "::" + "::".join(parts[i:])
        return None

    changed = 0
    for f in files:
        src = text[f]
        opened = [m.group(2) for m in NS_OPEN.finditer(src)]
        # The namespaces each opened block becomes.
        renamed = {}
        for ns in opened:
            new = move_of(f, ns) if f in moved_files else None
            if new:
                renamed[ns] = new
        contexts = []
        for ns in opened:
            for p in parents(ns):
                if p not in contexts:
                    contexts.append(p)

        def visible(ns, moved):
            """Names a block of `ns` used to find without qualifying them,
            with where they are now: the moved ones, and for a block that
            moves, what its old namespaces keep."""
            names = {}
            for p in reversed(parents(ns)):
                if moved:
                    for (scope, name), kept_in in stays.items():
                        if scope == p:
                            names[name] = kept_in
                for (scope, name), news in target.items():
                    if scope == p and (scope, name) not in ambiguous:
                        names[name] = next(iter(news))
            return names

        # A file outside the moved folders that opened a namespace now gone
        # follows the names it uses.
        if f not in moved_files:
            for ns in opened:
                if ns in old_spaces and ns not in kept:
                    votes = collections.Counter()
                    code = SKIP.sub(" ", src)
                    for name, new in visible(ns, False).items():
                        n = len(re.findall(rf"(?<![\w:.>~]){re.escape(name)}\b", code))
                        if n:
                            votes[new] += n
                    if votes:
                        renamed[ns] = votes.most_common(1)[0][0]

        out = src

        def chain_sub(m):
            prefix, chain = m.group(1) or "", m.group(2)
            got = resolve(chain, contexts)
            if not got:
                return m.group(0)
            absolute, spelled = got
            return (prefix if absolute else "") + spelled

        # Rewrite qualified names outside strings.
        pieces, last = [], 0
        for s in SKIP.finditer(out):
            pieces.append(CHAIN.sub(chain_sub, out[last:s.start()]))
            piece = s.group(0)
            if piece.startswith(("//", "/*")):
                piece = CHAIN.sub(chain_sub, piece)
            pieces.append(piece)
            last = s.end()
        pieces.append(CHAIN.sub(chain_sub, out[last:]))
        out = "".join(pieces)

        # Qualify unqualified uses that the new namespace no longer finds.
        quals = {}
        for ns in opened:
            new_ns = renamed.get(ns, ns)
            for name, new in visible(ns, new_ns != ns).items():
                if new == new_ns or new_ns.startswith(new + "::"):
                    continue
                if name in KEEP_UNQUALIFIED or name.startswith("operator"):
                    continue
                quals[name] = rel(new)
        if quals:
            declared = {t[0] for t in ctags([f], "*")}
            pattern = re.compile(
                r"(?<![\w:.>~])(" + "|".join(map(re.escape, sorted(quals, key=len, reverse=True)))
                + r")\b(?!\s*::\s*~)")
            pieces, last = [], 0

            def q_sub(m):
                name = m.group(1)
                if name in declared:
                    # A member, local or parameter of the same name: leave it.
                    return name
                before = m.string[max(0, m.start() - 20):m.start()]
                if re.search(r"(struct|class|enum|namespace)\s+$", before):
                    return name
                return quals[name] + "::" + name

            for s in SKIP.finditer(out):
                pieces.append(pattern.sub(q_sub, out[last:s.start()]))
                pieces.append(s.group(0))
                last = s.end()
            pieces.append(pattern.sub(q_sub, out[last:]))
            out = "".join(pieces)

        def open_sub(m):
            return m.group(1) + renamed.get(m.group(2), m.group(2)) + m.group(3)

        def close_sub(m):
            return m.group(1) + renamed.get(m.group(2), m.group(2))

        out = NS_OPEN.sub(open_sub, out)
        out = NS_CLOSE.sub(close_sub, out)
        if out != src:
            open(f, "w", encoding="utf-8").write(out)
            print(f)
            changed += 1
    print(f"{changed} files changed", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
