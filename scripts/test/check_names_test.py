#!/usr/bin/env python3
"""The names check over small trees: a header out of its folder's namespace,
a test folder that names no source folder and a test program not named for
its folder each fail, naming the file or folder; forward declarations of
another namespace, a test folder named for its source folder (alone,
nested, or with a `_` word) and programs named for their folders pass."""

import unittest

import tree_check

CHECK = "check-names.py"


def header(ns: str, body: str = "struct Thing {};") -> str:
    return f"#pragma once\n\nnamespace {ns} {{\n{body}\n}}  // namespace {ns}\n"


def tree() -> dict[str, str]:
    return {
        "services/lib/base/proc/runner.hpp": header("kavro::proc"),
        "services/lib/base/json/detail/parser.hpp": header("kavro::json::detail"),
        "services/lib/release/module_refresh/children/trees.hpp": header("kavro::module_refresh::children"),
        "services/lib/release/module_refresh/refresh.hpp": header("kavro::module_refresh"),
        "services/mcp/src/tool_kit/args.hpp": (
            "#pragma once\n\nnamespace kavro::audit {\nclass JoinedRow;\n}  // namespace kavro::audit\n\n"
            + header("kavro::tool_kit")),
        "cli/src/surreal/pin.hpp": header("kavro::surreal"),
        "services/lib/test/proc/runner_test.cpp": "",
        "services/lib/test/module_refresh/children/trees_test.cpp": "",
        "services/lib/test/module_refresh/refresh_test.cpp": "",
        "services/lib/test/support/world.hpp": header("kavro::test"),
        "services/mcp/test/tool_kit_road/args_test.cpp": "",
        "services/lib/test/CMakeLists.txt": (
            "kavro_test(NAME lib_proc_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/proc LIBS kavro_base)\n"
            "kavro_test(NAME lib_module_refresh_children_tests\n"
            "           DIR ${CMAKE_CURRENT_SOURCE_DIR}/module_refresh/children LIBS kavro_lib)\n"),
        "services/mcp/test/CMakeLists.txt": (
            "kavro_test(NAME mcp_tool_kit_road_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tool_kit_road LIBS x DB)\n"),
        "schema-guard/CMakeLists.txt": (
            "kavro_test(NAME schema_guard_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/test LIBS x)\n"
            "kavro_test(NAME schema_guard_db_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/test_db LIBS x DB)\n"),
    }


class NamesCheck(unittest.TestCase):
    def test_a_tree_in_rule_passes(self):
        got = tree_check.run_check(CHECK, tree())
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)

    def test_each_breach_fails_naming_where(self):
        cases = [
            ("a header in another folder's namespace",
             {"services/mcp/src/tool_kit/args.hpp": header("kavro::tools")},
             "services/mcp/src/tool_kit/args.hpp:3: namespace kavro::tools in a header of kavro::tool_kit"),
            ("a nested folder in its parent's namespace",
             {"services/lib/release/module_refresh/children/trees.hpp": header("kavro::module_refresh")},
             "namespace kavro::module_refresh in a header of kavro::module_refresh::children"),
            ("a detail folder outside detail",
             {"services/lib/base/json/detail/parser.hpp": header("kavro::json")},
             "namespace kavro::json in a header of kavro::json::detail"),
            ("a test folder of a gone name",
             {"services/mcp/test/oauth_sse/flow_test.cpp": ""},
             "services/mcp/test/oauth_sse: a test folder with no source folder of its name"),
            ("a nested source folder spelt flat",
             {"services/lib/test/module_refresh_children/trees_test.cpp": ""},
             "services/lib/test/module_refresh_children: a test folder with no source folder of its name"),
            ("a test program named for something else",
             {"services/mcp/test/CMakeLists.txt":
              "kavro_test(NAME mcp_tool_kit_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tool_kit_road LIBS x)\n"},
             "services/mcp/test/CMakeLists.txt:1: mcp_tool_kit_tests tests services/mcp/test/tool_kit_road: "
             "name it mcp_tool_kit_road_tests"),
            ("a database test root's program without its _db",
             {"schema-guard/CMakeLists.txt":
              "kavro_test(NAME schema_guard_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/test_db LIBS x DB)\n"},
             "name it schema_guard_db_tests"),
            ("a header outside every source root",
             {"newlib/include/thing.hpp": header("kavro::thing")},
             "newlib/include/thing.hpp:1: a header outside every source root"),
        ]
        tree_check.assert_each_breach_fails(self, CHECK, tree(), cases)


if __name__ == "__main__":
    unittest.main()
