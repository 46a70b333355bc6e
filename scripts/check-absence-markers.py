#!/usr/bin/env python3
"""Lists the tests' absence checks whose marker could turn up by chance.

A test that proves something is absent by searching a text for a marker fails
at random when the marker can occur in the text anyway: "4242" inside a
timestamp's nanoseconds, "0.25" in a score, "ocr" inside an id. This finds the
absence searches of the C++ and node test suites (`find(...)` compared with
`npos`, `Not(HasSubstr(...))`, `!x.includes(...)`, `assert.doesNotMatch`),
resolves markers named by a constant of the same file, and reports every
marker that is shorter than 12 characters, made only of digits and hex, or a
single plain word.

A line may carry the comment `absence-marker: structural` when the search is
on a text the test builds itself and holds nothing variable (a generated
script, a fixed header block); the script then leaves it alone.

Exit status 1 when anything is reported. Usage: scripts/check-absence-markers.py [paths...]
"""

import os
import re
import sys

ROOTS = ["services", "dedidiv", "local-stack", "cli", "schema-guard", "deployment", "tools", "module-template"]
MIN_LENGTH = 12

CPP_STRING = r'(?:u8)?"(?:[^"\\]|\\.)*"'
CPP_RAW = r'R"(?P<delim>[^(]*)\((?P<raw>.*?)\)(?P=delim)"'

# find(<marker>) compared with npos: EXPECT_EQ(x.find(m), npos), x.find(m) == npos
CPP_FIND_ABSENT = [
    re.compile(r"(?:EXPECT|ASSERT)_EQ\(.*?\bfind\((?P<arg>.+?)\)\s*,\s*(?:std::)?(?:string(?:_view)?::)?npos"),
    re.compile(r"(?:EXPECT|ASSERT)_TRUE\(.*?\bfind\((?P<arg>[^()]*(?:\([^()]*\))?[^()]*)\)\s*==\s*(?:std::)?(?:string(?:_view)?::)?npos"),
    re.compile(r"Not\(\s*HasSubstr\((?P<arg>.+?)\)\s*\)"),
]
JS_ABSENT = [
    re.compile(r"!\s*[\w.$()\[\]]+\.includes\((?P<arg>[^)]+)\)"),
    re.compile(r"doesNotMatch\([^,]+,\s*/(?P<re>(?:[^/\\]|\\.)+)/"),
]
CPP_CONST = re.compile(r"\b(?:constexpr|const)\b[^=;]*?\b(?P<name>k?\w+)\s*(?:\[\])?\s*=\s*(?P<value>" + CPP_STRING + ")")
JS_CONST = re.compile(r"\b(?:const|let)\s+(?P<name>\w+)\s*=\s*(?P<value>\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'|`[^`$]*`)")


def unquote(lit):
    raw = re.fullmatch(CPP_RAW, lit, re.S)
    if raw:
        return raw.group("raw")
    body = lit[lit.index('"') + 1:-1] if lit.endswith('"') else lit[1:-1]
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)", lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else
                  {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), body)


def first_argument(arg):
    depth, out = 0, ""
    in_str = None
    i = 0
    while i < len(arg):
        c = arg[i]
        if in_str:
            out += c
            if c == "\\" and i + 1 < len(arg):
                out += arg[i + 1]
                i += 1
            elif c == in_str:
                in_str = None
        elif c in "\"'`":
            in_str = c
            out += c
        elif c in "([{":
            depth += 1
            out += c
        elif c in ")]}":
            depth -= 1
            out += c
        elif c == "," and depth == 0:
            break
        else:
            out += c
        i += 1
    return out.strip()


def weak(marker):
    """Why a marker can occur by chance, or None."""
    if len(marker) < MIN_LENGTH:
        return f"{len(marker)} characters"
    if re.fullmatch(r"[0-9a-fA-F.:_\-\s]+", marker):
        return "digits and hex only"
    if re.fullmatch(r"[a-z]+", marker):
        return "one plain word"
    return None


