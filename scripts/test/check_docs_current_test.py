#!/usr/bin/env python3
"""The docs check over small trees: a link to nothing and a stale list of the
built-in tools each fail, naming the page."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent.parent / "check-docs-current.py"
SERVICE = "docs/operating/service.md"
LIST = "The module template declares these built-in tools: {}.\n\nNext paragraph names `not_a_tool`.\n"


def run_check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)


def tree(**extra: str) -> dict[str, str]:
    files = {
        "module-template/system/tools/create_file.md": "---\n---\n",
        "module-template/system/tools/query_notes.md": "---\n---\n",
        "docs/operating/kavro.md": "# kavro\n",
        "README.md": "See [kavro](docs/operating/kavro.md) and [the site](https://example.org/x).\n",
        SERVICE: LIST.format("`create_file` and `query_notes`"),
    }
    files.update(extra)
    return files


class DocsCheck(unittest.TestCase):
    def test_a_current_tree_passes(self):
        done = run_check(tree())
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_link_to_nothing_is_named_with_its_page_and_line(self):
        done = run_check(tree(**{"docs/developing.md": "# Dev\n\nRead [it](operating/gone.md#part).\n"}))
        self.assertEqual(done.returncode, 1)
        self.assertIn("docs/developing.md:3: the link operating/gone.md#part names nothing", done.stdout)

    def test_a_stale_tool_list_names_each_difference(self):
        cases = [
            ("a declared tool left out", LIST.format("`create_file`"), "query_notes is declared but not listed"),
            ("a tool that is gone", LIST.format("`create_file`, `query_notes`, `old_tool`"),
             "old_tool is listed as a built-in tool but has no declaration"),
            ("no list at all", "# Service\n", "no paragraph starting"),
        ]
        for name, page, want in cases:
            with self.subTest(name):
                done = run_check(tree(**{SERVICE: page}))
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(want, done.stdout)


if __name__ == "__main__":
    unittest.main()
