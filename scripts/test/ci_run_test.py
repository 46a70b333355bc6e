#!/usr/bin/env python3
""".ci/run on a machine that lacks what the set-up installs: the set-up is
its first step, so the format check finds its pinned formatter and the
keeper its python3, and the run goes on to the tests.

The machine is a copy of the run's own scripts in a scratch checkout and a
PATH of links to this machine's programs without clang-format and python3.
The package manager there is a stand-in: `dpkg-query` says those two
packages are missing, and `apt-get install` puts them on the PATH. The
steps after the format check, and the tests, are stand-ins that say they
ran."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
# Generous: the set-up and the format check take seconds.
DEADLINE = 600
# What a bare machine lacks here; the stand-in package manager installs them.
MISSING = ["clang-format-14", "python3"]
# The run's steps after the format check, each a stand-in here.
LATER_STEPS = ["check-layers.py", "check-style.sh", "check-absence-markers.py", "check-settings-documented.py",
               "check-docs-current.py", "test.sh"]

DPKG_QUERY = """#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for package; do :; done
if grep -qxF "$package" "$BARE/missing"; then
  echo "dpkg-query: no packages found matching $package" >&2
  exit 1
fi
printf 'install ok installed'
"""

APT_GET = """#!/bin/sh
echo "apt-get $*" >> "$BARE/steps"
installing=0
for package; do
  [ "$package" = install ] && installing=1 && continue
  [ "$installing" = 1 ] || continue
  case "$package" in
    clang-format-14)
      printf '#!/bin/sh\\necho "clang-format-14 $1" >> "$BARE/steps"\\nexec %s "$@"\\n' "$REAL_CLANG_FORMAT" \\
        > "$BARE/installed/clang-format-14"
      chmod +x "$BARE/installed/clang-format-14" ;;
    python3) ln -s "$REAL_PYTHON3" "$BARE/installed/python3" ;;
    -*) continue ;;
  esac
  grep -vxF "$package" "$BARE/missing" > "$BARE/missing.next" || true
  mv "$BARE/missing.next" "$BARE/missing"
done
"""

# Root runs apt-get itself; anyone else through sudo.
SUDO = """#!/bin/sh
exec "$@"
"""

STEP = """#!/bin/sh
echo "{name}" >> "$BARE/steps"
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def linked_path(into, leave_out):
    """A folder of links to every program on this PATH but those whose name
    starts with one of `leave_out`."""
    os.makedirs(into)
    for folder in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            target = os.path.join(folder, name)
            link = os.path.join(into, name)
            if name.startswith(leave_out) or os.path.lexists(link) or not os.access(target, os.X_OK):
                continue
            if os.path.isfile(target):
                os.symlink(os.path.realpath(target), link)


def scratch_checkout(at):
    """The run's own scripts in a git checkout of one formatted C++ file,
    with what the set-up looks at already in place (the node packages and
    the package store, as stamps)."""
    for rel in (".ci/run", "scripts/setup.sh", "scripts/check-format.sh", "scripts/run-reaped.py", ".clang-format"):
        os.makedirs(os.path.dirname(os.path.join(at, rel)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, rel), os.path.join(at, rel))
    for name in LATER_STEPS:
        write(os.path.join(at, "scripts", name), STEP.format(name=name), 0o755)
    write(os.path.join(at, "main.cpp"), "int main() { return 0; }\n")
    write(os.path.join(at, "tools/peer/package-lock.json"), "{}\n")
    write(os.path.join(at, "tools/peer/node_modules/.kavro-lock-stamp"), "{}\n")
    write(os.path.join(at, "services/lib/test/module_web_app/fixture/web-app/pnpm-lock.yaml"), "fixture\n")
    write(os.path.join(at, "local-stack/web-app/pnpm-lock.yaml"), "root\n")
    write(os.path.join(at, "tools/web-app-toolchain/store/.kavro-lock-stamp"), "fixture\nroot")
    git = ["git", "-C", at, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-qm", "scratch"], check=True)


class CiRunOnABareMachine(unittest.TestCase):
    def test_the_set_up_comes_first_and_the_run_goes_on(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as scratch:
            bare = os.path.join(scratch, "bare")
            checkout = os.path.join(scratch, "checkout")
            os.makedirs(os.path.join(bare, "installed"))
            write(os.path.join(bare, "missing"), "".join(p + "\n" for p in MISSING))
            write(os.path.join(bare, "stand-ins", "dpkg-query"), DPKG_QUERY, 0o755)
            write(os.path.join(bare, "stand-ins", "apt-get"), APT_GET, 0o755)
            write(os.path.join(bare, "stand-ins", "sudo"), SUDO, 0o755)
            linked_path(os.path.join(bare, "bin"), ("clang-format", "python", "dpkg-query", "apt-get", "sudo"))
            scratch_checkout(checkout)
            env = {key: value for key, value in os.environ.items() if not key.startswith(("KAVRO_", "PYENV"))}
            env.update({
                "PATH": ":".join(os.path.join(bare, d) for d in ("stand-ins", "installed", "bin")),
                "BARE": bare,
                "REAL_CLANG_FORMAT": shutil.which("clang-format-14") or "/usr/bin/clang-format-14",
                "REAL_PYTHON3": os.path.realpath(sys.executable),
            })
            done = subprocess.run(["bash", ".ci/run"], cwd=checkout, env=env, capture_output=True, text=True,
                                  timeout=DEADLINE)
            steps = []
            if os.path.exists(os.path.join(bare, "steps")):
                with open(os.path.join(bare, "steps"), encoding="utf-8") as f:
                    steps = f.read().splitlines()
            said = f"steps: {steps}\nstdout: {done.stdout}\nstderr: {done.stderr}"
            self.assertEqual(done.returncode, 0, said)
            self.assertRegex(steps[0], r"^apt-get .*\bupdate\b", said)
            self.assertRegex(steps[1], r"^apt-get .*\binstall\b", said)
            self.assertEqual([p for p in steps[1].split() if p in MISSING], MISSING, said)
            # The format check ran with the formatter the set-up installed,
            # then every later step, once each and in order.
            formatting = [s for s in steps[2:] if s.startswith("clang-format-14 ")]
            self.assertIn("clang-format-14 --dry-run", formatting, said)
            self.assertEqual(steps[2 + len(formatting):], LATER_STEPS, said)


if __name__ == "__main__":
    unittest.main()
