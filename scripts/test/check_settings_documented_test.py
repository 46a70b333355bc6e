#!/usr/bin/env python3
"""The settings check over small trees: what counts as reading a setting,
which page may name it, and what its failure says."""

import unittest

import tree_check

CHECK = "check-settings-documented.py"


def run_check(files: dict[str, str]):
    return tree_check.run_check(CHECK, files)


class SettingsCheck(unittest.TestCase):
    def test_each_way_of_reading_a_setting_needs_a_page(self):
        cases = [
            ("c++ getenv", "services/x/src/a.cpp", 'auto v = std::getenv("KAVRO_QZ_UNNAMED");\n'),
            ("c++ constant", "services/x/src/a.hpp", 'inline constexpr const char* kName = "KAVRO_QZ_UNNAMED";\n'),
            ("javascript", "tools/front/src/main.mjs", "const bind = env.KAVRO_QZ_UNNAMED ?? '127.0.0.1:1';\n"),
            ("javascript bracket", "tools/front/src/main.js", 'x = process.env["KAVRO_QZ_UNNAMED"];\n'),
            ("shell", "scripts/run.sh", 'state="${KAVRO_QZ_UNNAMED:-.state}"\n'),
            ("shebang script", "tools/front/launch", '#!/usr/bin/env bash\necho "$KAVRO_QZ_UNNAMED"\n'),
            # Source folders that share a name with a build folder or a package store.
            ("a store layer", "services/lib/store/db/a.cpp", 'getenv("KAVRO_QZ_UNNAMED");\n'),
            ("a build command", "cli/src/build/a.cpp", 'getenv("KAVRO_QZ_UNNAMED");\n'),
        ]
        for name, rel, text in cases:
            with self.subTest(name):
                done = run_check({"docs/operating/page.md": "# Page\n", rel: text})
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                line = text.count("\n", 0, text.index("KAVRO_QZ_UNNAMED")) + 1
                self.assertIn(f"setting KAVRO_QZ_UNNAMED is read by {rel}:{line}", done.stdout)
                self.assertIn("docs/operating/", done.stdout)

    def test_a_named_setting_passes_and_a_longer_name_does_not_count(self):
        source = {"services/x/src/a.cpp": 'getenv("MCP_QZ_LIMIT"); getenv("MCP_QZ_LIMIT_BYTES");\n'}
        done = run_check({"docs/operating/page.md": "`MCP_QZ_LIMIT_BYTES` bounds it.\n", **source})
        self.assertEqual(done.returncode, 1)
        self.assertIn("setting MCP_QZ_LIMIT is read by", done.stdout)
        self.assertNotIn("MCP_QZ_LIMIT_BYTES is read", done.stdout)
        done = run_check({"docs/operating/page.md": "`MCP_QZ_LIMIT` and `MCP_QZ_LIMIT_BYTES`.\n", **source})
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_what_is_not_a_setting_read_by_a_program_is_not_asked_for(self):
        files = {
            "docs/operating/page.md": "# Page\n",
            "services/x/src/drain.cpp": 'log::info(kTarget, "MCP_QZ_SHUTDOWN_EVENT", {{"reason", r}});\n',
            "cli/src/definition.cpp": 'opt->option_text("SURREAL_QZ_PLACEHOLDER");\n',
            "services/x/test/a_test.cpp": 'setenv("KAVRO_QZ_TEST_ONLY", "1", 1);\n',
            "services/x/test_db/b_test.cpp": 'getenv("KAVRO_QZ_TEST_ONLY");\n',
            "tools/mcp-peer/peer.mjs": "process.env.KAVRO_QZ_TEST_ONLY;\n",
            "services/x/src/macros.hpp": "#define KAVRO_QZ_TRY(x) x\n",
            "build-rel/services/x/gen.cpp": 'getenv("KAVRO_QZ_GENERATED");\n',
            "tools/web-app-toolchain/store/pkg/index.js": "process.env.KAVRO_QZ_FETCHED;\n",
            "tools/front/node_modules/dep/index.js": "process.env.KAVRO_QZ_FETCHED;\n",
        }
        done = run_check(files)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_benchmarks_and_developer_scripts_have_their_own_pages(self):
        bench = {"services/x/bench/b.cpp": 'getenv("KAVRO_QZ_BENCH_ROUNDS");\n'}
        done = run_check({"docs/operating/page.md": "# Page\n", **bench})
        self.assertEqual(done.returncode, 1)
        self.assertIn("services/x/bench/README.md", done.stdout)
        for page in ("services/x/bench/README.md", "docs/benchmarks.md"):
            with self.subTest(page):
                done = run_check({"docs/operating/page.md": "# Page\n", page: "`KAVRO_QZ_BENCH_ROUNDS`\n", **bench})
                self.assertEqual(done.returncode, 0, done.stdout)

        script = {"scripts/build.sh": 'jobs="${KAVRO_QZ_BUILD_JOBS:-4}"\n'}
        done = run_check({"docs/operating/page.md": "# Page\n", "docs/developing.md": "`KAVRO_QZ_BUILD_JOBS`\n", **script})
        self.assertEqual(done.returncode, 0, done.stdout)
        # A program's setting is an operator's: the developer page is not enough.
        program = {"services/x/src/a.cpp": 'getenv("KAVRO_QZ_BUILD_JOBS");\n'}
        done = run_check({"docs/operating/page.md": "# Page\n", "docs/developing.md": "`KAVRO_QZ_BUILD_JOBS`\n", **program})
        self.assertEqual(done.returncode, 1, done.stdout)

    def test_a_tree_without_operating_pages_fails(self):
        done = run_check({"services/x/src/a.cpp": "int x;\n"})
        self.assertEqual(done.returncode, 1)
        self.assertIn("docs/operating is missing", done.stderr)


if __name__ == "__main__":
    unittest.main()
