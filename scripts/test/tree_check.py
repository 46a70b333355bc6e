"""Runs one of the repository checks over a small tree made for a test."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent


def run_check(check: str, files: dict[str, str]) -> subprocess.CompletedProcess:
    """`check` (a script in scripts/) over a tree of `files`: path to text."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPTS / check), root], capture_output=True, text=True)


def assert_each_breach_fails(test: unittest.TestCase, check: str, base: dict[str, str],
                             cases: list[tuple[str, dict[str, str], str]]) -> None:
    """For each (what, change, wanted line) case: `check` over `base` with the
    change's files put in fails and prints the wanted text."""
    for what, change, want in cases:
        with test.subTest(what):
            got = run_check(check, {**base, **change})
            test.assertEqual(got.returncode, 1, got.stdout)
            test.assertIn(want, got.stdout)
