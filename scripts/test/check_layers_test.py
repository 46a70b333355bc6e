#!/usr/bin/env python3
"""The layer check over small trees: a lower layer that includes a higher
one, a folder cycle and a source folder of no layer each fail, naming the
file or folder; the same tree without the breach passes."""

import unittest

import tree_check

CHECK = "check-layers.py"


def tree(**extra: str) -> dict[str, str]:
    files = {
        "services/lib/base/text/split.hpp": "#pragma once\n",
        "services/lib/store/db/client.hpp": '#pragma once\n#include "text/split.hpp"\n',
        "services/lib/workspace/repo/files.hpp": '#pragma once\n#include "db/client.hpp"\n',
        "services/lib/workspace/session/session.hpp": '#pragma once\n#include "repo/files.hpp"\n',
        "services/mcp/src/tool_kit/args.hpp": '#pragma once\n#include "session/session.hpp"\n',
        "services/lib/test/db/client_test.cpp": '#include "tool_kit/args.hpp"\n',
    }
    files.update({k.replace("__", "/"): v for k, v in extra.items()})
    return files


class LayerCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_layers_passes(self):
        got = tree_check.run_check(CHECK, tree())
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)

    def test_each_breach_fails_naming_where(self):
        cases = [
            ("a lower layer includes a higher one",
             {"services/lib/base/text/split.hpp": '#pragma once\n#include "repo/files.hpp"\n'},
             "services/lib/base/text/split.hpp:2: base includes repo/files.hpp of the higher layer workspace"),
            ("two folders of one layer include each other",
             {"services/lib/workspace/repo/files.hpp": '#pragma once\n#include "session/session.hpp"\n'},
             "folders in a cycle: repo session"),
            ("a source folder of no layer",
             {"newlib/src/thing/thing.cpp": '#include "text/split.hpp"\n'},
             "newlib/src/thing: a source folder in no layer"),
        ]
        tree_check.assert_each_breach_fails(self, CHECK, tree(), cases)


if __name__ == "__main__":
    unittest.main()
