#!/usr/bin/env python3
"""The launcher every ctest entry and .ci/run run under
(scripts/run-reaped.py): the command's own end passes through, whatever
the command left running is ended and named, a child that was dying with
its parent is not, and the sweep happens however the launcher is stopped,
even when it is killed outright. Each leftover carries a marker of its test
in its command line, which no other process holds."""

import importlib.util
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "..", "run-reaped.py")
spec = importlib.util.spec_from_file_location("run_reaped", LAUNCHER)
run_reaped = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run_reaped)
# Generous: a loaded machine may take long to start a process, never this long.
DEADLINE = 120


def marker():
    # Letters outside hex, so no pid, time or hash holds it by chance.
    return f"kavro-left-running-{secrets.token_hex(6)}-qz"


# A shell command that sleeps for ten minutes with the test's marker, from
# LEFT_MARK, in its command line: no command line of the launcher holds it.
# Its output goes nowhere, so a run that fails to end it still ends.
SLEEPER = f'{sys.executable} -c "import time; time.sleep(600)" "$LEFT_MARK" > /dev/null 2>&1'


def marked(mark, where="cmdline"):
    """Pids of live processes whose /proc file `where` holds `mark`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/{where}", "rb") as f:
                held = mark.encode() in f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        if held and stat[stat.rindex(b")") + 2:][:1] not in (b"Z", b"X"):
            out.append(int(entry))
    return out


def wait_until(what, limit=DEADLINE):
    end = time.monotonic() + limit
    while not what():
        if time.monotonic() >= end:
            return False
        time.sleep(0.02)
    return True


def launcher_command(*command, options=()):
    return [sys.executable, LAUNCHER, *options, "--", *command]


# An entry's command, which starts a program (as a test starts its front)
# and ends at the first SIGINT or SIGTERM it hears; the program only notes
# what it hears and runs on. Each says which signals it heard in
# <folder>/<entry>.<role>.heard, and once its handlers are in place makes
# <entry>.<role>.ready. The program's command line holds the test's marker.
HEARER = r"""
import os, signal, subprocess, sys
folder, entry, role, mark = sys.argv[1:5]
def heard(sig, _frame):
    with open(os.path.join(folder, f"{entry}.{role}.heard"), "a") as f:
        f.write(signal.Signals(sig).name + "\n")
    if role == "command":
        os._exit(3)
for sig in (signal.SIGINT, signal.SIGTERM):
    signal.signal(sig, heard)
