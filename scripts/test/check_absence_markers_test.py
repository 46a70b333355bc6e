#!/usr/bin/env python3
"""The absence-marker check over small test files: a short marker is named,
and a search marked structural is left alone, also where a formatter wrapped
its statement so that the comment lands on a later line."""

import unittest

import tree_check

CHECK = "check-absence-markers.py"


class AbsenceMarkerCheck(unittest.TestCase):
    def test_markers_that_can_occur_by_chance_are_named_unless_marked(self):
        cases = [
            ("a short marker", 'EXPECT_EQ(out.find("ok"), std::string::npos);\n', "test/a_test.cpp:1: absence check on 'ok'"),
            ("a marker that cannot occur by chance", 'EXPECT_EQ(out.find("kavro-mark-7f3a91c2"), std::string::npos);\n', None),
            ("marked on its line", 'EXPECT_EQ(out.find("{"), std::string::npos);  // absence-marker: structural\n', None),
            ("marked after a wrap", 'ASSERT_EQ(a, 0);\nEXPECT_EQ(out.find("{"), std::string::npos)\n    << out;  // absence-marker: structural\n', None),
            ("a mark does not reach the statement before", 'EXPECT_EQ(out.find("ok"), std::string::npos);\nEXPECT_EQ(out.find("{"), std::string::npos)\n    << out;  // absence-marker: structural\n',
             "test/a_test.cpp:1: absence check on 'ok'"),
        ]
        for name, source, want in cases:
            with self.subTest(name):
                done = tree_check.run_check(CHECK, {"test/a_test.cpp": source})
                if want is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(want, done.stdout)


if __name__ == "__main__":
    unittest.main()
