#!/usr/bin/env python3
"""What scripts/failed-output.py picks from ctest's log: each failed entry's
failures, a fatal signal's stack, a node test's list of failing tests and
the end of the output; nothing of an entry that passed, nor the chatter far
from a failure."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "failed-output.py")
spec = importlib.util.spec_from_file_location("failed_output", SCRIPT)
failed_output = importlib.util.module_from_spec(spec)
spec.loader.exec_module(failed_output)

# Letters outside hex: no time, pid or address of the log holds them.
PASSED_MARK = "passed-entry-said-qzwx"
CHATTER = "chatter-line-qzwy"


def entry(number, name, output, passed):
    return "\n".join([
        f"{number}/4 Testing: {name}", f"{number}/4 Test: {name}", f'Command: "/bin/{name}"', "Directory: /b",
        f'"{name}" start time: Dec 31 03:15 UTC', "Output:", "-" * 58, *output, "<end of output>",
        "Test time =   1.00 sec", "-" * 58, "Test Passed." if passed else "Test Failed.",
        f'"{name}" end time: Dec 31 03:15 UTC', f'"{name}" time elapsed: 00:00:01', "-" * 58, ""])


CHATTY = [f"{CHATTER} {n}" for n in range(60)]
LOG = "\n".join([
    "Start testing: Dec 31 03:15 UTC", "-" * 58,
    entry(1, "quiet_tests", [PASSED_MARK, "[  PASSED  ] 3 tests."], True),
    entry(2, "gtest_tests", ["[ RUN      ] Suite.Fails", *CHATTY,
                             "/src/a_test.cpp:12: Failure", "Expected equality of these values:", "  answer",
                             "    Which is: 41", "  42", "[  FAILED  ] Suite.Fails (3 ms)", *CHATTY,
                             "[  FAILED  ] 1 test, listed below:"], False),
    entry(3, "aborting_tests", ["[ RUN      ] Suite.Aborts", *CHATTY,
                                "json.hpp:2147: Assertion `it != m_value.object->end()' failed.",
                                "test program: ended by signal 6 (Aborted) in Suite.Aborts; the stack that raised it:",
                                "./aborting_tests(_Z6readerv+0x12)[0x55]", "/lib/libc.so.6(abort+0xd3)[0x7f]",
                                *CHATTY], False),
    entry(4, "node_tests", [*CHATTY, "✖ failing tests:", "", "test at t.test.mjs:4:1", "✖ a write is heard",
                            "  AssertionError [ERR_ASSERTION]: Expected values to be strictly deep-equal:"], False),
    "End testing: Dec 31 03:15 UTC", ""])


class FailedOutputTest(unittest.TestCase):
    def test_each_failed_entry_says_why_and_nothing_of_the_rest(self):
        text = failed_output.digest(LOG)
        self.assertNotIn(PASSED_MARK, text)
        self.assertNotIn("quiet_tests", text)
        for said in ["=== gtest_tests:", "/src/a_test.cpp:12: Failure", "    Which is: 41", "  42",
                     "[  FAILED  ] Suite.Fails (3 ms)", "=== aborting_tests:", "Assertion `it != m_value",
                     "ended by signal 6 (Aborted) in Suite.Aborts", "(_Z6readerv+0x12)", "=== node_tests:",
                     "✖ a write is heard", "strictly deep-equal"]:
            self.assertIn(said, text)
        # The chatter far from a failure is left out; the end of each output
        # is kept (the last twenty lines, where a time-out or a silent end
        # shows).
        self.assertNotIn(f"{CHATTER} 5\n", text + "\n")
        self.assertIn(f"{CHATTER} 59", text)
        self.assertTrue(text.rstrip().endswith("strictly deep-equal:"), text[-300:])

    def test_a_run_that_passed_prints_nothing_and_an_unread_log_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "LastTest.log")
            with open(log, "w", encoding="utf-8") as f:
                f.write(LOG.split("2/4 Testing:")[0])
            ran = subprocess.run([sys.executable, "-S", SCRIPT, log], capture_output=True, text=True, check=False)
            self.assertEqual((ran.returncode, ran.stdout), (0, ""))
            missing = subprocess.run([sys.executable, "-S", SCRIPT, os.path.join(d, "none.log")],
                                     capture_output=True, text=True, check=False)
            self.assertEqual(missing.returncode, 1)
            self.assertIn("cannot read ctest's log", missing.stdout)


if __name__ == "__main__":
    unittest.main()