def markers(arg, consts, js):
    arg = first_argument(arg)
    lits = re.findall(CPP_RAW + "|" + CPP_STRING if not js else r"\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'|`[^`$]*`", arg, re.S)
    if not js:
        lits = [m for m in re.finditer(CPP_RAW + "|" + CPP_STRING, arg, re.S)]
        lits = [m.group(0) for m in lits]
    if len(lits) == 1 and arg.strip() == lits[0].strip():
        return [unquote(lits[0])]
    if lits and re.fullmatch(r"\s*(?:std::string\()?" + re.escape(lits[0]) + r"\)?\s*", arg):
        return [unquote(lits[0])]
    if re.fullmatch(r"'.'", arg):
        return [arg[1]]
    name = re.fullmatch(r"[\w:.]+", arg)
    if name:
        key = arg.split("::")[-1].split(".")[-1]
        if key in consts:
            value = consts[key]
            return value if isinstance(value, list) else [value]
    return None  # built at run time: not judged here


def scan(path):
    js = path.endswith((".mjs", ".js"))
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    consts = {}
    for m in (JS_CONST if js else CPP_CONST).finditer(text):
        consts[m.group("name")] = unquote(m.group("value")) if not js else m.group("value")[1:-1]
    # for (const char* secret : {"a", "b"}) / for (const x of ["a", "b"]): every literal of the list
    loop = re.compile(r"for\s*\(\s*(?:const\s+)?[\w:<>*&\s]*?\b(?P<name>\w+)\s*(?::|of)\s*[\[{](?P<list>[^\]}]*)[\]}]")
    for m in loop.finditer(text):
        lits = re.findall(CPP_STRING if not js else r"\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'", m.group("list"))
        if lits:
            consts[m.group("name")] = [unquote(l) if not js else l[1:-1] for l in lits]
    lines = text.splitlines()
    # The comment marks its whole statement, which a formatter may wrap so
    # that the comment lands on a later line than the search.
    exempt = set()
    for n, line in enumerate(lines, 1):
        if "absence-marker: structural" not in line:
            continue
        exempt.add(n)
        back = n - 1
        while back >= 1 and not lines[back - 1].rstrip().endswith((";", "{", "}")):
            exempt.add(back)
            back -= 1
    found = []
    for n, line in enumerate(lines, 1):
        if n in exempt:
            continue
        if js:
            for rx in JS_ABSENT:
                for m in rx.finditer(line):
                    if "re" in m.groupdict() and m.group("re") is not None:
                        for alt in m.group("re").split("|"):
                            why = weak(alt)
                            if why:
                                found.append((n, alt, why))
                        continue
                    ms = markers(m.group("arg"), consts, True)
                    for mk in ms or []:
                        why = weak(mk)
                        if why:
                            found.append((n, mk, why))
        else:
            for rx in CPP_FIND_ABSENT:
                for m in rx.finditer(line):
                    ms = markers(m.group("arg"), consts, False)
                    for mk in ms or []:
                        why = weak(mk)
                        if why:
                            found.append((n, mk, why))
    return found


def test_files(paths):
    for root in paths:
        if os.path.isfile(root):
            yield root
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "build", ".git", "store")]
            in_tests = re.search(r"(^|/)(test|test_db|tests)(/|$)", dirpath) is not None
            for name in filenames:
                full = os.path.join(dirpath, name)
                if name.endswith((".cpp", ".hpp", ".h")) and in_tests:
                    yield full
                elif name.endswith((".test.mjs", ".test.js")):
                    yield full


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    paths = sys.argv[1:] or [r for r in ROOTS if os.path.exists(r)]
    total = 0
    for path in sorted(set(test_files(paths))):
        for n, marker, why in scan(path):
            print(f"{path}:{n}: absence check on {marker!r} ({why})")
            total += 1
    if total:
        print(f"{total} absence checks on markers that can occur by chance", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
