#!/usr/bin/env python3
"""The docs check over small trees: a link to nothing and a stale list of the
built-in tools each fail, naming the page."""

import unittest

import tree_check

CHECK = "check-docs-current.py"
SERVICE = "docs/operating/service.md"
LIST = "The module template declares these built-in tools: {}.\n\nNext paragraph names `not_a_tool`.\n"


DEVELOPING = """# Dev

`services/lib` is one library per layer, lowest first.

| layer | what |
| --- | --- |
| `base` | it |

`services/mcp/src`, one folder per concern:

| folder | what |
| --- | --- |
{mcp}

`tools/surreal/src`, one folder per concern:

| folder | what |
| --- | --- |
| `server` | z |

Next.
"""


def run_check(files: dict[str, str]):
    return tree_check.run_check(CHECK, files)


def tree(**extra: str) -> dict[str, str]:
    files = {
        "module-template/system/tools/create_file.md": "---\n---\n",
        "module-template/system/tools/query_notes.md": "---\n---\n",
        "docs/operating/kavro.md": "# kavro\n",
        "README.md": "See [kavro](docs/operating/kavro.md) and [the site](https://example.org/x).\n",
        SERVICE: LIST.format("`create_file` and `query_notes`"),
        "docs/developing.md": DEVELOPING.format(mcp="| `service` | x |\n| `file_tools`, `query` | y |"),
        "services/mcp/src/service/a.cpp": "",
        "services/mcp/src/file_tools/a.cpp": "",
        "services/mcp/src/query/a.cpp": "",
        "services/mcp/test/a_test.cpp": "",
        "services/lib/base/a.cpp": "",
        "services/lib/test/a_test.cpp": "",
        "tools/surreal/src/server/a.mjs": "",
        "tools/surreal/test/server/a.test.mjs": "",
    }
    files.update(extra)
    return files


class DocsCheck(unittest.TestCase):
    def test_a_current_tree_passes(self):
        done = run_check(tree())
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_a_link_to_nothing_is_named_with_its_page_and_line(self):
        done = run_check(tree(**{"docs/operating/kavro.md": "# kavro\n\nRead [it](gone.md#part).\n"}))
        self.assertEqual(done.returncode, 1)
        self.assertIn("docs/operating/kavro.md:3: the link gone.md#part names nothing", done.stdout)

    def test_a_shown_file_must_be_the_file(self):
        example = "console.log('hi');\n"
        shown = "Run it:\n\n```js file=tools/example.mjs\n{}```\n"
        cases = [
            ("the same bytes", shown.format(example), None),
            ("an edited copy", shown.format("console.log('hello');\n"), "README.md:3: the block differs from tools/example.mjs"),
            ("a file that is gone", shown.format(example).replace("example.mjs", "gone.mjs"),
             "README.md:3: the block shows tools/gone.mjs, which is not in the checkout"),
        ]
        for name, readme, want in cases:
            with self.subTest(name):
                done = run_check(tree(**{"README.md": readme, "tools/example.mjs": example}))
                if want is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(want, done.stdout)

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

    def test_a_stale_folder_table_names_each_difference(self):
        cases = [
            ("a folder left out", "| `service` | x |\n| `file_tools` | y |", "services/mcp/src/query is missing"),
            ("a folder that is gone", "| `service`, `old_door` | x |\n| `file_tools`, `query` | y |",
             "lists services/mcp/src/old_door, which does not exist"),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                done = run_check(tree(**{"docs/developing.md": DEVELOPING.format(mcp=rows)}))
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(want, done.stdout)

    def test_a_stale_fuzz_table_names_each_difference(self):
        table = "## Fuzzers\n\n| target | parser | folder |\n| --- | --- | --- |\n{}\nNext.\n"
        lib = "kavro_fuzzer(NAME url_fuzzer SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/url/url_fuzzer.cpp LIBS kavro_base)\n"
        mcp = ("kavro_fuzzer(NAME query_screen_fuzzer\n  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/query_screen/"
               "query_screen_fuzzer.cpp\n  LIBS kavro_mcp_lib)\n")
        url = "| `url_fuzzer` | URLs | `services/lib/fuzz/url` |"
        screen = "| `query_screen_fuzzer` | the screen | `services/mcp/fuzz/query_screen` |"
        fuzzers = {"services/lib/fuzz/CMakeLists.txt": lib, "services/mcp/CMakeLists.txt": mcp,
                   "build/services/mcp/CMakeLists.txt": mcp.replace("query_screen", "built_copy")}
        developing = DEVELOPING.format(mcp="| `service` | x |\n| `file_tools`, `query` | y |")
        current = run_check(tree(**fuzzers, **{"docs/developing.md": developing + table.format(url + "\n" + screen)}))
        self.assertEqual(current.returncode, 0, current.stdout)
        cases = [
            ("a target left out", url, "the fuzz target query_screen_fuzzer (services/mcp/fuzz/query_screen) is missing"),
            ("a target that is gone", url + "\n" + screen + "\n| `old_fuzzer` | x | `services/lib/fuzz/old` |",
             "the fuzz table lists old_fuzzer, which no CMakeLists.txt registers"),
            ("a target in another folder", url.replace("fuzz/url", "fuzz/urls") + "\n" + screen,
             "the fuzz table puts url_fuzzer in services/lib/fuzz/urls; its source is in services/lib/fuzz/url"),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                done = run_check(tree(**fuzzers, **{"docs/developing.md": developing + table.format(rows)}))
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(want, done.stdout)


if __name__ == "__main__":
    unittest.main()
