#!/usr/bin/env python3
"""Runs a command and ends every process it leaves running.

  scripts/run-reaped.py [--mark NAME] [--own-group] -- COMMAND [ARGS...]

Every ctest entry runs under it (kavro_add_test, cmake/KavroTargets.cmake),
and so does the whole of .ci/run. The command runs as the child of a keeper
process that is the child subreaper of everything below it: a process whose
parent ends comes to the keeper, not to init, so whatever the command starts
stays below the keeper however it was started (a session of its own, a
double fork). The command itself dies with the keeper.

When the command ends, by any road (it exits, a signal ends it, this
launcher is sent SIGTERM or SIGHUP, or this launcher is killed outright, as
ctest does at a time-out), the keeper gives what is still below it a few
seconds to end by itself, then ends every process still there, round by
round (what a process started comes to the keeper once that process is
gone), and names on stderr each one that was still running of its own
accord: not one the kernel was already ending, as a child that dies with
its parent is.

--own-group runs the command in a process group of its own, as each ctest
entry runs: a signal to the group this launcher is in (a runner's cancel, a
Ctrl-C at the terminal) reaches the launcher, which passes it on to the
command alone; what the command started hears it only from the command, or
is ended by the sweep. Without it the command stays in this launcher's
group, and the terminal's signals reach it directly (.ci/run, whose
set-up may ask for a password).

Every signal this launcher sends goes to a process known to be the one it
means: its own child before it has reaped it, whose pid no other process
can hold by then.

--mark NAME gives NAME a value of this run alone in the command's
environment; at the end a process anywhere on the machine whose environment
holds it is ended and named too. The test support passes the variable on to
the programs it starts, where it otherwise clears their environment.

The exit status is the command's, and a command ended by a signal ends this
launcher by the same signal, so that ctest tells a crash as before; a
command that succeeded but left processes running exits 1.
"""

import ctypes
import os
import re
import resource
import secrets
import select
import signal
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PF_EXITING = 0x4
SIGKILL_BIT = 1 << (signal.SIGKILL - 1)
# How long the command has to end after this launcher passed on a request
# to stop, before it is killed.
STOP_GRACE_SECONDS = 10
# How long what the command leaves has to end by itself before it counts as
# left running: a browser's helpers, say, end once they see the browser gone.
LINGER_SECONDS = 5
# How long a killed process may take to be gone (one stuck in the kernel,
# on a hung mount, takes longer; it is then named as not ended).
REAP_SECONDS = 10
# A command line is named up to this many characters.
SHOWN_COMMAND = 300
SAY = "run-reaped: "

libc = ctypes.CDLL(None, use_errno=True)


