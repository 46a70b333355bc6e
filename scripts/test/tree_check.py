"""Runs one of the repository checks over a small tree made for a test."""

import pathlib
import subprocess
import sys
import tempfile

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent


def run_check(check: str, files: dict[str, str]) -> subprocess.CompletedProcess:
    """`check` (a script in scripts/) over a tree of `files`: path to text."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPTS / check), root], capture_output=True, text=True)
