#!/usr/bin/env python3
"""Prints the build targets that the ctest entries a selection names run.

Usage: test-targets.py BUILD_DIR [ctest selection arguments...]

Each entry's command runs under scripts/run-reaped.py, followed by either a
program of the build tree (a target of the same name, whose CMake
dependencies bring the programs it starts) or an outside program (python,
node, cmake) that needs nothing built. The names are printed space
separated; nothing is printed when the selection needs no build.
"""
import json
import os
import re
import subprocess
import sys


REGISTERED = re.compile(r'^add_test\(\[=\[(.+?)\]=\] (.*)\)$', re.MULTILINE)
WORD = re.compile(r'"((?:[^"\\]|\\.)*)"')
LAUNCHER = "run-reaped.py"


def registered_commands(build_dir):
    """Entry name to the command its add_test names, from every
    CTestTestfile.cmake of the build folder."""
    commands = {}
    for folder, _, files in os.walk(build_dir):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as f:
                for name, words in REGISTERED.findall(f.read()):
                    commands[name] = WORD.findall(words)
    return commands


def program_of(command):
    """The program a command runs: the first word after the launcher's `--`."""
    for i, word in enumerate(command):
        if os.path.basename(word) == LAUNCHER:
            rest = command[i + 1:]
            return rest[rest.index("--") + 1] if "--" in rest[:-1] else None
    return command[0] if command else None


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.realpath(sys.argv[1])
    listing = subprocess.run(
        ["ctest", "--test-dir", build_dir, "-N", "--show-only=json-v1", *sys.argv[2:]],
        check=True, capture_output=True, text=True)
    targets = []
    unbuilt = None
    for test in json.loads(listing.stdout).get("tests", []):
        command = test.get("command") or []
        if not command:
            # ctest names no command for a program not built yet (a fresh
            # build folder); the entry's registration still does.
            if unbuilt is None:
                unbuilt = registered_commands(build_dir)
            command = unbuilt.get(test.get("name"), [])
        program = program_of(command)
        if program is None:
            continue
        program = os.path.realpath(program)
        if os.path.commonpath([program, build_dir]) != build_dir:
            continue
        name = os.path.basename(program)
        if name not in targets:
            targets.append(name)
    print(" ".join(targets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
