#!/usr/bin/env python3
"""run-local.sh's choice of a port for an address given port 0, under the
test suite's port reservations (KAVRO_PORT_RESERVATIONS): a port a test has
reserved is never chosen, though nothing listens on it (a test holds its
database front's port while the front restarts), and the stack holds the
reservation of each port it chose for as long as it runs.

The choice runs as run-local.sh has it, below an ephemeral range made to
start at 1100, so that its 76 ports are few enough for this test to
reserve all but three, as the tests' reservations lock them: a lock file
per port, held by an flock, nothing bound."""

import fcntl
import os
import socket
import subprocess
import tempfile
import unittest

from shell_functions import shell_functions

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run-local.sh")
LOW = 1100
FLOOR = 1024
LEFT_FREE = 3
DEADLINE = 120


def bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def reservable(path):
    """Whether a test could reserve the port of lock file `path` now."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


class RunLocalPorts(unittest.TestCase):
    def test_a_port_a_test_reserved_is_never_chosen_and_a_chosen_one_stays_reserved(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
            free = [port for port in range(FLOOR, LOW) if bindable(port)][:LEFT_FREE]
            self.assertEqual(len(free), LEFT_FREE, "too few free ports below 1100 on this machine")
            held = []
            try:
                for port in range(FLOOR, LOW):
                    if port in free:
                        continue
                    fd = os.open(os.path.join(folder, f"{port}.lock"), os.O_RDWR | os.O_CREAT, 0o666)
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    held.append(fd)
                # Three choices by one stack: each takes a port left free.
                functions = shell_functions(SCRIPT, "say", "reserve_port", "choose_bind")
                done = subprocess.run(
                    ["bash", "-c", f"""set -euo pipefail
{functions}ephemeral_low={LOW}
for _ in 1 2 3; do choose_bind 127.0.0.1:0; echo "$chosen_bind"; done
""", "-"], cwd=ROOT, capture_output=True, text=True, timeout=DEADLINE,
                    env={**os.environ, "KAVRO_PORT_RESERVATIONS": folder})
                self.assertEqual(done.returncode, 0, done.stderr)
                chosen = [int(line.rsplit(":", 1)[1]) for line in done.stdout.split()]
                self.assertEqual(sorted(chosen), free, done.stdout)
            finally:
                for fd in held:
                    os.close(fd)

    def test_the_stack_holds_each_reservation_while_it_runs(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
            functions = shell_functions(SCRIPT, "say", "reserve_port", "choose_bind")
            stack = subprocess.Popen(
                ["bash", "-c", f"""set -euo pipefail
{functions}ephemeral_low={LOW}
choose_bind 127.0.0.1:0
echo "$chosen_bind"
read -r _
""", "-"], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                env={**os.environ, "KAVRO_PORT_RESERVATIONS": folder})
            try:
                port = int(stack.stdout.readline().rsplit(":", 1)[1])
                lock = os.path.join(folder, f"{port}.lock")
                self.assertFalse(reservable(lock), f"{port} was not held while the stack ran")
                stack.stdin.write("\n")
                stack.stdin.close()
                self.assertEqual(stack.wait(timeout=DEADLINE), 0)
                self.assertTrue(reservable(lock), f"{port} was still held once the stack had ended")
            finally:
                if stack.poll() is None:
                    stack.kill()
                    stack.wait()
                stack.stdout.close()


if __name__ == "__main__":
    unittest.main()
