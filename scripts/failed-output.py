#!/usr/bin/env python3
"""Prints, for each ctest entry that failed, the lines of its output that
tell why, read from ctest's log of the run.

  scripts/failed-output.py BUILD/Testing/Temporary/LastTest.log

scripts/test.sh runs it after a run that failed. ctest prints a failed
entry's whole output where the entry ends, among a thousand other lines; a
reader who sees only the end of a long run (a CI page that shows its last
lines) sees only the list of names. This puts what matters last: gtest's
failures, what a program that died by a signal said, a node test's list of
failing tests, and what the launcher ended, at most MAX_LINES a test.
"""

import re
import sys

MAX_LINES = 120
MAX_WIDTH = 400
# Lines after a gtest failure line that still belong to it.
FAILURE_LINES = 12
# Frames of a stack after "ended by signal", at most.
STACK_LINES = 40
TAIL_LINES = 20

FRAME = re.compile(r"\(.*\)\s*\[0x[0-9a-f]+\]$")
ENTRY = re.compile(r"^\d+/\d+ Testing: (.+)$")
GTEST_FAILURE = re.compile(r"(^|: )Failure$")
SINGLE = re.compile(r"^\[  FAILED  \]|^run-reaped: |Assertion `.*' failed|^terminate called|^  what\(\): |"
                    r"Death test: |^not ok |^# (fail|cancelled) [1-9]")


def entries(log):
    """(name, output lines, passed) for each entry of a LastTest.log text."""
    lines = log.splitlines()
    i = 0
    while i < len(lines):
        m = ENTRY.match(lines[i])
        i += 1
        if not m:
            continue
        name = m.group(1)
        while i < len(lines) and lines[i] != "Output:":
            i += 1
        i += 2  # "Output:" and the rule under it
        out = []
        while i < len(lines) and lines[i] != "<end of output>":
            out.append(lines[i])
            i += 1
        passed = False
        while i < len(lines) and not ENTRY.match(lines[i]):
            if lines[i] == "Test Passed.":
                passed = True
            i += 1
        yield name, out, passed


def telling(out):
    """The indices of the lines of `out` that tell why it failed."""
    chosen = []
    n = 0
    while n < len(out):
        line = out[n]
        if GTEST_FAILURE.search(line):
            end = n + 1
            while end < len(out) and end <= n + FAILURE_LINES and not out[end].startswith("["):
                end += 1
            chosen += range(n, end)
            n = end
            continue
        if "test program: ended by signal" in line:
            end = n + 1
            while end < len(out) and end <= n + STACK_LINES and FRAME.search(out[end]):
                end += 1
            chosen += range(n, end)
            n = end
            continue
        if line.lstrip().startswith("✖ failing tests:"):
            chosen += range(n, len(out))
            break
        if SINGLE.search(line):
            chosen.append(n)
        n += 1
    # What came last says how it ended (a time-out, an abort without a word).
    chosen += range(max(0, len(out) - TAIL_LINES), len(out))
    return sorted(set(chosen))


def digest(log):
    parts = []
    for name, out, passed in entries(log):
        if passed:
            continue
        shown = telling(out)
        text = [f"=== {name}: what its output says of the failure"]
        last = -1
        for n in shown[:MAX_LINES]:
            if n != last + 1:
                text.append("  …")
            line = out[n]
            text.append("  " + (line if len(line) <= MAX_WIDTH else line[:MAX_WIDTH] + "…"))
            last = n
        if len(shown) > MAX_LINES:
            text.append(f"  … {len(shown) - MAX_LINES} more lines in the log")
        if not out:
            text.append("  (it printed nothing)")
        parts.append("\n".join(text))
    return "\n".join(parts)


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[0], encoding="utf-8", errors="replace") as f:
            log = f.read()
    except OSError as e:
        print(f"failed-output: cannot read ctest's log: {e}")
        return 1
    text = digest(log)
    if text:
        print(f"\nWhy each failed entry failed (their whole output is above, and in {argv[0]}):\n")
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
