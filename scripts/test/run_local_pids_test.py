#!/usr/bin/env python3
"""run-local.sh knows each program by its pid and the moment it started, so
a process that took the number of a program that had ended is a stranger:
the stop never signals it, a look at the programs takes it for no program
of the stack, and a later run is not refused for it. The stranger here is
a live process whose number is recorded with another start, as the number
of an ended program comes to another process; each process notes every
SIGTERM it hears."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from shell_functions import shell_functions

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "run-local.sh")
# Generous: a loaded machine may take long to start a process, never this long.
DEADLINE = 120
FUNCTIONS = ("say", "show_log_end", "read_process", "is_program", "ended", "signal_program", "read_child",
             "stopping_text", "end_text", "stop_all", "running_stack_checkout", "refuse_running_stack")

# Notes each SIGTERM in <folder>/<name>.heard; `ends` ends by it, as a
# program asked to stop does, else it runs on. Dies with its parent.
HEARER = r"""
import ctypes, os, signal, sys
folder, name, ends = sys.argv[1], sys.argv[2], sys.argv[3] == "ends"
ctypes.CDLL(None).prctl(1, signal.SIGKILL)
def heard(sig, _frame):
    with open(os.path.join(folder, name + ".heard"), "a") as f:
        f.write("TERM\n")
    if ends:
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
signal.signal(signal.SIGTERM, heard)
open(os.path.join(folder, name + ".ready"), "w").close()
while True:
    signal.pause()
"""


def stat_fields(pid):
    """The fields of /proc/PID/stat after the name: state first."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    return stat[stat.rindex(b")") + 2:].split()


def start_time(pid):
    return int(stat_fields(pid)[19])


def wait_until(what):
    end = time.monotonic() + DEADLINE
    while not what():
        if time.monotonic() >= end:
            return False
        time.sleep(0.02)
    return True


class RunLocalPids(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR"))
        self.folder = self.scratch.name
        self.hearer = os.path.join(self.folder, "hearer.py")
        with open(self.hearer, "w", encoding="utf-8") as f:
            f.write(HEARER)
        self.functions = shell_functions(SCRIPT, *FUNCTIONS)
        self.strangers = []

    def tearDown(self):
        for stranger in self.strangers:
            stranger.kill()
            stranger.wait()
        self.scratch.cleanup()

    def stranger(self, name):
        """A process of this test in a session of its own, and the start its
        number is recorded with: not its own."""
        process = subprocess.Popen([sys.executable, self.hearer, self.folder, name, "runs-on"], start_new_session=True)
        self.strangers.append(process)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.folder, name + ".ready"))))
        return process.pid, start_time(process.pid) + 1

    def heard(self, name):
        path = os.path.join(self.folder, name + ".heard")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def bash(self, body, *args):
        return subprocess.run(["bash", "-c", f"set -euo pipefail\ncheckout={self.folder}\n{self.functions}{body}", "-",
                               *map(str, args)], capture_output=True, text=True, timeout=DEADLINE)

    def test_the_stop_signals_its_programs_and_no_stranger(self):
        # The stack's programs: kavro_mcp, still itself, and a web app
        # server and a start-up step whose numbers strangers hold now.
        web_pid, web_since = self.stranger("web-app")
        step_pid, step_since = self.stranger("step")
        done = self.bash(f"""
log="$checkout/log"
: > "$log"
pid_file="$checkout/stack.pids"
front_stop_seconds=45
stopped_uncleanly=0
setsid {sys.executable} {self.hearer} "$checkout" kavro_mcp ends &
mcp="$!"
read_child "$mcp"
mcp_since="$child_since"
until [ -e "$checkout/kavro_mcp.ready" ]; do sleep 0.02; done
pids=("$mcp" "$1") since=("$mcp_since" "$2") names=(kavro_mcp web-app) logs=("$log" "$log")
step_pid="$3" step_since="$4"
stop_all
echo "stopped_uncleanly=$stopped_uncleanly"
""", web_pid, web_since, step_pid, step_since)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        self.assertEqual(self.heard("kavro_mcp"), "TERM\n", said)
        self.assertIn("run-local: stopping kavro_mcp: closing open connections", said)
        self.assertIn("stopped_uncleanly=0\n", said)
        self.assertNotIn("web app server", said)
        self.assertEqual((self.heard("web-app"), self.heard("step")), ("", ""), said)
        self.assertEqual([s.poll() for s in self.strangers], [None, None])

    def test_a_stranger_is_taken_for_an_ended_program(self):
        pid, stranger_since = self.stranger("stranger")
        program = subprocess.Popen([sys.executable, self.hearer, self.folder, "program", "runs-on"])
        self.strangers.append(program)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.folder, "program.ready"))))
        gone = subprocess.Popen(["true"])
        gone.wait()
        # A zombie: ended, not yet reaped by this process, its parent.
        zombie = subprocess.Popen(["true"])
        self.assertTrue(wait_until(lambda: stat_fields(zombie.pid)[0] == b"Z"))
        zombie_since = start_time(zombie.pid)
        cases = [
            ("a program still running", program.pid, start_time(program.pid), False),
            ("a stranger on its number", pid, stranger_since, True),
            ("a number nobody holds", gone.pid, 1, True),
            ("a zombie", zombie.pid, zombie_since, True),
        ]
        try:
            for name, number, since, want in cases:
                with self.subTest(name):
                    done = self.bash('if ended "$1" "$2"; then echo ended; else echo runs; fi', number, since)
                    self.assertEqual(done.stdout, "ended\n" if want else "runs\n", done.stderr)
        finally:
            zombie.wait()

    def test_a_later_run_is_refused_for_the_stacks_programs_alone(self):
        pid, stranger_since = self.stranger("stranger")
        listed = os.path.join(self.folder, "stack.pids")
        cases = [
            ("a stranger on a listed number", f"database {pid} {stranger_since}\n", ""),
            ("the listed program itself", f"database {pid} {stranger_since - 1}\n",
             f"run-local: database of an earlier run still runs (pid {pid}, listed in stack.pids); stop it first\n"),
            ("a list an earlier version wrote, with no start", f"database {pid}\n",
             f"run-local: database of an earlier run still runs (pid {pid}, listed in stack.pids); stop it first\n"),
        ]
        for name, text, refusal in cases:
            with self.subTest(name):
                with open(listed, "w", encoding="utf-8") as f:
                    f.write(text)
                done = self.bash('refuse_running_stack "$1"', listed)
                self.assertEqual((done.returncode, done.stderr), (1 if refusal else 0, refusal))
        self.assertEqual(self.heard("stranger"), "")


if __name__ == "__main__":
    unittest.main()