def prctl(option, value):
    if libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def say(text):
    # Once ctest has given up on the entry nobody reads stderr: a report
    # that cannot be written must not stop the sweep.
    try:
        os.write(2, (SAY + text + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


def children(pid):
    """The pids of `pid`'s children: its own list where the kernel keeps one
    (a single-threaded process has one task), else from every process's
    parent."""
    listed = read_proc(pid, f"task/{pid}/children")
    if listed is not None:
        return [int(p) for p in listed.split()]
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read_proc(name, "stat")
            if stat is not None and int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
                out.append(int(name))
    return out


def judged_running(stat, status):
    """Whether a process runs and nothing is ending it yet, from its
    /proc/<pid>/stat and status texts: not a zombie, not exiting, no SIGKILL
    pending (a child dying with its parent has one). The name in stat may
    hold anything, spaces and parentheses too: the fields follow its last
    parenthesis."""
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] in (b"Z", b"X", b"x") or int(fields[6]) & PF_EXITING:
        return False
    for line in status.splitlines():
        if line.startswith((b"SigPnd:", b"ShdPnd:")) and int(line.split()[1], 16) & SIGKILL_BIT:
            return False
    return True


def running_of_its_own(pid):
    stat = read_proc(pid, "stat")
    return stat is not None and judged_running(stat, read_proc(pid, "status") or b"")


def command_line(pid):
    raw = read_proc(pid, "cmdline") or b""
    text = raw.replace(b"\0", b" ").decode("utf-8", "replace").strip()
    if not text:
        text = "[" + (read_proc(pid, "comm") or b"?").decode("utf-8", "replace").strip() + "]"
    return text if len(text) <= SHOWN_COMMAND else text[:SHOWN_COMMAND] + "…"


def reap(pid, deadline):
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if done == pid:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def let_linger():
    """Waits up to LINGER_SECONDS for the processes below this one to end by
    themselves, reaping each that does."""
    me = os.getpid()
    deadline = time.monotonic() + LINGER_SECONDS
    while children(me):
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        if time.monotonic() >= deadline:
            return
        time.sleep(0.02)


def end_descendants():
    """Ends every process below this one, round by round; what was running
    of its own accord as (pid, command line), and what could not be ended."""
    me = os.getpid()
    left, stuck, given_up = [], [], set()
    while True:
        kids = [k for k in children(me) if k not in given_up]
        if not kids:
            return left, stuck
        running = [pid for pid in kids if running_of_its_own(pid)]
        if running:
            # A process the kernel has just begun to end shows neither the
            # pending kill nor the exit for an instant: look again.
            time.sleep(0.05)
            left += [(pid, command_line(pid)) for pid in running if running_of_its_own(pid)]
        for pid in kids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + REAP_SECONDS
        for pid in kids:
            if not reap(pid, deadline):
                given_up.add(pid)
                stuck.append((pid, command_line(pid)))


def end_marked(name, value, spare):
    """Ends every process whose environment holds `name`=`value`, through a
    pidfd, so that a pid taken by another program meanwhile is never
    signalled."""
    needle = f"{name}={value}".encode() + b"\0"
    left, stuck = [], []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in spare:
            continue
        pid = int(entry)
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            environ = read_proc(pid, "environ")
            if environ is None or b"\0" + needle not in b"\0" + environ or not running_of_its_own(pid):
                continue
            left.append((pid, command_line(pid)))
            try:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            except ProcessLookupError:
                continue
            if not select.select([fd], [], [], REAP_SECONDS)[0]:
                stuck.append((pid, command_line(pid)))
        finally:
            os.close(fd)
    return left, stuck


def plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


def report(left, stuck, command):
    if left:
        one = len(left) == 1
        say(plural(len(left), "process", "processes") + f" that {command} started {'was' if one else 'were'} still "
            f"running after {command} ended, and {'has' if one else 'have'} been ended now:")
        for pid, line in left:
            say(f"  pid {pid}: {line}")
    for pid, line in stuck:
        say(f"pid {pid} did not end within {REAP_SECONDS} s of being killed (stuck in the kernel?): {line}")


def command_name(argv):
    """What the reports call the command: the script an interpreter runs
    (`bash .ci/run`), else the program."""
    program = os.path.basename(argv[0])
    if re.fullmatch(r"(ba)?sh|python3?(\.\d+)?|node", program) and len(argv) > 1 and not argv[1].startswith("-"):
        return argv[1]
    return program


def start_command(argv, env, keeper, dispositions, own_group):
    pid = os.fork()
    if pid != 0:
        return pid
    try:
        # The command dies with the keeper, never runs on without it.
        prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != keeper:
            os._exit(127)
        if own_group:
            os.setpgid(0, 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        # Python ignores SIGPIPE and SIGXFSZ for itself; the command gets the
        # dispositions this launcher was started with.
        for sig in (signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(sig, signal.SIG_DFL)
        for sig, disposition in dispositions.items():
            signal.signal(sig, disposition)
        os.execvpe(argv[0], argv, env)
    except OSError as e:
        say(f"cannot run {argv[0]}: {e.strerror}")
    os._exit(127)


def wait_for_child(pid, state):
    """Waits until the child `pid` has ended, reaping every other child that
    ends meanwhile (orphans come to this process), and gives its status.
    `state["command"]` is cleared before `pid` is reaped: a handler that
    signals it meanwhile reaches the zombie, never a process that took its
    number."""
    while True:
        info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
        if info is None:
            continue
        if info.si_pid == pid:
            state["command"] = None
            return os.waitpid(pid, 0)[1]
        os.waitpid(info.si_pid, 0)


def keep(argv, env, mark, status_fd, launcher, dispositions, passed_on, own_group):
    """The keeper: runs the command, then ends what it left. Writes the
    status to report ("exit N" or "signal N") to `status_fd`."""
    # Told to stop when the launcher goes, whoever ends it.
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != launcher:
        os.kill(os.getpid(), signal.SIGTERM)
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    if own_group:
        # Out of the launcher's group, so that a signal to that group
        # reaches this process once, through the launcher.
        os.setpgid(0, 0)
    state = {"command": None}

    def stop(sig, _frame):
        # The command is signalled only while it has not been reaped: its
        # pid is then still its own.
        pid = state["command"]
        if pid is not None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
            signal.alarm(STOP_GRACE_SECONDS)

    def kill_command(_sig, _frame):
        pid = state["command"]
        if pid is not None:
            os.kill(pid, signal.SIGKILL)

    signal.signal(signal.SIGALRM, kill_command)
    for sig in passed_on:
        signal.signal(sig, stop)
    # The signals to pass on wait (blocked since the launcher forked this
    # process) until the command's pid is known.
    command = start_command(argv, env, os.getpid(), dispositions, own_group)
    state["command"] = command
    signal.pthread_sigmask(signal.SIG_UNBLOCK, passed_on)
    status = wait_for_child(command, state)
    signal.alarm(0)
    for sig in passed_on:
        signal.signal(sig, signal.SIG_IGN)
    let_linger()
    left, stuck = end_descendants()
    if mark is not None:
        more, more_stuck = end_marked(*mark, spare={os.getpid(), launcher})
        left += more
        stuck += more_stuck
    name = command_name(argv)
    report(left, stuck, name)
    if os.WIFSIGNALED(status):
        outcome = f"signal {os.WTERMSIG(status)}"
    else:
        code = os.WEXITSTATUS(status)
        if code == 0 and (left or stuck):
            say(f"{name} succeeded, but this run fails: it left processes running.")
            code = 1
        outcome = f"exit {code}"
    try:
        os.write(status_fd, outcome.encode())
    except OSError:
        pass


def main(args):
    mark_name = None
    own_group = False
    while args[:1] != ["--"] and args:
        if args[0] == "--mark" and len(args) >= 2:
            mark_name, args = args[1], args[2:]
        elif args[0] == "--own-group":
            own_group, args = True, args[1:]
        else:
            break
    if args[:1] != ["--"] or len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    argv = args[1:]
    env = dict(os.environ)
    mark = None
    if mark_name is not None:
        mark = (mark_name, f"{os.getpid()}-{secrets.token_hex(8)}")
        env[mark_name] = mark[1]
    dispositions = {}
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) is not None:
            dispositions[sig] = signal.getsignal(sig)
    if own_group:
        # The command's group is its own: what this launcher is sent, and
        # was not started ignoring, goes on to the command.
        passed_on = [sig for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
                     if dispositions.get(sig) is not signal.SIG_IGN]
    else:
        # The terminal's signals reach the command directly (it stays in
        # this process group); this launcher and the keeper outlast them to
        # sweep.
        passed_on = [signal.SIGTERM, signal.SIGHUP]
        for sig in (signal.SIGINT, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_IGN)
    read_end, write_end = os.pipe()
    launcher = os.getpid()
    state = {"command": None}

    def relay(sig, _frame):
        if state["command"] is not None:
            os.kill(state["command"], sig)

    # A signal that comes before the keeper's pid is known waits for it.
    signal.pthread_sigmask(signal.SIG_BLOCK, passed_on)
    for sig in passed_on:
        signal.signal(sig, relay)
    keeper = os.fork()
    if keeper == 0:
        os.close(read_end)
        try:
            keep(argv, env, mark, write_end, launcher, dispositions, passed_on, own_group)
        except BaseException as e:  # the status must still reach the launcher
            say(f"the keeper failed: {e!r}")
            os._exit(70)
        os._exit(0)
    os.close(write_end)

    state["command"] = keeper
    signal.pthread_sigmask(signal.SIG_UNBLOCK, passed_on)
    keeper_status = wait_for_child(keeper, state)
    outcome = b""
    while chunk := os.read(read_end, 64):
        outcome += chunk
    kind, _, number = outcome.decode().partition(" ")
    if kind == "signal":
        sig = int(number)
        # The same end as the command's, without a core file of this script.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
        return 128 + sig
    if kind == "exit":
        return int(number)
    say(f"the keeper ended without telling how the command ended (status {keeper_status})")
    return 70


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