if role == "command":
    subprocess.Popen([sys.executable, sys.argv[0], folder, entry, "program", mark], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
open(os.path.join(folder, f"{entry}.{role}.ready"), "w").close()
while True:
    signal.pause()
"""


def run(mark, *command):
    return subprocess.run(launcher_command(*command), capture_output=True, text=True, timeout=DEADLINE,
                          env={**os.environ, "LEFT_MARK": mark})


class RunReaped(unittest.TestCase):
    def tearDown(self):
        # A failed check must not leave its sleepers behind either.
        for pid in marked(self.mark):
            os.kill(pid, signal.SIGKILL)

    def setUp(self):
        self.mark = marker()

    def test_the_commands_own_end_passes_through(self):
        cases = [
            ("success", ["true"], 0, ""),
            ("a failure keeps its status", ["sh", "-c", "exit 3"], 3, ""),
            ("a crash ends the launcher by the same signal", ["sh", "-c", "kill -SEGV $$"], -signal.SIGSEGV, ""),
            ("a program that cannot run", [f"/nonexistent/{self.mark}"], 127,
             f"run-reaped: cannot run /nonexistent/{self.mark}: No such file or directory\n"),
        ]
        for name, command, status, said in cases:
            with self.subTest(name):
                done = run(self.mark, *command)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr, said)

    def test_what_the_command_left_running_is_ended_and_named(self):
        # Each leftover escapes its parent another way: a background child,
        # a session of its own, a double fork whose middle process is gone.
        cases = [
            ("a background child", f"{SLEEPER} & exit {{status}}"),
            ("a session of its own", f"setsid {SLEEPER} & exit {{status}}"),
            ("an orphan of a double fork", f"sh -c '{SLEEPER} & exit 0' < /dev/null & wait; exit {{status}}"),
        ]
        for name, script in cases:
            for status, want in ((0, 1), (4, 4)):
                with self.subTest(name, command_status=status):
                    done = run(self.mark, "sh", "-c", script.format(status=status))
                    self.assertEqual(done.returncode, want, done.stderr)
                    self.assertIn("run-reaped: 1 process that sh started was still running after sh ended, "
                                  "and has been ended now:\n", done.stderr)
                    self.assertRegex(done.stderr, r"run-reaped:   pid \d+: .*time\.sleep\(600\) " + self.mark + "\n")
                    if status == 0:
                        self.assertIn("run-reaped: sh succeeded, but this run fails: it left processes running.\n",
                                      done.stderr)
                    self.assertEqual(marked(self.mark), [])

    def test_a_process_the_kernel_is_ending_is_not_taken_for_a_leftover(self):
        # A live process's own texts, then each sign of its end written in:
        # the moment between a kill and the exit is too short to catch.
        sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        try:
            with open(f"/proc/{sleeper.pid}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{sleeper.pid}/status", "rb") as f:
                status = f.read()
        finally:
            sleeper.kill()
            sleeper.wait()
        head, fields = stat[:stat.rindex(b")") + 2], stat[stat.rindex(b")") + 2:].split(b" ")

        def with_field(i, value):
            changed = list(fields)
            changed[i] = value
            return head + b" ".join(changed)

        def with_pending(line, bits):
            return re.sub(rb"(?m)^" + line + rb":\t[0-9a-f]+$", line + b":\t" + b"%016x" % bits, status)

        kill, term = 1 << (signal.SIGKILL - 1), 1 << (signal.SIGTERM - 1)
        cases = [
            ("a live process", stat, status, True),
            ("a name with spaces and parentheses", b"%d (a) Z 1 (b) " % sleeper.pid + b" ".join(fields), status, True),
            ("a zombie", with_field(0, b"Z"), status, False),
            ("exiting", with_field(6, b"%d" % (int(fields[6]) | 0x4)), status, False),
            ("a kill pending for its thread", stat, with_pending(b"SigPnd", kill), False),
            ("a kill pending for the process", stat, with_pending(b"ShdPnd", kill | term), False),
            ("another signal pending", stat, with_pending(b"ShdPnd", term), True),
        ]
        for name, stat_text, status_text, want in cases:
            with self.subTest(name):
                self.assertEqual(run_reaped.judged_running(stat_text, status_text), want)

    def test_a_child_that_dies_with_its_parent_is_not_named(self):
        # The kernel is ending it as the command ends: nothing was left.
        done = run(self.mark, "sh", "-c", f"setpriv --pdeathsig KILL -- {SLEEPER} & sleep 0.2; exit 0")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertTrue(wait_until(lambda: marked(self.mark) == []))

    def test_the_sweep_runs_however_the_launcher_is_stopped(self):
        # SIGTERM is passed on to the command; SIGKILL, which ctest sends at
        # a time-out, reaches the keeper as its parent's death.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signal.Signals(sig).name):
                mark = marker()
                launcher = subprocess.Popen(launcher_command("sh", "-c", f"setsid {SLEEPER} & {SLEEPER}"),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                            env={**os.environ, "LEFT_MARK": mark})
                try:
                    self.assertTrue(wait_until(lambda: len(marked(mark)) == 2), "the command's two sleepers never ran")
                    launcher.send_signal(sig)
                    launcher.wait(timeout=DEADLINE)
                    self.assertTrue(wait_until(lambda: marked(mark) == []), f"still running: {marked(mark)}")
                    said = launcher.stderr.read()
                    if sig == signal.SIGTERM:
                        # The command ended by the signal it was sent, the
                        # sleeper it had left named.
                        self.assertEqual(launcher.returncode, -signal.SIGTERM, said)
                        self.assertRegex(said, r"run-reaped:   pid \d+: .*" + mark + "\n")
                finally:
                    for pid in marked(mark):
                        os.kill(pid, signal.SIGKILL)
                    launcher.stderr.close()
                    if launcher.poll() is None:
                        launcher.kill()
                        launcher.wait()

    def test_a_signal_to_the_group_of_the_entries_reaches_each_command_alone(self):
        # Two entries as ctest runs them, their launchers in one process
        # group; a runner's cancel or a Ctrl-C signals that group. Each
        # command hears it once, from its keeper; the programs the commands
        # started hear nothing and are ended by the sweep, each named.
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
            hearer = os.path.join(folder, "hearer.py")
            with open(hearer, "w", encoding="utf-8") as f:
                f.write(HEARER)
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=signal.Signals(sig).name):
                    said = os.path.join(folder, signal.Signals(sig).name)
                    os.mkdir(said)
                    entries = []
                    try:
                        for entry in ("first", "second"):
                            group = {"process_group": entries[0].pid if entries else 0}
                            entries.append(subprocess.Popen(
                                launcher_command(sys.executable, hearer, said, entry, "command", self.mark,
                                                 options=["--own-group"]),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **group))
                        ready = [f"{e}.{r}.ready" for e in ("first", "second") for r in ("command", "program")]
                        self.assertTrue(wait_until(lambda: all(os.path.exists(os.path.join(said, r)) for r in ready)),
                                        f"not ready: {os.listdir(said)}")
                        os.killpg(entries[0].pid, sig)
                        for launcher in entries:
                            launcher.wait(timeout=DEADLINE)
                        for entry, launcher in zip(("first", "second"), entries):
                            errors = launcher.stderr.read()
                            self.assertEqual(launcher.returncode, 3, errors)
                            self.assertRegex(errors, r"run-reaped:   pid \d+: .* program " + self.mark + "\n")
                            with open(os.path.join(said, f"{entry}.command.heard"), encoding="utf-8") as f:
                                self.assertEqual(f.read(), signal.Signals(sig).name + "\n")
                        heard = sorted(name for name in os.listdir(said) if name.endswith(".heard"))
                        self.assertEqual(heard, ["first.command.heard", "second.command.heard"])
                        self.assertEqual(marked(self.mark), [])
                    finally:
                        for launcher in entries:
                            if launcher.poll() is None:
                                launcher.kill()
                                launcher.wait()
                            launcher.stderr.close()

    def test_a_marked_process_outside_the_command_is_ended_too(self):
        # The command hands its mark to a process this test starts, outside
        # the launcher's tree (as a program started through a service would
        # be), then ends: the launcher finds it by the mark alone.
        gate = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"run-reaped-{secrets.token_hex(8)}.gate")
        said = gate + ".said"
        os.mkfifo(gate)
        launcher = None
        try:
            launcher = subprocess.Popen(
                [sys.executable, LAUNCHER, "--mark", "KAVRO_RUN_MARK", "--", "sh", "-c",
                 f'printf %s "$KAVRO_RUN_MARK" > {said}.part && mv {said}.part {said} && read _ < {gate}'],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.assertTrue(wait_until(lambda: os.path.exists(said)), "the command never said its mark")
            with open(said) as f:
                value = f.read()
            outside = subprocess.Popen(["sh", "-c", f"exec {SLEEPER}"],
                                       env={**os.environ, "KAVRO_RUN_MARK": value, "LEFT_MARK": self.mark})
            self.assertTrue(wait_until(lambda: marked(self.mark) == [outside.pid]))
            with open(gate, "w") as f:
                f.write("\n")
            launcher.wait(timeout=DEADLINE)
            self.assertEqual(outside.wait(timeout=DEADLINE), -signal.SIGKILL)
            errors = launcher.stderr.read()
            self.assertEqual(launcher.returncode, 1, errors)
            self.assertIn(f"run-reaped:   pid {outside.pid}: {sys.executable} -c import time; time.sleep(600) "
                          f"{self.mark}\n", errors)
        finally:
            if launcher is not None:
                if launcher.poll() is None:
                    launcher.kill()
                    launcher.wait()
                launcher.stderr.close()
            for path in (gate, said):
                if os.path.exists(path):
                    os.remove(path)


if __name__ == "__main__":
    unittest.main()
