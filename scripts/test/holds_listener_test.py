#!/usr/bin/env python3
"""run-local.sh's holds_listener: a program counts as listening on a port
only when the listening socket is its own or one of a process it started,
however many sockets it holds; another program's listener on the port is
not its."""

import os
import socket
import subprocess
import sys
import unittest

from shell_functions import shell_functions

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "run-local.sh")

# A process that listens on a port of the system's choosing, holds `extra`
# more sockets, optionally starts a child that listens too, prints its port
# (and the child's), then waits for its input to close.
HOLDER = r"""
import os, resource, socket, subprocess, sys
extra, with_child = int(sys.argv[1]), sys.argv[2] == "1"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, extra + 64)), hard))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
held = [socket.socket() for _ in range(extra)]
ports = [listener.getsockname()[1]]
child = None
if with_child:
    child = subprocess.Popen([sys.executable, sys.argv[0], "0", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports.append(int(child.stdout.readline()))
print(" ".join(map(str, ports)), flush=True)
sys.stdin.read()
"""


class Holder:
    def __init__(self, script, extra, with_child):
        self.process = subprocess.Popen([sys.executable, script, str(extra), "1" if with_child else "0"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = [int(p) for p in self.process.stdout.readline().split()]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


class HoldsListener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.function = shell_functions(SCRIPT, "holds_listener")
        cls.script = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"holds-listener-{os.getpid()}.py")
        with open(cls.script, "w", encoding="utf-8") as f:
            f.write(HOLDER)

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.script)

    def holds(self, pid, port):
        done = subprocess.run(["bash", "-c", f'set -euo pipefail\n{self.function}holds_listener "$1" "$2"', "-",
                               str(pid), str(port)], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.stderr, "")
        return done.returncode == 0

    def test_whose_listener(self):
        # Many sockets: a search that stopped at its first match once ended
        # the listing of the rest, and the pipe failed.
        many = Holder(self.script, 1500, with_child=True)
        other = Holder(self.script, 0, with_child=False)
        try:
            own, childs = many.ports
            cases = [
                ("its own listener, among 1500 sockets", many.process.pid, own, True),
                ("the listener of a process it started", many.process.pid, childs, True),
                ("another program's listener", many.process.pid, other.ports[0], False),
                ("a port nobody listens on", other.process.pid, self.free_port(), False),
                ("no program", "", own, False),
            ]
            for name, pid, port, want in cases:
                with self.subTest(name):
                    self.assertEqual(self.holds(pid, port), want)
        finally:
            many.close()
            other.close()

    @staticmethod
    def free_port():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port


if __name__ == "__main__":
    unittest.main()
